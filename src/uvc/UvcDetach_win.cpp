// Windows keeps the class driver on the camera's interface: the library
// cannot take it for an operation. Under the class driver (usbvideo.sys)
// only the advertised vendor selectors up to the first gap are reached, so
// on cameras that advertise 0x01-0x18 the device status, EEPROM and flash
// detection, flash information and reset controls (0x19-0x1D) and the codec
// registers (0x20) cannot be used: ROM detection, dump, erase, upgrade and
// reset fail there. Bound to WinUSB the camera's every selector is reached.
#include "uvc/UvcDetach.h"
#include "uvc/UvcDev.h"

#include "trace/XTrace.h"

namespace kiro::uvcdetach {

void RepairStale() {}

bool MovedByLibrary(const std::string &, unsigned long long)
{
    return false;
}

}  // namespace kiro::uvcdetach

DWORD CUvcDev::DetachKernelDriver(bool, DWORD *pdwPid)
{
    if (pdwPid)
        *pdwPid = 0;
    if (m_eDriver == DRV_WINUSB) {
        XTRACE0("CUvcDev::DetachKernelDriver: WinUSB holds the interface; every selector is reached.");
        return kiro::uvcdetach::DETACH_NOT_NEEDED;
    }
    XTRACEX("CUvcDev::DetachKernelDriver: the class driver keeps the interface on Windows; selectors it does not "
            "expose stay out of reach (bind the camera's interface to WinUSB to reach them). XXXXXXXXXX");
    return kiro::uvcdetach::DETACH_UNSUPPORTED;
}

BOOL CUvcDev::AttachKernelDriver()
{
    return TRUE;
}
