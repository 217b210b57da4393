#include "trace/XTrace.h"

#include "port/port.h"
#include "trace/TraceCodec.h"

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
    std::mutex configMutex;
};

TraceState &State()
{
    static TraceState state;
    return state;
}

// Callers write the Windows printf conventions; the port formats with C99
// ones. In a narrow format "%s" is narrow and "%S"/"%ws" wide; in a wide
// format "%s"/"%ws" is wide and "%S" narrow (likewise for %c/%C).
template <class Ch>
std::basic_string<Ch> TranslateFormat(const Ch *fmt, bool wideFormat)
{
    std::basic_string<Ch> out;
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

void WriteToFile(const std::wstring &line)
{
    TraceState &st = State();
    if (st.logFilePath.empty())
        return;
    std::vector<uint8_t> bytes = EncodeTraceRecord(line);
    int r = port::AppendToExistingFile(st.logFilePath, bytes.data(), bytes.size());
    if (r < 0)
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
        st.logFilePath = port::ExecutableDir() + st.logFileName;
        port::CreateFileIfMissing(st.logFilePath);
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
    // The log is reopened for every line, so there is nothing of ours to
    // flush; closing the runtime's streams at unload would also close the
    // host's stdout/stderr, which a library has no business doing. Flushing
    // keeps every byte the host wrote.
    if (State().settings.file)
        std::fflush(nullptr);
}

void XTrace::ResetForTest()
{
    TraceState &st = State();
    std::lock_guard<std::mutex> lock(st.configMutex);
    st.settings = XTraceSettings{};
    st.logFileName.clear();
    st.logFilePath.clear();
}

void XTrace::UseLogFileForTest(const std::wstring &path)
{
    TraceState &st = State();
    std::lock_guard<std::mutex> lock(st.configMutex);
    st.logFilePath = path;
    st.logFileName = path.substr(path.find_last_of(L"\\/") + 1);
    port::CreateFileIfMissing(path);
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

}  // namespace

void XTrace::TraceA(const XTraceSite &site, const char *fmt, ...)
{
    if (!Enabled(site.level) || !fmt)
        return;
    std::string format = TranslateFormat<char>(ComposeFormat<char>(port::Narrow(BaseName(site.file)), site.line, fmt).c_str(), false);
    DropCutConversion(format);

    char line[kLineChars];
    va_list args;
    va_start(args, fmt);
    port::FormatV(line, sizeof line, format.c_str(), args);
    va_end(args);

    const XTraceSettings &s = State().settings;
    if (s.view)
        port::DebugOutput(line);
    if (s.file) {
        std::wstring wide = port::Widen(line);
        if (wide.size() > kLineChars - 1)
            wide.resize(kLineChars - 1);
        WriteToFile(wide);
    }
}

void XTrace::TraceW(const XTraceSite &site, const wchar_t *fmt, ...)
{
    if (!Enabled(site.level) || !fmt)
        return;
    std::wstring format = TranslateFormat<wchar_t>(ComposeFormat<wchar_t>(BaseName(site.file), site.line, fmt).c_str(), true);
    DropCutConversion(format);

    wchar_t line[kLineChars];
    va_list args;
    va_start(args, fmt);
    port::FormatV(line, kLineChars, format.c_str(), args);
    va_end(args);

    const XTraceSettings &s = State().settings;
    if (s.view)
        port::DebugOutput(line);
    if (s.file)
        WriteToFile(line);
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
