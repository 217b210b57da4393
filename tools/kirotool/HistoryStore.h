// The history's database behind History: SQLite (a file) or, on Linux,
// PostgreSQL (a server several stations share). History writes one SQL for
// both, with `?` for every value; a store binds the values, never splicing
// them into the statement.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kirotool {

using SqlValue = std::optional<std::string>;  // nullopt: NULL
using SqlRow = std::vector<SqlValue>;

class HistoryStore {
public:
    virtual ~HistoryStore() = default;
    virtual bool Postgres() const = 0;
    // One statement, its values bound in order; the rows it returns, every
    // column as text.
    virtual std::vector<SqlRow> Run(const std::string &sql, const std::vector<SqlValue> &args = {}) = 0;
    // An INSERT; the id of the row it made.
    virtual long long Insert(const std::string &sql, const std::vector<SqlValue> &args) = 0;
    // A transaction that writes: SQLite takes the write lock at once; on
    // PostgreSQL the rows it changes are locked as it reads them (FOR UPDATE).
    virtual void BeginWrite() = 0;
    virtual void Commit() = 0;
    // Never throws: called on the way out of a failed transaction.
    virtual void Rollback() noexcept = 0;
};

std::unique_ptr<HistoryStore> OpenSqliteStore(const std::string &path);
#ifndef _WIN32
// `url` a postgresql:// or postgres:// connection URL.
std::unique_ptr<HistoryStore> OpenPostgresStore(const std::string &url);
#endif

// The location as it may be shown: a URL's password replaced by ***.
std::string ShownLocation(const std::string &location);

}  // namespace kirotool
