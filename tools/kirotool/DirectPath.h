// The direct path for one step: a camera that advertises only some of its
// vendor controls (cameras in the field list 0x01-0x18) cannot detect, dump,
// erase or upgrade its ROM, read its status or reset under the class driver,
// which passes on only what is advertised. On Linux such a step takes the
// camera's interface from uvcvideo for the length of the command and gives it
// back at the end; --no-detach keeps uvcvideo, and the step fails.
#pragma once

#include "Command.h"
#include "Output.h"
#include "Terminal.h"

#include "KiroSDKEx.h"

#include <memory>
#include <string>

namespace kirotool {

// The global options of the move (kirotool --help lists them).
struct DetachOptions {
    bool noDetach = false;     // --no-detach: never take the interface from the class driver
    bool forceDetach = false;  // --force-detach: take it even while a video node is open
};
DetachOptions &Detach();

class DirectPath {
public:
    // `step` a TIVEX_EX_STEP_*, `what` the step in words ("the upgrade").
    // A command without an InterruptGuard of its own passes guardInterrupts:
    // a first Ctrl-C then waits until the interface is back.
    DirectPath(BYTE index, DWORD step, const char *what, bool guardInterrupts = false);
    // Gives the interface back (and says so) when this object took it.
    ~DirectPath();
    DirectPath(const DirectPath &) = delete;
    DirectPath &operator=(const DirectPath &) = delete;
    // Whether the interface is away from the class driver for this command.
    bool Taken() const { return m_bTaken; }

private:
    BYTE m_Index;
    bool m_bTaken = false;
    std::unique_ptr<InterruptGuard> m_pGuard;
};

}  // namespace kirotool
