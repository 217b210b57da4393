#include "Terminal.h"
#include "Output.h"

#include <string>

#include <csignal>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kirotool {

namespace {
volatile std::sig_atomic_t g_nStops = 0;
const char *g_pszForced = "";
struct sigaction g_OldInt, g_OldTerm;

// On a terminal the bar's line is open: the message starts a line of its own.
const char kFirst[] = "\nkirotool: stopping at the next safe point (Ctrl-C again to force the exit)\n";
bool g_bTerminal = false;
std::string g_ForcedJson;
int g_nForcedFd = STDOUT_FILENO;

extern "C" void OnStop(int)
{
    if (g_nStops++ == 0) {
        const char *m = g_bTerminal ? kFirst : kFirst + 1;
        ssize_t r = write(STDERR_FILENO, m, std::strlen(m));
        (void)r;
        return;
    }
    // Under --json the error document is the stream's last line.
    ssize_t r = g_ForcedJson.empty() ? write(STDERR_FILENO, g_pszForced, std::strlen(g_pszForced))
                                     : write(g_nForcedFd, g_ForcedJson.data(), g_ForcedJson.size());
    (void)r;
    _exit(1);
}
}  // namespace

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

bool EnableTerminalEscapes() { return StderrIsTerminal(); }

int TerminalColumns()
{
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

InterruptGuard::InterruptGuard(const char *forcedMessage)
{
    g_pszForced = forcedMessage;
    g_ForcedJson = Output().json ? ForcedExitDocument(forcedMessage) : std::string();
    g_nForcedFd = fileno(Output().out);
    g_bTerminal = StderrIsTerminal();
    g_nStops = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_OldInt);
    sigaction(SIGTERM, &sa, &g_OldTerm);
}

InterruptGuard::~InterruptGuard()
{
    sigaction(SIGINT, &g_OldInt, nullptr);
    sigaction(SIGTERM, &g_OldTerm, nullptr);
}

bool StopRequested() { return g_nStops != 0; }

}  // namespace kirotool
