/*
 * Provides the tests' system helpers through Win32 calls. Paths stay UTF-16 up to the wide system
 * calls, so no conversion is needed for them; Wide serves the arguments and variables that RunSelf
 * passes on. RunSelf merges this process's environment with the extra variables, starts the child
 * and waits for it. The trace setting goes to the current user's registry, so it outlives the
 * process until a negative value removes it.
 */
#include "TestSupport.h"

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kirotest {

// Converts in two passes: without a buffer the first call returns the byte count, and the second
// fills a string of that size.
std::string Utf8(const std::wstring &w)
{
    // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here.
    if (w.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

static std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

std::wstring SelfPath()
{
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    return std::wstring(buf, n);
}

std::wstring SelfDir()
{
    std::wstring p = SelfPath();
    return p.substr(0, p.find_last_of(L'\\') + 1);
}

std::wstring LoadedLibraryPath()
{
    // This finds a module already loaded and adds no reference, so nothing has to be released.
    HMODULE lib = GetModuleHandleW(L"KiroSDK.dll");
    if (!lib)
        return std::wstring();
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(lib, buf, MAX_PATH * 4);
    return std::wstring(buf, n);
}

void SetEnv(const char *name, const char *value)
{
    // The C runtime keeps its own copy of the environment, so both are changed. Null removes the
    // variable in the first call, an empty string in the second.
    SetEnvironmentVariableA(name, value);
    _putenv_s(name, value ? value : "");
}

int RunSelf(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env)
{
    std::wstring cmd = L"\"" + SelfPath() + L"\"";
    for (const auto &a : args)
        cmd += L" \"" + Wide(a) + L"\"";
    // The child's own environment block: changing this process's variables
    // would race with other children started at the same time.
    std::wstring block;
    if (wchar_t *cur = GetEnvironmentStringsW()) {
        // Entries are zero-terminated and an empty one closes the block, which ends the walk.
        for (const wchar_t *p = cur; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            bool replaced = false;
            // Case is ignored, as Windows does for variable names. Comparing the equals sign too
            // keeps longer names apart: an extra PATH does not replace PATHEXT.
            for (const auto &kv : env)
                if (_wcsnicmp(entry.c_str(), (Wide(kv.first) + L"=").c_str(), kv.first.size() + 1) == 0)
                    replaced = true;
            if (!replaced)
                block += entry + L'\0';
        }
        FreeEnvironmentStringsW(cur);
    }
    for (const auto &kv : env)
        block += Wide(kv.first) + L"=" + Wide(kv.second) + L'\0';
    block += L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer; the flag
    // marks the block as UTF-16.
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                             nullptr, &si, &pi);
    if (!ok)
        return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // Both handles belong to the caller, and the process handle is needed until the exit code has
    // been read.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

void SetUserTraceSetting(const char *name, long value)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "XTrace", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    if (value < 0) {
        RegDeleteValueA(key, name);
    } else {
        DWORD v = static_cast<DWORD>(value);
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
    }
    RegCloseKey(key);
}

std::vector<uint8_t> ReadBytes(const std::wstring &path)
{
    std::vector<uint8_t> out;
    // Sharing for writing lets a file be read while another handle still writes to it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    uint8_t buf[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, hence the second test.
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got)
        out.insert(out.end(), buf, buf + got);
    CloseHandle(h);
    return out;
}

bool WriteText(const std::wstring &path, const std::string &text)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
    CloseHandle(h);
    return ok && put == text.size();
}

bool RemoveFile(const std::wstring &path)
{
    return DeleteFileW(path.c_str()) != 0;
}

bool FileExists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> ListDir(const std::wstring &dir)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    // The asterisk is appended directly, so dir must end in a separator, as SelfDir's result does.
    HANDLE h = FindFirstFileW((dir + L"*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    // FindFirstFileW has already delivered an entry, so it is handled before the next is fetched.
    do {
        std::wstring n = fd.cFileName;
        if (n != L"." && n != L"..")
            names.push_back(n);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
}

}  // namespace kirotest
