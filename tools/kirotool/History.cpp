#include "History.h"

#include "Command.h"
#include "IniFile.h"
#include "LibraryPath.h"
#include "Output.h"
#include "Sha256.h"
#include "HistoryStore.h"

#include "KiroSDK.h"
#include "mfi/MFiBlockDecoder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kirotool {

namespace {

namespace fs = std::filesystem;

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

// The value of `key` in `section` of an INI, as the library's profile reads
// find it (names without regard to case, the first one); false when absent.
bool IniKeyIn(std::istream &f, const std::string &section, const std::string &key, std::string &value)
{
    auto lower = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    auto trim = [](const std::string &s) {
        const size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    std::string line, cur;
    while (std::getline(f, line)) {
        line = trim(line);
        if (!line.empty() && line[0] == '[') {
            cur = lower(trim(line.substr(1, line.rfind(']') - 1)));
            continue;
        }
        const size_t eq = line.find('=');
        if (cur == lower(section) && eq != std::string::npos && lower(trim(line.substr(0, eq))) == lower(key)) {
            value = trim(line.substr(eq + 1));
            return true;
        }
    }
    return false;
}

bool IniKey(const std::string &path, const std::string &section, const std::string &key, std::string &value)
{
    std::ifstream f{fs::u8path(path)};
    return IniKeyIn(f, section, key, value);
}

std::string IniText(const std::string &path, const char *key, const char *fallback)
{
    std::string v;
    return IniKey(path, "MP_FEATURES", key, v) ? v : fallback;
}

// A serial counter's value in its radix; false for a text the library
// refuses too (an empty one, a digit out of the radix, more than 16).
bool CounterValue(const std::string &text, bool hex, unsigned long long &value)
{
    if (text.empty() || text.size() > 16)
        return false;
    value = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0 || (!hex && d > 9))
            return false;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    return true;
}

std::string ImageSerial(const std::vector<BYTE> &image)
{
    using namespace kiro::mfi;
    const uint8_t *b = image.data() + kBlockImageOffset;
    const HeaderView h = DecodeHeader(b);
    for (const ParamView &p : WalkParams(b, h.wParamTotal))
        if (p.wId == P_SERIAL)
            return TextAt(b, p.dataOffset);
    return std::string();
}

// The INI's text with the MFiSerialNumber of [MP_FEATURES] set to `counter`
// (added where missing), every other byte as it was.
std::string WithCounter(const std::string &text, const std::string &counter)
{
    const std::string eol = text.find("\r\n") != std::string::npos || text.empty() ? "\r\n" : "\n";
    std::string out, cur;
    bool done = false;
    size_t at = 0, section = std::string::npos;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        const size_t b = line.find_first_not_of(" \t");
        if (b != std::string::npos && line[b] == '[') {
            const size_t close = line.find(']', b);
            cur = line.substr(b + 1, close == std::string::npos ? std::string::npos : close - b - 1);
            for (char &c : cur)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (cur == "mp_features" && section == std::string::npos) {
                if (line.empty() || line.back() != '\n')
                    line += eol;
                section = out.size() + line.size();
            }
        } else if (!done && cur == "mp_features" && b != std::string::npos) {
            const size_t eq = line.find('=');
            std::string name = eq == std::string::npos ? "" : line.substr(b, eq - b);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            for (char &c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "mfiserialnumber") {
                const bool crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
                const bool lf = !line.empty() && line.back() == '\n';
                line = line.substr(0, eq + 1) + counter + (crlf ? "\r\n" : lf ? "\n" : "");
                done = true;
            }
        }
        out += line;
    }
    if (done)
        return out;
    if (section != std::string::npos)
        return out.insert(section, "MFiSerialNumber=" + counter + eol);
    if (!out.empty() && out.back() != '\n')
        out += eol;
    return out + "[MP_FEATURES]" + eol + "MFiSerialNumber=" + counter + eol;
}

// Stamps from a private copy of the INI whose counter is `counter`: the
// image carries exactly that serial and the INI itself is left alone.
// Returns the library's code; `next` is the counter the copy advanced to.
BYTE StampFromCopy(const std::string &image, const std::string &ini, const std::string &counter,
                   std::vector<BYTE> &out, DWORD &len, std::string &next)
{
    std::ifstream in(fs::u8path(ini), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string copy = WithCounter(text, counter);
    if (in.bad())
        throw CommandError{"history: " + ini + " cannot be read again for its serial"};
    std::random_device rd;
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec) /
                         ("kirotool-serial-" + std::to_string(rd()) + std::to_string(rd()) + ".ini");
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << copy;
        if (!o.flush())
            throw CommandError{"history: a copy of " + ini + " cannot be written to " + tmp.string()};
    }
    const std::string name = tmp.string();
    const BYTE code = TIVEX_GenerateMFiFirmware(image.c_str(), name.c_str(), out.data(), &len);
    next = IniText(name, "MFiSerialNumber", "");
    fs::remove(tmp, ec);
    return code;
}

constexpr const char *kColumns =
    "id, station, started, finished, operation, camera, port, vid_pid, chip, rom_part, fw_before, fw_after, "
    "image_sha256, serial, result, duration_ms, error";

}  // namespace

std::string IniFileValue(const std::string &path, const std::string &section, const std::string &key)
{
    std::string v;
    return IniKey(path, section, key, v) ? v : std::string();
}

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

namespace {
std::string &LocationGiven()
{
    static std::string given;
    return given;
}
}  // namespace

void SetHistoryLocation(const std::string &location)
{
    LocationGiven() = location;
}

std::string ShownLocation(const std::string &location)
{
    if (location.rfind("postgresql://", 0) != 0 && location.rfind("postgres://", 0) != 0)
        return location;
    std::string s = location;
    // postgresql://user:PASSWORD@host/...
    const size_t scheme = s.find("://") + 3;
    const size_t at = s.find('@', scheme), slash = s.find('/', scheme);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const size_t colon = s.find(':', scheme);
        if (colon != std::string::npos && colon < at)
            s.replace(colon + 1, at - colon - 1, "***");
    }
    // ...?password=PASSWORD&...
    for (size_t q = s.find('?'); q != std::string::npos && q < s.size();) {
        const size_t end = s.find('&', q + 1);
        const std::string key = s.substr(q + 1, s.find('=', q + 1) - q - 1);
        if (key == "password" && s.find('=', q + 1) < (end == std::string::npos ? s.size() : end)) {
            const size_t eq = s.find('=', q + 1);
            s.replace(eq + 1, (end == std::string::npos ? s.size() : end) - eq - 1, "***");
        }
        q = s.find('&', q + 1);
    }
    return s;
}

std::string DefaultHistoryPath()
{
    if (!LocationGiven().empty())
        return LocationGiven();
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

History::History(const std::string &location)
{
    const bool pg = location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
    if (pg) {
#ifdef _WIN32
        throw CommandError{"history: this kirotool keeps its history in SQLite only (PostgreSQL is built on Linux);"
                           " give a file"};
#else
        m_store = OpenPostgresStore(location);
#endif
    } else {
        m_store = OpenSqliteStore(location.rfind("sqlite:", 0) == 0 ? location.substr(7) : location);
    }
    const std::string serialTables =
        // A line's counter: the next serial of every INI with this prefix
        // and suffix. Every serial handed out is a row of `serials`; UNIQUE
        // refuses a second unit with one, whatever went wrong before.
        "CREATE TABLE IF NOT EXISTS serial_counters ("
        " prefix TEXT NOT NULL, suffix TEXT NOT NULL, next TEXT NOT NULL, PRIMARY KEY (prefix, suffix));"
        "CREATE TABLE IF NOT EXISTS serials ("
        " serial TEXT NOT NULL UNIQUE, prefix TEXT NOT NULL, suffix TEXT NOT NULL, counter TEXT NOT NULL,"
        " station TEXT NOT NULL, reserved TEXT NOT NULL);";
    const std::string operations =
        " station TEXT NOT NULL,"
        " started TEXT NOT NULL,"
        " finished TEXT,"
        " operation TEXT NOT NULL,"
        " camera TEXT, port TEXT, vid_pid TEXT, chip TEXT, rom_part TEXT,"
        " fw_before TEXT, fw_after TEXT, image_sha256 TEXT, serial TEXT,"
        " result TEXT NOT NULL,"
        " duration_ms BIGINT,"
        " error TEXT);"
        "CREATE INDEX IF NOT EXISTS operations_started ON operations(started);"
        "CREATE INDEX IF NOT EXISTS operations_serial ON operations(serial);";
    if (pg) {
        const std::vector<SqlRow> have = m_store->Run(
            "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name IN"
            " ('operations', 'serial_counters', 'serials')");
        if (have.size() == 1 && have[0][0] && *have[0][0] == "3")
            return;
        // Stations starting at once on a new server: one sets the schema
        // up, the others wait for it (CREATE ... IF NOT EXISTS alone races).
        m_store->BeginWrite();
        try {
            m_store->Run("SELECT pg_advisory_xact_lock(7325000128)");
            m_store->Run("CREATE TABLE IF NOT EXISTS operations (id BIGSERIAL PRIMARY KEY," + operations +
                         serialTables);
            m_store->Commit();
        } catch (...) {
            m_store->Rollback();
            throw;
        }
        return;
    }
    const std::vector<SqlRow> have =
        m_store->Run("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN"
                     " ('operations', 'serial_counters', 'serials')");
    if (have.size() == 1 && have[0][0] && *have[0][0] == "3")
        return;
    // The write lock first: a schema check that reads and then writes could
    // meet another process doing the same, which SQLite answers with
    // "locked" at once instead of waiting.
    m_store->BeginWrite();
    try {
        m_store->Run("CREATE TABLE IF NOT EXISTS operations (id INTEGER PRIMARY KEY AUTOINCREMENT," + operations +
                     serialTables);
        m_store->Commit();
    } catch (...) {
        m_store->Rollback();
        throw;
    }
}

History::~History() = default;

namespace {
SqlValue Text(const std::string &v)
{
    return v.empty() ? SqlValue() : SqlValue(v);
}
std::string Str(const SqlValue &v)
{
    return v ? *v : std::string();
}
}  // namespace

long long History::Begin(const HistoryEntry &e)
{
    return m_store->Insert(
        "INSERT INTO operations (station, started, operation, camera, port, vid_pid, chip, rom_part, fw_before,"
        " image_sha256, serial, result) VALUES (?,?,?,?,?,?,?,?,?,?,?,'running')",
        {Text(e.station.empty() ? StationName() : e.station), Text(e.started.empty() ? UtcNow() : e.started),
         Text(e.operation), Text(e.camera), Text(e.port), Text(e.vidPid), Text(e.chip), Text(e.romPart),
         Text(e.fwBefore), Text(e.imageSha256), Text(e.serial)});
}

void History::Finish(long long id, const HistoryEntry &e)
{
    m_store->Run("UPDATE operations SET finished = ?, result = ?, fw_after = ?, serial = coalesce(?, serial),"
                 " duration_ms = CAST(? AS BIGINT), error = ?, image_sha256 = coalesce(?, image_sha256),"
                 " rom_part = coalesce(?, rom_part) WHERE id = CAST(? AS BIGINT)",
                 {Text(UtcNow()), Text(e.result), Text(e.fwAfter), Text(e.serial),
                  e.durationMs >= 0 ? SqlValue(std::to_string(e.durationMs)) : SqlValue(), Text(e.error),
                  Text(e.imageSha256), Text(e.romPart), SqlValue(std::to_string(id))});
}

std::vector<HistoryEntry> History::Query(const HistoryFilter &f)
{
    std::string since;
    if (!f.since.empty() && (since = SinceText(f.since)).empty())
        throw CommandError{"--since: give a UTC date (2026-01-31) or date and time (2026-01-31T08:00)", kExitUsage};
    // Every value the user gives is bound, never part of the statement text.
    std::string sqlText = std::string("SELECT ") + kColumns + " FROM operations WHERE 1=1";
    std::vector<SqlValue> args;
    if (!f.camera.empty()) {
        sqlText += m_store->Postgres() ? " AND (strpos(lower(camera), lower(CAST(? AS TEXT))) > 0 OR port = ?)"
                                       : " AND (instr(lower(camera), lower(?)) > 0 OR port = ?)";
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
    std::vector<HistoryEntry> out;
    for (const SqlRow &r : m_store->Run(sqlText, args)) {
        HistoryEntry e;
        e.id = r[0] ? std::stoll(*r[0]) : 0;
        std::string *text[] = {&e.station, &e.started,  &e.finished, &e.operation,   &e.camera,
                               &e.port,    &e.vidPid,   &e.chip,     &e.romPart,     &e.fwBefore,
                               &e.fwAfter, &e.imageSha256, &e.serial, &e.result};
        for (int i = 0; i < 14; ++i)
            *text[i] = Str(r[i + 1]);
        e.durationMs = r[15] ? std::stoll(*r[15]) : -1;
        e.error = Str(r[16]);
        out.push_back(std::move(e));
    }
    return out;
}

BYTE History::StampSerial(const std::string &image, const std::string &ini, std::vector<BYTE> &out, DWORD &len,
                          std::string &serial)
{
    serial.clear();
    const bool hex = std::atoi(IniText(ini, "MFiSnConverter", "0").c_str()) != 0;
    const bool counting = std::atoi(IniText(ini, "MFiSnCountEnable", "1").c_str()) != 0;
    // The library's first serial where the INI names none.
    const std::string first = "000000000001";
    unsigned long long own = 0;
    // No counter to share (none stamped, or one serial for every unit), or
    // one the library refuses with its own code: the INI alone decides.
    // (A missing INI is the library's to report.)
    std::error_code ec;
    if (!fs::is_regular_file(fs::u8path(ini), ec) || !counting ||
        !CounterValue(IniText(ini, "MFiSerialNumber", first.c_str()), hex, own))
        return StampMFi(nullptr, image, ini, out, len, serial);
    const std::string prefix = IniText(ini, "MFiSnPrefix", ""), suffix = IniText(ini, "MFiSnSuffix", "");
    // The write lock for the whole step: every station on this database
    // takes the line's serials one after another, and the INI's counter,
    // which only this step changes where all stamp through the database,
    // is read under it.
    m_store->BeginWrite();
    try {
        const std::string counter = IniText(ini, "MFiSerialNumber", first.c_str());
        if (!CounterValue(counter, hex, own)) {
            m_store->Rollback();
            return StampMFi(nullptr, image, ini, out, len, serial);
        }
        const bool pg = m_store->Postgres();
        m_store->Run(pg ? "INSERT INTO serial_counters (prefix, suffix, next) VALUES (?,?,?) ON CONFLICT DO NOTHING"
                        : "INSERT OR IGNORE INTO serial_counters (prefix, suffix, next) VALUES (?,?,?)",
                     {prefix, suffix, counter});
        // On a server the row stays locked for the other stations until
        // this transaction ends.
        const std::vector<SqlRow> got =
            m_store->Run(std::string("SELECT next FROM serial_counters WHERE prefix = ? AND suffix = ?") +
                             (pg ? " FOR UPDATE" : ""),
                         {prefix, suffix});
        if (got.size() != 1 || !got[0][0])
            throw CommandError{"history: the line's serial counter cannot be read"};
        const std::string next = *got[0][0];
        // Holds the line's counter this long after reading it: a test puts
        // two stations in the window where, unlocked, both would read it.
        if (const char *hold = std::getenv("KIROTOOL_SERIAL_HOLD_MS"); hold && *hold)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
        unsigned long long due = 0;
        if (!CounterValue(next, hex, due))
            throw CommandError{"history: the line's next serial \"" + next + "\" is not a counter of this INI"};
        BYTE code = 0;
        bool fromCopy = false;
        std::string taken, after;
        if (own >= due) {
            // The usual case: the INI is where the database is (or ahead,
            // stamped without it); the library takes its serial and
            // advances it under the INI's own lock.
            code = TIVEX_GenerateMFiFirmware(image.c_str(), ini.c_str(), out.data(), &len);
            if (code == 0) {
                const std::string full = ImageSerial(out);
                taken = full.size() >= prefix.size() + suffix.size()
                            ? full.substr(prefix.size(), full.size() - prefix.size() - suffix.size())
                            : std::string();
                after = IniText(ini, "MFiSerialNumber", "");
                unsigned long long t = 0;
                // Another user rewound the INI meanwhile: the database's
                // serial is stamped instead.
                if (!CounterValue(taken, hex, t) || t < due)
                    taken.clear();
            }
        }
        if (code == 0 && taken.empty()) {
            // The INI is behind the database (another station of a shared
            // line, or a rewound INI): the database's serial, from a copy.
            taken = next;
            fromCopy = true;
            code = StampFromCopy(image, ini, next, out, len, after);
        }
        if (code != 0) {
            m_store->Rollback();
            return code;
        }
        serial = ImageSerial(out);
        unsigned long long t = 0, a = 0;
        if (!CounterValue(taken, hex, t) || !CounterValue(after, hex, a) || a <= t || serial != prefix + taken + suffix)
            throw CommandError{"history: the stamped serial \"" + serial + "\" is not the one reserved"};
        try {
            m_store->Run("INSERT INTO serials (serial, prefix, suffix, counter, station, reserved) VALUES (?,?,?,?,?,?)",
                         {serial, prefix, suffix, taken, StationName(), UtcNow()});
        } catch (const CommandError &x) {
            const std::string why = x.message.rfind("history: ", 0) == 0 ? x.message.substr(9) : x.message;
            throw CommandError{"history: serial " + serial + " cannot be reserved: " + why};
        }
        m_store->Run("UPDATE serial_counters SET next = ? WHERE prefix = ? AND suffix = ?", {after, prefix, suffix});
        // The INI follows the line, for a stamping without the database.
        if (fromCopy &&
            !RewriteLockedIni(ini, [&](const std::string &text, std::string &changed) {
                std::istringstream in(text);
                std::string v;
                unsigned long long cur = 0;
                if (IniKeyIn(in, "MP_FEATURES", "MFiSerialNumber", v) && CounterValue(v, hex, cur) && cur >= a)
                    return false;
                changed = WithCounter(text, after);
                return true;
            }))
            Note("the serial counter of " + ini + " cannot be moved on to " + after +
                 "; the database keeps the line's");
        m_store->Commit();
        return 0;
    } catch (...) {
        m_store->Rollback();
        serial.clear();
        throw;
    }
}

BYTE StampMFi(History *db, const std::string &image, const std::string &ini, std::vector<BYTE> &out, DWORD &len,
              std::string &serial)
{
    if (db)
        return db->StampSerial(image, ini, out, len, serial);
    const BYTE code = TIVEX_GenerateMFiFirmware(image.c_str(), ini.c_str(), out.data(), &len);
    serial = code == 0 ? ImageSerial(out) : std::string();
    return code;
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
