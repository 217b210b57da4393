#include "Sqlite.h"

#include <sqlite3.h>

namespace kirotool {

const SqliteApi *Sqlite(std::string &)
{
    static const SqliteApi api = {
        &::sqlite3_open_v2,    &::sqlite3_close_v2,    &::sqlite3_exec,          &::sqlite3_prepare_v2,
        &::sqlite3_bind_text,  &::sqlite3_bind_int64,  &::sqlite3_bind_null,     &::sqlite3_step,
        &::sqlite3_reset,      &::sqlite3_finalize,    &::sqlite3_column_text,   &::sqlite3_column_int64,
        &::sqlite3_column_type, &::sqlite3_column_count, &::sqlite3_column_name, &::sqlite3_errmsg,
        &::sqlite3_busy_timeout, &::sqlite3_last_insert_rowid, &::sqlite3_free,
    };
    static_assert(SQLITE_OK == sql::kOk && SQLITE_BUSY == sql::kBusy && SQLITE_LOCKED == sql::kLocked && SQLITE_ROW == sql::kRow && SQLITE_DONE == sql::kDone &&
                  SQLITE_NULL == sql::kNull && SQLITE_OPEN_READWRITE == sql::kOpenReadWrite &&
                  SQLITE_OPEN_CREATE == sql::kOpenCreate && SQLITE_OPEN_FULLMUTEX == sql::kOpenFullMutex);
    return &api;
}

}  // namespace kirotool
