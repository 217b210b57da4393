// The history in an SQLite file, WAL mode.
#include "Command.h"
#include "HistoryStore.h"
#include "Sqlite.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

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

class SqliteStore : public HistoryStore {
public:
    explicit SqliteStore(const std::string &path)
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
        if (api.open_v2(path.c_str(), &m_db, sql::kOpenReadWrite | sql::kOpenCreate | sql::kOpenFullMutex,
                        nullptr) != sql::kOk) {
            const std::string why = m_db ? api.errmsg(m_db) : "out of memory";
            api.close_v2(m_db);
            m_db = nullptr;
            throw CommandError{"history: " + path + " cannot be opened: " + why};
        }
        // Several kirotool processes (the cameras of one upgrade, a station
        // and a `kirotool history` beside it) write and read at once.
        api.busy_timeout(m_db, 10000);
        try {
            // WAL: a reader never waits for a writer; FULL: a row whose write
            // returned survives a crash of the process or the machine.
            Exec("PRAGMA journal_mode=WAL");
            Exec("PRAGMA synchronous=FULL");
        } catch (...) {
            api.close_v2(m_db);
            m_db = nullptr;
            throw;
        }
    }
    ~SqliteStore() override
    {
        if (m_db)
            Api().close_v2(m_db);
    }

    bool Postgres() const override { return false; }

    std::vector<SqlRow> Run(const std::string &sql, const std::vector<SqlValue> &args) override
    {
        // A statement of several (the schema) runs whole, without values.
        if (args.empty() && sql.find(';') != std::string::npos) {
            Exec(sql.c_str());
            return {};
        }
        Statement s(m_db, sql.c_str());
        // The statement copies the text (SQLITE_TRANSIENT).
        static void (*const kCopy)(void *) = reinterpret_cast<void (*)(void *)>(static_cast<intptr_t>(-1));
        for (size_t i = 0; i < args.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            if (args[i])
                Api().bind_text(s.st, at, args[i]->c_str(), static_cast<int>(args[i]->size()), kCopy);
            else
                Api().bind_null(s.st, at);
        }
        std::vector<SqlRow> rows;
        int r;
        while ((r = Api().step(s.st)) == sql::kRow) {
            SqlRow row;
            for (int c = 0, n = Api().column_count(s.st); c < n; ++c) {
                const unsigned char *t = Api().column_text(s.st, c);
                row.push_back(Api().column_type(s.st, c) == sql::kNull || !t
                                  ? SqlValue()
                                  : SqlValue(reinterpret_cast<const char *>(t)));
            }
            rows.push_back(std::move(row));
        }
        if (r != sql::kDone)
            throw CommandError{std::string("history: ") + Api().errmsg(m_db)};
        return rows;
    }

    long long Insert(const std::string &sql, const std::vector<SqlValue> &args) override
    {
        Run(sql, args);
        return Api().last_insert_rowid(m_db);
    }

    void BeginWrite() override { Exec("BEGIN IMMEDIATE"); }
    void Commit() override { Exec("COMMIT"); }
    void Rollback() noexcept override
    {
        char *err = nullptr;
        Api().exec(m_db, "ROLLBACK", nullptr, nullptr, &err);
        Api().free(err);
    }

private:
    // A statement that finds the database busy without the busy handler's
    // wait (switching to WAL while another process opens it) is tried again.
    void Exec(const char *text)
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

    sqlite3 *m_db = nullptr;
};

}  // namespace

std::unique_ptr<HistoryStore> OpenSqliteStore(const std::string &path)
{
    return std::make_unique<SqliteStore>(path);
}

}  // namespace kirotool
