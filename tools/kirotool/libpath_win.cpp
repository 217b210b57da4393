#include "LibraryPath.h"

#include <windows.h>

namespace kirotool {

std::wstring LibraryPath()
{
    HMODULE lib = GetModuleHandleW(L"KiroSDK.dll");
    if (!lib)
        return std::wstring();
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(lib, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size())
        return std::wstring();
    path.resize(n);
    return path;
}

std::string ToConsole(const std::wstring &text)
{
    if (text.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring FromConsole(const std::string &text)
{
    if (text.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace kirotool
