// Where the operating system lists video devices: DirectShow's system device
// enumerator on Windows, udev on Linux. The registry starts one enumeration
// worker per device these walks hand it.
#pragma once

#include "KiroSDK.h"

#include <functional>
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
// nulled before the call returns. Linux: hands out nothing.
void WalkVideoCategory(ICreateDevEnum **ppDevEnum, IEnumMoniker **ppEnumMoniker, IMoniker **ppMoniker,
                       const std::function<bool(IMoniker *)> &onMoniker);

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

}  // namespace kiro::uvcenum
