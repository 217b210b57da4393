#include "Terminal.h"
#include "Output.h"

#include <string>

#include <windows.h>

#include <io.h>
#include <stdio.h>
#include <string.h>

namespace kirotool {

namespace {
// Windows runs the handler on a separate thread, hence the interlocked increment.
volatile LONG g_nStops = 0;
const char *g_pszForced = "";

// On a terminal the bar's line is open: the message starts a line of its own.
const char kFirst[] = "\nkirotool: stopping at the next safe point (Ctrl-C again to force the exit)\n";
bool g_bTerminal = false;
std::string g_ForcedJson;

void WriteErr(const char *s)
{
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), s, static_cast<DWORD>(strlen(s)), &n, nullptr);
}

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (InterlockedIncrement(&g_nStops) == 1) {
        WriteErr(g_bTerminal ? kFirst : kFirst + 1);
        return TRUE;
    }
    // Under --json the error document is the stream's last line.
    if (g_ForcedJson.empty()) {
        WriteErr(g_pszForced);
    } else {
        std::fflush(Output().out);
        DWORD n = 0;
        WriteFile(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(Output().out))), g_ForcedJson.data(),
                  static_cast<DWORD>(g_ForcedJson.size()), &n, nullptr);
    }
    ExitProcess(1);
}
}  // namespace

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

bool EnableTerminalEscapes()
{
    if (!StderrIsTerminal())
        return false;
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) || SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int TerminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

InterruptGuard::InterruptGuard(const char *forcedMessage)
{
    g_pszForced = forcedMessage;
    g_ForcedJson = Output().json ? ForcedExitDocument(forcedMessage) : std::string();
    g_bTerminal = StderrIsTerminal();
    g_nStops = 0;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

// The count stays, so StopRequested() still answers afterwards, until another guard resets it.
InterruptGuard::~InterruptGuard() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

bool StopRequested() { return g_nStops != 0; }

}  // namespace kirotool
