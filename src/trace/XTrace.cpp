#include "trace/XTrace.h"

#include "port/port.h"
#include "trace/TraceCodec.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace kiro {

namespace {

constexpr size_t kLineChars = 4096;  // buffers of the writers; at most 4095 characters used

struct TraceState {
    XTraceSettings settings;
    std::wstring logFileName;
    std::wstring logFilePath;
    // Open from the configuration on: a line costs one write, and each is in
    // the file as soon as it is written.
    std::atomic<port::TraceLogHandle> log{port::kNoTraceLog};
    std::mutex configMutex;
    ~TraceState() { port::CloseTraceLog(log.exchange(port::kNoTraceLog)); }
};

TraceState &State()
{
    static TraceState state;
    return state;
}

void UseLog(TraceState &st, const std::wstring &path)
{
    port::CloseTraceLog(st.log.exchange(port::kNoTraceLog));
    st.logFilePath = path;
    if (!path.empty())
        st.log.store(port::OpenTraceLog(path));
}

// Callers write the Windows printf conventions; the port formats with C99
// ones. In a narrow format "%s" is narrow and "%S"/"%ws" wide; in a wide
// format "%s"/"%ws" is wide and "%S" narrow (likewise for %c/%C).
template <class Ch, class Out = std::basic_string<Ch>>
Out TranslateFormat(const Ch *fmt, bool wideFormat)
{
    Out out;
    for (const Ch *p = fmt; *p; ++p) {
        out.push_back(*p);
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%') {
            out.push_back(*p);
            continue;
        }
        // flags, width, precision
        while (*p && (std::strchr("-+ #0123456789.*", static_cast<char>(*p)) != nullptr) && *p < 0x80) {
            out.push_back(*p);
            ++p;
        }
        bool wideArg = false, narrowArg = false;
        if (*p == 'w') {
            wideArg = true;
            ++p;
        } else if (*p == 'h' && (p[1] == 's' || p[1] == 'c' || p[1] == 'S' || p[1] == 'C')) {
            narrowArg = true;
            ++p;
        } else if (*p == 'l' && (p[1] == 's' || p[1] == 'c')) {
            wideArg = true;
            ++p;
        } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
            out.push_back('l');
            out.push_back('l');
            p += 3;
        } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3;
        }
        if (!*p) {
            // A conversion cut off by the end of the format would be undefined.
            out.resize(out.find_last_of(static_cast<Ch>('%')));
            break;
        }
        Ch c = *p;
        if (c == 's' || c == 'S' || c == 'c' || c == 'C') {
            bool upper = (c == 'S' || c == 'C');
            bool isWide;
            if (wideArg)
                isWide = true;
            else if (narrowArg)
                isWide = false;
            else
                isWide = wideFormat ? !upper : upper;
            if (isWide)
                out.push_back('l');
            out.push_back(upper ? static_cast<Ch>(c + ('a' - 'A')) : c);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A format cut at the buffer's end may end in the middle of a conversion.
template <class Ch>
void DropCutConversion(std::basic_string<Ch> &fmt)
{
    size_t pct = fmt.find_last_of(static_cast<Ch>('%'));
    if (pct == std::basic_string<Ch>::npos)
        return;
    size_t run = 0;
    for (size_t i = pct + 1; i-- > 0 && fmt[i] == '%';)
        ++run;
    if (run % 2 == 0)
        return;  // "%%" escapes
    for (size_t i = pct + 1; i < fmt.size(); ++i)
        if (std::strchr("diouxXeEfFgGaAcCsSpn", static_cast<char>(fmt[i])) && fmt[i] < 0x80)
            return;
    fmt.resize(pct);
}

std::wstring BaseName(const wchar_t *path)
{
    if (!path)
        return std::wstring();
    const wchar_t *base = path;
    for (const wchar_t *p = path; *p; ++p)
        if (port::IsPathSeparator(*p))
            base = p + 1;
    return base;
}

// One record from the line of `len` characters; the failed write is the
// one trace failure the host hears of.
template <class Ch>
void WriteToFile(const Ch *line, size_t len)
{
    const port::TraceLogHandle log = State().log.load(std::memory_order_relaxed);
    if (log == port::kNoTraceLog)
        return;
    uint8_t record[kLineChars + 2];
    const size_t n = EncodeTraceRecordTo(line, len, record);
    if (!port::AppendTraceRecord(log, record, n))
        port::ErrorMessageBox(L"WriteFile Fail", L"xtracing_output_debug_string::operator");
}

}  // namespace

void XTrace::Configure(const wchar_t *iniFileName)
{
    TraceState &st = State();
    std::lock_guard<std::mutex> lock(st.configMutex);
    XTraceSettings &s = st.settings;
    if (iniFileName && *iniFileName) {
        std::wstring ini = port::ExecutableDir() + iniFileName;
        s.file = port::ProfileGetInt(L"OUTPUT", L"FILE", static_cast<int>(s.file), ini.c_str());
        s.view = port::ProfileGetInt(L"OUTPUT", L"VIEW", static_cast<int>(s.view), ini.c_str());
        static const wchar_t *const levelKeys[5] = {L"LEVEL_0", L"LEVEL_1", L"LEVEL_2", L"LEVEL_3", L"LEVEL_X"};
        for (int i = 0; i < 5; ++i)
            s.level[i] = port::ProfileGetInt(L"OUTPUT", levelKeys[i], static_cast<int>(s.level[i]), ini.c_str());
    }
    port::ReadUserTraceSetting(L"LOGFILE", &s.file);
    port::ReadUserTraceSetting(L"VIEW", &s.view);
    port::ReadUserTraceSetting(L"LEVEL_0", &s.level[0]);
    port::ReadUserTraceSetting(L"LEVEL_1", &s.level[1]);
    port::ReadUserTraceSetting(L"LEVEL_2", &s.level[2]);
    port::ReadUserTraceSetting(L"LEVEL_3", &s.level[3]);
    port::ReadUserTraceSetting(L"LEVEL_X", &s.level[4]);

    if (s.file && st.logFileName.empty()) {
        st.logFileName = port::FormatLocalTime(L"%y.%m.%d-%H%M%S.log");
        // Beside the program unless the user names a folder: where programs
        // are installed, users usually cannot write.
        std::wstring dir = port::UserTraceLogDir();
        if (dir.empty())
            dir = port::ExecutableDir();
        UseLog(st, dir + st.logFileName);
    }
}

bool XTrace::Enabled(int level)
{
    const XTraceSettings &s = State().settings;
    if (!s.file && !s.view)
        return false;
    if (level < 0 || level > 4)
        return false;
    return s.level[level] != 0;
}

const XTraceSettings &XTrace::Settings()
{
    return State().settings;
}

std::wstring XTrace::LogFilePath()
{
    return State().logFilePath;
}

void XTrace::CloseStreamsIfFileOutput()
{
    // Every line is written to the log unbuffered, so there is nothing of
    // ours to flush; closing the runtime's streams at unload would also
    // close the host's stdout/stderr, which a library has no business doing.
    // Flushing keeps every byte the host wrote.
    if (State().settings.file)
        std::fflush(nullptr);
}

void XTrace::ResetForTest()
{
    TraceState &st = State();
    std::lock_guard<std::mutex> lock(st.configMutex);
    st.settings = XTraceSettings{};
    st.logFileName.clear();
    UseLog(st, std::wstring());
}

void XTrace::UseLogFileForTest(const std::wstring &path)
{
    TraceState &st = State();
    std::lock_guard<std::mutex> lock(st.configMutex);
    st.logFileName = path.substr(path.find_last_of(L"\\/") + 1);
    UseLog(st, path);
}

namespace {

// The composed format "%20ws(%04d) : [%X] %s\n" with the caller's format
// inserted as text, cut to the buffer like the fixed-size composition.
template <class Ch>
std::basic_string<Ch> ComposeFormat(const std::basic_string<Ch> &base, int line, const Ch *fmt)
{
    char head[64];
    std::snprintf(head, sizeof head, "(%04d) : [%X] ", line, static_cast<unsigned>(port::CurrentThreadId()));
    std::basic_string<Ch> out;
    if (base.size() < 20)
        out.assign(20 - base.size(), static_cast<Ch>(' '));
    out += base;
    for (const char *p = head; *p; ++p)
        out.push_back(static_cast<Ch>(*p));
    out += fmt;
    out.push_back(static_cast<Ch>('\n'));
    if (out.size() > kLineChars - 1)
        out.resize(kLineChars - 1);
    return out;
}

// The thread's id as the head prints it, found once per thread (and again in
// a forked child, whose thread has an id of its own).
struct ThreadHead {
    char hex[9];
    size_t len;
    unsigned forks;
};

std::atomic<unsigned> g_forks{0};

void CountFork()
{
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

const ThreadHead &ThisThread()
{
    static const bool watching = (port::CallInForkedChild(&CountFork), true);
    (void)watching;
    thread_local ThreadHead head{{}, 0, ~0u};
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (head.forks != forks) {
        int n = std::snprintf(head.hex, sizeof head.hex, "%X", static_cast<unsigned>(port::CurrentThreadId()));
        head.len = n > 0 ? static_cast<size_t>(n) : 0;
        head.forks = forks;
    }
    return head;
}

// Writes the head "<base name, right-aligned in 20>(<line>) : [<thread>] "
// into out, which holds kLineChars characters; returns its length, or 0 when
// the head cannot be written this way (then the composed format is used).
template <class Ch>
size_t WriteHead(Ch *out, const XTraceSite &site)
{
    const wchar_t *base = site.base;
    int plain = site.baseLen;
    if (!base) {
        base = XTraceBaseName(site.file ? site.file : L"");
        plain = XTracePlainBaseLength(base);
    }
    // Narrow text beyond ASCII needs the code page: the composed format does it.
    if (plain < 0 || site.line < 0)
        return 0;
    const size_t baseLen = static_cast<size_t>(plain);
    size_t n = 0;
    for (; n + baseLen < 20; ++n)
        out[n] = static_cast<Ch>(' ');
    for (size_t i = 0; i < baseLen; ++i)
        out[n++] = static_cast<Ch>(base[i]);
    // "(%04d) : ["
    char digits[12];
    size_t d = 0;
    for (unsigned v = static_cast<unsigned>(site.line); v != 0 || d < 4; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    out[n++] = static_cast<Ch>('(');
    while (d > 0)
        out[n++] = static_cast<Ch>(digits[--d]);
    for (const char *p = ") : ["; *p; ++p)
        out[n++] = static_cast<Ch>(*p);
    const ThreadHead &t = ThisThread();
    for (size_t i = 0; i < t.len; ++i)
        out[n++] = static_cast<Ch>(t.hex[i]);
    out[n++] = static_cast<Ch>(']');
    out[n++] = static_cast<Ch>(' ');
    return n;
}

// A short format's translation on the writer's stack: a conversion grows
// by at most one character ("%s" -> "%ls"), so twice the format fits.
template <class Ch, size_t N>
class StackText {
public:
    void push_back(Ch c) { m_text[m_len++] = c; }
    size_t find_last_of(Ch c) const
    {
        for (size_t i = m_len; i-- > 0;)
            if (m_text[i] == c)
                return i;
        return static_cast<size_t>(-1);
    }
    void resize(size_t n) { m_len = n; }
    const Ch *c_str()
    {
        m_text[m_len] = 0;
        return m_text;
    }

private:
    Ch m_text[N];
    size_t m_len = 0;
};
constexpr size_t kStackFormat = 256;  // characters of the caller's format, line feed included

template <class Ch>
size_t Length(const Ch *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// True for a format of text, "%%" and plain "%s" only, as the entry and exit
// lines are: those are put together without printf. A plain "%s" is a string
// of the format's own width (narrow in TraceA, wide in TraceW).
template <class Ch>
bool PlainStringsOnly(const Ch *fmt)
{
    for (const Ch *p = fmt; *p; ++p)
        if (*p == static_cast<Ch>('%')) {
            if (p[1] != static_cast<Ch>('%') && p[1] != static_cast<Ch>('s'))
                return false;
            ++p;
        }
    return true;
}

// What formatting fmt + "\n" into `room` characters writes for such a
// format: the text with each "%s" replaced by its argument ("(null)" for a
// null one, as the C runtimes print it), cut to room - 1 characters,
// terminated. Returns the characters written.
template <class Ch>
size_t CopyPlainStrings(Ch *out, size_t room, const Ch *fmt, va_list args)
{
    static const Ch kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    const size_t max = room - 1;
    size_t n = 0;
    for (const Ch *p = fmt; *p && n < max; ++p) {
        if (*p != static_cast<Ch>('%')) {
            out[n++] = *p;
            continue;
        }
        ++p;
        if (*p == static_cast<Ch>('%')) {
            out[n++] = *p;
            continue;
        }
        const Ch *arg = va_arg(args, const Ch *);
        if (!arg)
            arg = kNull;
        size_t k = 0;
        if constexpr (sizeof(Ch) == 1)
            k = strnlen(arg, max - n);
        else
            k = wcsnlen(arg, max - n);
        std::memcpy(out + n, arg, k * sizeof(Ch));
        n += k;
    }
    if (n < max)
        out[n++] = static_cast<Ch>('\n');
    out[n] = 0;
    return n;
}

// Formats the whole line into `line` (kLineChars characters): the head, the
// caller's text and the line feed, cut to kLineChars - 1 characters exactly as
// formatting the composed format would cut it. Returns the line's length.
template <class Ch>
size_t FormatLine(Ch *line, const XTraceSite &site, const Ch *fmt, va_list args, bool wide)
{
    const size_t head = WriteHead(line, site);
    const size_t fmtLen = Length(fmt);
    int r;
    if (head > 0 && head + fmtLen + 1 <= kLineChars - 1) {
        // The head is plain text, so only the caller's part needs the
        // conversions translated.
        if (PlainStringsOnly(fmt)) {
            r = static_cast<int>(head + CopyPlainStrings(line + head, kLineChars - head, fmt, args));
        } else if (fmtLen + 1 <= kStackFormat) {
            Ch tail[kStackFormat + 1];
            std::copy(fmt, fmt + fmtLen, tail);
            tail[fmtLen] = static_cast<Ch>('\n');
            tail[fmtLen + 1] = 0;
            auto format = TranslateFormat<Ch, StackText<Ch, 2 * kStackFormat + 1>>(tail, wide);
            r = port::FormatV(line + head, kLineChars - head, format.c_str(), args);
        } else {
            std::basic_string<Ch> tail(fmt, fmtLen);
            tail.push_back(static_cast<Ch>('\n'));
            const std::basic_string<Ch> format = TranslateFormat<Ch>(tail.c_str(), wide);
            r = port::FormatV(line + head, kLineChars - head, format.c_str(), args);
        }
        if (r >= 0)
            r += static_cast<int>(head);
    } else {
        std::basic_string<Ch> base;
        if constexpr (sizeof(Ch) == 1)
            base = port::Narrow(BaseName(site.file));
        else
            base = BaseName(site.file);
        std::basic_string<Ch> format = TranslateFormat<Ch>(ComposeFormat<Ch>(base, site.line, fmt).c_str(), wide);
        DropCutConversion(format);
        r = port::FormatV(line, kLineChars, format.c_str(), args);
    }
    if (r < 0) {
        line[0] = 0;  // a bad conversion leaves an empty line, as the composed format would
        return 0;
    }
    // The text ends at its first zero (a "%c" of 0 ends it early).
    return Length(line);
}

bool IsAscii(const char *text, size_t len)
{
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t word;
        std::memcpy(&word, text + i, 8);
        any |= word;
    }
    for (; i < len; ++i)
        any |= static_cast<unsigned char>(text[i]);
    return (any & 0x8080808080808080ull) == 0;
}

// Whether a narrow format (Windows conventions) takes a wide string or
// character: "%S", "%C", "%ws", "%wc", "%ls", "%lc".
bool TakesWideText(const char *fmt)
{
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && std::strchr("-+ #0123456789.*", *p))
            ++p;
        if (*p == 'S' || *p == 'C')
            return true;
        if ((*p == 'w' || *p == 'l') && (p[1] == 's' || p[1] == 'c'))
            return true;
        if (!*p)
            break;
    }
    return false;
}

// UTF-8 of a wide text (UTF-16 on Windows, UTF-32 elsewhere), without the
// locale; a lone surrogate or a value beyond Unicode becomes U+FFFD.
std::string Utf8Of(const wchar_t *w, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(w[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            c &= 0xFFFF;
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
                const uint32_t lo = static_cast<uint32_t>(w[i + 1]) & 0xFFFF;
                if (lo >= 0xDC00 && lo < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
        }
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
            c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A line's text beyond ASCII reaches the log as UTF-8, cut (at a character's
// start) to the line's room.
void WriteUtf8ToFile(const wchar_t *line, size_t len)
{
    std::string u = Utf8Of(line, len);
    if (u.size() > kLineChars - 1) {
        size_t cut = kLineChars - 1;
        while (cut > 0 && (static_cast<unsigned char>(u[cut]) & 0xC0) == 0x80)
            --cut;
        u.resize(cut);
    }
    WriteToFile(u.data(), u.size());
}

bool IsAscii(const wchar_t *text, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (static_cast<uint32_t>(text[i]) >= 0x80)
            return false;
    return true;
}

}  // namespace

void XTrace::TraceA(const XTraceSite &site, const char *fmt, ...)
{
    if (!Enabled(site.level) || !fmt)
        return;
    const XTraceSettings &s = State().settings;
    va_list args;
    va_start(args, fmt);
    if (TakesWideText(fmt)) {
        // A wide argument is never narrowed through the locale (which drops
        // or cuts what it cannot encode): the line is formatted wide, with
        // the format's own (narrow) conventions.
        const std::wstring wfmt = port::Widen(fmt);
        wchar_t wline[kLineChars];
        const size_t wlen = FormatLine<wchar_t>(wline, site, wfmt.c_str(), args, false);
        va_end(args);
        if (s.view)
            port::DebugOutput(wline);
        if (s.file)
            WriteUtf8ToFile(wline, wlen);
        return;
    }
    char line[kLineChars];
    const size_t len = FormatLine<char>(line, site, fmt, args, false);
    va_end(args);

    if (s.view)
        port::DebugOutput(line);
    if (s.file) {
        if (IsAscii(line, len)) {
            WriteToFile(line, len);
        } else {
            const std::wstring wide = port::Widen(std::string(line, len));
            WriteUtf8ToFile(wide.data(), wide.size());
        }
    }
}

void XTrace::TraceW(const XTraceSite &site, const wchar_t *fmt, ...)
{
    if (!Enabled(site.level) || !fmt)
        return;
    wchar_t line[kLineChars];
    va_list args;
    va_start(args, fmt);
    const size_t len = FormatLine<wchar_t>(line, site, fmt, args, true);
    va_end(args);

    const XTraceSettings &s = State().settings;
    if (s.view)
        port::DebugOutput(line);
    if (s.file) {
        if (IsAscii(line, len))
            WriteToFile(line, len);
        else
            WriteUtf8ToFile(line, len);
    }
}

std::string BoundedText(const void *field, size_t size)
{
    if (!field)
        return std::string();
    const char *p = static_cast<const char *>(field);
    size_t n = 0;
    while (n < size && p[n])
        ++n;
    return std::string(p, n);
}

std::wstring BoundedTextW(const wchar_t *field, size_t size)
{
    if (!field)
        return std::wstring();
    size_t n = 0;
    while (n < size && field[n])
        ++n;
    return std::wstring(field, n);
}

}  // namespace kiro
