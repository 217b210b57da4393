#include "port/port.h"

#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <tlhelp32.h>

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>

namespace kiro::port {

std::wstring ExecutablePath()
{
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::wstring();
        // On truncation the call returns the buffer size itself, so only a smaller result proves
        // that the whole path fitted. A path of 300 characters fails at 260 and succeeds after
        // doubling to 520.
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
    // The trailing separator is kept so a file name can be appended directly: C:\app\x.exe gives
    // C:\app\.
    return cut == std::wstring::npos ? std::wstring() : p.substr(0, cut + 1);
}

void PinModule()
{
    // Nothing to do: every library thread holds a reference to the module
    // while it runs and ends through FreeLibraryAndExitThread (LibraryThread),
    // so an unload under it leaves the module until the thread lets go.
}

std::wstring ModulePath()
{
    HMODULE self = nullptr;
    // The function's own address selects the module, so inside a DLL this finds the DLL and not
    // the host program. The reference count is left unchanged, which is why no FreeLibrary
    // follows.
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
    // A zero length is an error for the conversion call, so empty text has to return before it.
    if (s.empty())
        return std::wstring();
    // The first call measures and the second one converts. With an explicit length no terminator
    // is counted or written, and embedded NULs survive.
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

// *value is written only on success, so a caller can preload it with a default.
bool ReadUserTraceSetting(const wchar_t *name, DWORD *value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"XTrace", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, data = 0, size = sizeof data;
    LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&data), &size);
    RegCloseKey(key);
    // The size check goes with the type check: a value marked REG_DWORD can be stored with fewer
    // than four bytes.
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

std::wstring UserTraceLogDir()
{
    // RRF_RT_REG_SZ takes a REG_EXPAND_SZ value too, expanded.
    DWORD bytes = 0;
    // This call only measures. The byte count includes the terminator, so less than two characters
    // means an empty value.
    if (RegGetValueW(HKEY_CURRENT_USER, L"XTrace", L"LOGDIR", RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS ||
        bytes < 2 * sizeof(wchar_t))
        return std::wstring();
    std::wstring dir(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, L"XTrace", L"LOGDIR", RRF_RT_REG_SZ, nullptr, &dir[0],
                     &bytes) != ERROR_SUCCESS)
        return std::wstring();
    // The buffer was sized with its terminator; cutting at the first NUL keeps that NUL out of the
    // string, where back() would otherwise see it instead of the last real character.
    dir.resize(wcsnlen(dir.c_str(), dir.size()));
    if (dir.empty())
        return dir;
    if (!IsPathSeparator(dir.back()))
        dir.push_back(L'\\');
    return dir;
}

namespace {

// True when the file's owner is the user this process runs as (or the owner
// the user's token gives new objects, e.g. the Administrators group of an
// elevated user). A system that cannot tell (no security information) does
// not stop the log.
bool OwnedByCurrentUser(HANDLE file)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
            ERROR_SUCCESS ||
        !owner) {
        if (sd)
            LocalFree(sd);
        return true;
    }
    // The answer stays true if the token cannot be opened. Once it is open, one of its two SIDs
    // must equal the file's owner.
    bool own = true;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        own = false;
        for (TOKEN_INFORMATION_CLASS cls : {TokenUser, TokenOwner}) {
            DWORD size = 0;
            // Called without a buffer, this fails but reports the size needed; the SIDs have
            // variable length.
            GetTokenInformation(token, cls, nullptr, 0, &size);
            if (size == 0)
                continue;
            std::unique_ptr<BYTE[]> buf(new BYTE[size]);
            if (!GetTokenInformation(token, cls, buf.get(), size, &size))
                continue;
            PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER *>(buf.get())->User.Sid
                                        : reinterpret_cast<TOKEN_OWNER *>(buf.get())->Owner;
            if (sid && EqualSid(sid, owner))
                own = true;
        }
        CloseHandle(token);
    }
    // owner points into this descriptor, so it may be released only after the last EqualSid.
    LocalFree(sd);
    return own;
}

// Threads of this process share the log's handle; a byte-range lock is the
// handle's, so they take turns here.
std::mutex &AppendMutex()
{
    static std::mutex m;
    return m;
}

}  // namespace

// The trace log lies in a folder others may write to: it is opened only as
// a plain disk file (no reparse point, no pipe or device) that the user owns.
TraceLogHandle OpenTraceLog(const std::wstring &path)
{
    // OPEN_ALWAYS creates a missing log. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself and not
    // its target, so the attribute test below can see and refuse it. The sharing flags let other
    // processes write, rename or delete the log meanwhile.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return kNoTraceLog;
    BY_HANDLE_FILE_INFORMATION info{};
    // The checks query the open handle and not the path, so they describe the very object that
    // will be written.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        !OwnedByCurrentUser(h)) {
        CloseHandle(h);
        return kNoTraceLog;
    }
    return reinterpret_cast<TraceLogHandle>(h);
}

bool AppendTraceRecord(TraceLogHandle log, const void *data, size_t len)
{
    if (log == kNoTraceLog)
        return false;
    HANDLE h = reinterpret_cast<HANDLE>(log);
    // The file pointer belongs to the shared handle too, so moving to the end and writing must not
    // interleave between threads.
    std::lock_guard<std::mutex> hold(AppendMutex());
    // Append-only access is not atomic everywhere (Wine interleaves writers),
    // so every writer, of any process, takes a lock on one byte far beyond
    // any real log size for its move-to-end and write.
    OVERLAPPED lockAt{};
    lockAt.Offset = 0xFFFFFFF0u;
    lockAt.OffsetHigh = 0x7FFFFFFFu;
    // Without LOCKFILE_FAIL_IMMEDIATELY this waits for the current holder. If locking fails, the
    // record is still written, just without exclusion between processes.
    BOOL locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt);
    BOOL ok = FALSE;
    DWORD written = 0;
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(h, zero, nullptr, FILE_END))
        ok = WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr);
    if (locked)
        UnlockFileEx(h, 0, 1, 0, &lockAt);
    // A partial write counts as failure. A length beyond 32 bits is cut by the cast above and so
    // fails here as well.
    return ok && written == len;
}

void CloseTraceLog(TraceLogHandle log)
{
    if (log != kNoTraceLog)
        CloseHandle(reinterpret_cast<HANDLE>(log));
}

// If the file cannot be opened, out keeps its old content; if a read fails midway, it holds what
// was read so far.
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
        // A successful read of zero bytes marks the end of the file.
        if (got == 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    CloseHandle(h);
    return true;
}

bool WriteWholeFile(const std::wstring &path, const void *data, size_t len)
{
    // CREATE_ALWAYS empties an existing file, so no tail of a longer old text remains. Share mode
    // 0 keeps others from opening it until the handle is closed.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr);
    CloseHandle(h);
    return ok && written == len;
}

// Milliseconds in 32 bits wrap after about 49.7 days; compare two values by unsigned subtraction,
// which stays right across one wrap.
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
    // Whole seconds and the remainder are scaled separately because count times 1000000 could
    // overflow 64 bits. At 10000000 ticks per second, 25000000 ticks give 2000000 + 500000 =
    // 2500000 microseconds.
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

// The callback is dropped, since Win32 processes are not forked.
void CallInForkedChild(void (*)()) {}

DWORD CurrentProcessId()
{
    return GetCurrentProcessId();
}

ProcessState ProcessStartTime(DWORD pid, uint64_t *start)
{
    if (pid == 0)
        return ProcessState::Gone;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // Access denied proves that the process object exists, so the state is Unknown and not Gone.
    if (!h)
        return GetLastError() == ERROR_ACCESS_DENIED ? ProcessState::Unknown : ProcessState::Gone;
    // A handle keeps an ended process's object (and its id) alive: ended is
    // gone, whoever still holds it.
    ProcessState state = ProcessState::Gone;
    // A process handle becomes signalled when the process ends, so a timeout on a zero wait means
    // it is still running.
    if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
        FILETIME created{}, exited{}, kernel{}, user{};
        state = ProcessState::Unknown;
        if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
            // start may be null, and it is filled only when the result is Running. The two halves
            // form one 64-bit count of 100-nanosecond units.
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
    // Unknown counts as existing, so a process that may not be queried is not taken for dead.
    return ProcessStartTime(pid, nullptr) != ProcessState::Gone;
}

const ThreadIdentity &CurrentThreadIdentity()
{
    // No fork here: a thread's identity never changes.
    thread_local ThreadIdentity id = [] {
        ThreadIdentity t;
        t.pid = GetCurrentProcessId();
        t.tid = GetCurrentThreadId();
        // Windows reuses process ids; the start time tells apart two processes that had the same
        // one.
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
    // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tmv.tm_year = lt.wYear - 1900;
    tmv.tm_mon = lt.wMonth - 1;
    tmv.tm_mday = lt.wDay;
    tmv.tm_hour = lt.wHour;
    tmv.tm_min = lt.wMinute;
    tmv.tm_sec = lt.wSecond;
    tmv.tm_wday = lt.wDayOfWeek;
    wchar_t buf[128];
    // wcsftime returns 0 when the text does not fit into 128 characters, which yields an empty
    // string.
    size_t n = wcsftime(buf, sizeof buf / sizeof buf[0], fmt, &tmv);
    return std::wstring(buf, n);
}

int FormatV(char *buf, size_t size, const char *fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    // The result is the full length needed, so n >= size tells the caller that the text was cut.
    // The copy leaves the caller's args unread.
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
        // Formatting consumes a va_list, so a retry needs a fresh copy.
        va_copy(copy, args);
        int n = __mingw_vsnwprintf(&scratch[0], scratch.size(), fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < scratch.size()) {
            // The caller gets at most size-1 characters but the full length as the result. With
            // size 10 and 300 characters, 256 fails, 512 fits, 9 are copied and 300 is returned.
            size_t keep = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
            wmemcpy(buf, scratch.data(), keep);
            buf[keep] = 0;
            return n;
        }
        // This bounds the growth, because a formatting error looks the same as a short buffer and
        // would otherwise loop on.
        if (scratch.size() >= (1u << 20)) {
            buf[0] = 0;
            return -1;
        }
        scratch.assign(scratch.size() * 2, L'\0');
    }
}

bool ComInitialize()
{
    // S_FALSE, meaning COM was already initialised on this thread, counts as success too. Each
    // true result needs its own ComUninitialize on the same thread.
    return SUCCEEDED(CoInitialize(nullptr));
}

void ComUninitialize()
{
    CoUninitialize();
}

}  // namespace kiro::port
