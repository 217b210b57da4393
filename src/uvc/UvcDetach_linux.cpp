// Detaching uvcvideo from a camera's Video Control interface for the direct
// path, giving it back, and mending what a host that died left behind.
#include "uvc/UvcDetach.h"
#include "uvc/UvcDev.h"

#include "port/port.h"
#include "trace/XTrace.h"
#include "uvc/UvcSys.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kiro::uvcdetach {

namespace {

constexpr const char *kRecordDir = "/dev/shm";
constexpr const char *kRecordPrefix = "kirosdk-detach-";

// What a move leaves in its record: who holds the interface, which device it
// was (a replugged camera gets a new device number) and the uevents of the
// move: those after seqFrom, up to seqTo (0 while the interface is held).
// `forced`: the move cut a stream, whose holder may still keep the old
// uvcvideo instance, and with it the streaming interfaces, when it ends.
struct Record {
    DWORD pid = 0;
    uint64_t start = 0;
    unsigned busnum = 0, devnum = 0;
    unsigned long long seqFrom = 0, seqTo = 0;
    unsigned forced = 0;
};

std::string Base(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RecordPath(const std::string &ifSysPath)
{
    return std::string(kRecordDir) + "/" + kRecordPrefix + Base(ifSysPath);
}

std::string ReadText(const std::string &path)
{
    std::vector<uint8_t> raw;
    if (!port::ReadWholeFile(port::Widen(path), raw))
        return std::string();
    std::string s(raw.begin(), raw.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

bool ReadUnsigned(const std::string &path, unsigned &out)
{
    const std::string s = ReadText(path);
    char *end = nullptr;
    const unsigned long v = s.empty() ? 0 : std::strtoul(s.c_str(), &end, 10);
    if (s.empty() || !end || *end)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// The number of the last uevent the kernel has sent.
unsigned long long UeventSeqnum()
{
    return std::strtoull(ReadText("/sys/kernel/uevent_seqnum").c_str(), nullptr, 10);
}

bool LoadRecord(const std::string &path, Record &r)
{
    const std::string s = ReadText(path);
    unsigned pid = 0;
    unsigned long long start = 0;
    if (std::sscanf(s.c_str(), "%u %llu %u %u %llu %llu %u", &pid, &start, &r.busnum, &r.devnum, &r.seqFrom,
                    &r.seqTo, &r.forced) != 7)
        return false;
    r.pid = pid;
    r.start = start;
    return true;
}

// Written whole under a temporary name and renamed, so that a reader never
// sees half a record.
bool SaveRecord(const std::string &path, const Record &r)
{
    char text[160];
    const int n = std::snprintf(text, sizeof text, "%u %llu %u %u %llu %llu %u\n", static_cast<unsigned>(r.pid),
                                static_cast<unsigned long long>(r.start), r.busnum, r.devnum, r.seqFrom, r.seqTo,
                                r.forced);
    const std::string tmp = path + ".new";
    // Readable by all, changed only by its owner's user (/dev/shm is sticky):
    // nobody else can make listeners overlook a camera's comings and goings.
    if (n <= 0 || !port::WriteWholeFile(port::Widen(tmp), text, static_cast<size_t>(n)))
        return false;
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool OwnerAlive(const Record &r)
{
    uint64_t start = 0;
    const port::ProcessState st = port::ProcessStartTime(r.pid, &start);
    return st == port::ProcessState::Unknown || (st == port::ProcessState::Running && start == r.start);
}

// The USB device numbers of the device an interface belongs to.
bool DeviceNumbers(const std::string &usbSysPath, unsigned &busnum, unsigned &devnum)
{
    return ReadUnsigned(usbSysPath + "/busnum", busnum) && ReadUnsigned(usbSysPath + "/devnum", devnum);
}

// Interface numbers in sysfs are hexadecimal.
bool InterfaceNumber(const std::string &ifSysPath, unsigned &ifnum)
{
    const std::string text = ReadText(ifSysPath + "/bInterfaceNumber");
    char *end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end || n > 0xFF)
        return false;
    ifnum = static_cast<unsigned>(n);
    return true;
}

// The interface's driver (empty: none).
std::string DriverOf(const std::string &ifSysPath)
{
    char link[256];
    const ssize_t n = ::readlink((ifSysPath + "/driver").c_str(), link, sizeof link - 1);
    if (n < 0)
        return std::string();
    link[n] = 0;
    return Base(link);
}

// Whether the device has a Video Streaming interface no driver holds: the
// state once the last holder of a detached uvcvideo instance let go.
bool FreeStreamingInterface(const std::string &usbSysPath)
{
    DIR *d = ::opendir(usbSysPath.c_str());
    if (!d)
        return false;
    bool free = false;
    while (dirent *e = ::readdir(d)) {
        if (!std::strchr(e->d_name, ':'))
            continue;
        const std::string intf = usbSysPath + "/" + e->d_name;
        if (ReadText(intf + "/bInterfaceClass") == "0e" && ReadText(intf + "/bInterfaceSubClass") == "02" &&
            DriverOf(intf).empty())
            free = true;
    }
    ::closedir(d);
    return free;
}

std::string UsbfsNode(unsigned busnum, unsigned devnum)
{
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", busnum, devnum);
    return node;
}

// Releases our claim (if any) and asks the kernel to bind a driver to the
// interface again. 0, or the errno of the kernel's refusal.
int Reconnect(int fd, unsigned ifnum)
{
    const kiro::uvcsys::Calls &sys = kiro::uvcsys::Sys();
    unsigned int n = ifnum;
    sys.ioctl(fd, USBDEVFS_RELEASEINTERFACE, &n);
    usbdevfs_ioctl cmd = {};
    cmd.ifno = static_cast<int>(ifnum);
    cmd.ioctl_code = USBDEVFS_CONNECT;
    cmd.data = nullptr;
    int r;
    do
        r = sys.ioctl(fd, USBDEVFS_IOCTL, &cmd);
    while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

// The device numbers of the character devices open in other processes that
// are among `nodes`: the first holder found. Processes whose descriptors the
// caller may not read cannot be told about.
DWORD NodeHolder(const std::set<dev_t> &nodes)
{
    if (nodes.empty())
        return 0;
    const DWORD self = static_cast<DWORD>(::getpid());
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return 0;
    DWORD holder = 0;
    while (dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (!pid || *end || pid == self)
            continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR *fds = ::opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (dirent *f = ::readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            struct stat st {};
            if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && nodes.count(st.st_rdev)) {
                holder = static_cast<DWORD>(pid);
                break;
            }
        }
        ::closedir(fds);
        if (holder)
            break;
    }
    ::closedir(proc);
    return holder;
}

// The video nodes uvcvideo made for the interface, by device number, and the
// lowest-numbered one's path.
std::set<dev_t> VideoNodes(const std::string &ifSysPath, std::string *first)
{
    std::set<dev_t> nodes;
    long best = -1;
    DIR *d = ::opendir((ifSysPath + "/video4linux").c_str());
    if (!d)
        return nodes;
    while (dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "video", 5) != 0)
            continue;
        const std::string node = std::string("/dev/") + e->d_name;
        struct stat st {};
        if (::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            nodes.insert(st.st_rdev);
        const long n = std::strtol(e->d_name + 5, nullptr, 10);
        if (first && (best < 0 || n < best)) {
            best = n;
            *first = node;
        }
    }
    ::closedir(d);
    return nodes;
}

std::string ProcessName(DWORD pid)
{
    return ReadText("/proc/" + std::to_string(pid) + "/comm");
}

// The interfaces this process holds, so that its exit gives them back even
// when the host never ends the device objects (the library does not delete
// listed devices at unload).
struct Held {
    int fd;
    unsigned ifnum;
    std::string record;
};

struct HeldSet {
    std::mutex lock;
    std::map<const void *, Held> held;
    ~HeldSet()
    {
        // Static destruction: no trace, only the system calls.
        for (auto &e : held) {
            Reconnect(e.second.fd, e.second.ifnum);
            ::close(e.second.fd);
            Record r;
            if (LoadRecord(e.second.record, r)) {
                r.seqTo = UeventSeqnum();
                SaveRecord(e.second.record, r);
            }
        }
    }
};

HeldSet &Holds()
{
    static HeldSet s;
    return s;
}

}  // namespace

void RepairStale()
{
    static const char *const fn = "kiro::uvcdetach::RepairStale";
    DIR *d = ::opendir(kRecordDir);
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        const size_t len = std::strlen(e->d_name);
        if (std::strncmp(e->d_name, kRecordPrefix, std::strlen(kRecordPrefix)) == 0 &&
            !(len > 4 && std::strcmp(e->d_name + len - 4, ".new") == 0))
            names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string &name : names) {
        const std::string path = std::string(kRecordDir) + "/" + name;
        Record r;
        if (!LoadRecord(path, r)) {
            ::unlink(path.c_str());
            continue;
        }
        const std::string ifName = name.substr(std::strlen(kRecordPrefix));
        const std::string ifSysPath = "/sys/bus/usb/devices/" + ifName;
        unsigned busnum = 0, devnum = 0, ifnum = 0;
        const bool same = DeviceNumbers(ifSysPath + "/..", busnum, devnum) && busnum == r.busnum &&
                          devnum == r.devnum && InterfaceNumber(ifSysPath, ifnum);
        if (!same) {
            // The camera went (a replugged one has another device number).
            ::unlink(path.c_str());
            continue;
        }
        const std::string driver = DriverOf(ifSysPath);
        std::string node;
        VideoNodes(ifSysPath, &node);
        int need = 0;  // 1: bind a driver, 2: bind uvcvideo afresh
        if (r.seqTo == 0) {
            // Held: by a live owner it is in use; otherwise the owner died
            // holding it, and no driver has it now.
            if (OwnerAlive(r))
                continue;
            need = driver.empty() ? 1 : 0;
        } else if (r.forced && driver == "uvcvideo" && node.empty()) {
            // Given back while a program still held the old video node:
            // uvcvideo found the streaming interfaces taken and made no node.
            // Once that program has closed it, a new probe makes one.
            if (!FreeStreamingInterface(ifSysPath + "/.."))
                continue;
            need = 2;
        } else if (OwnerAlive(r)) {
            continue;
        }
        if (need) {
            const kiro::uvcsys::Calls &sys = kiro::uvcsys::Sys();
            const std::string usbfs = UsbfsNode(busnum, devnum);
            const int fd = sys.open(usbfs.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                XTRACEX("%s: interface %s needs mending; open(%s) FAILED. errno = %d XXXXXXXXXX", fn, ifName.c_str(),
                        usbfs.c_str(), errno);
                continue;
            }
            if (need == 2) {
                usbdevfs_ioctl cmd = {};
                cmd.ifno = static_cast<int>(ifnum);
                cmd.ioctl_code = USBDEVFS_DISCONNECT;
                sys.ioctl(fd, USBDEVFS_IOCTL, &cmd);
            }
            const int err = Reconnect(fd, ifnum);
            sys.close(fd);
            node.clear();
            VideoNodes(ifSysPath, &node);
            if (err || (need == 2 && node.empty())) {
                XTRACEX("%s: interface %s %s. errno = %d XXXXXXXXXX", fn, ifName.c_str(),
                        need == 1 ? "not given back" : "still without a video node (its old one is held)", err);
                continue;
            }
            XTRACE0("%s: interface %s, %s by process %u, given back to uvcvideo", fn, ifName.c_str(),
                    need == 1 ? "left without a driver" : "left without a video node", static_cast<unsigned>(r.pid));
        }
        // Listeners took the owner's death, and take the mending, as news.
        ::unlink(path.c_str());
    }
}

bool MovedByLibrary(const std::string &ifSysPath, unsigned long long seqnum)
{
    Record r;
    if (!seqnum || !LoadRecord(RecordPath(ifSysPath), r))
        return false;
    unsigned busnum = 0, devnum = 0;
    if (!DeviceNumbers(ifSysPath + "/..", busnum, devnum) || busnum != r.busnum || devnum != r.devnum)
        return false;
    // A move whose owner died unfinished ended with it: what follows (the
    // claim's release, a later mending) is news like any other.
    if (r.seqTo == 0 && !OwnerAlive(r))
        return false;
    return seqnum > r.seqFrom && (r.seqTo == 0 || seqnum <= r.seqTo);
}

}  // namespace kiro::uvcdetach

using namespace kiro::uvcdetach;

namespace {

int FdOf(HANDLE h)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

}  // namespace

DWORD CUvcDev::DetachKernelDriver(bool bForce, DWORD *pdwPid)
{
    static const char *const fn = "CUvcDev::DetachKernelDriver";
    XTRACE_ENTER(0, fn);
    auto leave = [&](DWORD r) {
        XTRACE_LEAVE(0, fn);
        return r;
    };
    if (pdwPid)
        *pdwPid = 0;
    if (m_eDriver == DRV_WINUSB) {
        XTRACE0("%s: no kernel driver holds the interface; the direct path is in use.", fn);
        return leave(DETACH_NOT_NEEDED);
    }
    if (m_eDriver != DRV_INBOXUVC || m_szUsbIfSysPath.empty() || m_szUsbSysPath.empty()) {
        XTRACEX("%s: no kernel driver to detach for m_eDriver = %d. XXXXXXXXXX", fn, static_cast<int>(m_eDriver));
        return leave(DETACH_UNSUPPORTED);
    }
    if (m_pXuInt) {
        // Our own listener reads the video node; detaching would end it.
        XTRACEX("%s: the interrupt event of this camera is open. XXXXXXXXXX", fn);
        if (pdwPid)
            *pdwPid = kiro::port::CurrentThreadIdentity().pid;
        return leave(DETACH_IN_USE);
    }
    RepairStale();
    const std::string ifPath = kiro::port::Narrow(m_szUsbIfSysPath);
    const std::string usbPath = kiro::port::Narrow(m_szUsbSysPath);
    const unsigned ifnum = m_wWinUsbXuIndex & 0xFF;
    Record rec;
    if (!DeviceNumbers(usbPath, rec.busnum, rec.devnum)) {
        XTRACEX("%s: USB device numbers of %s unreadable. XXXXXXXXXX", fn, usbPath.c_str());
        return leave(DETACH_FAILED);
    }
    const std::set<dev_t> nodes = VideoNodes(ifPath, nullptr);
    if (const DWORD holder = NodeHolder(nodes)) {
        if (!bForce) {
            XTRACEX("%s: the camera's video node is open in process %u (%s); detaching uvcvideo would end its "
                    "stream. XXXXXXXXXX",
                    fn, static_cast<unsigned>(holder), ProcessName(holder).c_str());
            if (pdwPid)
                *pdwPid = holder;
            return leave(DETACH_IN_USE);
        }
        XTRACE0("%s: forced: the stream of process %u ends.", fn, static_cast<unsigned>(holder));
        rec.forced = 1;
    }
    const std::string node = UsbfsNode(rec.busnum, rec.devnum);
    const kiro::uvcsys::Calls &sys = kiro::uvcsys::Sys();
    const int fd = sys.open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        XTRACEX("%s: open(%s) FAILED. errno = %d XXXXXXXXXX", fn, node.c_str(), err);
        return leave(err == EACCES || err == EPERM ? DETACH_DENIED : DETACH_FAILED);
    }
    const std::string recordPath = RecordPath(ifPath);
    rec.pid = kiro::port::CurrentThreadIdentity().pid;
    rec.start = kiro::port::CurrentThreadIdentity().start;
    rec.seqFrom = UeventSeqnum();
    if (!SaveRecord(recordPath, rec)) {
        // Without the record neither a later run nor a listener could tell.
        XTRACEX("%s: %s not writable. errno = %d XXXXXXXXXX", fn, recordPath.c_str(), errno);
        sys.close(fd);
        return leave(DETACH_FAILED);
    }
    // Our own handle on the video node goes before the node does.
    ReleaseIoHandle();
    usbdevfs_disconnect_claim dc = {};
    dc.interface = ifnum;
    dc.flags = USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER;
    std::snprintf(dc.driver, sizeof dc.driver, "%s", "uvcvideo");
    int r;
    do
        r = sys.ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &dc);
    while (r < 0 && errno == EINTR);
    void *usb = r == 0 ? sys.usbOpen(fd, static_cast<int>(ifnum)) : nullptr;
    if (!usb) {
        const int err = r == 0 ? 0 : errno;
        XTRACEX("%s: USBDEVFS_DISCONNECT_CLAIM(interface %u) FAILED. errno = %d XXXXXXXXXX", fn, ifnum, err);
        if (r == 0)
            Reconnect(fd, ifnum);
        sys.close(fd);
        rec.seqTo = UeventSeqnum();
        SaveRecord(recordPath, rec);
        AcquireIoHandle();
        return leave(err == EACCES || err == EPERM ? DETACH_DENIED : DETACH_FAILED);
    }
    m_szAttachedNode = m_szDevNode;
    m_szDevNode = kiro::port::Widen(node);
    m_eDriver = DRV_WINUSB;
    m_hDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
    m_WinUsbHandle = usb;
    m_bDetached = true;
    {
        std::lock_guard<std::mutex> g(Holds().lock);
        Holds().held[this] = Held{fd, ifnum, recordPath};
    }
    XTRACE0("%s: interface %u taken from uvcvideo; control transfers on %s", fn, ifnum, node.c_str());
    return leave(DETACH_DONE);
}

BOOL CUvcDev::AttachKernelDriver()
{
    static const char *const fn = "CUvcDev::AttachKernelDriver";
    if (!m_bDetached)
        return TRUE;
    XTRACE_ENTER(0, fn);
    const kiro::uvcsys::Calls &sys = kiro::uvcsys::Sys();
    const unsigned ifnum = m_wWinUsbXuIndex & 0xFF;
    std::string recordPath;
    {
        std::lock_guard<std::mutex> g(Holds().lock);
        auto it = Holds().held.find(this);
        if (it != Holds().held.end()) {
            recordPath = it->second.record;
            Holds().held.erase(it);
        }
    }
    if (m_WinUsbHandle != UvcInvalidHandle()) {
        sys.usbClose(m_WinUsbHandle, static_cast<int>(ifnum));
        m_WinUsbHandle = UvcInvalidHandle();
    }
    int err = ENODEV;
    if (m_hDev != UvcInvalidHandle()) {
        err = Reconnect(FdOf(m_hDev), ifnum);
        sys.close(FdOf(m_hDev));
        m_hDev = UvcInvalidHandle();
    }
    ForgetCtrlLengths();
    Record rec;
    if (!recordPath.empty() && LoadRecord(recordPath, rec)) {
        rec.seqTo = UeventSeqnum();
        SaveRecord(recordPath, rec);
    }
    m_bDetached = false;
    m_eDriver = DRV_INBOXUVC;
    std::string node;
    VideoNodes(kiro::port::Narrow(m_szUsbIfSysPath), &node);
    m_szDevNode = node.empty() ? m_szAttachedNode : kiro::port::Widen(node);
    BOOL ok = FALSE;
    if (err) {
        XTRACEX("%s: giving interface %u back FAILED. errno = %d XXXXXXXXXX", fn, ifnum, err);
    } else if (node.empty()) {
        // A program that held the old node keeps the streaming interfaces
        // until it closes it; the next enumeration after that mends it.
        XTRACEX("%s: interface %u given back, but uvcvideo made no video node. XXXXXXXXXX", fn, ifnum);
    } else {
        XTRACE0("%s: interface %u given back to uvcvideo; %s", fn, ifnum, node.c_str());
        ok = AcquireIoHandle();
    }
    XTRACE_LEAVE(0, fn);
    return ok;
}
