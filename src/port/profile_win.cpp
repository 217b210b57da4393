#include "port/port.h"

#include <windows.h>

namespace kiro::port {

DWORD ProfileGetInt(const wchar_t *section, const wchar_t *key, int defaultValue, const wchar_t *file)
{
    return GetPrivateProfileIntW(section, key, defaultValue, file);
}

DWORD ProfileGetString(const wchar_t *section, const wchar_t *key, const wchar_t *defaultValue, wchar_t *buf,
                       DWORD size, const wchar_t *file)
{
    return GetPrivateProfileStringW(section, key, defaultValue, buf, size, file);
}

BOOL ProfileWriteString(const wchar_t *section, const wchar_t *key, const wchar_t *value, const wchar_t *file)
{
    return WritePrivateProfileStringW(section, key, value, file);
}

}  // namespace kiro::port
