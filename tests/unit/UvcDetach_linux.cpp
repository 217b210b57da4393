// Taking a camera's interface from uvcvideo and giving it back, at the
// system-call seam: what goes to usbfs, in which order, and what the device
// object and the move's record say afterwards.
#include "uvc/UvcDetach.h"
#include "uvc/UvcDev.h"

#include "UvcSysSwap.h"
#include "port/port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using kirotest::UvcSysSwap;
namespace detach = kiro::uvcdetach;

namespace {

// The two numbers end up in the log text, so "close 501" means the video node and "close 502" the
// usbfs node. The fakes never hand them to the real system calls.
constexpr int kVideoFd = 501;
constexpr int kUsbFd = 502;
// Only its address matters: UsbOpen returns it as the handle, and UsbClose checks that the same
// one comes back.
int g_libusb;

// One logged call. The defaults let a fake log just a text, as Close does; its ifnum of 0 then
// means nothing. Only a disconnect-claim fills driver and flags.
struct Call {
    Call(std::string w, unsigned i = 0, std::string d = {}, unsigned f = 0)
        : what(std::move(w)), ifnum(i), driver(std::move(d)), flags(f)
    {
    }
    std::string what;
    unsigned ifnum;
    std::string driver;
    unsigned flags;
};

// State shared by all the fakes. An errno of 0 lets the call succeed. Opens go into their own
// list, so the order in calls says nothing about when a node was opened.
struct FakeKernel {
    std::vector<Call> calls;
    std::vector<std::string> opened;
    int claimErrno = 0;    // USBDEVFS_DISCONNECT_CLAIM fails with this
    int connectErrno = 0;  // USBDEVFS_CONNECT fails with this
} g_k;

int Open(const char *path, int)
{
    g_k.opened.push_back(path);
    // The compared prefix is 13 characters long: "/dev/bus/usb/003/007" gives 502, "/dev/video77"
    // gives 501.
    return std::strncmp(path, "/dev/bus/usb/", 13) == 0 ? kUsbFd : kVideoFd;
}

int Close(int fd)
{
    g_k.calls.push_back({"close " + std::to_string(fd)});
    return 0;
}

// Every ioctl is expected on the usbfs descriptor. Each known request is logged before its errno
// is applied, so a refused claim still appears in the log.
int Ioctl(int fd, unsigned long request, void *arg)
{
    EXPECT_EQ(fd, kUsbFd);
    if (request == USBDEVFS_DISCONNECT_CLAIM) {
        auto *dc = static_cast<usbdevfs_disconnect_claim *>(arg);
        g_k.calls.push_back({"disconnect-claim", dc->interface, dc->driver, dc->flags});
        if (g_k.claimErrno) {
            errno = g_k.claimErrno;
            return -1;
        }
        return 0;
    }
    if (request == USBDEVFS_RELEASEINTERFACE) {
        g_k.calls.push_back({"release", *static_cast<unsigned *>(arg)});
        return 0;
    }
    if (request == USBDEVFS_IOCTL) {
        // USBDEVFS_IOCTL is a wrapper: ifno names the interface and ioctl_code the request meant
        // for it, here the reconnect.
        auto *c = static_cast<usbdevfs_ioctl *>(arg);
        EXPECT_EQ(c->ioctl_code, static_cast<int>(USBDEVFS_CONNECT));
        g_k.calls.push_back({"connect", static_cast<unsigned>(c->ifno)});
        if (g_k.connectErrno) {
            errno = g_k.connectErrno;
            return -1;
        }
        // A positive result, not 0, reports that a driver was bound, so a caller that accepted
        // only 0 would take this success for a failure.
        return 1;
    }
    ADD_FAILURE() << "unexpected ioctl " << request;
    errno = ENOTTY;
    return -1;
}

void *UsbOpen(int fd, int ifnum)
{
    // The descriptor goes into the text so that a test can tell libusb was opened on the one that
    // made the claim.
    g_k.calls.push_back({"libusb open " + std::to_string(fd), static_cast<unsigned>(ifnum)});
    return &g_libusb;
}

void UsbClose(void *h, int ifnum)
{
    EXPECT_EQ(h, &g_libusb);
    g_k.calls.push_back({"libusb close", static_cast<unsigned>(ifnum)});
}

void NoSleep(DWORD) {}

// Reduces the log to its texts, so that a whole sequence, including any surplus call, is compared
// at once.
std::vector<std::string> Names(const std::vector<Call> &calls)
{
    std::vector<std::string> n;
    for (const Call &c : calls)
        n.push_back(c.what);
    return n;
}

// A USB device 3-9 (bus 3, device 7) whose interface 0 has the video node
// video77 (no such node in /dev: no process can hold it).
class Detach : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is global and would otherwise still hold an earlier test's calls and errno
        // settings.
        g_k = FakeKernel{};
        // mkdtemp writes the final name into this buffer, so it has to be a writable array.
        char tmpl[] = "/tmp/kiro-detach-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        usb = root + "/3-9";
        // The record's name is built from this last path component. With the process id in it, as
        // in "3-9:1.0-4321", test processes running side by side do not share a record in
        // /dev/shm.
        intf = usb + "/3-9:1.0-" + std::to_string(getpid());
        ASSERT_EQ(mkdir(usb.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(intf.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((intf + "/video4linux").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((intf + "/video4linux/video77").c_str(), 0755), 0);
        // Bus 3 and device 7 are what the expected path /dev/bus/usb/003/007 is made from.
        std::ofstream(usb + "/busnum") << "3\n";
        std::ofstream(usb + "/devnum") << "7\n";
        record = "/dev/shm/kirosdk-detach-" + intf.substr(intf.rfind('/') + 1);
        swap.calls().open = Open;
        swap.calls().close = Close;
        swap.calls().ioctl = Ioctl;
        swap.calls().usbOpen = UsbOpen;
        swap.calls().usbClose = UsbClose;
        swap.calls().sleepMs = NoSleep;
    }
    void TearDown() override
    {
        ::unlink(record.c_str());
        ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
    }
    // Puts the object by hand into the state of a camera open under uvcvideo, with paths that lead
    // into the temporary tree.
    void UnderUvcvideo(CUvcDev &dev)
    {
        dev.m_eDriver = DRV_INBOXUVC;
        dev.m_szDevPath = L"\\\\?\\USB#VID_1209&PID_0021&MI_00#3-9#{X}\\GLOBAL";
        dev.m_szUsbSysPath = kiro::port::Widen(usb);
        dev.m_szUsbIfSysPath = kiro::port::Widen(intf);
        dev.m_szDevNode = L"/dev/video77";
        dev.m_wWinUsbXuIndex = 0x0600;
        dev.m_hDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(kVideoFd));
    }
    // pid start busnum devnum seqFrom seqTo
    std::vector<unsigned long long> Record()
    {
        std::ifstream f(record);
        std::vector<unsigned long long> v(6, 0);
        for (auto &x : v)
            f >> x;
        // A failed read leaves the stream failed, so one check after the loop covers all six
        // numbers. A missing or short record gives an empty vector, hence the size check before
        // any indexing.
        return f ? v : std::vector<unsigned long long>();
    }
    // As a fixture member it outlives a test's local CUvcDev, whose destructor may still make
    // calls.
    UvcSysSwap swap;
    std::string root, usb, intf, record;
};

TEST_F(Detach, TakesTheInterfaceOnlyFromUvcvideoAndGivesItBack)
{
    CUvcDev dev;
    UnderUvcvideo(dev);
    // Starts nonzero so that the 0 expected below proves the call wrote it.
    DWORD pid = 99;
    ASSERT_EQ(dev.DetachKernelDriver(false, &pid), detach::DETACH_DONE);
    EXPECT_EQ(pid, 0u);
    // Our own video handle goes before uvcvideo lets go; the claim is atomic
    // with the detach and only from uvcvideo.
    EXPECT_EQ(Names(g_k.calls), (std::vector<std::string>{"close 501", "disconnect-claim", "libusb open 502"}));
    EXPECT_EQ(g_k.calls[1].ifnum, 0u);
    EXPECT_EQ(g_k.calls[1].driver, "uvcvideo");
    EXPECT_EQ(g_k.calls[1].flags, static_cast<unsigned>(USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER));
    EXPECT_EQ(g_k.opened, std::vector<std::string>{"/dev/bus/usb/003/007"});
    EXPECT_EQ(dev.m_eDriver, DRV_WINUSB);
    EXPECT_TRUE(dev.m_bDetached);
    EXPECT_EQ(dev.m_WinUsbHandle, &g_libusb);
    const auto held = Record();
    ASSERT_EQ(held.size(), 6u);
    EXPECT_EQ(held[0], static_cast<unsigned long long>(getpid()));
    EXPECT_EQ(held[2], 3u);
    EXPECT_EQ(held[3], 7u);
    EXPECT_EQ(held[5], 0u);  // held: no end to the move yet
    // Every uevent after the move began is the library's, while it holds.
    EXPECT_TRUE(detach::MovedByLibrary(intf, held[4] + 1));
    // The starting number itself lies outside the move; the first one covered is the next.
    EXPECT_FALSE(detach::MovedByLibrary(intf, held[4]));

    g_k.calls.clear();
    g_k.opened.clear();
    ASSERT_TRUE(dev.AttachKernelDriver());
    EXPECT_EQ(Names(g_k.calls), (std::vector<std::string>{"libusb close", "release", "connect", "close 502"}));
    EXPECT_EQ(g_k.opened, std::vector<std::string>{"/dev/video77"});
    EXPECT_EQ(dev.m_eDriver, DRV_INBOXUVC);
    EXPECT_FALSE(dev.m_bDetached);
    const auto back = Record();
    ASSERT_EQ(back.size(), 6u);
    // Equality is allowed because the fakes move no real device, so the sequence number need not
    // advance between detach and attach.
    EXPECT_GE(back[5], back[4]);
    EXPECT_FALSE(detach::MovedByLibrary(intf, back[5] + 1));
    // A replugged camera (another device number) is not covered by the record.
    std::ofstream(usb + "/devnum") << "8\n";
    EXPECT_FALSE(detach::MovedByLibrary(intf, back[4] + 1));
    EXPECT_EQ(dev.DetachKernelDriver(false, nullptr), detach::DETACH_DONE);
    dev.AttachKernelDriver();
}

TEST_F(Detach, RefusalsChangeNothing)
{
    struct Case {
        int claimErrno;
        DWORD result;
    } cases[] = {{EBUSY, detach::DETACH_FAILED}, {EACCES, detach::DETACH_DENIED}};
    for (const Case &c : cases) {
        // Each case needs an empty log, as the whole sequence is compared.
        g_k = FakeKernel{};
        g_k.claimErrno = c.claimErrno;
        CUvcDev dev;
        UnderUvcvideo(dev);
        EXPECT_EQ(dev.DetachKernelDriver(false, nullptr), c.result);
        EXPECT_EQ(dev.m_eDriver, DRV_INBOXUVC);
        EXPECT_FALSE(dev.m_bDetached);
        // Nothing was claimed, so nothing is connected; the video node is
        // open again.
        EXPECT_EQ(Names(g_k.calls), (std::vector<std::string>{"close 501", "disconnect-claim", "close 502"}));
        // The usbfs node was opened earlier, so only the last entry shows the return to the video
        // node.
        EXPECT_EQ(g_k.opened.back(), "/dev/video77");
        const auto r = Record();
        ASSERT_EQ(r.size(), 6u);
        EXPECT_NE(r[5], 0u);  // the record no longer says held
        dev.m_hDev = UvcInvalidHandle();
    }
    CUvcDev direct;
    UnderUvcvideo(direct);
    // From here the driver kind alone decides the result: one already on WinUSB needs no detach, a
    // virtual one cannot have it.
    direct.m_eDriver = DRV_WINUSB;
    EXPECT_EQ(direct.DetachKernelDriver(false, nullptr), detach::DETACH_NOT_NEEDED);
    direct.m_eDriver = DRV_VIRTUAL;
    EXPECT_EQ(direct.DetachKernelDriver(false, nullptr), detach::DETACH_UNSUPPORTED);
    direct.m_hDev = UvcInvalidHandle();
}

TEST_F(Detach, TheObjectsEndGivesTheInterfaceBack)
{
    {
        CUvcDev dev;
        UnderUvcvideo(dev);
        ASSERT_EQ(dev.DetachKernelDriver(false, nullptr), detach::DETACH_DONE);
        // Leaves only what the destructor logs when the scope ends.
        g_k.calls.clear();
    }
    const std::vector<std::string> names = Names(g_k.calls);
    // Further calls may follow, so just the first four are compared; this check keeps begin() + 4
    // within the vector.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"libusb close", "release", "connect", "close 502"}));
}

TEST_F(Detach, ACameraGoneWhileHeldReportsFailure)
{
    CUvcDev dev;
    UnderUvcvideo(dev);
    ASSERT_EQ(dev.DetachKernelDriver(false, nullptr), detach::DETACH_DONE);
    // Set only after the detach, so the claim succeeds and the failure falls on the way back. The
    // object must still drop its held state.
    g_k.connectErrno = ENODEV;
    g_k.opened.clear();
    EXPECT_FALSE(dev.AttachKernelDriver());
    EXPECT_FALSE(dev.m_bDetached);
    EXPECT_EQ(dev.m_eDriver, DRV_INBOXUVC);
    EXPECT_TRUE(g_k.opened.empty());  // no node to open
    EXPECT_TRUE(dev.AttachKernelDriver());  // nothing held any more
}

}  // namespace
