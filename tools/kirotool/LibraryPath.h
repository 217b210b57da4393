// Where the KiroSDK library this process runs with was loaded from.
#pragma once

#include <string>

namespace kirotool {
// Empty when the system cannot tell.
std::wstring LibraryPath();
// Text for the console (UTF-8 on Linux, the console code page on Windows).
std::string ToConsole(const std::wstring &text);
std::wstring FromConsole(const std::string &text);
}  // namespace kirotool
