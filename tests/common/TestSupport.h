// What tests need from the system around them, on both builds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kirotest {

std::wstring SelfPath();
std::wstring SelfDir();  // with a trailing separator
// The KiroSDK shared library this process has loaded, or empty.
std::wstring LoadedLibraryPath();

void SetEnv(const char *name, const char *value);  // null value removes it

// Runs this test program again with the arguments and extra environment and
// waits for it; returns its exit code, or -1 when it could not be started.
int RunSelf(const std::vector<std::string> &args,
            const std::vector<std::pair<std::string, std::string>> &env);

// The user-level trace switch that overrides the INI file (registry value on
// Windows, environment variable on Linux); a negative value removes it.
void SetUserTraceSetting(const char *name, long value);

std::vector<uint8_t> ReadBytes(const std::wstring &path);
bool WriteText(const std::wstring &path, const std::string &text);
bool RemoveFile(const std::wstring &path);
bool FileExists(const std::wstring &path);
std::vector<std::wstring> ListDir(const std::wstring &dir);
std::string Utf8(const std::wstring &w);

}  // namespace kirotest
