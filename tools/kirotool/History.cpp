#include "History.h"

#include "Command.h"
#include "LibraryPath.h"
#include "Output.h"
#include "Sha256.h"
#include "Sqlite.h"

#include "KiroSDK.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kirotool {

namespace {

namespace fs = std::filesystem;

const SqliteApi &Api()
{
    std::string why;
    const SqliteApi *api = Sqlite(why);
    if (!api)
        throw CommandError{why};
    return *api;
}

// Binds text, or NULL for an empty text: a column never set stays NULL.
void BindText(sqlite3_stmt *st, int i, const std::string &v)
{
    // The statement copies the text (SQLITE_TRANSIENT).
    static void (*const kCopy)(void *) = reinterpret_cast<void (*)(void *)>(static_cast<intptr_t>(-1));
    if (v.empty())
        Api().bind_null(st, i);
    else
        Api().bind_text(st, i, v.c_str(), static_cast<int>(v.size()), kCopy);
}

std::string Column(sqlite3_stmt *st, int i)
{
    const unsigned char *t = Api().column_text(st, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// A prepared statement that is finalised on every way out.
struct Statement {
    sqlite3_stmt *st = nullptr;
    Statement(sqlite3 *db, const char *sql)
    {
        if (Api().prepare_v2(db, sql, -1, &st, nullptr) != sql::kOk)
            throw CommandError{std::string("history: ") + Api().errmsg(db)};
    }
    ~Statement() { Api().finalize(st); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
};

std::string StationName()
{
    if (const char *s = std::getenv("KIROTOOL_STATION"); s && *s)
        return s;
#ifdef _WIN32
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = sizeof name;
    return GetComputerNameA(name, &n) ? std::string(name, n) : std::string("station");
#else
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("station");
#endif
}

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// YYYY-MM-DD, optionally followed by T or a space and hh:mm[:ss]; the form
// the rows carry (T), or empty when the text is none of these.
std::string SinceText(const std::string &s)
{
    auto digits = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i)
            if (i >= s.size() || s[i] < '0' || s[i] > '9')
                return false;
        return true;
    };
    if (!(digits(0, 4) && s.size() >= 10 && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2)))
        return "";
    if (s.size() == 10)
        return s;
    if ((s[10] != 'T' && s[10] != ' ') || !digits(11, 2) || s.size() < 16 || s[13] != ':' || !digits(14, 2))
        return "";
    if (s.size() == 16)
        return s.substr(0, 10) + "T" + s.substr(11);
    if (s.size() == 19 && s[16] == ':' && digits(17, 2))
        return s.substr(0, 10) + "T" + s.substr(11);
    return "";
}

constexpr const char *kColumns =
    "id, station, started, finished, operation, camera, port, vid_pid, chip, rom_part, fw_before, fw_after, "
    "image_sha256, serial, result, duration_ms, error";

}  // namespace

std::string UtcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::string FileSha256(const std::string &path)
{
    std::ifstream f(fs::u8path(path), std::ios::binary);
    if (!f)
        return "";
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return Sha256Hex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

std::string DefaultHistoryPath()
{
    if (const char *p = std::getenv("KIROTOOL_HISTORY"); p && *p)
        return p;
#ifdef _WIN32
    const char *base = std::getenv("LOCALAPPDATA");
    if (!base || !*base)
        throw CommandError{"history: LOCALAPPDATA is not set; name the database with KIROTOOL_HISTORY"};
    return std::string(base) + "\\kirotool\\history.db";
#else
    if (const char *state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::string(state) + "/kirotool/history.db";
    const char *home = std::getenv("HOME");
    if (!home || !*home)
        throw CommandError{"history: HOME is not set; name the database with KIROTOOL_HISTORY"};
    return std::string(home) + "/.local/state/kirotool/history.db";
#endif
}

History::History(const std::string &path)
{
    const SqliteApi &api = Api();
    const fs::path file = fs::u8path(path);
    std::error_code ec;
    if (file.has_parent_path() && !fs::exists(file.parent_path(), ec)) {
        fs::create_directories(file.parent_path(), ec);
#ifndef _WIN32
        // What was made when, on whose camera, is the user's own.
        fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
#endif
    }
    if (api.open_v2(path.c_str(), &m_db, sql::kOpenReadWrite | sql::kOpenCreate | sql::kOpenFullMutex, nullptr) !=
        sql::kOk) {
        const std::string why = m_db ? api.errmsg(m_db) : "out of memory";
        api.close_v2(m_db);
        m_db = nullptr;
        throw CommandError{"history: " + path + " cannot be opened: " + why};
    }
    // Several kirotool processes (the cameras of one upgrade, a station and
    // a `kirotool history` beside it) write and read at once.
    api.busy_timeout(m_db, 10000);
    try {
        // WAL: a reader never waits for a writer; FULL: a row whose write
        // returned survives a crash of the process or the machine.
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=FULL");
        if (HasSchema())
            return;
        // The write lock first: a schema check that reads and then writes
        // could meet another process doing the same, which SQLite answers
        // with "locked" at once instead of waiting.
        Exec("BEGIN IMMEDIATE");
        Exec("CREATE TABLE IF NOT EXISTS operations ("
             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
             " station TEXT NOT NULL,"
             " started TEXT NOT NULL,"
             " finished TEXT,"
             " operation TEXT NOT NULL,"
             " camera TEXT, port TEXT, vid_pid TEXT, chip TEXT, rom_part TEXT,"
             " fw_before TEXT, fw_after TEXT, image_sha256 TEXT, serial TEXT,"
             " result TEXT NOT NULL,"
             " duration_ms INTEGER,"
             " error TEXT);"
             "CREATE INDEX IF NOT EXISTS operations_started ON operations(started);"
             "CREATE INDEX IF NOT EXISTS operations_serial ON operations(serial)");
        Exec("COMMIT");
    } catch (...) {
        api.close_v2(m_db);
        m_db = nullptr;
        throw;
    }
}

History::~History()
{
    if (m_db)
        Api().close_v2(m_db);
}

bool History::HasSchema()
{
    Statement s(m_db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'operations'");
    return Api().step(s.st) == sql::kRow && Api().column_int64(s.st, 0) == 1;
}

// A statement that finds the database busy without the busy handler's wait
// (switching to WAL while another process opens it) is tried again.
void History::Exec(const char *text)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        char *err = nullptr;
        const int r = Api().exec(m_db, text, nullptr, nullptr, &err);
        if (r == sql::kOk)
            return;
        std::string why = err ? err : Api().errmsg(m_db);
        Api().free(err);
        if ((r == sql::kBusy || r == sql::kLocked) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        throw CommandError{"history: " + why};
    }
}

long long History::Begin(const HistoryEntry &e)
{
    Statement s(m_db,
                "INSERT INTO operations (station, started, operation, camera, port, vid_pid, chip, rom_part, fw_before,"
                " image_sha256, serial, result) VALUES (?,?,?,?,?,?,?,?,?,?,?,'running')");
    const std::string fields[] = {e.station.empty() ? StationName() : e.station,
                                  e.started.empty() ? UtcNow() : e.started,
                                  e.operation,
                                  e.camera,
                                  e.port,
                                  e.vidPid,
                                  e.chip,
                                  e.romPart,
                                  e.fwBefore,
                                  e.imageSha256,
                                  e.serial};
    for (int i = 0; i < 11; ++i)
        BindText(s.st, i + 1, fields[i]);
    if (Api().step(s.st) != sql::kDone)
        throw CommandError{std::string("history: ") + Api().errmsg(m_db)};
    return Api().last_insert_rowid(m_db);
}

void History::Finish(long long id, const HistoryEntry &e)
{
    Statement s(m_db,
                "UPDATE operations SET finished = ?, result = ?, fw_after = ?, serial = coalesce(?, serial),"
                " duration_ms = ?, error = ?, image_sha256 = coalesce(?, image_sha256),"
                " rom_part = coalesce(?, rom_part) WHERE id = ?");
    BindText(s.st, 1, UtcNow());
    BindText(s.st, 2, e.result);
    BindText(s.st, 3, e.fwAfter);
    BindText(s.st, 4, e.serial);
    if (e.durationMs >= 0)
        Api().bind_int64(s.st, 5, e.durationMs);
    else
        Api().bind_null(s.st, 5);
    BindText(s.st, 6, e.error);
    BindText(s.st, 7, e.imageSha256);
    BindText(s.st, 8, e.romPart);
    Api().bind_int64(s.st, 9, id);
    if (Api().step(s.st) != sql::kDone)
        throw CommandError{std::string("history: ") + Api().errmsg(m_db)};
}

std::vector<HistoryEntry> History::Query(const HistoryFilter &f)
{
    std::string since;
    if (!f.since.empty() && (since = SinceText(f.since)).empty())
        throw CommandError{"--since: give a UTC date (2026-01-31) or date and time (2026-01-31T08:00)", kExitUsage};
    // Every value the user gives is bound, never part of the statement text.
    std::string sqlText = std::string("SELECT ") + kColumns + " FROM operations WHERE 1=1";
    std::vector<std::string> args;
    if (!f.camera.empty()) {
        sqlText += " AND (instr(lower(camera), lower(?)) > 0 OR port = ?)";
        args.push_back(f.camera);
        args.push_back(f.camera);
    }
    if (!f.serial.empty()) {
        sqlText += " AND serial = ?";
        args.push_back(f.serial);
    }
    if (!f.result.empty()) {
        sqlText += " AND result = ?";
        args.push_back(f.result);
    }
    if (!since.empty()) {
        sqlText += " AND started >= ?";
        args.push_back(since);
    }
    sqlText += " ORDER BY id";
    Statement s(m_db, sqlText.c_str());
    for (size_t i = 0; i < args.size(); ++i)
        BindText(s.st, static_cast<int>(i + 1), args[i]);
    std::vector<HistoryEntry> out;
    int r;
    while ((r = Api().step(s.st)) == sql::kRow) {
        HistoryEntry e;
        e.id = Api().column_int64(s.st, 0);
        std::string *text[] = {&e.station, &e.started,  &e.finished, &e.operation,   &e.camera,
                               &e.port,    &e.vidPid,   &e.chip,     &e.romPart,     &e.fwBefore,
                               &e.fwAfter, &e.imageSha256, &e.serial, &e.result};
        for (int i = 0; i < 14; ++i)
            *text[i] = Column(s.st, i + 1);
        e.durationMs = Api().column_type(s.st, 15) == sql::kNull ? -1 : Api().column_int64(s.st, 15);
        e.error = Column(s.st, 16);
        out.push_back(std::move(e));
    }
    if (r != sql::kDone)
        throw CommandError{std::string("history: ") + Api().errmsg(m_db)};
    return out;
}

void DescribeCamera(BYTE dev, HistoryEntry &e)
{
    std::vector<WCHAR> path(1024, 0);
    if (TIVEX_GetDevPath(path.data(), dev))
        e.camera = ToConsole(path.data());
    WORD hub = 0, port = 0, vid = 0, pid = 0;
    if (TIVEX_GetHubPort(&hub, &port, dev))
        e.port = std::to_string(hub) + "-" + std::to_string(port);
    if (TIVEX_GetVidPid(&vid, &pid, dev)) {
        char t[16];
        std::snprintf(t, sizeof t, "%04X:%04X", vid, pid);
        e.vidPid = t;
    }
    BYTE family = 0, part[9] = {};
    DWORD sig = 0;
    if (TIVEX_GetBackendInfo(&family, &sig, part, dev)) {
        char t[40];
        std::snprintf(t, sizeof t, "0x%02X %s", family, reinterpret_cast<char *>(part));
        e.chip = t;
    }
    std::vector<WCHAR> rom(256, 0);
    if (TIVEX_GetFlashName(rom.data(), dev))
        e.romPart = ToConsole(rom.data());
    BYTE fw[16] = {};
    if (TIVEX_GetFwVer(fw, dev)) {
        char t[64];
        std::snprintf(t, sizeof t, "sensor 0x%02X%02X, firmware 0x%02X%02X", fw[0], fw[1], fw[2], fw[3]);
        e.fwBefore = t;
    }
}

HistoryOp::HistoryOp(const std::string &operation, int dev, const std::string &imageSha256)
    : m_dev(dev), m_t0(NowMs())
{
    m_entry.operation = operation;
    m_entry.imageSha256 = imageSha256;
    if (dev >= 0)
        DescribeCamera(static_cast<BYTE>(dev), m_entry);
    try {
        m_db = std::make_unique<History>(DefaultHistoryPath());
        m_id = m_db->Begin(m_entry);
    } catch (const CommandError &e) {
        m_db.reset();
        Note(e.message + "; this " + operation + " is not recorded");
    }
}

void HistoryOp::Done(const std::string &result, const std::string &error, bool readVersion)
{
    if (m_done)
        return;
    m_done = true;
    m_entry.result = result;
    m_entry.error = error;
    m_entry.durationMs = NowMs() - m_t0;
    // The ROM is often identified by the operation itself.
    if (m_entry.romPart.empty() && m_dev >= 0) {
        std::vector<WCHAR> rom(256, 0);
        if (TIVEX_GetFlashName(rom.data(), static_cast<BYTE>(m_dev)))
            m_entry.romPart = ToConsole(rom.data());
    }
    if (readVersion && m_dev >= 0) {
        HistoryEntry now;
        DescribeCamera(static_cast<BYTE>(m_dev), now);
        m_entry.fwAfter = now.fwBefore;
    }
    if (!m_db)
        return;
    try {
        m_db->Finish(m_id, m_entry);
    } catch (const CommandError &e) {
        Note(e.message + "; the end of this " + m_entry.operation + " is not recorded");
    }
}

HistoryOp::~HistoryOp()
{
    Done("failed", "the command ended before the operation reported its result");
}

}  // namespace kirotool
