// Cameras coming and going on Linux: a udev monitor. A camera under uvcvideo
// shows up both as a USB Video Control interface and as video4linux nodes;
// each camera is reported once, by the path of its interface, and a removal
// is matched to what arrived (sysfs is gone by then).
//
// A camera is reported when a host can use it. The interface's "add" comes
// before any driver has probed it, so it is not yet: under uvcvideo the
// camera arrives with the interface's "bind" (its video nodes exist by then,
// and the driver link the driver kind is read from); an interface that no
// driver takes within kSettleMs (no uvcvideo, or it refused the camera)
// arrives then, for the control-transfer path; one that a driver releases
// ("unbind") leaves, and arrives on that path once it settled unbound. A driver that binds an
// interface already reported takes the camera away from that path: it is
// reported removed, and arrives again if the driver is uvcvideo.
//
// When the library itself takes the interface from uvcvideo for the direct
// path and gives it back (UvcDetach.h), the camera stays present: the
// uevents the move's record covers change nothing here, except a removal of
// the interface or the device, which is the camera leaving.
#include "uvc/UvcWatch.h"
#include "uvc/UvcDetach.h"
#include "uvc/UvcDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace kiro::uvcwatch {

namespace {

constexpr DWORD kArrival = 0x8000;
constexpr DWORD kRemoval = 0x8004;
// How long an interface without a driver waits for one to bind before it is
// reported for the control-transfer path: uvcvideo probes within tens of
// milliseconds once loaded, and udev loads it on the interface's "add".
constexpr int kSettleMs = 1500;

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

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
    // Interfaces added without a driver, by sysfs path: when to report them
    // if none binds.
    std::map<std::string, uint64_t> pending;
    // Of the present, those reported for the control-transfer path (no driver).
    std::set<std::string> driverless;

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

    static bool IsInterface(udev_device *d)
    {
        const char *subsystem = udev_device_get_subsystem(d);
        const char *devtype = udev_device_get_devtype(d);
        return subsystem && devtype && std::strcmp(subsystem, "usb") == 0 && std::strcmp(devtype, "usb_interface") == 0;
    }

    void ReportPending()
    {
        const uint64_t now = NowMs();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            const std::string path = it->first;
            it = pending.erase(it);
            if (!DriverNow(path).empty())
                continue;
            if (udev_device *d = udev_device_new_from_syspath(u, path.c_str())) {
                if (Arrived(d))
                    driverless.insert(path);
                udev_device_unref(d);
            }
        }
    }

    int PollTimeout() const
    {
        if (pending.empty())
            return -1;
        const uint64_t now = NowMs();
        uint64_t next = UINT64_MAX;
        for (const auto &e : pending)
            next = std::min(next, e.second);
        return next <= now ? 0 : static_cast<int>(std::min<uint64_t>(next - now, kSettleMs));
    }

    // The interface's driver as sysfs has it now (empty: none). The driver
    // link appears only once the probe has finished, after the video nodes.
    std::string DriverNow(const std::string &syspath)
    {
        udev_device *now = udev_device_new_from_syspath(u, syspath.c_str());
        if (!now)
            return std::string();
        const char *drv = udev_device_get_driver(now);
        std::string name = drv ? drv : "";
        udev_device_unref(now);
        return name;
    }

    void Event(const char *action, udev_device *d)
    {
        udev_device *vc = VideoControlInterface(d);
        const bool intf = vc && IsInterface(d);
        const std::string syspath = udev_device_get_syspath(d);
        if (vc && !(intf && std::strcmp(action, "remove") == 0) &&
            uvcdetach::MovedByLibrary(udev_device_get_syspath(vc), udev_device_get_seqnum(d)))
            return;
        if (std::strcmp(action, "add") == 0) {
            if (intf && !udev_device_get_driver(d))
                pending[syspath] = NowMs() + kSettleMs;
            else if (vc && !intf && DriverNow(udev_device_get_syspath(vc)) == "uvcvideo")
                Arrived(d);  // a node of a camera uvcvideo has finished probing
        } else if (std::strcmp(action, "bind") == 0 && intf) {
            pending.erase(syspath);
            // A camera reported for the control-transfer path is now held by
            // a driver; under uvcvideo, whose nodes exist by now, it is
            // usable again at once.
            if (driverless.count(syspath))
                Removed(d);
            const char *drv = udev_device_get_driver(d);
            if (drv && std::strcmp(drv, "uvcvideo") == 0)
                Arrived(d);
        } else if (std::strcmp(action, "unbind") == 0 && intf) {
            // A released interface is free for control transfers, unless
            // the unbind is the first step of its removal (a "remove"
            // follows) or another driver takes it (a "bind" follows).
            Removed(d);
            pending[syspath] = NowMs() + kSettleMs;
        } else if (std::strcmp(action, "remove") == 0) {
            pending.erase(syspath);
            Removed(d);
        }
    }

    // True when the camera is new (and reported).
    bool Arrived(udev_device *d)
    {
        udev_device *intf = VideoControlInterface(d);
        std::wstring path;
        if (!intf || !PathOf(intf, path))
            return false;
        if (!present.emplace(udev_device_get_syspath(intf), path).second)
            return false;
        if (handler)
            handler(kArrival, path);
        return true;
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
                driverless.erase(it->first);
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
            int n = poll(fds, 2, PollTimeout());
            ReportPending();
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
            if (const char *action = udev_device_get_action(d))
                Event(action, d);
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
