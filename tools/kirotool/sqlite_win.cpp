#include "Sqlite.h"

#include <windows.h>

namespace kirotool {

namespace {

template <class F>
bool Bind(HMODULE lib, const char *name, F &slot, std::string &missing)
{
    slot = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
    if (!slot)
        missing = name;
    return slot != nullptr;
}

}  // namespace

namespace {

struct Loaded {
    SqliteApi api{};
    std::string problem;
};

Loaded Load()
{
    Loaded l;
    SqliteApi &api = l.api;
    // Only from the system folder: a winsqlite3.dll planted beside the
    // program or in the working folder is never loaded.
    HMODULE lib = LoadLibraryExW(L"winsqlite3.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) {
        l.problem = "the history needs winsqlite3.dll, which Windows 10 and later have in the system folder; "
                    "it is missing here";
        return l;
    }
    std::string missing;
    const bool ok =
        Bind(lib, "sqlite3_open_v2", api.open_v2, missing) && Bind(lib, "sqlite3_close_v2", api.close_v2, missing) &&
        Bind(lib, "sqlite3_exec", api.exec, missing) && Bind(lib, "sqlite3_prepare_v2", api.prepare_v2, missing) &&
        Bind(lib, "sqlite3_bind_text", api.bind_text, missing) &&
        Bind(lib, "sqlite3_bind_int64", api.bind_int64, missing) &&
        Bind(lib, "sqlite3_bind_null", api.bind_null, missing) && Bind(lib, "sqlite3_step", api.step, missing) &&
        Bind(lib, "sqlite3_reset", api.reset, missing) && Bind(lib, "sqlite3_finalize", api.finalize, missing) &&
        Bind(lib, "sqlite3_column_text", api.column_text, missing) &&
        Bind(lib, "sqlite3_column_int64", api.column_int64, missing) &&
        Bind(lib, "sqlite3_column_type", api.column_type, missing) &&
        Bind(lib, "sqlite3_column_count", api.column_count, missing) &&
        Bind(lib, "sqlite3_column_name", api.column_name, missing) &&
        Bind(lib, "sqlite3_errmsg", api.errmsg, missing) &&
        Bind(lib, "sqlite3_busy_timeout", api.busy_timeout, missing) &&
        Bind(lib, "sqlite3_last_insert_rowid", api.last_insert_rowid, missing) &&
        Bind(lib, "sqlite3_free", api.free, missing);
    if (!ok)
        l.problem = "the history needs winsqlite3.dll with " + missing + ", which this one lacks";
    return l;
}

}  // namespace

const SqliteApi *Sqlite(std::string &why)
{
    // Loaded once, by the first caller, while the station's other threads
    // wait for it: none may see the table before it is filled.
    static const Loaded loaded = Load();
    if (!loaded.problem.empty()) {
        why = loaded.problem;
        return nullptr;
    }
    return &loaded.api;
}

}  // namespace kirotool
