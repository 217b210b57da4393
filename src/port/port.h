// The operating-system seam of the library. Everything above src/port calls
// these functions instead of including system headers; one .cpp per system
// implements them (port_linux.cpp, port_win.cpp and their siblings).
#pragma once

#include "KiroSDK.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiro::port {

// ---- Paths -------------------------------------------------------------
// Full path of the host program's executable (the process's main module).
std::wstring ExecutablePath();
// ExecutablePath() cut after its last path separator (separator kept).
std::wstring ExecutableDir();
// Full path of the file that holds this library (the .so or .dll itself).
std::wstring ModulePath();
// Called when a library thread outlives its host's wait: the code it runs
// must stay mapped whatever the host unloads. Linux: the library stays
// loaded until the process ends. Windows: nothing, each library thread holds
// the module itself until it ends. Safe to call again.
void PinModule();
// True when the character separates path components on this system
// ('\\' everywhere, '/' as well on Linux).
bool IsPathSeparator(wchar_t c);

// ---- Text ---------------------------------------------------------------
// Conversions with the process's code page (Windows: the ANSI code page;
// Linux: the C locale's multibyte encoding, UTF-8 in practice).
std::wstring Widen(const std::string &s);
std::string Narrow(const std::wstring &s);

// ---- Private-profile (INI) files, with Windows semantics -------------------
// Section and key names compare case-insensitively; values are trimmed.
// Mirrors GetPrivateProfileIntW.
DWORD ProfileGetInt(const wchar_t *section, const wchar_t *key, int defaultValue,
                    const wchar_t *file);
// Mirrors GetPrivateProfileStringW: copies at most size-1 characters plus the
// terminator into buf and returns the number copied (without terminator).
DWORD ProfileGetString(const wchar_t *section, const wchar_t *key, const wchar_t *defaultValue,
                       wchar_t *buf, DWORD size, const wchar_t *file);
// Mirrors WritePrivateProfileStringW: value nullptr deletes the key, key
// nullptr deletes the section. Creates the file, section and key as needed
// and keeps the rest of the file as it was.
BOOL ProfileWriteString(const wchar_t *section, const wchar_t *key, const wchar_t *value,
                        const wchar_t *file);

// ---- User trace settings -------------------------------------------------
// Windows: DWORD value `name` of HKEY_CURRENT_USER\XTrace.
// Linux: environment variable XTRACE_<name> holding an integer.
// Returns false (and leaves *value) when the setting is absent or unusable.
bool ReadUserTraceSetting(const wchar_t *name, DWORD *value);
// The folder the user chose for trace log files, ending in a separator;
// empty when none is set. Windows: string value "LOGDIR" of
// HKEY_CURRENT_USER\XTrace (environment references expanded); Linux:
// environment variable XTRACE_LOGDIR.
std::wstring UserTraceLogDir();

// ---- Diagnostics channels ------------------------------------------------
// Windows: OutputDebugString; Linux: standard error.
void DebugOutput(const char *text);
void DebugOutput(const wchar_t *text);
// Windows: MessageBoxW without owner and with the error icon;
// Linux: one line "caption: text" on standard error.
void ErrorMessageBox(const wchar_t *text, const wchar_t *caption);

// ---- The trace log file ----------------------------------------------------
// An open log: a POSIX descriptor or a Windows HANDLE.
using TraceLogHandle = intptr_t;
constexpr TraceLogHandle kNoTraceLog = -1;
// Opens the log for appending, creating it when it does not exist (on Linux
// readable by its owner only). Refuses, with kNoTraceLog, what others may have
// planted under the name: a symbolic link (or other reparse point), anything
// but a regular file, and a file that another user owns.
TraceLogHandle OpenTraceLog(const std::wstring &path);
// Appends the bytes as one record, in the file when the call returns (no
// buffering of ours). Concurrent appenders in this and other processes never
// interleave or overwrite records. Returns false on a failed write.
bool AppendTraceRecord(TraceLogHandle log, const void *data, size_t len);
void CloseTraceLog(TraceLogHandle log);
// Whole-file reads and writes for the rest of the library.
bool ReadWholeFile(const std::wstring &path, std::vector<uint8_t> &out);
bool WriteWholeFile(const std::wstring &path, const void *data, size_t len);

// ---- Time, threads, processes --------------------------------------------
DWORD TickCount();                 // milliseconds, wraps like GetTickCount
uint64_t MonotonicMicros();        // high-resolution clock
void SleepMs(DWORD ms);
DWORD CurrentThreadId();
// Calls fn in the child after every fork() of the process (Linux; nothing on
// Windows): what a thread cached of its identity is then the parent's.
void CallInForkedChild(void (*fn)());
DWORD CurrentProcessId();
bool ProcessExists(DWORD pid);

// Who the calling thread is, for records that other processes judge: the ids
// and the process's start time. Worked out once per thread (and again in the
// child after a fork), so a caller may ask for it on every request.
struct ThreadIdentity {
    DWORD pid = 0;
    DWORD tid = 0;
    uint64_t start = 0;   // ProcessStartTime of pid
};
const ThreadIdentity &CurrentThreadIdentity();

// Whether process `pid` still runs and, if it does, when it started (Linux:
// field 22 of /proc/<pid>/stat, clock ticks since boot; Windows: the creation
// time). A process id and its start time together name one process for good:
// an ended process's id may be given to a later one, which started later.
enum class ProcessState {
    Gone,      // no such process, or it has ended (a zombie has ended)
    Running,   // *start holds its start time
    Unknown,   // it exists, but its start time cannot be read
};
ProcessState ProcessStartTime(DWORD pid, uint64_t *start);
// The text of a /proc/<pid>/stat file (`n` bytes, no terminator needed): what
// ProcessStartTime makes of it.
ProcessState ParseProcStat(const char *text, size_t n, uint64_t *start);
// Local time formatted with strftime-style `fmt` ("%y.%m.%d-%H%M%S.log").
std::wstring FormatLocalTime(const wchar_t *fmt);

// ---- Formatting with C99 conversions on every system ----------------------
// "%s" narrow and "%ls" wide in both directions; the trace translates the
// Windows-style conversions of its callers into these. Return the length the
// full text needs (not counting the terminator), or -1 on a bad format; the
// output is always terminated when size > 0.
int FormatV(char *buf, size_t size, const char *fmt, va_list args);
int FormatV(wchar_t *buf, size_t size, const wchar_t *fmt, va_list args);

// ---- COM on the calling thread (nothing on Linux) --------------------------
// Apartment model. True when the call took a reference that ComUninitialize
// must give back (false when the thread already runs another model).
bool ComInitialize();
void ComUninitialize();

}  // namespace kiro::port
