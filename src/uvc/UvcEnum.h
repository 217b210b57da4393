// Where the operating system lists video devices: DirectShow's system device
// enumerator on Windows, udev on Linux. The registry starts one enumeration
// worker per device these walks hand it.
#pragma once

#include "KiroSDK.h"

#include <functional>
#include <set>
#include <string>

struct IMoniker;
struct IPropertyBag;
struct IBaseFilter;
struct ICreateDevEnum;
struct IEnumMoniker;
class CUvcDev;

namespace kiro::uvcenum {

// Windows: walks KSCATEGORY_VIDEO with the system device enumerator, which it
// keeps in *ppDevEnum / *ppEnumMoniker while the walk runs and each moniker in
// *ppMoniker as it arrives. onMoniker receives each moniker with a reference
// it then owns; returning false ends the walk. Creation failures are traced
// and end the walk with no moniker. Both enumerator objects are released and
// nulled before the call returns. The device instance ids it handed out
// (upper-cased) are added to *pListed when given. Linux: hands out nothing.
void WalkVideoCategory(ICreateDevEnum **ppDevEnum, IEnumMoniker **ppEnumMoniker, IMoniker **ppMoniker,
                       const std::function<bool(IMoniker *)> &onMoniker, std::set<std::wstring> *pListed = nullptr);

// Windows: one candidate per present USB Video Control interface that the
// WinUSB driver serves, opened through the device interface class its INF
// names (DeviceInterfaceGUIDs), else GUID_DEVINTERFACE_USB_DEVICE; none
// whose instance id is in listed. Returning false ends the walk. Linux:
// nothing (libusb reaches such a camera from the udev walk).
struct WinUsbCandidate {
    std::wstring devicePath;
    std::wstring friendlyName;
};
void WalkWinUsbCandidates(const std::set<std::wstring> &listed,
                          const std::function<bool(const WinUsbCandidate &)> &onCandidate);
// A WinUSB candidate's identity: its path, its name, and the WinUSB
// connection kind. Linux: FALSE.
BOOL ReadWinUsbDevice(CUvcDev &dev, const WinUsbCandidate &candidate);

// Linux: one sysfs path per USB Video Control interface: that of its
// lowest-numbered video4linux node while uvcvideo drives it, else the
// interface's own. Returning false ends the walk. Windows: nothing.
void WalkUdevCandidates(const std::function<bool(const std::wstring &)> &onSysPath);

// Moniker bindings of a DirectShow candidate; the failures are traced with
// their HRESULT. Linux: always false (there are no monikers).
BOOL BindPropertyBag(IMoniker *pMoniker, IPropertyBag **ppPropertyBag);
BOOL BindBaseFilter(IMoniker *pMoniker, IBaseFilter **ppBaseFilter);
// The device's identity from a bound property bag (Windows,
// CUvcDev::QueryPropBagParams) or from udev (Linux, CUvcDev::QueryUdevParams);
// FALSE on the other system.
BOOL ReadPropertyBag(CUvcDev &dev, IPropertyBag *pPropertyBag);
BOOL ReadUdevDevice(CUvcDev &dev, const std::wstring &szSysPath);
void Release(IMoniker *p);
void Release(IPropertyBag *p);

// The COM apartment of the enumeration (Windows). The objects the walk and
// the workers obtain live in the process's multithreaded apartment, which
// the library holds (CoIncrementMTAUsage) from the first enumeration to
// FreeDevs, so it outlives every thread that leaves it. EnterApartment joins
// it on the calling thread (true when the thread's COM is then the caller's
// to end with LeaveApartment; false for a thread that has an apartment of
// its own already). Elsewhere these do nothing.
#ifdef _WIN32
void HoldApartment();
void ReleaseApartment();
bool EnterApartment();
void LeaveApartment();
#else
inline void HoldApartment() {}
inline void ReleaseApartment() {}
inline bool EnterApartment() { return false; }
inline void LeaveApartment() {}
#endif

}  // namespace kiro::uvcenum
