// The few SQLite calls the history makes, through one table: on Linux the
// system's libsqlite3, on Windows the system's winsqlite3.dll (Windows 10 and
// later), loaded when the history is first opened so that kirotool still
// starts, and says why the history is unavailable, where it is missing.
#pragma once

#include <cstdint>
#include <string>

// The library's own handle types, by their own names: on Linux the table is
// filled from <sqlite3.h> without a cast, so the compiler checks every type.
struct sqlite3;
struct sqlite3_stmt;

namespace kirotool {

namespace sql {
constexpr int kOk = 0;
constexpr int kBusy = 5;
constexpr int kLocked = 6;
constexpr int kRow = 100;
constexpr int kDone = 101;
constexpr int kNull = 5;                // column type
constexpr int kOpenReadWrite = 0x02;
constexpr int kOpenCreate = 0x04;
constexpr int kOpenFullMutex = 0x10000;
}  // namespace sql

struct SqliteApi {
    int (*open_v2)(const char *, sqlite3 **, int, const char *);
    int (*close_v2)(sqlite3 *);
    int (*exec)(sqlite3 *, const char *, int (*)(void *, int, char **, char **), void *, char **);
    int (*prepare_v2)(sqlite3 *, const char *, int, sqlite3_stmt **, const char **);
    int (*bind_text)(sqlite3_stmt *, int, const char *, int, void (*)(void *));
    int (*bind_int64)(sqlite3_stmt *, int, long long);
    int (*bind_null)(sqlite3_stmt *, int);
    int (*step)(sqlite3_stmt *);
    int (*reset)(sqlite3_stmt *);
    int (*finalize)(sqlite3_stmt *);
    const unsigned char *(*column_text)(sqlite3_stmt *, int);
    long long (*column_int64)(sqlite3_stmt *, int);
    int (*column_type)(sqlite3_stmt *, int);
    int (*column_count)(sqlite3_stmt *);
    const char *(*column_name)(sqlite3_stmt *, int);
    const char *(*errmsg)(sqlite3 *);
    int (*busy_timeout)(sqlite3 *, int);
    long long (*last_insert_rowid)(sqlite3 *);
    void (*free)(void *);
};

// The table, or nullptr with `why` saying what is missing.
const SqliteApi *Sqlite(std::string &why);

}  // namespace kirotool
