// Cameras coming and going on Linux: a udev monitor. A camera under uvcvideo
// shows up both as a USB Video Control interface and as video4linux nodes;
// each camera is reported once, by the path of its interface, and a removal
// is matched to what arrived (sysfs is gone by then).
#include "uvc/UvcWatch.h"
#include "uvc/UvcDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace kiro::uvcwatch {

namespace {

constexpr DWORD kArrival = 0x8000;
constexpr DWORD kRemoval = 0x8004;

std::string Attr(udev_device *d, const char *name)
{
    const char *v = udev_device_get_sysattr_value(d, name);
    std::string s = v ? v : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

bool Hex(udev_device *d, const char *name, unsigned &out)
{
    std::string s = Attr(d, name);
    if (s.empty())
        return false;
    char *end = nullptr;
    out = static_cast<unsigned>(std::strtoul(s.c_str(), &end, 16));
    return end && *end == 0;
}

// The Video Control interface a device belongs to (itself, or the parent of
// a video4linux node); null for anything else.
udev_device *VideoControlInterface(udev_device *d)
{
    const char *subsystem = udev_device_get_subsystem(d);
    if (!subsystem)
        return nullptr;
    udev_device *intf = nullptr;
    if (std::strcmp(subsystem, "video4linux") == 0)
        intf = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_interface");
    else if (std::strcmp(subsystem, "usb") == 0 && udev_device_get_devtype(d) &&
             std::strcmp(udev_device_get_devtype(d), "usb_interface") == 0)
        intf = d;
    if (!intf || Attr(intf, "bInterfaceClass") != "0e" || Attr(intf, "bInterfaceSubClass") != "01")
        return nullptr;
    return intf;
}

// The device-list path of the camera whose Video Control interface this is.
bool PathOf(udev_device *intf, std::wstring &path)
{
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(intf, "usb", "usb_device");
    unsigned vid = 0, pid = 0, ifnum = 0;
    if (!usb || !Hex(usb, "idVendor", vid) || !Hex(usb, "idProduct", pid) || !Hex(intf, "bInterfaceNumber", ifnum))
        return false;
    const char *sysname = udev_device_get_sysname(usb);
    path = CUvcDev::ComposeUsbDevicePath(static_cast<WORD>(vid), static_cast<WORD>(pid), static_cast<BYTE>(ifnum),
                                         port::Widen(sysname ? sysname : ""));
    return true;
}

}  // namespace

struct CSysWatch::Impl {
    udev *u = nullptr;
    udev_monitor *mon = nullptr;
    int wake = -1;
    Handler handler;
    std::thread thread;
    // Cameras present, by the sysfs path of their Video Control interface.
    std::map<std::string, std::wstring> present;

    ~Impl()
    {
        if (thread.joinable()) {
            const uint64_t one = 1;
            if (write(wake, &one, sizeof one) < 0)
                XTRACEX("udev monitor: wake FAILED. errno = %d XXXXXXXXXX", errno);
            thread.join();
        }
        if (wake >= 0)
            close(wake);
        if (mon)
            udev_monitor_unref(mon);
        if (u)
            udev_unref(u);
    }

    void Arrived(udev_device *d)
    {
        udev_device *intf = VideoControlInterface(d);
        std::wstring path;
        if (!intf || !PathOf(intf, path))
            return;
        if (present.emplace(udev_device_get_syspath(intf), path).second && handler)
            handler(kArrival, path);
    }

    void Removed(udev_device *d)
    {
        // The device itself, its interface or one of its nodes: whichever
        // path contains the other names the same camera.
        const std::string gone = udev_device_get_syspath(d);
        for (auto it = present.begin(); it != present.end();) {
            const std::string &intf = it->first;
            const bool inside = gone.compare(0, intf.size(), intf) == 0 &&
                                (gone.size() == intf.size() || gone[intf.size()] == '/');
            const bool holds = intf.compare(0, gone.size(), gone) == 0 && intf.size() > gone.size() &&
                               intf[gone.size()] == '/';
            if (inside || holds) {
                const std::wstring path = it->second;
                it = present.erase(it);
                handler(kRemoval, path);
            } else {
                ++it;
            }
        }
    }

    void Loop()
    {
        pollfd fds[2] = {{udev_monitor_get_fd(mon), POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                XTRACEX("udev monitor: poll FAILED. errno = %d XXXXXXXXXX", errno);
                return;
            }
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            udev_device *d = udev_monitor_receive_device(mon);
            if (!d)
                continue;
            const char *action = udev_device_get_action(d);
            if (action && std::strcmp(action, "add") == 0)
                Arrived(d);
            else if (action && std::strcmp(action, "remove") == 0)
                Removed(d);
            udev_device_unref(d);
        }
    }
};

CSysWatch::CSysWatch(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}
CSysWatch::~CSysWatch() = default;

std::unique_ptr<CSysWatch> CSysWatch::Start(Handler handler)
{
    auto p = std::make_unique<Impl>();
    p->u = udev_new();
    p->mon = p->u ? udev_monitor_new_from_netlink(p->u, "udev") : nullptr;
    if (!p->mon) {
        XTRACEX("udev_monitor_new_from_netlink FAILED. errno = %d XXXXXXXXXX", errno);
        return nullptr;
    }
    udev_monitor_filter_add_match_subsystem_devtype(p->mon, "video4linux", nullptr);
    udev_monitor_filter_add_match_subsystem_devtype(p->mon, "usb", nullptr);
    if (udev_monitor_enable_receiving(p->mon) < 0) {
        XTRACEX("udev_monitor_enable_receiving FAILED. errno = %d XXXXXXXXXX", errno);
        return nullptr;
    }
    p->wake = eventfd(0, EFD_CLOEXEC);
    if (p->wake < 0) {
        XTRACEX("eventfd FAILED. errno = %d XXXXXXXXXX", errno);
        return nullptr;
    }
    // The cameras already there are known without news, so that their
    // removal can be told later.
    if (udev_enumerate *e = udev_enumerate_new(p->u)) {
        udev_enumerate_add_match_subsystem(e, "usb");
        udev_enumerate_add_match_property(e, "DEVTYPE", "usb_interface");
        udev_enumerate_scan_devices(e);
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
        {
            if (udev_device *d = udev_device_new_from_syspath(p->u, udev_list_entry_get_name(entry))) {
                p->Arrived(d);
                udev_device_unref(d);
            }
        }
        udev_enumerate_unref(e);
    }
    p->handler = std::move(handler);
    Impl *raw = p.get();
    p->thread = std::thread([raw] { raw->Loop(); });
    return std::unique_ptr<CSysWatch>(new CSysWatch(std::move(p)));
}

}  // namespace kiro::uvcwatch
