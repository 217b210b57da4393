#include "port/port.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace kiro::port {

namespace {

std::string NarrowPath(const std::wstring &p)
{
    return Narrow(p);
}

// Make sure multibyte conversions use the environment's encoding, not the
// "C" locale's ASCII, even when the host never called setlocale.
locale_t ConversionLocale()
{
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
        if (!l)
            l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        return l;
    }();
    return loc;
}

}  // namespace

std::wstring ExecutablePath()
{
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return std::wstring();
    buf[n] = 0;
    return Widen(buf);
}

std::wstring ExecutableDir()
{
    std::wstring p = ExecutablePath();
    size_t cut = p.find_last_of(L"/\\");
    return cut == std::wstring::npos ? std::wstring() : p.substr(0, cut + 1);
}

std::wstring ModulePath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ModulePath), &info) == 0 || !info.dli_fname)
        return std::wstring();
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real))
        return Widen(real);
    return Widen(info.dli_fname);
}

void PinModule()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&PinModule), &info) == 0 || !info.dli_fname)
        return;
    // A reference of its own that no dlclose undoes: RTLD_NODELETE on the
    // loaded object (RTLD_NOLOAD: never a second copy).
    (void)dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

bool IsPathSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

std::wstring Widen(const std::string &s)
{
    if (s.empty())
        return std::wstring();
    locale_t loc = ConversionLocale();
    locale_t old = loc ? uselocale(loc) : (locale_t)0;
    std::wstring out;
    out.reserve(s.size());
    std::mbstate_t st{};
    const char *p = s.data();
    size_t left = s.size();
    while (left > 0) {
        wchar_t wc;
        size_t r = std::mbrtowc(&wc, p, left, &st);
        if (r == 0) {
            out.push_back(L'\0');
            r = 1;
        } else if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
            // Invalid or cut sequence: keep the byte as the Latin-1 character.
            out.push_back(static_cast<unsigned char>(*p));
            st = std::mbstate_t{};
            r = 1;
        } else {
            out.push_back(wc);
        }
        p += r;
        left -= r;
    }
    if (loc)
        uselocale(old);
    return out;
}

std::string Narrow(const std::wstring &s)
{
    if (s.empty())
        return std::string();
    locale_t loc = ConversionLocale();
    locale_t old = loc ? uselocale(loc) : (locale_t)0;
    std::string out;
    out.reserve(s.size());
    std::mbstate_t st{};
    char buf[MB_LEN_MAX];
    for (wchar_t wc : s) {
        size_t r = std::wcrtomb(buf, wc, &st);
        if (r == static_cast<size_t>(-1)) {
            out.push_back('?');
            st = std::mbstate_t{};
        } else {
            out.append(buf, r);
        }
    }
    if (loc)
        uselocale(old);
    return out;
}

bool ReadUserTraceSetting(const wchar_t *name, DWORD *value)
{
    std::string var = "XTRACE_" + Narrow(name);
    const char *text = std::getenv(var.c_str());
    if (!text || !*text)
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 0);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    if (errno != 0 || end == text || (end && *end) || v < INT32_MIN || v > UINT32_MAX)
        return false;  // like a registry value of the wrong type: ignored
    *value = static_cast<DWORD>(v);
    return true;
}

void DebugOutput(const char *text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void DebugOutput(const wchar_t *text)
{
    DebugOutput(Narrow(text).c_str());
}

void ErrorMessageBox(const wchar_t *text, const wchar_t *caption)
{
    std::string line = Narrow(caption) + ": " + Narrow(text) + "\n";
    DebugOutput(line.c_str());
}

std::wstring UserTraceLogDir()
{
    const char *dir = std::getenv("XTRACE_LOGDIR");
    if (!dir || !*dir)
        return std::wstring();
    std::wstring w = Widen(dir);
    if (!IsPathSeparator(w.back()))
        w.push_back(L'/');
    return w;
}

// The trace log lies in a folder others may write to (beside the host
// program, or where the user sends it), where they may have planted something
// under its name: it is never opened through a symbolic link (that would send
// the trace into any file the host may write), only as a regular file (a FIFO
// would block the writer) and only when it is the user's own (a file another
// user made and can read would receive device data such as serial numbers). A
// new log is its owner's alone for the same reason.
TraceLogHandle OpenTraceLog(const std::wstring &path)
{
    int fd = ::open(NarrowPath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    0600);
    if (fd < 0)
        return kNoTraceLog;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return kNoTraceLog;
    }
    return fd;
}

bool AppendTraceRecord(TraceLogHandle log, const void *data, size_t len)
{
    if (log < 0)
        return false;
    const int fd = static_cast<int>(log);
    // A record is one write to a descriptor opened with O_APPEND: the kernel
    // moves to the end and writes under the file's lock, so the threads of
    // this process and other processes appending to the same log never
    // interleave or overwrite records, without a lock of ours (which would
    // triple the system calls of a line).
    const char *p = static_cast<const char *>(data);
    size_t left = len;
    bool ok = true;
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    return ok;
}

void CloseTraceLog(TraceLogHandle log)
{
    if (log >= 0)
        ::close(static_cast<int>(log));
}

bool ReadWholeFile(const std::wstring &path, std::vector<uint8_t> &out)
{
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever;
    // it changes nothing for the regular files accepted below.
    int fd = ::open(NarrowPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (r == 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    ::close(fd);
    return true;
}

bool WriteWholeFile(const std::wstring &path, const void *data, size_t len)
{
    // O_NONBLOCK: a FIFO without a reader fails at once instead of blocking.
    int fd = ::open(NarrowPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return false;
    const char *p = static_cast<const char *>(data);
    size_t left = len;
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    return ::close(fd) == 0;
}

DWORD TickCount()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

uint64_t MonotonicMicros()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + ts.tv_nsec / 1000;
}

void SleepMs(DWORD ms)
{
    struct timespec ts {};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

DWORD CurrentThreadId()
{
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

void CallInForkedChild(void (*fn)())
{
    ::pthread_atfork(nullptr, nullptr, fn);
}

DWORD CurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

ProcessState ProcessStartTime(DWORD pid, uint64_t *start)
{
    if (pid == 0 || pid > static_cast<DWORD>(INT_MAX))
        return ProcessState::Gone;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ESRCH)
            return ProcessState::Gone;
        // No /proc to ask: whether the id is in use is all that can be told.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            return ProcessState::Unknown;
        return ProcessState::Gone;
    }
    char buf[1024];
    ssize_t n;
    do
        n = ::read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return ProcessState::Gone;  // the process went while we read
    return ParseProcStat(buf, static_cast<size_t>(n), start);
}

ProcessState ParseProcStat(const char *text, size_t n, uint64_t *start)
{
    char buf[1024];
    if (!text || n == 0)
        return ProcessState::Gone;
    if (n > sizeof buf - 1)
        n = sizeof buf - 1;
    std::memcpy(buf, text, n);
    buf[n] = 0;
    // The command name (field 2) may hold anything, ')' included: the fields
    // that follow start after its last ')'.
    const char *p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ')
        return ProcessState::Unknown;
    p += 2;
    const char state = *p;
    if (state == 'Z' || state == 'X' || state == 'x')
        return ProcessState::Gone;
    // Field 3 is the state; field 22 the start time.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (!p)
            return ProcessState::Unknown;
        ++p;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long t = std::strtoull(p, &end, 10);
    if (end == p || errno != 0)
        return ProcessState::Unknown;
    if (start)
        *start = t;
    return ProcessState::Running;
}

bool ProcessExists(DWORD pid)
{
    // A zombie still answers kill(), but it has ended: it is gone.
    return ProcessStartTime(pid, nullptr) != ProcessState::Gone;
}

namespace {

// Bumped in the child of every fork, so that a thread's cached identity,
// which the child's one thread inherits, is worked out again there.
std::atomic<unsigned> g_ForkCount{0};

void CountFork() { g_ForkCount.fetch_add(1, std::memory_order_relaxed); }

struct CachedIdentity {
    ThreadIdentity id;
    unsigned forks = ~0u;
};

thread_local CachedIdentity t_Identity;

}  // namespace

const ThreadIdentity &CurrentThreadIdentity()
{
    static const int registered = ::pthread_atfork(nullptr, nullptr, CountFork);
    (void)registered;
    CachedIdentity &c = t_Identity;
    const unsigned forks = g_ForkCount.load(std::memory_order_relaxed);
    if (c.forks != forks) {
        c.id.pid = CurrentProcessId();
        c.id.tid = CurrentThreadId();
        c.id.start = 0;
        ProcessStartTime(c.id.pid, &c.id.start);
        c.forks = forks;
    }
    return c.id;
}

std::wstring FormatLocalTime(const wchar_t *fmt)
{
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    wchar_t buf[128];
    size_t n = std::wcsftime(buf, sizeof buf / sizeof buf[0], fmt, &tmv);
    return std::wstring(buf, n);
}

int FormatV(char *buf, size_t size, const char *fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buf, size, fmt, copy);
    va_end(copy);
    if (n < 0 && size > 0)
        buf[0] = 0;
    return n;
}

namespace {

// Narrow arguments of a wide format are taken as UTF-8, whatever locale the
// host set (the "C" locale would refuse every byte beyond ASCII and the
// whole text with it).
locale_t Utf8Locale()
{
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    return loc;
}

struct ThreadLocaleScope {
    explicit ThreadLocaleScope(locale_t loc) : old(loc ? uselocale(loc) : (locale_t)0) {}
    ~ThreadLocaleScope()
    {
        if (old)
            uselocale(old);
    }
    locale_t old;
};

}  // namespace

int FormatV(wchar_t *buf, size_t size, const wchar_t *fmt, va_list args)
{
    ThreadLocaleScope utf8(Utf8Locale());
    // vswprintf reports only failure when the text does not fit, so measure
    // with a growing scratch buffer and cut into the caller's.
    if (size == 0)
        return -1;
    std::wstring scratch(size < 256 ? 256 : size, L'\0');
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vswprintf(&scratch[0], scratch.size(), fmt, copy);
        va_end(copy);
        if (n >= 0) {
            size_t keep = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
            std::wmemcpy(buf, scratch.data(), keep);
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
    return false;
}
void ComUninitialize() {}

}  // namespace kiro::port
