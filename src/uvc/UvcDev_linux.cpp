// CUvcDev on Linux: identity from udev, driver kind from the USB descriptors,
// the extension units through uvcvideo's UVCIOC_CTRL_QUERY, or through USB
// control transfers (libusb on the usbfs node) when no kernel driver holds the
// Video Control interface.
#include "uvc/UvcDev.h"

#include "port/event.h"
#include "port/port.h"
#include "trace/XTrace.h"
#include "uvc/UvcDescriptors.h"
#include "uvc/UvcSys.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <libudev.h>
#include <libusb.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kiro::uvcsys {

namespace {

void RealSleep(DWORD ms)
{
    port::SleepMs(ms);
}

// No media-stack interfaces exist here; nothing ever holds one.
constexpr LONG E_NOTIMPL_HR = static_cast<LONG>(0x80004001u);
// Stands in for reading through a property-set interface. It fails with 0x80004001 without
// touching the buffers or the length pointer, so a caller must not read either after the call.
LONG NoPropSetGet(IKsPropertySet *, const BYTE *, DWORD, void *, DWORD, void *, DWORD, DWORD *)
{
    return E_NOTIMPL_HR;
}
LONG NoPropSetSet(IKsPropertySet *, const BYTE *, DWORD, void *, DWORD, void *, DWORD)
{
    return E_NOTIMPL_HR;
}
// Fills the release slot of the call table. ReleaseIoHandle calls that slot for any non-null
// m_pKsPropertySet, so the slot must hold a callable function even though there is nothing to
// release.
void NoRelease(void *) {}

int RealOpen(const char *path, int flags)
{
    return ::open(path, flags);
}
int RealClose(int fd)
{
    return ::close(fd);
}
int RealIoctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}

// Hands out one libusb context for the whole process. The function-local static makes the first
// call create it exactly once, even with several threads arriving together. A failed libusb_init
// is remembered as null and not tried again, so every later RealUsbOpen then returns null as well.
libusb_context *UsbContext()
{
    static libusb_context *ctx = [] {
        libusb_context *c = nullptr;
        return libusb_init(&c) == 0 ? c : nullptr;
    }();
    return ctx;
}

// Returns libusb's own result: the number of bytes moved in the data stage, or a negative
// LIBUSB_ERROR code. SendWinUSBControl relies on that sign to tell success from failure.
int RealUsbControlTransfer(void *handle, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                           uint16_t wIndex, unsigned char *data, uint16_t wLength, unsigned timeoutMs)
{
    return libusb_control_transfer(static_cast<libusb_device_handle *>(handle), bmRequestType, bRequest,
                                   wValue, wIndex, data, wLength, timeoutMs);
}

// Builds a libusb handle on a descriptor the caller has already opened, then claims the interface
// the control requests address. It returns null on any failure and leaves the descriptor open in
// that case, because wrapping does not hand ownership of it to libusb. The caller must keep the
// descriptor open for as long as the handle lives.
void *RealUsbOpen(int fd, int interfaceNumber)
{
    libusb_context *ctx = UsbContext();
    libusb_device_handle *h = nullptr;
    if (!ctx || libusb_wrap_sys_device(ctx, static_cast<intptr_t>(fd), &h) != 0 || !h)
        return nullptr;
    // If another program or a kernel driver holds the interface, the claim fails. The half-made
    // handle is closed here, since the caller receives only null and could not close it.
    if (libusb_claim_interface(h, interfaceNumber) != 0) {
        libusb_close(h);
        return nullptr;
    }
    return h;
}

// Undoes RealUsbOpen in reverse order: the interface is released while the handle still exists.
// The number must be the one that was claimed. The wrapped descriptor stays open and is closed
// separately by ReleaseIoHandle.
void RealUsbClose(void *handle, int interfaceNumber)
{
    auto *h = static_cast<libusb_device_handle *>(handle);
    libusb_release_interface(h, interfaceNumber);
    libusb_close(h);
}

int RealPoll(void *fds, unsigned long nfds, int timeoutMs)
{
    return ::poll(static_cast<pollfd *>(fds), static_cast<nfds_t>(nfds), timeoutMs);
}

}  // namespace

const Calls &RealCalls()
{
    // The initialiser is positional, so the entries must stay in the order in which Calls declares
    // its members. Two neighbours of the same signature, if swapped, would still compile.
    static const Calls real = {
        RealSleep,  NoPropSetGet, NoPropSetSet, NoRelease,           RealOpen,
        RealClose,  RealIoctl,    RealUsbControlTransfer, RealUsbOpen, RealUsbClose,
        RealPoll,   kiro::port::EventCreate,
    };
    return real;
}

Calls &Sys()
{
    // A modifiable copy of the real table. Replacing an entry here redirects every system call
    // that goes through Sys(), while RealCalls() still returns the untouched originals.
    static Calls current = RealCalls();
    return current;
}

}  // namespace kiro::uvcsys

namespace {

using kiro::uvcsys::Sys;

// Descriptors are stored in the HANDLE-typed m_hDev. Going through intptr_t keeps the sign, so -1
// survives the trip through FromFd and back.
int Fd(HANDLE h)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

HANDLE FromFd(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

// Turns a missing device or attribute into an empty string, so callers test for emptiness and
// never handle a null pointer. The text is copied, because udev's own string lives only as long as
// the device object.
std::string SysAttr(udev_device *d, const char *name)
{
    const char *v = d ? udev_device_get_sysattr_value(d, name) : nullptr;
    return v ? std::string(v) : std::string();
}

// Reads a hexadecimal attribute and folds its validity into *ok, which is only ever turned from
// true to false. A caller can therefore read several attributes and test once at the end. "00ff"
// gives 255; an empty attribute or "12xz" clears *ok, while a trailing newline is accepted.
unsigned HexAttr(udev_device *d, const char *name, bool *ok)
{
    std::string text = SysAttr(d, name);
    char *end = nullptr;
    unsigned long v = text.empty() ? 0 : std::strtoul(text.c_str(), &end, 16);
    *ok = *ok && !text.empty() && end && (*end == 0 || *end == '\n');
    return static_cast<unsigned>(v);
}

}  // namespace

// ---- identity -----------------------------------------------------------------

BOOL CUvcDev::QueryUdevParams(const std::wstring &szSysPath)
{
    // Fills the identity members from a sysfs path that names either a video4linux node or a bare
    // USB interface. Both cases are reduced to an interface and its parent USB device, from which
    // the ids, names and paths are read. It returns TRUE only when both were found and all three
    // numbers parsed; m_szClsid may already have changed when it returns FALSE.
    static const char *const fn = "CUvcDev::QueryUdevParams";
    XTRACE0("%s", "-----------------------------------------------------------");
    XTRACE_ENTER(0, fn);
    BOOL ok = FALSE;
    udev *u = udev_new();
    udev_device *dev = u ? udev_device_new_from_syspath(u, kiro::port::Narrow(szSysPath).c_str()) : nullptr;
    udev_device *intf = nullptr;
    udev_device *usbdev = nullptr;
    std::string node, name;
    if (!dev) {
        XTRACEX("udev_device_new_from_syspath(%ws) FAILED. XXXXXXXXXX", szSysPath.c_str());
    } else {
        const char *subsystem = udev_device_get_subsystem(dev);
        const char *devtype = udev_device_get_devtype(dev);
        if (subsystem && std::strcmp(subsystem, "video4linux") == 0) {
            // The parent returned here is borrowed: it belongs to dev and disappears with it. That
            // is why only dev is unreferenced at the end, and why everything taken from intf or
            // usbdev is copied before that.
            intf = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_interface");
            const char *n = udev_device_get_devnode(dev);
            node = n ? n : "";
            name = SysAttr(dev, "name");
            const char *caps = udev_device_get_property_value(dev, "ID_V4L_CAPABILITIES");
            m_szClsid = caps ? kiro::port::Widen(caps) : std::wstring();
        } else if (subsystem && std::strcmp(subsystem, "usb") == 0 && devtype &&
                   std::strcmp(devtype, "usb_interface") == 0) {
            // For a bare interface the device itself serves as the interface. Node and name stay
            // empty here and are filled from the USB device further down.
            intf = dev;
            m_szClsid.clear();
        }
        if (intf)
            usbdev = udev_device_get_parent_with_subsystem_devtype(intf, "usb", "usb_device");
        if (!intf || !usbdev) {
            XTRACEX("USB interface of %ws not found. XXXXXXXXXX", szSysPath.c_str());
        } else {
            // One flag collects the outcome of all three reads, so a single unreadable number
            // rejects the whole identity before a device path is composed from a zero that was
            // never read.
            bool numbersOk = true;
            WORD vid = static_cast<WORD>(HexAttr(usbdev, "idVendor", &numbersOk));
            WORD pid = static_cast<WORD>(HexAttr(usbdev, "idProduct", &numbersOk));
            BYTE ifnum = static_cast<BYTE>(HexAttr(intf, "bInterfaceNumber", &numbersOk));
            if (!numbersOk) {
                XTRACEX("USB identity of %ws unreadable. XXXXXXXXXX", szSysPath.c_str());
            } else {
                // Without a video node, the USB device's own node takes its place. AcquireIoHandle
                // opens whichever node is stored here, and on the libusb path it has to be the USB
                // device's.
                if (node.empty()) {
                    const char *n = udev_device_get_devnode(usbdev);
                    node = n ? n : "";
                }
                if (name.empty())
                    name = SysAttr(usbdev, "product");
                const char *sysname = udev_device_get_sysname(usbdev);
                m_szFriendlyName = kiro::port::Widen(name);
                XTRACE0("FriendlyName = %ws", m_szFriendlyName.c_str());
                XTRACE0("CLSID = %ws", m_szClsid.c_str());
                m_szDevNode = kiro::port::Widen(node);
                // Two sysfs paths are kept because QueryDriverType needs both: the interface
                // directory for bInterfaceNumber and the driver link, and the device directory for
                // the descriptors file.
                m_szUsbIfSysPath = kiro::port::Widen(udev_device_get_syspath(intf));
                m_szUsbSysPath = kiro::port::Widen(udev_device_get_syspath(usbdev));
                // The bus-port chain ("1-2.3") names the USB socket, which stays
                // the same across replugs as Windows' instance id does.
                m_szDevPath = ComposeUsbDevicePath(vid, pid, ifnum, kiro::port::Widen(sysname ? sysname : ""));
                ApplyDevicePath();
                ok = TRUE;
            }
        }
    }
    // Dropping dev also invalidates the borrowed parents and every string udev returned for them,
    // so nothing below this point may use them.
    if (dev)
        udev_device_unref(dev);
    if (u)
        udev_unref(u);
    XTRACE_LEAVE(0, fn);
    XTRACE0("%s", "-----------------------------------------------------------");
    return ok;
}

// ---- driver kind ------------------------------------------------------------------

BOOL CUvcDev::QueryDriverType()
{
    // Decides how the extension units are reached. Unless SetDriverOfConnection has already
    // settled it, the raw descriptors supply the unit ids and selector bitmaps, and the
    // interface's driver link then chooses between DRV_INBOXUVC and DRV_WINUSB. QueryUdevParams
    // must have run first, as it stores the sysfs paths used here.
    static const char *const fn = "CUvcDev::QueryDriverType";
    XTRACE_ENTER(0, fn);
    if (!SetDriverOfConnection()) {
        if (m_szUsbSysPath.empty()) {
            XTRACEX("m_szUsbSysPath REQUIRED for reading the USB descriptors. XXXXXXXXXX");
            XTRACE_LEAVE(0, fn);
            return FALSE;
        }
        std::vector<uint8_t> raw;
        kiro::UvcDescriptorInfo info;
        // A device may carry several camera functions, each its own Video
        // Control interface with its own units: this camera is the one whose
        // interface udev gave us.
        int vcInterface = kiro::kAnyVcInterface;
        std::vector<uint8_t> number;
        if (!m_szUsbIfSysPath.empty() &&
            kiro::port::ReadWholeFile(m_szUsbIfSysPath + L"/bInterfaceNumber", number) && !number.empty()) {
            // The file's bytes carry no terminator, so one is added before strtoul reads them as a
            // string. The bytes "01\n" become "01\n\0" and parse as 1, stopping at the newline.
            number.push_back(0);
            char *end = nullptr;
            const unsigned long n = std::strtoul(reinterpret_cast<const char *>(number.data()), &end, 16);
            // The number counts only if at least one digit was consumed and it fits the one-byte
            // interface number. Otherwise vcInterface keeps kAnyVcInterface and the parser is not
            // tied to one interface.
            if (end != reinterpret_cast<const char *>(number.data()) && n <= 0xFF)
                vcInterface = static_cast<int>(n);
        }
        if (!kiro::port::ReadWholeFile(m_szUsbSysPath + L"/descriptors", raw) ||
            !kiro::ParseUvcDescriptors(raw.data(), raw.size(), info, vcInterface)) {
            XTRACEX("Get USB descriptors FAILED. XXXXXXXXXX");
            m_eDriver = DRV_NOTOPOLOGY;
            XTRACE0("m_eDriver = %d", static_cast<int>(m_eDriver));
            XTRACE_LEAVE(0, fn);
            return FALSE;
        }
        if (!info.hasVendorXu) {
            XTRACEX("vendor extension unit not found. XXXXXXXXXX");
            XTRACE_LEAVE(0, fn);
            return FALSE;
        }
        // The unit id from the descriptor plays the part of the node id: XuNodeRequest passes it
        // to uvcvideo as the unit to address.
        m_dwXuNodeId = info.bVendorXuUnitId;
        // Packs the two halves of a control request's wIndex: the unit id in the high byte, the
        // interface number in the low byte. Unit 6 on interface 2 gives 0x0602. AcquireIoHandle
        // and ReleaseIoHandle take the interface back out with & 0xFF.
        m_wWinUsbXuIndex = static_cast<WORD>((info.bVendorXuUnitId << 8) | info.bVcInterface);
        // The 1 is only a filler when there is no H.264 unit. What keeps requests from going to it
        // is m_bH264XuFound, which XuNodeRequest tests before it sends anything.
        m_dwH264XuNodeId = info.hasH264Xu ? info.bH264XuUnitId : 1;
        m_bH264XuFound = info.hasH264Xu;
        // uvcvideo answers ENOENT for any selector the descriptor leaves out,
        // so under it the bitmap decides; control transfers reach the
        // firmware itself, which answers or stalls (XuSelectorReachable).
        for (const auto &f : info.functions)
            if (f.bVcInterface == info.bVcInterface) {
                SetXuControls(XU_UNIT_VENDOR, f.vendorControls);
                if (f.hasH264Xu)
                    SetXuControls(XU_UNIT_H264, f.h264Controls);
            }
        char link[PATH_MAX];
        std::string driverLink = kiro::port::Narrow(m_szUsbIfSysPath) + "/driver";
        // readlink writes no terminator and returns the length it stored. Asking for one byte less
        // than the buffer keeps room for the zero written at link[n]. A negative result is taken
        // to mean that no driver is bound.
        ssize_t n = readlink(driverLink.c_str(), link, sizeof link - 1);
        // A video node exists only under uvcvideo, which creates it while it
        // probes, before the driver link appears.
        const bool videoNode = m_szDevNode.rfind(L"/dev/video", 0) == 0;
        if (n < 0 && videoNode) {
            m_eDriver = DRV_INBOXUVC;
        } else if (n < 0) {
            m_eDriver = DRV_WINUSB;
        } else {
            link[n] = 0;
            // The link's target is a path ending in the driver's name, so a target such as
            // "../../bus/usb/drivers/uvcvideo" is cut down to "uvcvideo". A target without a slash
            // is used whole.
            const char *base = std::strrchr(link, '/');
            base = base ? base + 1 : link;
            // Any other driver holding the interface offers neither uvcvideo's query ioctl nor a
            // free interface to claim, so the camera is turned down and m_eDriver keeps its
            // earlier value.
            if (std::strcmp(base, "uvcvideo") != 0) {
                XTRACEX("Video Control interface bound to %s. XXXXXXXXXX", base);
                XTRACE_LEAVE(0, fn);
                return FALSE;
            }
            m_eDriver = DRV_INBOXUVC;
        }
    }
    XTRACE0("m_eDriver = %d", static_cast<int>(m_eDriver));
    XTRACE_LEAVE(0, fn);
    return TRUE;
}

// ---- handles ----------------------------------------------------------------------

BOOL CUvcDev::AcquireIoHandle()
{
    // Opens the channel that later requests use: a simulated link, or the device node with a
    // libusb handle on top when the driver is DRV_WINUSB. QueryDriverType must have set m_eDriver
    // before, since any other kind is refused.
    static const char *const fn = "CUvcDev::AcquireIoHandle";
    XTRACE_ENTER(0, fn);
    auto leave = [&](BOOL r) {
        XTRACE_LEAVE(0, fn);
        return r;
    };
    if (m_szDevPath.empty()) {
        XTRACEX("m_szDevPath REQUIRED. XXXXXXXXXX");
        return leave(FALSE);
    }
    // Anything still open from an earlier call is dropped first, so calling this twice does not
    // leave the first descriptor behind. It happens before the driver and node checks, which means
    // a call that fails on those has already closed the old channel.
    ReleaseIoHandle();
    if (IsSimCamera())
        return leave(AcquireSimLink());
    if (m_eDriver != DRV_INBOXUVC && m_eDriver != DRV_WINUSB) {
        XTRACEX("No I/O path for m_eDriver = %d on this system. XXXXXXXXXX", static_cast<int>(m_eDriver));
        return leave(FALSE);
    }
    if (m_szDevNode.empty()) {
        XTRACEX("m_szDevNode REQUIRED. XXXXXXXXXX");
        return leave(FALSE);
    }
    const kiro::uvcsys::Calls &sys = Sys();
    const std::string node = kiro::port::Narrow(m_szDevNode);
    int fd = -1;
    for (int attempt = 1; attempt <= kiro::uvcsys::kOpenAttempts; ++attempt) {
        // The pause comes before every attempt, the first included, so even an open that succeeds
        // at once costs kOpenPauseMs.
        sys.sleepMs(kiro::uvcsys::kOpenPauseMs);
        fd = sys.open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            break;
        if (attempt == kiro::uvcsys::kOpenAttempts)
            XTRACEX("CreateFile(m_szDevPath) TimeOut.XXXXXXXXXX");
    }
    if (fd < 0) {
        XTRACEX("CreateFile(m_szDevPath) FAILED.XXXXXXXXXX");
        return leave(FALSE);
    }
    // Stored before the libusb step, so that the descriptor is already in ReleaseIoHandle's care
    // whatever usbOpen returns.
    m_hDev = FromFd(fd);
    XTRACE0("ACQUIRING m_hDev = 0x%08X", static_cast<unsigned>(fd));
    if (m_eDriver == DRV_WINUSB) {
        // The low byte of m_wWinUsbXuIndex is the Video Control interface, the one the extension
        // unit's requests are addressed to. For 0x0602 interface 2 is claimed.
        void *h = sys.usbOpen(fd, m_wWinUsbXuIndex & 0xFF);
        if (!h) {
            XTRACEX("WinUsb_Initialize FAILED.XXXXXXXXXX");
            return leave(FALSE);
        }
        m_WinUsbHandle = h;
    }
    return leave(TRUE);
}

void CUvcDev::ReleaseIoHandle()
{
    // Closes whatever is open and resets each member to its empty value, so a repeated call does
    // nothing further. It chooses what to close by m_eDriver and m_wWinUsbXuIndex; both must still
    // hold the values they had when the handle was acquired, or the libusb handle would be skipped
    // or the wrong interface released.
    static const char *const fn = "CUvcDev::ReleaseIoHandle";
    XTRACE_ENTER(0, fn);
    const kiro::uvcsys::Calls &sys = Sys();
    // libusb's handle sits on the descriptor and goes first.
    if (m_eDriver == DRV_WINUSB && m_WinUsbHandle != UvcInvalidHandle()) {
        XTRACE0("RELEASING m_WinUsbHandle = 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_WinUsbHandle)));
        sys.usbClose(m_WinUsbHandle, m_wWinUsbXuIndex & 0xFF);
        m_WinUsbHandle = UvcInvalidHandle();
    }
    if (m_hDev != UvcInvalidHandle()) {
        XTRACE0("RELEASING m_hDev = 0x%08X", static_cast<unsigned>(Fd(m_hDev)));
        sys.close(Fd(m_hDev));
        m_hDev = UvcInvalidHandle();
    }
    if (m_eDriver != DRV_WINUSB && m_pKsPropertySet) {
        XTRACE0("RELEASING m_pKsPropertySet = 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pKsPropertySet)));
        sys.releaseInterface(m_pKsPropertySet);
        m_pKsPropertySet = nullptr;
    }
    if (m_pSimLink) {
        XTRACE0("RELEASING m_pSimLink = 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pSimLink.get())));
        m_pSimLink.reset();
    }
    // Control lengths were asked of the device behind the closed handle. The next one may be
    // another camera or other firmware, so XuNodeRequest has to ask again.
    ForgetCtrlLengths();
    XTRACE_LEAVE(0, fn);
}

// ---- transports ------------------------------------------------------------------------

// uvcvideo passes on any selector the unit advertises.
bool CUvcDev::XuNodeReaches(BYTE)
{
    return true;
}

BOOL CUvcDev::XuNodeRequest(XuUnit unit, XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                            DWORD *pdwReturned)
{
    // Carries one extension-unit read or write through uvcvideo. It first learns the control's
    // length, then moves the data through a buffer of exactly that size, so callers may pass
    // shorter or longer buffers than the control has.
    const kiro::uvcsys::Calls &sys = Sys();
    const int fd = Fd(m_hDev);
    const BYTE unitId = static_cast<BYTE>(unit == XU_UNIT_H264 ? m_dwH264XuNodeId : m_dwXuNodeId);
    if (unit == XU_UNIT_H264 && !m_bH264XuFound) {
        XTRACEX("UVCIOC_CTRL_QUERY(selector 0x%02X): the camera has no H.264 unit. XXXXXXXXXX",
                static_cast<unsigned>(bSelector));
        return FALSE;
    }
    // Runs one UVC request against the selected unit and selector. The length query and the data
    // transfer share it, so both get the same EINTR retry, error trace and pause after failure.
    auto query = [&](BYTE request, BYTE *buf, WORD size) {
        uvc_xu_control_query q{};
        q.unit = unitId;
        q.selector = bSelector;
        q.query = request;
        q.size = size;
        q.data = buf;
        int r;
        do
            r = sys.ioctl(fd, UVCIOC_CTRL_QUERY, &q);
        while (r < 0 && errno == EINTR);
        if (r == 0)
            return true;
        // errno is saved at once because the trace calls that follow may overwrite it.
        int err = errno;
        if (err == ETIMEDOUT)
            XTRACEX("Timeout!!! XXXXXXXXXX");
        XTRACEX("UVCIOC_CTRL_QUERY(unit %u, selector 0x%02X, query 0x%02X) FAILED. errno = %d XXXXXXXXXX",
                static_cast<unsigned>(unitId), static_cast<unsigned>(bSelector),
                static_cast<unsigned>(request), err);
        sys.sleepMs(kiro::uvcsys::kFailurePauseMs);
        return false;
    };

    // uvcvideo accepts only the control's exact length.
    std::atomic<uint16_t> &cached = m_awCtrlLen[unit][bSelector];
    // Zero means not yet known, which is why a camera that reports length 0 is treated as a
    // failure and never cached. Relaxed order is enough, as the number guards no other data; two
    // threads that both find zero merely ask twice.
    WORD ctrlLen = cached.load(std::memory_order_relaxed);
    if (!ctrlLen) {
        BYTE lenBuf[2] = {0, 0};
        if (!query(UVC_GET_LEN, lenBuf, 2))
            return FALSE;
        // GET_LEN answers with two bytes, low byte first: 0x3C, 0x00 is 60 and 0x00, 0x02 is 512.
        ctrlLen = static_cast<WORD>(lenBuf[0] | (lenBuf[1] << 8));
        if (!ctrlLen)
            return FALSE;
        cached.store(ctrlLen, std::memory_order_relaxed);
    }
    // Zero-filled, so a write shorter than the control goes out padded with zeros. With a 60-byte
    // control and dwLength 4, a write sends the 4 bytes and 56 zeros, and a read hands back only
    // the first 4.
    std::vector<BYTE> bounce(ctrlLen, 0);
    const DWORD callerPart = std::min<DWORD>(dwLength, ctrlLen);
    if (dir == XU_SET && callerPart && pData)
        std::memcpy(bounce.data(), pData, callerPart);
    if (!query(dir == XU_GET ? UVC_GET_CUR : UVC_SET_CUR, bounce.data(), ctrlLen))
        return FALSE;
    if (dir == XU_GET && callerPart && pData)
        std::memcpy(pData, bounce.data(), callerPart);
    // Reports the control's full length, not the number of bytes copied. In the 60-byte example
    // the caller sees 60 even though its 4-byte buffer received 4.
    if (pdwReturned)
        *pdwReturned = ctrlLen;
    return TRUE;
}

BOOL CUvcDev::SendWinUSBControl(const BYTE *pSetup, BYTE *pData, DWORD dwLength, DWORD *pdwReturned)
{
    // Unpacks an eight-byte USB setup packet into the separate arguments libusb takes. The 16-bit
    // fields are little-endian: bytes 6 and 7 holding 0x3C, 0x00 give a wLength of 60.
    const kiro::uvcsys::Calls &sys = Sys();
    const WORD wValue = static_cast<WORD>(pSetup[2] | (pSetup[3] << 8));
    const WORD wIndex = static_cast<WORD>(pSetup[4] | (pSetup[5] << 8));
    const WORD wLength = static_cast<WORD>(pSetup[6] | (pSetup[7] << 8));
    // libusb moves up to wLength bytes whatever the caller's buffer holds, so a buffer smaller
    // than the packet announces is refused before the transfer starts.
    if (m_WinUsbHandle == UvcInvalidHandle() || dwLength < wLength)
        return FALSE;
    int r = sys.usbControlTransfer(m_WinUsbHandle, pSetup[0], pSetup[1], wValue, wIndex, pData, wLength,
                                   kiro::uvcsys::kRequestTimeoutMs);
    // Zero is a success too: a request without a data stage moves no bytes. A read may return
    // fewer bytes than wLength, and *pdwReturned then tells how many are valid.
    if (r >= 0) {
        if (pdwReturned)
            *pdwReturned = static_cast<DWORD>(r);
        return TRUE;
    }
    if (r == LIBUSB_ERROR_TIMEOUT)
        XTRACEX("Timeout!!! XXXXXXXXXX");
    else if (r == LIBUSB_ERROR_PIPE)
        // The camera's own refusal: nothing filters selectors on this path.
        XTRACEX("Selector 0x%02X: the camera stalled request 0x%02X (it does not answer this control). XXXXXXXXXX",
                static_cast<unsigned>(wValue >> 8), static_cast<unsigned>(pSetup[1]));
    else
        XTRACEX("Selector 0x%02X: control transfer request 0x%02X FAILED. libusb error %d XXXXXXXXXX",
                static_cast<unsigned>(wValue >> 8), static_cast<unsigned>(pSetup[1]), r);
    // A failed request holds the caller for kFailurePauseMs, as XuNodeRequest does on its own
    // path, which keeps a retrying caller from flooding the camera.
    sys.sleepMs(kiro::uvcsys::kFailurePauseMs);
    return FALSE;
}

BOOL CUvcDev::SendBioDevCmd(DWORD dwCode, XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                            DWORD *pdwReturned)
{
    static const char *const fn = "CUvcDev::SendBioDevCmd";
    XTRACE_ENTER(3, fn);
    // The maker's BIO driver exists only on Windows.
    XTRACEX("BIO device interface unavailable on this system. XXXXXXXXXX");
    XTRACE_LEAVE(3, fn);
    return FALSE;
}

// ---- standard controls: V4L2 ----------------------------------------------------------

namespace {

// The V4L2 control behind an interface property, and the control that switches
// it between automatic and manual where V4L2 has one (0: none).
struct V4l2Map {
    // The interface's property number, unique within its own table only: 0 is brightness in one
    // table and pan in the other.
    LONG property;
    uint32_t cid;
    // Zero must stay reserved for "none", since the callers test this field as a flag before they
    // query it.
    uint32_t autoCid;
};

// clang-format off
constexpr V4l2Map kPuV4l2[] = {
    { 0, V4L2_CID_BRIGHTNESS,                0},
    { 1, V4L2_CID_CONTRAST,                  0},
    { 2, V4L2_CID_HUE,                       V4L2_CID_HUE_AUTO},
    { 3, V4L2_CID_SATURATION,                0},
    { 4, V4L2_CID_SHARPNESS,                 0},
    { 5, V4L2_CID_GAMMA,                     0},
    { 7, V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE},
    { 8, V4L2_CID_BACKLIGHT_COMPENSATION,    0},
    { 9, V4L2_CID_GAIN,                      0},
    {13, V4L2_CID_POWER_LINE_FREQUENCY,      0},
};
// Numbers missing from a table, such as 2 here, have no V4L2 counterpart. FindV4l2 returns null
// for them, and StdCtrlRangeOs then reports the property as unavailable.
constexpr V4l2Map kCtV4l2[] = {
    { 0, V4L2_CID_PAN_ABSOLUTE,              0},
    { 1, V4L2_CID_TILT_ABSOLUTE,             0},
    { 3, V4L2_CID_ZOOM_ABSOLUTE,             0},
    { 4, V4L2_CID_EXPOSURE_ABSOLUTE,         V4L2_CID_EXPOSURE_AUTO},
    { 5, V4L2_CID_IRIS_ABSOLUTE,             0},
    { 6, V4L2_CID_FOCUS_ABSOLUTE,            V4L2_CID_FOCUS_AUTO},
    {19, V4L2_CID_EXPOSURE_AUTO_PRIORITY,    0},
};
// clang-format on

const V4l2Map *FindV4l2(UVC_CTRL_TABLE table, LONG property)
{
    if (table == UVC_TABLE_PU) {
        for (const V4l2Map &m : kPuV4l2)
            if (m.property == property)
                return &m;
    } else {
        for (const V4l2Map &m : kCtV4l2)
            if (m.property == property)
                return &m;
    }
    return nullptr;
}

// uvcvideo's exposure mode is a menu: manual, or aperture priority (the only
// automatic mode UVC cameras commonly offer).
LONG AutoValue(uint32_t autoCid, bool on)
{
    // The exposure menu needs its own values because its manual entry is 1, the very number that
    // switches the other automatic controls on. Writing a plain 1 for "automatic" would select
    // manual exposure.
    if (autoCid == V4L2_CID_EXPOSURE_AUTO)
        return on ? V4L2_EXPOSURE_APERTURE_PRIORITY : V4L2_EXPOSURE_MANUAL;
    return on ? 1 : 0;
}

bool AutoIsOn(uint32_t autoCid, LONG value)
{
    // Every menu entry except manual counts as automatic, so a mode AutoValue would never write is
    // still recognised when the camera reports it.
    if (autoCid == V4L2_CID_EXPOSURE_AUTO)
        return value != V4L2_EXPOSURE_MANUAL;
    return value != 0;
}

// Repeats a call that a signal interrupted, so callers see only real results. On failure errno is
// still that of the last attempt, which the callers put into their traces.
int V4l2Ioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do
        r = Sys().ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// Answers whether the driver offers the control in a usable state and fills q with its range. A
// control flagged as disabled counts as absent even though the ioctl succeeds; q is meaningful
// only when this returns true.
bool QueryCtrl(int fd, uint32_t cid, v4l2_queryctrl &q)
{
    std::memset(&q, 0, sizeof q);
    q.id = cid;
    return V4l2Ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED);
}

bool GetCtrl(int fd, uint32_t cid, LONG *value)
{
    v4l2_control c{};
    c.id = cid;
    if (V4l2Ioctl(fd, VIDIOC_G_CTRL, &c) != 0) {
        XTRACEX("VIDIOC_G_CTRL(0x%08X) FAILED. errno = %d XXXXXXXXXX", cid, errno);
        return false;
    }
    *value = c.value;
    return true;
}

bool SetCtrl(int fd, uint32_t cid, LONG value)
{
    v4l2_control c{};
    c.id = cid;
    c.value = value;
    if (V4l2Ioctl(fd, VIDIOC_S_CTRL, &c) != 0) {
        XTRACEX("VIDIOC_S_CTRL(0x%08X, %d) FAILED. errno = %d XXXXXXXXXX", cid, static_cast<int>(value), errno);
        return false;
    }
    return true;
}

}  // namespace

BOOL CUvcDev::StdCtrlRangeOs(UVC_CTRL_TABLE table, LONG lProperty, UVC_CTRL_ENTRY &entry)
{
    // Cleared before any check, so every exit leaves the entry in a defined state, with
    // availability at 0.
    for (int w = UVC_CTRL_AVAILABLE; w <= UVC_CTRL_CAPS; ++w)
        entry.w[w] = 0;
    if (m_eDriver != DRV_INBOXUVC || m_hDev == UvcInvalidHandle())
        return FALSE;
    const V4l2Map *m = FindV4l2(table, lProperty);
    v4l2_queryctrl q;
    // Returns TRUE with a zeroed entry: the question was answered, and the answer is that the
    // camera lacks the property. FALSE is kept for having no open uvcvideo node to ask.
    if (!m || !QueryCtrl(Fd(m_hDev), m->cid, q))
        return TRUE;
    v4l2_queryctrl qa;
    const bool hasAuto = m->autoCid && QueryCtrl(Fd(m_hDev), m->autoCid, qa);
    entry.w[UVC_CTRL_AVAILABLE] = 1;
    // Signed limits are stored by bit pattern. A minimum of -64 becomes 0xFFFFFFC0, so a reader
    // has to cast the entry back to a signed type before comparing.
    entry.w[UVC_CTRL_MIN] = static_cast<DWORD>(q.minimum);
    entry.w[UVC_CTRL_MAX] = static_cast<DWORD>(q.maximum);
    entry.w[UVC_CTRL_STEP] = static_cast<DWORD>(q.step);
    entry.w[UVC_CTRL_DEFAULT] = static_cast<DWORD>(q.default_value);
    entry.w[UVC_CTRL_CAPS] = static_cast<DWORD>(UVC_CTRL_FLAGS_MANUAL | (hasAuto ? UVC_CTRL_FLAGS_AUTO : 0));
    return TRUE;
}

BOOL CUvcDev::StdCtrlGetOs(UVC_CTRL_TABLE table, LONG lProperty, LONG *plValue, LONG *plFlags)
{
    const V4l2Map *m = FindV4l2(table, lProperty);
    if (!m || m_eDriver != DRV_INBOXUVC || m_hDev == UvcInvalidHandle())
        return FALSE;
    const int fd = Fd(m_hDev);
    LONG value = 0, autoValue = 0;
    if (!GetCtrl(fd, m->cid, &value))
        return FALSE;
    v4l2_queryctrl qa;
    // The chain stops at the first missing step, so a property without an automatic control, or
    // one whose mode cannot be read, is reported as manual. The value already read stays valid
    // either way.
    const bool automatic = m->autoCid && QueryCtrl(fd, m->autoCid, qa) && GetCtrl(fd, m->autoCid, &autoValue) &&
                           AutoIsOn(m->autoCid, autoValue);
    *plValue = value;
    *plFlags = automatic ? UVC_CTRL_FLAGS_AUTO : UVC_CTRL_FLAGS_MANUAL;
    return TRUE;
}

BOOL CUvcDev::StdCtrlSetOs(UVC_CTRL_TABLE table, LONG lProperty, LONG lValue, LONG lFlags)
{
    const V4l2Map *m = FindV4l2(table, lProperty);
    if (!m || m_eDriver != DRV_INBOXUVC || m_hDev == UvcInvalidHandle())
        return FALSE;
    const int fd = Fd(m_hDev);
    // The automatic flag takes precedence: if it is set, lValue is ignored and anything else in
    // lFlags has no effect.
    const bool wantAuto = (lFlags & UVC_CTRL_FLAGS_AUTO) != 0;
    v4l2_queryctrl qa;
    const bool hasAuto = m->autoCid && QueryCtrl(fd, m->autoCid, qa);
    if (!wantAuto) {
        // uvcvideo clamps a value off the range and rounds it to the step
        // without a word, so the camera would end up holding a value nobody
        // asked for; such a value is refused here, as the camera would.
        v4l2_queryctrl q;
        if (!QueryCtrl(fd, m->cid, q)) {
            XTRACEX("VIDIOC_QUERYCTRL(0x%08X) FAILED. errno = %d XXXXXXXXXX", m->cid, errno);
            return FALSE;
        }
        // The step is counted from the minimum. With 2800 to 6500 in steps of 10, 2810 passes,
        // while 2805 leaves a remainder of 5 and is refused. Steps of 0 and 1 skip the test, which
        // also avoids dividing by zero. Because this runs before the mode switch, a refused value
        // leaves automatic mode as it was.
        if (lValue < q.minimum || lValue > q.maximum || (q.step > 1 && (lValue - q.minimum) % q.step != 0)) {
            XTRACEX("Value %d of property %d outside %d..%d step %d. XXXXXXXXXX", static_cast<int>(lValue),
                    static_cast<int>(lProperty), q.minimum, q.maximum, q.step);
            return FALSE;
        }
    }
    if (wantAuto) {
        // Automatic control is the camera's choice of value; nothing else to write.
        if (!hasAuto) {
            XTRACEX("No automatic mode for property %d. XXXXXXXXXX", static_cast<int>(lProperty));
            return FALSE;
        }
        return SetCtrl(fd, m->autoCid, AutoValue(m->autoCid, true)) ? TRUE : FALSE;
    }
    // A manual value is refused by the driver while its automatic mode is on.
    if (hasAuto && !SetCtrl(fd, m->autoCid, AutoValue(m->autoCid, false)))
        return FALSE;
    return SetCtrl(fd, m->cid, lValue) ? TRUE : FALSE;
}
// ---- the camera's status-interrupt notifications --------------------------
//
// uvcvideo turns a status interrupt of a control into a V4L2 control event,
// but only for controls it has a V4L2 mapping for. A mapping belongs to the
// device, outlives our handle, and lets every program that opens the node
// read and write the control with VIDIOC_S_CTRL, past our locks; so only the
// read-only identity and status controls get one (the first byte as an
// integer: only the change matters), never the sequence, ROM, protection or
// reset controls.

namespace {

// V4L2 control ids of the vendor unit's controls: a private block of the
// user class, one id per selector.
constexpr uint32_t kXuCidBase = V4L2_CID_USER_BASE | 0xF000;
// XU_CTRL_HW_VER, XU_CTRL_SETFILE_VER, XU_CTRL_INT_FW_VER, XU_CTRL_CTRL_VER,
// XU_CTRL_DEV_STATUS: GET-only, so uvcvideo marks their controls read-only.
constexpr uint8_t kEventSelectors[] = {0x0A, 0x0C, 0x0D, 0x16, 0x19};
// The listening thread looks at its stop flag this often.
constexpr int kPollStepMs = 100;
// The bit pattern of E_FAIL, returned by the two per-event functions at the end, which have no
// work to do on this path.
constexpr LONG kFail = static_cast<LONG>(0x80004005);

// Owns a second descriptor on the video node and a thread that turns V4L2 control events into
// Notify() calls. Being separate from m_hDev, its descriptor can be non-blocking and is unaffected
// by ReleaseIoHandle closing the other one.
class CV4l2XuIntSource final : public CXuIntSource {
public:
    ~CV4l2XuIntSource() override
    {
        // The order matters: set the flag, wait for the thread, then close. The thread uses m_fd
        // and this object, so neither may go away while it runs. An idle thread notices the flag
        // when its current poll step of 100 ms ends.
        m_bStop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_fd >= 0)
            kiro::uvcsys::Sys().close(m_fd);
    }

    // Opens the node, maps and subscribes the chosen selectors, and starts the thread last, once
    // m_fd and the subscriptions are in place. On failure no thread exists, and the destructor
    // closes whatever was opened.
    bool Open(const std::string &node, BYTE unitId, const CUvcDev &dev)
    {
        const kiro::uvcsys::Calls &sys = kiro::uvcsys::Sys();
        // O_NONBLOCK is what ends the inner loop of Loop(): with the queue empty, VIDIOC_DQEVENT
        // fails instead of blocking. A blocking call there would keep the thread from seeing
        // m_bStop.
        m_fd = sys.open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) {
            XTRACEX("open(%s) FAILED. errno = %d XXXXXXXXXX", node.c_str(), errno);
            return false;
        }
        int subscribed = 0;
        for (unsigned sel : kEventSelectors) {
            // uvcvideo has no control for a selector its descriptor leaves out.
            if (!dev.XuSelectorAdvertised(CUvcDev::XU_UNIT_VENDOR, static_cast<BYTE>(sel)))
                continue;
            uvc_xu_control_mapping map = {};
            // The id follows from the selector: V4L2_CID_USER_BASE | 0xF000 is 0x0098F900, so
            // selector 0x0A becomes 0x0098F90A. The subscription below must use the same sum, or
            // it would ask for a control that was never mapped.
            map.id = kXuCidBase + sel;
            std::snprintf(reinterpret_cast<char *>(map.name), sizeof map.name, "Kiro XU 0x%02X", sel);
            std::memcpy(map.entity, kiro::kVendorXuGuidBytes, sizeof map.entity);
            map.selector = static_cast<uint8_t>(sel);
            // Size and offset count bits, so 8 at offset 0 is the control's first byte.
            map.size = 8;
            map.offset = 0;
            map.v4l2_type = V4L2_CTRL_TYPE_INTEGER;
            map.data_type = UVC_CTRL_DATA_TYPE_UNSIGNED;
            // Mapped already (by us earlier or by a udev rule) is as good.
            if (sys.ioctl(m_fd, UVCIOC_CTRL_MAP, &map) < 0 && errno != EEXIST)
                XTRACE3("UVCIOC_CTRL_MAP(unit %u, selector 0x%02X) FAILED. errno = %d", static_cast<unsigned>(unitId),
                        sel, errno);
            // Tried even after a failed mapping: the subscription itself shows whether the control
            // exists, and its success is the only thing counted.
            v4l2_event_subscription sub = {};
            sub.type = V4L2_EVENT_CTRL;
            sub.id = kXuCidBase + sel;
            if (sys.ioctl(m_fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0)
                ++subscribed;
        }
        // One working control is enough to go on. Only when none could be subscribed is the source
        // useless, as its thread would then wait for events that cannot come.
        if (!subscribed) {
            XTRACEX("VIDIOC_SUBSCRIBE_EVENT FAILED for every vendor control. errno = %d XXXXXXXXXX", errno);
            return false;
        }
        // The thread captures this object's address, so the object must stay where it is.
        // XuIntOpenOs keeps it on the heap and moves only the owning pointer.
        m_Thread = std::thread([this] { Loop(); });
        return true;
    }

private:
    void Loop()
    {
        const kiro::uvcsys::Calls &sys = kiro::uvcsys::Sys();
        while (!m_bStop) {
            // V4L2 announces pending events through POLLPRI. The error bits need no request, since
            // poll reports them regardless.
            pollfd p = {m_fd, POLLPRI, 0};
            const int n = sys.poll(&p, 1, kPollStepMs);
            if (n < 0 && errno != EINTR) {
                XTRACEX("poll FAILED. errno = %d XXXXXXXXXX", errno);
                Gone();
                return;
            }
            // A camera that left the bus: its node reports an error at once,
            // for ever, and no event will come. A queue that is not streaming
            // may report an error too, so the node itself is asked.
            if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                v4l2_capability cap = {};
                // POLLNVAL means the descriptor itself is unusable, so no ioctl is needed.
                // Otherwise only ENODEV counts as removal; any other answer means the camera is
                // still there.
                if ((p.revents & POLLNVAL) || (sys.ioctl(m_fd, VIDIOC_QUERYCAP, &cap) < 0 && errno == ENODEV)) {
                    XTRACEX("camera removed.XXXXXXXXXX");
                    Gone();
                    return;
                }
                // With an error bit standing, poll returns at once. Without this pause the loop
                // would spin at full load until a real event arrives.
                if (!(p.revents & POLLPRI)) {
                    kiro::port::SleepMs(kPollStepMs);
                    continue;
                }
            }
            // Covers the plain time-out and a poll interrupted by a signal: both return to the
            // top, where the stop flag is read again.
            if (n <= 0 || !(p.revents & POLLPRI))
                continue;
            // Every queued event is one notification of the camera.
            for (;;) {
                v4l2_event ev = {};
                if (sys.ioctl(m_fd, VIDIOC_DQEVENT, &ev) < 0)
                    break;
                if (ev.type == V4L2_EVENT_CTRL)
                    Notify();
            }
        }
    }

    int m_fd = -1;
    // Atomic because the destructor's thread writes it while the listening thread reads it.
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

}  // namespace

BOOL CUvcDev::XuIntOpenOs()
{
    if (m_szDevNode.empty() || m_eDriver != DRV_INBOXUVC) {
        XTRACEX("no V4L2 node for interrupt events.XXXXXXXXXX");
        return FALSE;
    }
    // The source becomes m_pXuInt only after Open succeeds. On failure src goes out of scope here
    // and any earlier m_pXuInt is left alone.
    auto src = std::make_unique<CV4l2XuIntSource>();
    if (!src->Open(kiro::port::Narrow(m_szDevNode), static_cast<BYTE>(m_dwXuNodeId), *this))
        return FALSE;
    m_pXuInt = std::move(src);
    return TRUE;
}

// Notifications arrive through the thread of the source held in m_pXuInt, so there is no event
// handle to arm or disarm one by one.
LONG CUvcDev::XuIntEnableOs(HANDLE, XuIntArming &) { return kFail; }
LONG CUvcDev::XuIntDisableOs(HANDLE, XuIntArming &) { return kFail; }
