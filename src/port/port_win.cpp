#include "port/port.h"

#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>

namespace kiro::port {

std::wstring ExecutablePath()
{
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::wstring();
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::wstring ExecutableDir()
{
    std::wstring p = ExecutablePath();
    size_t cut = p.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : p.substr(0, cut + 1);
}

std::wstring ModulePath()
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ModulePath), &self))
        return std::wstring();
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(self, &buf[0], static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::wstring();
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

bool IsPathSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

std::wstring Widen(const std::string &s)
{
    if (s.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
    return out;
}

std::string Narrow(const std::wstring &s)
{
    if (s.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr);
    return out;
}

bool ReadUserTraceSetting(const wchar_t *name, DWORD *value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"XTrace", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, data = 0, size = sizeof data;
    LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&data), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data)
        return false;
    *value = data;
    return true;
}

void DebugOutput(const char *text)
{
    OutputDebugStringA(text);
}

void DebugOutput(const wchar_t *text)
{
    OutputDebugStringW(text);
}

void ErrorMessageBox(const wchar_t *text, const wchar_t *caption)
{
    MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONERROR);
}

bool CreateFileIfMissing(const std::wstring &path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

int AppendToExistingFile(const std::wstring &path, const void *data, size_t len)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    // Append-only access is not atomic everywhere (Wine interleaves writers),
    // so every writer, of any thread or process, takes a lock on one byte far
    // beyond any real log size for its move-to-end and write.
    OVERLAPPED lockAt{};
    lockAt.Offset = 0xFFFFFFF0u;
    lockAt.OffsetHigh = 0x7FFFFFFFu;
    BOOL locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt);
    BOOL ok = FALSE;
    DWORD written = 0;
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(h, zero, nullptr, FILE_END))
        ok = WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr);
    if (locked)
        UnlockFileEx(h, 0, 1, 0, &lockAt);
    CloseHandle(h);
    return (ok && written == len) ? 1 : -1;
}

bool ReadWholeFile(const std::wstring &path, std::vector<uint8_t> &out)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    out.clear();
    BYTE buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            CloseHandle(h);
            return false;
        }
        if (got == 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    CloseHandle(h);
    return true;
}

bool WriteWholeFile(const std::wstring &path, const void *data, size_t len)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr);
    CloseHandle(h);
    return ok && written == len;
}

DWORD TickCount()
{
    return GetTickCount();
}

uint64_t MonotonicMicros()
{
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart / freq.QuadPart) * 1000000u +
           static_cast<uint64_t>(now.QuadPart % freq.QuadPart) * 1000000u / static_cast<uint64_t>(freq.QuadPart);
}

void SleepMs(DWORD ms)
{
    Sleep(ms);
}

DWORD CurrentThreadId()
{
    return GetCurrentThreadId();
}

DWORD CurrentProcessId()
{
    return GetCurrentProcessId();
}

ProcessState ProcessStartTime(DWORD pid, uint64_t *start)
{
    if (pid == 0)
        return ProcessState::Gone;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h)
        return GetLastError() == ERROR_ACCESS_DENIED ? ProcessState::Unknown : ProcessState::Gone;
    // A handle keeps an ended process's object (and its id) alive: ended is
    // gone, whoever still holds it.
    ProcessState state = ProcessState::Gone;
    if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
        FILETIME created{}, exited{}, kernel{}, user{};
        state = ProcessState::Unknown;
        if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
            if (start)
                *start = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
            state = ProcessState::Running;
        }
    }
    CloseHandle(h);
    return state;
}

bool ProcessExists(DWORD pid)
{
    return ProcessStartTime(pid, nullptr) != ProcessState::Gone;
}

const ThreadIdentity &CurrentThreadIdentity()
{
    // No fork here: a thread's identity never changes.
    thread_local ThreadIdentity id = [] {
        ThreadIdentity t;
        t.pid = GetCurrentProcessId();
        t.tid = GetCurrentThreadId();
        ProcessStartTime(t.pid, &t.start);
        return t;
    }();
    return id;
}

std::wstring FormatLocalTime(const wchar_t *fmt)
{
    SYSTEMTIME lt;
    GetLocalTime(&lt);
    struct tm tmv {};
    tmv.tm_year = lt.wYear - 1900;
    tmv.tm_mon = lt.wMonth - 1;
    tmv.tm_mday = lt.wDay;
    tmv.tm_hour = lt.wHour;
    tmv.tm_min = lt.wMinute;
    tmv.tm_sec = lt.wSecond;
    tmv.tm_wday = lt.wDayOfWeek;
    wchar_t buf[128];
    size_t n = wcsftime(buf, sizeof buf / sizeof buf[0], fmt, &tmv);
    return std::wstring(buf, n);
}

int FormatV(char *buf, size_t size, const char *fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int n = __mingw_vsnprintf(buf, size, fmt, copy);
    va_end(copy);
    if (n < 0 && size > 0)
        buf[0] = 0;
    return n;
}

int FormatV(wchar_t *buf, size_t size, const wchar_t *fmt, va_list args)
{
    // Whether a wide formatter reports the needed length or only failure when
    // the text does not fit differs between runtimes: measure with a growing
    // scratch buffer and cut into the caller's.
    if (size == 0)
        return -1;
    std::wstring scratch(size < 256 ? 256 : size, L'\0');
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int n = __mingw_vsnwprintf(&scratch[0], scratch.size(), fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < scratch.size()) {
            size_t keep = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
            wmemcpy(buf, scratch.data(), keep);
            buf[keep] = 0;
            return n;
        }
        if (scratch.size() >= (1u << 20)) {
            buf[0] = 0;
            return -1;
        }
        scratch.assign(scratch.size() * 2, L'\0');
    }
}

bool ComInitialize()
{
    return SUCCEEDED(CoInitialize(nullptr));
}

void ComUninitialize()
{
    CoUninitialize();
}

}  // namespace kiro::port
