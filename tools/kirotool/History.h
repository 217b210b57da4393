// The production history: one row for every destructive operation kirotool
// performs on a camera (an upgrade, an erase, a ROM write) and every image
// stamped with an MFi serial. The row is written before the operation starts
// and completed after it ends, so an operation cut short by a crash or a
// pulled cable stays visible as "running". SQLite in WAL mode, at a per-user
// default location (DefaultHistoryPath) that KIROTOOL_HISTORY or --db
// overrides, or (Linux) a PostgreSQL server the stations of a line share.
#pragma once

#include "KiroSDK.h"

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kirotool {

class HistoryStore;

struct HistoryEntry {
    long long id = 0;
    std::string station;    // which machine (KIROTOOL_STATION, else the host name)
    std::string started;    // UTC, ISO 8601 to the millisecond
    std::string finished;   // empty while running
    std::string operation;  // "upgrade", "erase", "rom-write", "mfi-build"
    std::string camera;     // device path
    std::string port;       // "hub-port"; identical cameras differ only here
    std::string vidPid;     // "VVVV:PPPP"
    std::string chip;       // family and part number
    std::string romPart;
    std::string fwBefore, fwAfter;
    std::string imageSha256;
    std::string serial;     // MFi serial stamped, when there was one
    std::string result;     // "running", "passed", "failed", "interrupted"
    long long durationMs = -1;
    std::string error;
};

struct HistoryFilter {
    std::string camera;  // part of the device path or the port
    std::string serial;
    std::string result;
    std::string since;   // ISO 8601 date or date and time, UTC
};

// The database --db named, for every history this process opens.
void SetHistoryLocation(const std::string &location);
// Adds --db to a command that records history.
void AddHistoryOption(CLI::App *cmd);

// The database --db named; else KIROTOOL_HISTORY when set; else Linux $XDG_STATE_HOME/kirotool/history.db
// (~/.local/state/kirotool/history.db), Windows
// %LOCALAPPDATA%\kirotool\history.db.
std::string DefaultHistoryPath();
std::string UtcNow();
// The value of `key` in `section` of an INI file, as the library's profile
// reads find it (names without regard to case, the first one); empty when
// absent.
std::string IniFileValue(const std::string &path, const std::string &section, const std::string &key);
// SHA-256 of a file's bytes; empty when it cannot be read.
std::string FileSha256(const std::string &path);

class History {
public:
    // Opens the database, creating its schema (and an SQLite file and its
    // folder) when missing; throws CommandError when it cannot. `location`:
    // a file, sqlite:FILE, or (Linux) a postgresql:// URL.
    explicit History(const std::string &location);
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // Inserts the row as "running" (its started time now) and returns its id.
    long long Begin(const HistoryEntry &e);
    // Completes the row: result, firmware after, serial, error, duration.
    void Finish(long long id, const HistoryEntry &e);
    std::vector<HistoryEntry> Query(const HistoryFilter &f);
    // Stamps `image` from `ini` into `out` (64 KiB) with the next serial of
    // the INI's line (its serial prefix and suffix), reserved in the same
    // transaction that advances the line's counter; returns the library's
    // code, 0 when stamped, and the serial stamped. See StampMFi.
    BYTE StampSerial(const std::string &image, const std::string &ini, std::vector<BYTE> &out, DWORD &len,
                     std::string &serial);

private:
    std::unique_ptr<HistoryStore> m_store;
};

// Stamps an image with the MFi block of `ini`. With a history, its serial
// comes from the database (History::StampSerial); without one, from the
// INI's own counter, which every stamping keeps at or past the database's.
BYTE StampMFi(History *db, const std::string &image, const std::string &ini, std::vector<BYTE> &out, DWORD &len,
              std::string &serial);

// The facts of camera `dev` a row records: path, port, VID:PID, chip, ROM
// part, running firmware version.
void DescribeCamera(BYTE dev, HistoryEntry &e);

// One recorded operation, for commands: Begin at construction, Finish by
// Done (or, when the command ends without saying, as failed). Where the
// history cannot be written the operation still runs, with a note saying so.
class HistoryOp {
public:
    HistoryOp(const std::string &operation, int dev, const std::string &imageSha256 = "");
    ~HistoryOp();
    HistoryOp(const HistoryOp &) = delete;
    HistoryOp &operator=(const HistoryOp &) = delete;
    HistoryEntry &Entry() { return m_entry; }
    History *Db() { return m_db.get(); }
    // result "passed", "failed" or "interrupted"; the firmware version after
    // is read from the camera when `readVersion`.
    void Done(const std::string &result, const std::string &error = "", bool readVersion = false);

private:
    std::unique_ptr<History> m_db;
    HistoryEntry m_entry;
    long long m_id = 0;
    int m_dev;
    long long m_t0;
    bool m_done = false;
};

}  // namespace kirotool
