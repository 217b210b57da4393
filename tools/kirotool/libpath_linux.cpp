#include "LibraryPath.h"

#include "KiroSDK.h"

#include <dlfcn.h>

#include <clocale>
#include <cstdlib>
#include <vector>

namespace kirotool {

std::wstring LibraryPath()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&TIVEX_GetProductVersion), &info) || !info.dli_fname)
        return std::wstring();
    return FromConsole(info.dli_fname);
}

std::string ToConsole(const std::wstring &text)
{
    std::setlocale(LC_CTYPE, "");
    std::mbstate_t st{};
    const wchar_t *src = text.c_str();
    size_t n = std::wcsrtombs(nullptr, &src, 0, &st);
    if (n == static_cast<size_t>(-1))
        return std::string(text.begin(), text.end());
    std::string out(n, '\0');
    src = text.c_str();
    st = std::mbstate_t{};
    std::wcsrtombs(out.data(), &src, n, &st);
    return out;
}

std::wstring FromConsole(const std::string &text)
{
    std::setlocale(LC_CTYPE, "");
    std::mbstate_t st{};
    const char *src = text.c_str();
    size_t n = std::mbsrtowcs(nullptr, &src, 0, &st);
    if (n == static_cast<size_t>(-1))
        return std::wstring(text.begin(), text.end());
    std::wstring out(n, L'\0');
    src = text.c_str();
    st = std::mbstate_t{};
    std::mbsrtowcs(out.data(), &src, n, &st);
    return out;
}

}  // namespace kirotool
