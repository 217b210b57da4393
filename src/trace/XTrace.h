// XTrace: the library's trace facility. Callers use the XTRACE macros; the
// format strings follow the Windows printf conventions ("%ws" and "%S" for a
// wide argument in a narrow format, "%s" for a narrow one, "%S" for a narrow
// argument in a wide format), translated here for the platform's printf.
#pragma once

#include "KiroSDK.h"

#include <cstddef>
#include <string>

namespace kiro {

struct XTraceSite {
    const wchar_t *file;  // caller's source path
    int line;
    int level;            // 0 general, 1 OSD, 2 image loader, 3 device traffic, 4 failures
    // The path's base name and its length when the compiler found it plain
    // (see XTracePlainBaseLength); a site made at run time leaves them to
    // the writer, which then looks at the path on every line.
    const wchar_t *base = nullptr;
    int baseLen = -1;
};

// After the last '/' or '\\' of a path.
constexpr const wchar_t *XTraceBaseName(const wchar_t *path)
{
    const wchar_t *base = path;
    for (const wchar_t *p = path; *p; ++p)
        if (*p == L'/' || *p == L'\\')
            base = p + 1;
    return base;
}

// The length of a base name the head can copy as it stands (ASCII without
// '%', at most 200 characters), or -1.
constexpr int XTracePlainBaseLength(const wchar_t *base)
{
    int n = 0;
    for (; base[n]; ++n)
        if (n >= 200 || base[n] >= 0x80 || base[n] == L'%')
            return -1;
    return n;
}

enum : int { XTL_GENERAL = 0, XTL_OSD = 1, XTL_LOADER = 2, XTL_DEVICE = 3, XTL_FAIL = 4 };

struct XTraceSettings {
    DWORD file = 0;
    DWORD view = 0;
    DWORD level[5] = {1, 1, 1, 1, 1};
};

class XTrace {
public:
    // Reads "OUTPUT" of the INI file beside the executable, then the user
    // settings, and creates the log file when file output is on.
    static void Configure(const wchar_t *iniFileName);
    static void TraceA(const XTraceSite &site, const char *fmt, ...);
    static void TraceW(const XTraceSite &site, const wchar_t *fmt, ...);
    static bool Enabled(int level);
    static const XTraceSettings &Settings();
    static std::wstring LogFilePath();
    // Closes the C runtime's streams at unload when file output is on.
    static void CloseStreamsIfFileOutput();

    // Test hooks: forget the configuration and the log file name; write to a
    // given log file (so that several processes share one).
    static void ResetForTest();
    static void UseLogFileForTest(const std::wstring &path);
};

// A printable copy of a text field that need not be NUL-terminated: at most
// `size` bytes, stopping at the first zero.
std::string BoundedText(const void *field, size_t size);
std::wstring BoundedTextW(const wchar_t *field, size_t size);

}  // namespace kiro

#define KIRO_WIDEN2(x) L##x
#define KIRO_WIDEN(x) KIRO_WIDEN2(x)

// The site's base name is found by the compiler: a line then costs no walk
// along the source path.
#define KIRO_TRACE_SITE(level) \
    ::kiro::XTraceSite \
    { \
        KIRO_WIDEN(__FILE__), __LINE__, (level), kiroTraceBase_, kiroTraceBaseLen_ \
    }
#define KIRO_TRACE_BASE \
    static constexpr const wchar_t *kiroTraceBase_ = ::kiro::XTraceBaseName(KIRO_WIDEN(__FILE__)); \
    static constexpr int kiroTraceBaseLen_ = ::kiro::XTracePlainBaseLength(kiroTraceBase_)
#define XTRACE_AT(level, ...) \
    do { \
        if (::kiro::XTrace::Enabled(level)) { \
            KIRO_TRACE_BASE; \
            ::kiro::XTrace::TraceA(KIRO_TRACE_SITE(level), __VA_ARGS__); \
        } \
    } while (0)
#define XTRACEW_AT(level, ...) \
    do { \
        if (::kiro::XTrace::Enabled(level)) { \
            KIRO_TRACE_BASE; \
            ::kiro::XTrace::TraceW(KIRO_TRACE_SITE(level), __VA_ARGS__); \
        } \
    } while (0)

#define XTRACE0(...) XTRACE_AT(0, __VA_ARGS__)
#define XTRACE1(...) XTRACE_AT(1, __VA_ARGS__)
#define XTRACE2(...) XTRACE_AT(2, __VA_ARGS__)
#define XTRACE3(...) XTRACE_AT(3, __VA_ARGS__)
#define XTRACEX(...) XTRACE_AT(4, __VA_ARGS__)
#define XTRACEW0(...) XTRACEW_AT(0, __VA_ARGS__)
#define XTRACEW2(...) XTRACEW_AT(2, __VA_ARGS__)
#define XTRACEWX(...) XTRACEW_AT(4, __VA_ARGS__)

// Entry and exit lines of an operation at a level.
#define XTRACE_ENTER(level, name) XTRACE_AT(level, "%s ===>", name)
#define XTRACE_LEAVE(level, name) XTRACE_AT(level, "%s <===", name)
