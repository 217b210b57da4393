// The terminal and the console: whether standard error is one (progress
// that only a person watching should see), and Ctrl-C during a command that
// changes the ROM.
#pragma once

namespace kirotool {
bool StderrIsTerminal();

// The width of the terminal on standard error in columns, as it is now;
// 80 when it cannot be told.
int TerminalColumns();

// Lets cursor movement through escape sequences work on standard error (the
// Windows console needs it switched on); false where it cannot.
bool EnableTerminalEscapes();

// While one exists, SIGINT and SIGTERM (on Windows the console's Ctrl-C,
// Ctrl-Break and close events) do not end the process: the first asks the
// command to stop at its next safe point (StopRequested), and the second
// ends the process at once with exit code 1 after printing `forcedMessage`
// (keep it static: it is written from the signal handler).
class InterruptGuard {
public:
    explicit InterruptGuard(const char *forcedMessage);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;
};

// Whether a stop was asked for while an InterruptGuard was in place.
bool StopRequested();
}  // namespace kirotool
