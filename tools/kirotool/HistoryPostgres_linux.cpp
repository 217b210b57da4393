// The history on a PostgreSQL server, through libpq: the stations of a line
// share its rows and its serial counters.
#include "Command.h"
#include "HistoryStore.h"

#include <libpq-fe.h>

namespace kirotool {
namespace {

// A result that is cleared on every way out.
struct Result {
    PGresult *r;
    explicit Result(PGresult *res) : r(res) {}
    ~Result() { PQclear(r); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
};

// `?` to `$1`, `$2`, ...: the statements are History's own, with no `?`
// inside a literal.
std::string Numbered(const std::string &sql)
{
    std::string out;
    int n = 0;
    for (char c : sql)
        out += c == '?' ? "$" + std::to_string(++n) : std::string(1, c);
    return out;
}

class PostgresStore : public HistoryStore {
public:
    explicit PostgresStore(const std::string &url)
    {
        m_conn = PQconnectdb(url.c_str());
        if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
            const std::string why = m_conn ? Message() : "out of memory";
            PQfinish(m_conn);
            m_conn = nullptr;
            throw CommandError{"history: " + ShownLocation(url) + " cannot be opened: " + why};
        }
        // The server's notices (a table that already exists) are not the
        // operator's business.
        PQsetNoticeProcessor(m_conn, [](void *, const char *) {}, nullptr);
    }
    ~PostgresStore() override { PQfinish(m_conn); }

    bool Postgres() const override { return true; }

    std::vector<SqlRow> Run(const std::string &sql, const std::vector<SqlValue> &args) override
    {
        // A statement of several (the schema) goes as one simple query,
        // without values.
        if (args.empty() && sql.find(';') != std::string::npos) {
            Result res(PQexec(m_conn, sql.c_str()));
            Check(res.r);
            return {};
        }
        std::vector<const char *> values;
        for (const SqlValue &v : args)
            values.push_back(v ? v->c_str() : nullptr);
        // Every value goes as text, its type the one its place in the
        // statement gives it.
        Result res(PQexecParams(m_conn, Numbered(sql).c_str(), static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, 0));
        Check(res.r);
        std::vector<SqlRow> rows;
        for (int i = 0, n = PQntuples(res.r); i < n; ++i) {
            SqlRow row;
            for (int c = 0, m = PQnfields(res.r); c < m; ++c)
                row.push_back(PQgetisnull(res.r, i, c) ? SqlValue() : SqlValue(PQgetvalue(res.r, i, c)));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    long long Insert(const std::string &sql, const std::vector<SqlValue> &args) override
    {
        const std::vector<SqlRow> rows = Run(sql + " RETURNING id", args);
        if (rows.size() != 1 || rows[0].empty() || !rows[0][0])
            throw CommandError{"history: the server returned no id for the new row"};
        return std::stoll(*rows[0][0]);
    }

    void BeginWrite() override { Run("BEGIN", {}); }
    void Commit() override { Run("COMMIT", {}); }
    void Rollback() noexcept override
    {
        PGresult *r = PQexec(m_conn, "ROLLBACK");
        PQclear(r);
    }

private:
    std::string Message() const
    {
        std::string m = PQerrorMessage(m_conn);
        while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
            m.pop_back();
        return m;
    }

    void Check(PGresult *r) const
    {
        const ExecStatusType s = PQresultStatus(r);
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
            std::string m = r ? PQresultErrorMessage(r) : Message();
            while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
                m.pop_back();
            throw CommandError{"history: " + m};
        }
    }

    PGconn *m_conn = nullptr;
};

}  // namespace

std::unique_ptr<HistoryStore> OpenPostgresStore(const std::string &url)
{
    return std::make_unique<PostgresStore>(url);
}

}  // namespace kirotool
