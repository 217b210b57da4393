// Video devices on Linux: the USB Video Control interfaces udev knows. A
// camera has several video4linux nodes (capture, metadata) but one Video
// Control interface, which carries its extension units.
#include "uvc/UvcEnum.h"
#include "uvc/UvcDetach.h"
#include "uvc/UvcDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

#include <libudev.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kiro::uvcenum {

namespace {

constexpr const char *kVideoClass = "0e";
constexpr const char *kVideoControlSubclass = "01";

// "video12" -> 12; a name without a number sorts last.
long NodeNumber(const char *sysname)
{
    const char *p = sysname;
    while (*p && (*p < '0' || *p > '9'))
        ++p;
    return *p ? std::strtol(p, nullptr, 10) : 0x7FFFFFFF;
}

// The interface's lowest-numbered video4linux node, empty when it has none.
std::string FirstVideoNode(udev *u, udev_device *intf)
{
    std::string best;
    long bestNumber = 0;
    udev_enumerate *e = udev_enumerate_new(u);
    if (!e)
        return best;
    udev_enumerate_add_match_subsystem(e, "video4linux");
    udev_enumerate_add_match_parent(e, intf);
    udev_enumerate_scan_devices(e);
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        const char *path = udev_list_entry_get_name(entry);
        udev_device *d = udev_device_new_from_syspath(u, path);
        if (!d)
            continue;
        const char *subsystem = udev_device_get_subsystem(d);
        if (subsystem && std::strcmp(subsystem, "video4linux") == 0) {
            long n = NodeNumber(udev_device_get_sysname(d));
            if (best.empty() || n < bestNumber) {
                best = path;
                bestNumber = n;
            }
        }
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    return best;
}

}  // namespace

void WalkVideoCategory(ICreateDevEnum **ppDevEnum, IEnumMoniker **ppEnumMoniker, IMoniker **ppMoniker,
                       const std::function<bool(IMoniker *)> &, std::set<std::wstring> *)
{
    *ppDevEnum = nullptr;
    *ppEnumMoniker = nullptr;
    *ppMoniker = nullptr;
}

void WalkWinUsbCandidates(const std::set<std::wstring> &, const std::function<bool(const WinUsbCandidate &)> &) {}

BOOL ReadWinUsbDevice(CUvcDev &, const WinUsbCandidate &)
{
    return FALSE;
}

void WalkUdevCandidates(const std::function<bool(const std::wstring &)> &onSysPath)
{
    // An interface a host died holding has no driver; it goes back first, so
    // that the camera is listed under uvcvideo again.
    uvcdetach::RepairStale();
    udev *u = udev_new();
    if (!u) {
        XTRACEX("udev_new FAILED. XXXXXXXXXX");
        return;
    }
    udev_enumerate *e = udev_enumerate_new(u);
    if (!e) {
        XTRACEX("udev_enumerate_new FAILED. XXXXXXXXXX");
        udev_unref(u);
        return;
    }
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_add_match_property(e, "DEVTYPE", "usb_interface");
    udev_enumerate_add_match_sysattr(e, "bInterfaceClass", kVideoClass);
    udev_enumerate_add_match_sysattr(e, "bInterfaceSubClass", kVideoControlSubclass);
    if (udev_enumerate_scan_devices(e) < 0)
        XTRACEX("udev_enumerate_scan_devices FAILED. XXXXXXXXXX");
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        const char *path = udev_list_entry_get_name(entry);
        udev_device *intf = udev_device_new_from_syspath(u, path);
        if (!intf)
            continue;
        std::string node = FirstVideoNode(u, intf);
        udev_device_unref(intf);
        if (!onSysPath(port::Widen(node.empty() ? std::string(path) : node)))
            break;
    }
    udev_enumerate_unref(e);
    udev_unref(u);
}

BOOL BindPropertyBag(IMoniker *, IPropertyBag **ppPropertyBag)
{
    *ppPropertyBag = nullptr;
    return FALSE;
}

BOOL BindBaseFilter(IMoniker *, IBaseFilter **ppBaseFilter)
{
    *ppBaseFilter = nullptr;
    return FALSE;
}

BOOL ReadPropertyBag(CUvcDev &, IPropertyBag *)
{
    return FALSE;
}

BOOL ReadUdevDevice(CUvcDev &dev, const std::wstring &szSysPath)
{
    return dev.QueryUdevParams(szSysPath);
}

void Release(IMoniker *) {}
void Release(IPropertyBag *) {}

}  // namespace kiro::uvcenum
