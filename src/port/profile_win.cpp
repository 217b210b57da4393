#include "port/port.h"

#include <windows.h>

#include <string>

namespace kiro::port {

namespace {

// The profile functions look for a name without a folder in the Windows
// folder, while every other file call of the library (the existence check,
// the serial counter's lock and rewrite) finds it in the current folder: one
// INI would be two files, and a stamped serial read from the one that never
// advances. Such a name is taken from the current folder here too, as on
// Linux.
std::wstring ProfileFile(const wchar_t *file)
{
    if (!*file)
        return file;
    for (const wchar_t *p = file; *p; ++p)
        if (*p == L'\\' || *p == L'/' || *p == L':')
            return file;
    const DWORD need = GetFullPathNameW(file, 0, nullptr, nullptr);
    if (need == 0)
        return file;
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(file, need, &full[0], nullptr);
    if (got == 0 || got >= need)
        return file;
    full.resize(got);
    return full;
}

}  // namespace

DWORD ProfileGetInt(const wchar_t *section, const wchar_t *key, int defaultValue, const wchar_t *file)
{
    return GetPrivateProfileIntW(section, key, defaultValue, file ? ProfileFile(file).c_str() : nullptr);
}

DWORD ProfileGetString(const wchar_t *section, const wchar_t *key, const wchar_t *defaultValue, wchar_t *buf,
                       DWORD size, const wchar_t *file)
{
    return GetPrivateProfileStringW(section, key, defaultValue, buf, size, file ? ProfileFile(file).c_str() : nullptr);
}

BOOL ProfileWriteString(const wchar_t *section, const wchar_t *key, const wchar_t *value, const wchar_t *file)
{
    return WritePrivateProfileStringW(section, key, value, file ? ProfileFile(file).c_str() : nullptr);
}

}  // namespace kiro::port
