// Taking a camera's Video Control interface from its class driver for the
// length of an operation, and giving it back.
//
// Cameras in the field advertise only some of the vendor selectors they
// answer, and the class drivers pass on only those. Over the direct path
// (control transfers on the USB device node) every selector reaches the
// firmware. On Linux the library detaches uvcvideo from the interface and
// claims it through usbfs (CUvcDev::DetachKernelDriver), and gives it back
// to the kernel afterwards (CUvcDev::AttachKernelDriver), on every path out
// it sees: failure, removal, the device object's end and the process's exit.
//
// A host that dies while it holds the interface leaves it without a driver;
// each move is therefore recorded in a small file in /dev/shm
// ("kirosdk-detach-<interface>"): the owner (process id and start time), the
// USB device number and the span of kernel uevents the move covers. The next
// enumeration of any host gives back an interface whose owner has gone, and
// rebinds uvcvideo where a forced move left the camera without a video node
// (RepairStale); device-change listeners read the span to tell the library's
// own move from a camera that leaves (MovedByLibrary).
//
// Windows has no such move: there the class driver keeps the interface and
// the steps it does not pass on are refused (the WinUSB binding, where it is
// installed, reaches every selector).
#pragma once

#include "KiroSDK.h"

#include <string>

namespace kiro::uvcdetach {

// The outcome of CUvcDev::DetachKernelDriver (the TIVEX_EX_DETACH_* values).
enum DetachResult : DWORD {
    DETACH_DONE = 0,         // the interface is now the library's
    DETACH_NOT_NEEDED = 1,   // no class driver holds it: the direct path is in use already
    DETACH_IN_USE = 2,       // a video node of the camera is open (pid given), nothing changed
    DETACH_DENIED = 3,       // no write access to the USB device node, nothing changed
    DETACH_FAILED = 4,       // the kernel refused, or the camera is gone, nothing changed
    DETACH_UNSUPPORTED = 5,  // no kernel driver to detach on this system or for this camera
};

// Gives back every interface whose recorded owner ended holding it, rebinds
// uvcvideo where a forced move left no video node and the cut-off program
// has let go, and forgets records that no longer name a present device.
// Cheap when there are none.
void RepairStale();

// Whether the uevent numbered `seqnum` on the Video Control interface at
// sysfs path `ifSysPath` (or on one of its video nodes) belongs to a driver
// move of the library, which changes nothing for the camera's presence.
bool MovedByLibrary(const std::string &ifSysPath, unsigned long long seqnum);

}  // namespace kiro::uvcdetach
