#include "DirectPath.h"

#include <fstream>

namespace kirotool {

DetachOptions &Detach()
{
    static DetachOptions o;
    return o;
}

namespace {

std::string Device(BYTE index)
{
    return "device " + std::to_string(index);
}

// "process 412 (cheese)"; the name where the system tells it.
std::string ProcessText(DWORD pid)
{
    std::string name;
    std::ifstream(std::string("/proc/") + std::to_string(pid) + "/comm") >> name;
    return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace

const char kDetachedForced[] = "kirotool: forced exit: the camera's interface is left without uvcvideo; the next "
                               "kirotool list gives it back\n";

DirectPath::DirectPath(BYTE index, DWORD step, const char *what, bool guardInterrupts) : m_Index(index)
{
    BOOL reachable = TRUE;
    if (!TIVEX_ExStepReachable(step, &reachable, index) || reachable)
        return;
    const std::string hidden = Device(index) + ": the class driver does not pass on the controls " + what + " needs";
    // A step that then cannot run says so itself (the reset names the control
    // it lacks), after this line.
    if (Detach().noDetach) {
        Note(hidden + "; --no-detach keeps it there, so what needs them fails");
        return;
    }
    if (guardInterrupts)
        m_pGuard = std::make_unique<InterruptGuard>(kDetachedForced);
    DWORD result = TIVEX_EX_DETACH_FAILED, pid = 0;
    TIVEX_ExDetachKernelDriver(Detach().forceDetach ? TIVEX_EX_DETACH_FORCE : 0, &result, &pid, index);
    switch (result) {
    case TIVEX_EX_DETACH_DONE:
        m_bTaken = true;
        Note(hidden + ": took its interface from uvcvideo for this command (--no-detach keeps it)");
        return;
    case TIVEX_EX_DETACH_NOT_NEEDED:
        m_pGuard.reset();
        return;
    case TIVEX_EX_DETACH_IN_USE:
        throw CommandError{hidden + ", and its video node is open in " + ProcessText(pid) +
                           ": taking the interface from uvcvideo would end that stream; nothing was changed (close "
                           "it, or add --force-detach)"};
    case TIVEX_EX_DETACH_DENIED:
        throw CommandError{hidden + ", and taking its interface from uvcvideo needs write access to its USB device "
                                    "node (/dev/bus/usb/...; see the udev rule in docs/host-guide.md); nothing was "
                                    "changed"};
    case TIVEX_EX_DETACH_UNSUPPORTED:
        // Windows keeps the class driver on the interface; a virtual camera
        // has no driver to take it from.
        Note(hidden + ", and the interface cannot be taken from that driver here: this step fails (on Windows, "
                      "bind the camera's interface to WinUSB to reach every control)");
        m_pGuard.reset();
        return;
    default:
        throw CommandError{hidden + ", and taking its interface from uvcvideo failed (the trace says why); nothing "
                                    "was changed"};
    }
}

DirectPath::~DirectPath()
{
    if (!m_bTaken)
        return;
    if (TIVEX_ExAttachKernelDriver(m_Index))
        Note(Device(m_Index) + ": interface given back to uvcvideo");
    else
        Note(Device(m_Index) + ": its interface went back, but the camera is not usable under uvcvideo yet: it "
                               "left the bus (it comes back under uvcvideo), or a program still holds its old video "
                               "node (once that is closed, kirotool list mends it)");
}

namespace {

RegisterCommand reg(1000, [](CLI::App &app, Options &, Action &) {
    app.add_flag("--no-detach", Detach().noDetach,
                 "Keep the class driver (uvcvideo) on the camera even when a step needs controls it does not pass on");
    app.add_flag("--force-detach", Detach().forceDetach,
                 "Take the camera's interface from uvcvideo for such a step even while a program has its video node "
                 "open (its stream ends)");
});

}  // namespace
}  // namespace kirotool
