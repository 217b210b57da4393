// The Linux paths of CUvcDev: uvcvideo's UVCIOC_CTRL_QUERY, libusb control
// transfers, opening the node, and the driver kind from sysfs.
#include "uvc/UvcDev.h"

#include "DescriptorFixture.h"
#include "common/TraceTail.h"
#include "UvcSysSwap.h"
#include "port/shm.h"

#include <gtest/gtest.h>

#include <libusb.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using kirotest::TraceTail;
using kirotest::UvcSysSwap;

namespace {

// The number the open fakes hand out. It is an arbitrary descriptor, so calls that use it have to
// be replaced by fakes as well, and the ioctl fakes check that this same number comes back to
// them.
constexpr int kFakeFd = 777;

// ---- a uvcvideo that knows a few controls ----------------------------------------

struct Query {
    uint8_t unit, selector, query;
    uint16_t size;
    std::vector<uint8_t> sent;
};

// State behind FakeIoctl and RecordPause, shared at file scope, so a test that uses them assigns a
// fresh FakeUvc first. A control missing from lengths is unknown to the fake driver. failErrno,
// when not zero, fails the data requests but leaves GET_LEN working.
struct FakeUvc {
    std::map<std::pair<int, int>, uint16_t> lengths;  // (unit, selector) -> control length
    std::vector<Query> queries;
    int failErrno = 0;
    std::vector<DWORD> pauses;
} g_uvc;

// Imitates one UVCIOC_CTRL_QUERY. The request is logged before anything can refuse it, so failed
// requests count in queries too. The order of the checks matters: unknown control first, then the
// length request, then the forced error, then the size check.
int FakeIoctl(int fd, unsigned long request, void *arg)
{
    EXPECT_EQ(fd, kFakeFd);
    EXPECT_EQ(request, static_cast<unsigned long>(UVCIOC_CTRL_QUERY));
    auto *q = static_cast<uvc_xu_control_query *>(arg);
    Query rec{q->unit, q->selector, q->query, q->size, {}};
    // Outgoing bytes are copied because q->data points into the caller's buffer. This happens
    // before the size check, so a refused SET is recorded with its payload as well.
    if (q->query == UVC_SET_CUR)
        rec.sent.assign(q->data, q->data + q->size);
    g_uvc.queries.push_back(rec);
    auto it = g_uvc.lengths.find({q->unit, q->selector});
    if (it == g_uvc.lengths.end()) {
        errno = ENOENT;
        return -1;
    }
    if (q->query == UVC_GET_LEN) {
        // GET_LEN carries a 16-bit answer, hence the fixed size of 2. The low byte goes first: a
        // length of 516 (0x0204) is returned as 04 02.
        if (q->size != 2) {
            errno = ENOBUFS;
            return -1;
        }
        q->data[0] = static_cast<uint8_t>(it->second);
        q->data[1] = static_cast<uint8_t>(it->second >> 8);
        return 0;
    }
    // Placed after the GET_LEN answer, so a forced error strikes the read or write itself and not
    // the length request before it.
    if (g_uvc.failErrno) {
        errno = g_uvc.failErrno;
        return -1;
    }
    // uvcvideo refuses any size but the control's own.
    if (q->size != it->second) {
        errno = ENOBUFS;
        return -1;
    }
    // Byte i of every answer is 0x30 + i, cut to 8 bits. A test can therefore tell from one byte
    // whether data landed at the right offset: index 7 must read 0x37.
    if (q->query == UVC_GET_CUR)
        for (uint16_t i = 0; i < q->size; ++i)
            q->data[i] = static_cast<uint8_t>(0x30 + i);
    return 0;
}

// Stands in for the sleep, so tests check the length and number of pauses without spending that
// time.
void RecordPause(DWORD ms)
{
    g_uvc.pauses.push_back(ms);
}

// The fake descriptor was not opened by the process, so closing must not reach the system, where
// 777 would fail or hit an unrelated file.
int FakeClose(int)
{
    return 0;
}

// Puts a CUvcDev straight into the opened uvcvideo state by setting its driver kind, handle and
// unit ids, without QueryDriverType or AcquireIoHandle. Unit 6 plays the vendor unit and unit 12
// the H.264 unit.
class UvcIoctlPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_uvc = FakeUvc{};
        g_uvc.lengths[{6, 0x16}] = 11;
        g_uvc.lengths[{6, 0x06}] = 35;
        g_uvc.lengths[{6, 0x18}] = 516;
        g_uvc.lengths[{12, 0x01}] = 11;
        swap.calls().ioctl = FakeIoctl;
        swap.calls().close = FakeClose;
        swap.calls().sleepMs = RecordPause;
        dev.m_eDriver = DRV_INBOXUVC;
        dev.m_hDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(kFakeFd));
        dev.m_dwXuNodeId = 6;
        dev.m_dwH264XuNodeId = 12;
    }
    // Declared before dev, so dev is destroyed first, while the swap object still exists.
    UvcSysSwap swap;
    CUvcDev dev;
};

TEST_F(UvcIoctlPath, GetAsksTheLengthOnceThenReadsExactlyIt)
{
    BYTE buf[11] = {};
    DWORD n = 0;
    ASSERT_TRUE(dev.GetExtensionProperty(0x16, buf, 11, &n));
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(buf[0], 0x30);
    EXPECT_EQ(buf[10], 0x30 + 10);
    ASSERT_EQ(g_uvc.queries.size(), 2u);
    EXPECT_EQ(g_uvc.queries[0].query, UVC_GET_LEN);
    EXPECT_EQ(g_uvc.queries[0].unit, 6);
    EXPECT_EQ(g_uvc.queries[0].selector, 0x16);
    EXPECT_EQ(g_uvc.queries[1].query, UVC_GET_CUR);
    EXPECT_EQ(g_uvc.queries[1].size, 11);

    ASSERT_TRUE(dev.GetExtensionProperty(0x16, buf, 11, &n));
    EXPECT_EQ(g_uvc.queries.size(), 3u);  // length cached
    // Reads and writes share the cached length: the SET adds a single query, taking the count from
    // 3 to 4.
    ASSERT_TRUE(dev.SetExtensionProperty(0x16, buf, 11, &n));
    EXPECT_EQ(g_uvc.queries.size(), 4u);
    EXPECT_EQ(g_uvc.queries.back().query, UVC_SET_CUR);
}

TEST_F(UvcIoctlPath, CallerLengthOtherThanTheControlsGoesThroughABounceBuffer)
{
    // The control-length probe: a 516-byte buffer on a 35-byte control.
    std::vector<BYTE> big(516, 0xEE);
    DWORD n = 0;
    ASSERT_TRUE(dev.GetExtensionProperty(0x06, big.data(), 516, &n));
    // The returned count is the control's length and not the caller's 516. Byte 34 is the last one
    // written, and byte 35 still holds the 0xEE filler.
    EXPECT_EQ(n, 35u);
    EXPECT_EQ(big[34], 0x30 + 34);
    EXPECT_EQ(big[35], 0xEE);
    EXPECT_EQ(g_uvc.queries.back().size, 35);

    // A short buffer on a 516-byte control receives only its own length.
    BYTE small[9];
    std::memset(small, 0xEE, sizeof small);
    ASSERT_TRUE(dev.GetExtensionProperty(0x18, small, 8, &n));
    // A count of 516 comes back although just 8 bytes were copied, so a caller must not take it as
    // the number of valid bytes in its buffer. The ninth byte of small is the guard against an
    // overrun.
    EXPECT_EQ(n, 516u);
    EXPECT_EQ(small[7], 0x37);
    EXPECT_EQ(small[8], 0xEE);

    // A short SET is padded with zeros to the control's length.
    BYTE data[4] = {1, 2, 3, 4};
    ASSERT_TRUE(dev.SetExtensionProperty(0x18, data, 4, &n));
    EXPECT_EQ(n, 516u);
    // This reference points into the queries vector, so it must not be used after another request
    // has been pushed.
    const Query &set = g_uvc.queries.back();
    ASSERT_EQ(set.sent.size(), 516u);
    EXPECT_EQ(set.sent[3], 4);
    EXPECT_EQ(set.sent[4], 0);
}

TEST_F(UvcIoctlPath, H264UsesItsOwnUnitAndCache)
{
    BYTE buf[11];
    DWORD n = 0;
    ASSERT_TRUE(dev.GetH264ExtensionProperty(0x01, buf, 11, &n));
    EXPECT_EQ(g_uvc.queries[0].unit, 12);
    EXPECT_EQ(g_uvc.queries[1].unit, 12);
    // The length cache is indexed by unit and then by selector, and 0 means not asked yet.
    // Selector 0x01 of the H.264 unit must leave the vendor unit's entry for the same number
    // untouched.
    EXPECT_EQ(dev.m_awCtrlLen[CUvcDev::XU_UNIT_H264][0x01].load(), 11);
    EXPECT_EQ(dev.m_awCtrlLen[CUvcDev::XU_UNIT_VENDOR][0x01].load(), 0);
}

TEST_F(UvcIoctlPath, DriverErrorFailsAfterAPause)
{
    TraceTail trace;
    // The length request still succeeds, so the timeout is met at GET_CUR.
    g_uvc.failErrno = ETIMEDOUT;
    BYTE buf[11];
    EXPECT_FALSE(dev.GetExtensionProperty(0x16, buf, 11, nullptr));
    EXPECT_TRUE(trace.Has("Timeout!!! XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("DRV_INBOXUVC SendXuCmd REQUIRED.XXXXXXXXXX"));
    // Two queries were sent but just one failed, and the failure costs a single pause of 5 ms.
    EXPECT_EQ(g_uvc.pauses, std::vector<DWORD>({5}));
    g_uvc.failErrno = EPIPE;
    EXPECT_FALSE(dev.SetH264ExtensionProperty(0x01, buf, 11, nullptr));
    EXPECT_TRUE(trace.Has("SendXuCmd REQUIRED.XXXXXXXXXX"));
    // An unknown control fails at its length.
    EXPECT_FALSE(dev.GetExtensionProperty(0x55, buf, 11, nullptr));
    EXPECT_EQ(g_uvc.queries.back().query, UVC_GET_LEN);
}

TEST_F(UvcIoctlPath, ReleaseClosesAndForgetsLengths)
{
    BYTE buf[11];
    ASSERT_TRUE(dev.GetExtensionProperty(0x16, buf, 11, nullptr));
    dev.ReleaseIoHandle();
    EXPECT_EQ(dev.m_hDev, UvcInvalidHandle());
    // A cached length belongs to the open handle. Clearing it makes the next camera opened on this
    // object answer GET_LEN for itself.
    EXPECT_EQ(dev.m_awCtrlLen[0][0x16].load(), 0);
}

// ---- opening the node ---------------------------------------------------------

struct OpenLog {
    std::vector<std::string> paths;
    // Number of opening attempts that fail with EBUSY before the fake starts to succeed.
    int failFirst = 0;
    std::vector<DWORD> pauses;
} g_open;

int FakeOpen(const char *path, int flags)
{
    g_open.paths.push_back(path);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    // The current attempt is already in paths, so its size is the attempt's number counted from 1.
    // With failFirst = 2, attempts 1 and 2 fail and the third gets the descriptor.
    if (static_cast<int>(g_open.paths.size()) <= g_open.failFirst) {
        errno = EBUSY;
        return -1;
    }
    return kFakeFd;
}

void OpenPause(DWORD ms)
{
    g_open.pauses.push_back(ms);
}

TEST(UvcLinuxOpen, BusyNodeGetsThirtyOneAttempts)
{
    UvcSysSwap swap;
    swap.calls().open = FakeOpen;
    swap.calls().close = FakeClose;
    swap.calls().sleepMs = OpenPause;
    // The limit is checked from both sides: 30 failures leave the 31st attempt to succeed, while
    // 1000 failures exhaust all 31 and end in the timeout trace.
    struct Case {
        int failFirst;
        bool ok;
        size_t attempts;
    } cases[] = {{1000, false, 31}, {30, true, 31}, {2, true, 3}, {0, true, 1}};
    for (const auto &c : cases) {
        TraceTail trace;
        g_open = OpenLog{};
        g_open.failFirst = c.failFirst;
        CUvcDev dev;
        dev.m_eDriver = DRV_INBOXUVC;
        // The Windows-style path has to be set, but the file that gets opened is m_szDevNode, as
        // the check on the last recorded path shows.
        dev.m_szDevPath = L"\\\\?\\USB#VID_0C45&PID_64AB&MI_00#1-2#{X}\\GLOBAL";
        dev.m_szDevNode = L"/dev/video7";
        EXPECT_EQ(dev.AcquireIoHandle(), c.ok ? TRUE : FALSE) << c.failFirst;
        EXPECT_EQ(g_open.paths.size(), c.attempts);
        // One pause of 10 ms goes with each attempt, including a first attempt that succeeds, so
        // the failing case asks for 31 pauses, 310 ms in total. The parentheses build a vector of
        // that many tens.
        EXPECT_EQ(g_open.pauses, std::vector<DWORD>(c.attempts, 10));
        EXPECT_EQ(g_open.paths.back(), "/dev/video7");
        EXPECT_EQ(trace.Has("CreateFile(m_szDevPath) TimeOut.XXXXXXXXXX"), !c.ok);
        EXPECT_EQ(trace.Has("CreateFile(m_szDevPath) FAILED.XXXXXXXXXX"), !c.ok);
        EXPECT_EQ(dev.m_hDev, c.ok ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(kFakeFd)) : UvcInvalidHandle());
        // The trace prints the handle in hexadecimal: 777 is 0x309.
        EXPECT_EQ(trace.Has("ACQUIRING m_hDev = 0x00000309"), c.ok);
    }
}

TEST(UvcLinuxOpen, RequiresPathAndNode)
{
    TraceTail trace;
    CUvcDev dev;
    dev.m_eDriver = DRV_INBOXUVC;
    // With both strings empty the path is the one reported. The node is complained about once the
    // path is there.
    EXPECT_FALSE(dev.AcquireIoHandle());
    EXPECT_TRUE(trace.Has("m_szDevPath REQUIRED. XXXXXXXXXX"));
    dev.m_szDevPath = L"X";
    EXPECT_FALSE(dev.AcquireIoHandle());
    EXPECT_TRUE(trace.Has("m_szDevNode REQUIRED. XXXXXXXXXX"));
    dev.m_eDriver = DRV_AVSTREAM;
    EXPECT_FALSE(dev.AcquireIoHandle());
}

// ---- libusb control transfers (no kernel driver on the interface) -------------------

struct Transfer {
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
    unsigned timeout;
    std::vector<uint8_t> sent;
};

// State behind FakeUsbTransfer and UsbPause. Every selector of this device has the same length,
// 0x0204 or 516 bytes. failAt counts transfers from 0, and -1 lets all of them succeed.
struct FakeUsb {
    uint16_t controlLen = 0x0204;
    int failAt = -1;  // index of the transfer that times out
    std::vector<Transfer> transfers;
    std::vector<DWORD> pauses;
} g_usb;

// Its address serves as the libusb handle, and its value is not used.
int g_usbHandle;

// Follows the return convention of libusb_control_transfer: the number of bytes moved, or a
// negative error code. The transfer is logged first, so one that times out is counted too.
int FakeUsbTransfer(void *handle, uint8_t rt, uint8_t rq, uint16_t v, uint16_t i, unsigned char *data,
                    uint16_t len, unsigned timeout)
{
    EXPECT_EQ(handle, &g_usbHandle);
    Transfer t{rt, rq, v, i, len, timeout, {}};
    // Bit 7 of bmRequestType gives the direction. 0x21 has it clear, so data goes to the device
    // and is recorded; 0xA1 has it set, and the buffer is there to be filled.
    if (!(rt & 0x80))
        t.sent.assign(data, data + len);
    g_usb.transfers.push_back(t);
    // The index of the transfer just logged is the size less one. Clearing transfers therefore
    // starts the count for failAt again.
    if (static_cast<int>(g_usb.transfers.size()) - 1 == g_usb.failAt)
        return LIBUSB_ERROR_TIMEOUT;
    // In the UVC request codes 0x85 is GET_LEN and 0x81, further down, is GET_CUR. The length goes
    // out low byte first, 04 then 02.
    if (rq == 0x85) {
        data[0] = static_cast<uint8_t>(g_usb.controlLen);
        data[1] = static_cast<uint8_t>(g_usb.controlLen >> 8);
        return 2;
    }
    if (rq == 0x81)
        for (uint16_t k = 0; k < len; ++k)
            data[k] = static_cast<uint8_t>(k);
    return len;
}

void UsbPause(DWORD ms)
{
    g_usb.pauses.push_back(ms);
}

// The handle is the address of a plain int, which the real libusb must not be given to close.
void FakeUsbClose(void *, int) {}

class LibusbPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_usb = FakeUsb{};
        swap.calls().usbControlTransfer = FakeUsbTransfer;
        swap.calls().usbClose = FakeUsbClose;
        swap.calls().close = FakeClose;
        swap.calls().sleepMs = UsbPause;
        dev.m_eDriver = DRV_WINUSB;
        dev.m_hDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(kFakeFd));
        dev.m_WinUsbHandle = &g_usbHandle;
        // The high byte holds the unit id and the low byte the interface number, as wIndex of a
        // class request needs them: unit 6 on interface 0.
        dev.m_wWinUsbXuIndex = 0x0600;
    }
    UvcSysSwap swap;
    CUvcDev dev;
};

TEST_F(LibusbPath, GetLenThenTheControlsLengthWhateverTheCallerAsked)
{
    BYTE buf[12];
    std::memset(buf, 0xEE, sizeof buf);
    DWORD n = 0;
    ASSERT_TRUE(dev.GetExtensionProperty(0x18, buf, 11, &n));
    ASSERT_EQ(g_usb.transfers.size(), 2u);
    // This reference and the one to the second transfer are read before the next request, since
    // adding to the vector may move its elements.
    const Transfer &len = g_usb.transfers[0];
    EXPECT_EQ(len.bmRequestType, 0xA1);
    EXPECT_EQ(len.bRequest, 0x85);
    // The selector travels in the high byte of wValue, so 0x18 becomes 0x1800.
    EXPECT_EQ(len.wValue, 0x1800);
    EXPECT_EQ(len.wIndex, 0x0600);
    EXPECT_EQ(len.wLength, 2);
    EXPECT_EQ(len.timeout, 2000u);
    const Transfer &get = g_usb.transfers[1];
    EXPECT_EQ(get.bmRequestType, 0xA1);
    EXPECT_EQ(get.bRequest, 0x81);
    EXPECT_EQ(get.wLength, 516);
    // As on the uvcvideo path, the count tells the control's length, although the caller's buffer
    // got 11 bytes.
    EXPECT_EQ(n, 516u);
    EXPECT_EQ(buf[10], 10);
    EXPECT_EQ(buf[11], 0xEE);  // nothing past the caller's length

    BYTE data[35];
    std::memset(data, 0x5A, sizeof data);
    ASSERT_TRUE(dev.SetExtensionProperty(0x17, data, 35, &n));
    const Transfer &set = g_usb.transfers.back();
    EXPECT_EQ(set.bmRequestType, 0x21);
    EXPECT_EQ(set.bRequest, 0x01);
    EXPECT_EQ(set.wValue, 0x1700);
    // The 35 bytes given are sent as a full 516, with zeros from index 35 on.
    ASSERT_EQ(set.sent.size(), 516u);
    EXPECT_EQ(set.sent[34], 0x5A);
    EXPECT_EQ(set.sent[35], 0);
    EXPECT_EQ(g_usb.transfers.size(), 4u);  // GET_LEN on every request
}

TEST_F(LibusbPath, TimeoutFailsAfterAPause)
{
    TraceTail trace;
    struct Case {
        int failAt;
    } cases[] = {{0}, {1}};
    // Failing transfer 0 stops the request at GET_LEN, and failing transfer 1 stops it at GET_CUR.
    // Hence failAt + 1 transfers are seen, with one pause of 5 ms in either case.
    for (const auto &c : cases) {
        g_usb.transfers.clear();
        g_usb.pauses.clear();
        g_usb.failAt = c.failAt;
        BYTE buf[35];
        EXPECT_FALSE(dev.GetExtensionProperty(0x06, buf, 35, nullptr));
        EXPECT_EQ(g_usb.transfers.size(), static_cast<size_t>(c.failAt + 1));
        EXPECT_EQ(g_usb.pauses, std::vector<DWORD>({5}));
    }
    EXPECT_EQ(trace.Count("Timeout!!! XXXXXXXXXX"), 2u);
    EXPECT_EQ(trace.Count("DRV_WINUSB SendWinUSBControl REQUIRED.XXXXXXXXXX"), 2u);
}

// ---- driver kind from a sysfs tree ----------------------------------------------------

class SysfsTree : public ::testing::Test {
protected:
    // Builds a small copy of the sysfs layout: the device directory 1-2, its interface directory
    // 1-2:1.0, and two empty directories that stand for drivers. Descriptors and the driver link
    // are left to the tests.
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/kiro-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        usb = root + "/1-2";
        intf = usb + "/1-2:1.0";
        ASSERT_EQ(mkdir(usb.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(intf.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/uvcvideo").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/usbhid").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Turns a hex text fixture into the raw bytes that sysfs keeps in the device's descriptors
    // file, replacing what an earlier call wrote. An ASSERT in a helper ends just the helper, so
    // the test itself goes on after a failure here.
    void Write(const std::string &fixture)
    {
        auto bytes = kirotest::LoadHexFixture(fixture);
        ASSERT_TRUE(kiro::port::WriteWholeFile(kiro::port::Widen(usb + "/descriptors"), bytes.data(), bytes.size()));
    }
    // Sets the interface's driver link, whose target ends in the driver's name. symlink refuses an
    // existing link, so a test that binds a second driver has to unlink the first.
    void Bind(const char *driver)
    {
        ASSERT_EQ(symlink((root + "/" + driver).c_str(), (intf + "/driver").c_str()), 0);
    }
    void Point(CUvcDev &dev)
    {
        dev.m_szUsbSysPath = kiro::port::Widen(usb);
        dev.m_szUsbIfSysPath = kiro::port::Widen(intf);
    }
    std::string root, usb, intf;
};

TEST_F(SysfsTree, VendorUnitUnderUvcvideoIsInboxUvc)
{
    Write("camera_inbox.txt");
    Bind("uvcvideo");
    TraceTail trace;
    CUvcDev dev;
    Point(dev);
    ASSERT_TRUE(dev.QueryDriverType());
    EXPECT_EQ(dev.m_eDriver, DRV_INBOXUVC);
    EXPECT_EQ(dev.m_dwXuNodeId, 6u);
    EXPECT_EQ(dev.m_dwH264XuNodeId, 12u);
    EXPECT_TRUE(trace.Has("m_eDriver = 1"));
}

TEST_F(SysfsTree, VendorUnitWithoutDriverIsWinUsbKind)
{
    Write("camera_composite.txt");
    CUvcDev dev;
    Point(dev);
    ASSERT_TRUE(dev.QueryDriverType());
    EXPECT_EQ(dev.m_eDriver, DRV_WINUSB);
    EXPECT_EQ(dev.m_dwXuNodeId, 4u);
    // These descriptors have no H.264 unit, so this 1 is the default id and not one read from the
    // camera.
    EXPECT_EQ(dev.m_dwH264XuNodeId, 1u);
    // Unit 4 on interface 2. No bInterfaceNumber file exists in this tree, so the 2 comes from the
    // descriptors and not from the directory name, which ends in 0.
    EXPECT_EQ(dev.m_wWinUsbXuIndex, 0x0402);
}

// uvcvideo creates the video nodes while it probes, before the interface's
// driver link appears: a camera found by its video node is uvcvideo's even
// then, never one to claim through libusb.
TEST_F(SysfsTree, VideoNodeBeforeTheDriverLinkIsInboxUvc)
{
    Write("camera_inbox.txt");
    CUvcDev dev;
    Point(dev);
    dev.m_szDevNode = L"/dev/video3";
    ASSERT_TRUE(dev.QueryDriverType());
    EXPECT_EQ(dev.m_eDriver, DRV_INBOXUVC);
}

// uvcvideo addresses a unit by its id alone: without an H.264 unit in the
// descriptors, the default id would send H.264 selectors to whatever unit
// has it (on some cameras the vendor unit, where they mean ROM writes).
TEST_F(SysfsTree, NoH264UnitUnderUvcvideoSendsNoH264Request)
{
    Write("camera_composite.txt");
    Bind("uvcvideo");
    CUvcDev dev;
    Point(dev);
    ASSERT_TRUE(dev.QueryDriverType());
    ASSERT_EQ(dev.m_eDriver, DRV_INBOXUVC);
    g_uvc = FakeUvc{};
    // Unit 1 is given a control 0x0B on purpose: a request sent to the default id would succeed
    // here, and the test would notice.
    g_uvc.lengths[{1, 0x0B}] = 2;
    g_uvc.lengths[{4, 0x16}] = 11;
    UvcSysSwap swap;
    swap.calls().ioctl = FakeIoctl;
    swap.calls().close = FakeClose;
    swap.calls().sleepMs = RecordPause;
    dev.m_hDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(kFakeFd));
    TraceTail trace;
    BYTE rec[2] = {0, 0};
    EXPECT_FALSE(dev.SetH264ExtensionProperty(0x0B, rec, sizeof rec, nullptr));
    EXPECT_FALSE(dev.GetH264ExtensionProperty(0x0B, rec, sizeof rec, nullptr));
    // The message is evaluated just when the check fails, so queries[0] is not touched while the
    // vector is empty.
    EXPECT_TRUE(g_uvc.queries.empty()) << "unit " << int(g_uvc.queries[0].unit);
    EXPECT_EQ(trace.Count("UVCIOC_CTRL_QUERY(selector 0x0B): the camera has no H.264 unit. XXXXXXXXXX"), 2u);
    // The vendor unit is still reached.
    BYTE ver[11];
    EXPECT_TRUE(dev.GetExtensionProperty(0x16, ver, sizeof ver, nullptr));
    // dev was declared before swap and outlives it, so the made-up handle is taken away before
    // swap ends.
    dev.m_hDev = UvcInvalidHandle();
}

// A device with two camera functions: each Video Control interface is its
// own camera, with its own units and its own interface for control transfers.
TEST_F(SysfsTree, EachVideoControlFunctionIsItsOwnCamera)
{
    const std::vector<uint8_t> bytes = kirotest::DualWithVendorUnitInSecondFunction();
    ASSERT_TRUE(kiro::port::WriteWholeFile(kiro::port::Widen(usb + "/descriptors"), bytes.data(), bytes.size()));
    // Writes the interface number as sysfs shows it, as text with a newline. It selects which of
    // the two functions the next QueryDriverType looks at.
    auto number = [&](const char *text) {
        ASSERT_TRUE(kiro::port::WriteWholeFile(kiro::port::Widen(intf + "/bInterfaceNumber"), text, std::strlen(text)));
    };
    number("02\n");
    CUvcDev second;
    Point(second);
    ASSERT_TRUE(second.QueryDriverType());
    EXPECT_EQ(second.m_eDriver, DRV_WINUSB);
    EXPECT_EQ(second.m_dwXuNodeId, 9u);
    // Unit 9 on interface 2.
    EXPECT_EQ(second.m_wWinUsbXuIndex, 0x0902);
    EXPECT_EQ(second.m_dwH264XuNodeId, 1u);
    EXPECT_FALSE(second.m_bH264XuFound);
    // bmControls 07: selectors 1 to 3.
    EXPECT_TRUE(second.XuSelectorAdvertised(CUvcDev::XU_UNIT_VENDOR, 0x03));
    EXPECT_FALSE(second.XuSelectorAdvertised(CUvcDev::XU_UNIT_VENDOR, 0x04));

    TraceTail trace;
    // The same descriptors seen from interface 0, whose function has no vendor unit. The unit of
    // the other function must not be borrowed, so the query fails.
    number("00\n");
    CUvcDev first;
    Point(first);
    EXPECT_FALSE(first.QueryDriverType());
    EXPECT_TRUE(trace.Has("vendor extension unit not found. XXXXXXXXXX"));
}

// uvcvideo answers ENOENT for a selector its descriptor leaves out; the
// request is refused before it reaches the driver, and the trace says why.
TEST_F(SysfsTree, SelectorsOutsideBmControlsFailWithoutAQuery)
{
    auto bytes = kirotest::LoadHexFixture("camera_inbox.txt");
    // The sum is 111, the offset of the vendor unit's first bmControls byte. Its last term, 24,
    // covers the unit's own fields up to and including bControlSize, for a unit with one input
    // pin. A change to the fixture's descriptors must be followed here.
    const size_t vendorMap = 18 + 9 + 8 + 9 + 13 + 18 + 12 + 24;
    ASSERT_EQ(bytes[vendorMap - 1], 4);  // bControlSize
    bytes[vendorMap + 3] = 0x00;         // FF FF FF 00: selectors 0x01-0x18, as cameras in the field
    ASSERT_TRUE(kiro::port::WriteWholeFile(kiro::port::Widen(usb + "/descriptors"), bytes.data(), bytes.size()));
    Bind("uvcvideo");
    CUvcDev dev;
    Point(dev);
    ASSERT_TRUE(dev.QueryDriverType());
    g_uvc = FakeUvc{};
    g_uvc.lengths[{6, 0x16}] = 11;
    // The fake driver knows 0x19, so a failure for it must come from the bmControls check. The
    // same holds for selector 0x15 of unit 12.
    g_uvc.lengths[{6, 0x19}] = 11;
    g_uvc.lengths[{12, 0x14}] = 2;
    g_uvc.lengths[{12, 0x15}] = 2;
    UvcSysSwap swap;
    swap.calls().ioctl = FakeIoctl;
    swap.calls().close = FakeClose;
    swap.calls().sleepMs = RecordPause;
    dev.m_hDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(kFakeFd));
    TraceTail trace;
    BYTE rec[11] = {};
    // Selector 0x19 is bit 24, the first bit of the fourth byte, and 0x1D is bit 28 of the same
    // byte. That byte was just cleared.
    EXPECT_FALSE(dev.GetExtensionProperty(0x19, rec, sizeof rec, nullptr));
    EXPECT_FALSE(dev.SetExtensionProperty(0x1D, rec, sizeof rec, nullptr));
    EXPECT_TRUE(g_uvc.queries.empty());
    // A refusal before the driver also skips the 5 ms pause that follows a driver error.
    EXPECT_TRUE(g_uvc.pauses.empty());
    EXPECT_TRUE(trace.Has("CUvcDev::GetExtensionProperty: selector 0x19 is not advertised by the camera's vendor unit "
                          "(bmControls of 4 bytes). XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("CUvcDev::SetExtensionProperty: selector 0x1D is not advertised by the camera's vendor unit "
                          "(bmControls of 4 bytes). XXXXXXXXXX"));
    EXPECT_TRUE(dev.GetExtensionProperty(0x16, rec, sizeof rec, nullptr));
    // The H.264 unit's own map (FF FF 0F: 0x01-0x14) counts for it.
    g_uvc.queries.clear();
    // Selector 0x14 is bit 19, the highest bit set in FF FF 0F. 0x15 is bit 20, which is clear.
    EXPECT_TRUE(dev.GetH264ExtensionProperty(0x14, rec, 2, nullptr));
    EXPECT_FALSE(dev.GetH264ExtensionProperty(0x15, rec, 2, nullptr));
    for (const Query &q : g_uvc.queries)
        EXPECT_EQ(q.selector, 0x14);
    EXPECT_TRUE(trace.Has("CUvcDev::GetH264ExtensionProperty: selector 0x15 is not advertised by the camera's H.264 "
                          "unit (bmControls of 3 bytes). XXXXXXXXXX"));
    dev.m_hDev = UvcInvalidHandle();
}

// Event delivery maps controls into V4L2 for every program on the node: only
// the advertised read-only identity and status controls, never a sequence,
// ROM, protection or reset control.
struct FakeEvents {
    std::vector<uint8_t> mapped;
    std::vector<uint32_t> subscribed;
} g_events;

int FakeEventOpen(const char *, int)
{
    return kFakeFd;
}

// Accepts two requests, mapping a control and subscribing to its event, and logs them in order. A
// mapping must name the vendor unit's GUID. Other requests fail with ENOTTY.
int FakeEventIoctl(int fd, unsigned long request, void *arg)
{
    EXPECT_EQ(fd, kFakeFd);
    if (request == UVCIOC_CTRL_MAP) {
        auto *m = static_cast<uvc_xu_control_mapping *>(arg);
        EXPECT_EQ(std::memcmp(m->entity, kiro::kVendorXuGuidBytes, 16), 0);
        g_events.mapped.push_back(m->selector);
        return 0;
    }
    if (request == VIDIOC_SUBSCRIBE_EVENT) {
        g_events.subscribed.push_back(static_cast<v4l2_event_subscription *>(arg)->id);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

// Returns 0, a poll timeout without events. The sleep of 1 ms keeps a loop around it from
// spinning.
int FakeEventPoll(void *, unsigned long, int)
{
    usleep(1000);
    return 0;
}

TEST_F(SysfsTree, InterruptEventsMapOnlyReadOnlyControls)
{
    auto bytes = kirotest::LoadHexFixture("camera_inbox.txt");
    const size_t vendorMap = 18 + 9 + 8 + 9 + 13 + 18 + 12 + 24;
    struct Case {
        uint8_t lastByte;
        std::vector<uint8_t> mapped;
    } cases[] = {
        {0x00, {0x0A, 0x0C, 0x0D, 0x16}},        // FF FF FF 00: what cameras in the field advertise
        {0xFF, {0x0A, 0x0C, 0x0D, 0x16, 0x19}},  // every selector: the device status as well
    };
    Bind("uvcvideo");
    for (const auto &c : cases) {
        // The descriptors are rewritten before a new CUvcDev reads them, so each case sees its own
        // map. Selectors up to 0x18 lie in the first three bytes, and 0x19 depends on this last
        // one.
        bytes[vendorMap + 3] = c.lastByte;
        ASSERT_TRUE(kiro::port::WriteWholeFile(kiro::port::Widen(usb + "/descriptors"), bytes.data(), bytes.size()));
        CUvcDev dev;
        Point(dev);
        dev.m_szDevNode = L"/dev/video9";
        ASSERT_TRUE(dev.QueryDriverType());
        g_events = FakeEvents{};
        UvcSysSwap swap;
        swap.calls().open = FakeEventOpen;
        swap.calls().ioctl = FakeEventIoctl;
        swap.calls().close = FakeClose;
        swap.calls().poll = FakeEventPoll;
        int waiter = 0;
        ASSERT_TRUE(dev.XuIntOpen(&waiter));
        dev.XuIntClose(&waiter);
        EXPECT_EQ(g_events.mapped, c.mapped) << int(c.lastByte);
        ASSERT_EQ(g_events.subscribed.size(), c.mapped.size());
        // Events are subscribed in the order of the mappings, under an id made from the selector:
        // V4L2_CID_USER_BASE is 0x00980900, so selector 0x16 gets 0x0098F916.
        for (size_t i = 0; i < c.mapped.size(); ++i)
            EXPECT_EQ(g_events.subscribed[i], (V4L2_CID_USER_BASE | 0xF000u) + c.mapped[i]);
    }
}

// A node whose camera left answers every poll with an error at once; one
// that merely does not stream reports an error too but still answers.
std::atomic<bool> g_bNodeGone{false};

// Reports the same error bits whether the camera is there or gone, so poll alone cannot decide.
// The ioctl answers have to.
int FakeErrorPoll(void *fds, unsigned long, int)
{
    static_cast<pollfd *>(fds)->revents = POLLERR | POLLHUP | POLLPRI;
    usleep(1000);
    return 1;
}

// Makes the difference between the two states. A present node answers VIDIOC_QUERYCAP and has no
// event to dequeue (ENOENT), while a departed one gives ENODEV to both. The remaining requests go
// to FakeEventIoctl, so opening works in either state.
int FakeGoneIoctl(int fd, unsigned long request, void *arg)
{
    if (request == VIDIOC_QUERYCAP) {
        errno = g_bNodeGone ? ENODEV : 0;
        return g_bNodeGone ? -1 : 0;
    }
    if (request == VIDIOC_DQEVENT) {
        errno = g_bNodeGone ? ENODEV : ENOENT;
        return -1;
    }
    return FakeEventIoctl(fd, request, arg);
}

TEST_F(SysfsTree, InterruptListenerEndsWhenTheCameraLeaves)
{
    Write("camera_inbox.txt");
    Bind("uvcvideo");
    // The present camera is tested as well, to show that poll errors alone do not end the
    // listener.
    for (const bool gone : {false, true}) {
        CUvcDev dev;
        Point(dev);
        dev.m_szDevNode = L"/dev/video9";
        ASSERT_TRUE(dev.QueryDriverType());
        g_events = FakeEvents{};
        g_bNodeGone = gone;
        UvcSysSwap swap;
        swap.calls().open = FakeEventOpen;
        swap.calls().ioctl = FakeGoneIoctl;
        swap.calls().close = FakeClose;
        swap.calls().poll = FakeErrorPoll;
        int waiter = 0;
        ASSERT_TRUE(dev.XuIntOpen(&waiter));
        bool seen = false;
        // Waits up to 100 times 5 ms, half a second. The departed camera may end the loop early,
        // while the present one has to last the whole time without being reported gone.
        for (int i = 0; i < 100 && !seen; ++i) {
            usleep(5000);
            seen = dev.XuIntGone();
        }
        EXPECT_EQ(seen, gone);
        dev.XuIntClose(&waiter);
    }
}

// The blocks share one tree and build on each other: each changes what the one before left behind,
// so their order matters.
TEST_F(SysfsTree, RejectedCameras)
{
    TraceTail trace;
    {
        Write("camera_generic.txt");
        Bind("uvcvideo");
        CUvcDev dev;
        Point(dev);
        EXPECT_FALSE(dev.QueryDriverType());
        EXPECT_EQ(dev.m_eDriver, DRV_NA);
        EXPECT_TRUE(trace.Has("vendor extension unit not found. XXXXXXXXXX"));
    }
    {
        // Removes the uvcvideo link from the first block so that Bind can create the next one.
        ASSERT_EQ(unlink((intf + "/driver").c_str()), 0);
        Write("camera_inbox.txt");
        Bind("usbhid");
        CUvcDev dev;
        Point(dev);
        EXPECT_FALSE(dev.QueryDriverType());
        EXPECT_TRUE(trace.Has("Video Control interface bound to usbhid. XXXXXXXXXX"));
    }
    {
        // Without a descriptors file the result is DRV_NOTOPOLOGY, kept apart from DRV_NA, which
        // stands for descriptors that were read but lack the vendor unit.
        ASSERT_EQ(unlink((usb + "/descriptors").c_str()), 0);
        CUvcDev dev;
        Point(dev);
        EXPECT_FALSE(dev.QueryDriverType());
        EXPECT_EQ(dev.m_eDriver, DRV_NOTOPOLOGY);
    }
    CUvcDev dev;
    EXPECT_FALSE(dev.QueryDriverType());
    EXPECT_TRUE(trace.Has("m_szUsbSysPath REQUIRED for reading the USB descriptors. XXXXXXXXXX"));
}

// ---- POSIX shared memory names and lifetime --------------------------------------------

TEST(ShmLinux, ObjectNamesAreSafeAndStable)
{
    // A slash inside a POSIX object name is not portable, so it is escaped as %2F. The percent
    // sign is escaped too, as %25, which keeps a name containing the text %2F distinct from one
    // with a slash.
    struct Case {
        const wchar_t *name;
        const char *object;
    } cases[] = {
        {L"USB#VID_1234&PID_5678&MI_00#1-2.3", "/KiroSDK.USB#VID_1234&PID_5678&MI_00#1-2.3"},
        {L"a/b%c", "/KiroSDK.a%2Fb%25c"},
        {L"", "/KiroSDK."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kiro::port::ShmObjectName(c.name), c.object);
    // Distinct long names stay distinct, within NAME_MAX, with no second '/'.
    std::wstring longA(400, L'A'), longB = longA;
    // The two names differ in their last character alone, so simply cutting them to length would
    // make them equal.
    longB[399] = L'B';
    std::string a = kiro::port::ShmObjectName(longA), b = kiro::port::ShmObjectName(longB);
    // The leading slash is not part of the file name that NAME_MAX limits, hence the one extra
    // character.
    EXPECT_EQ(a.size(), static_cast<size_t>(NAME_MAX + 1));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, kiro::port::ShmObjectName(longA));
    EXPECT_EQ(a.find('/', 1), std::string::npos);
}

TEST(ShmLinux, BlockLivesWhileAnyHolderHasIt)
{
    // The process id keeps test runs at the same time from sharing a block.
    const std::wstring name = L"kiro-unit-shm-" + std::to_wstring(getpid());
    const std::string object = kiro::port::ShmObjectName(name);
    kiro::port::ShmHandle a = kiro::port::ShmCreateOrOpen(name, 1024);
    kiro::port::ShmHandle b = kiro::port::ShmCreateOrOpen(name, 1024);
    ASSERT_TRUE(a && b);
    kiro::port::ShmClose(a);
    // Looks for the object directly, since ShmCreateOrOpen would create a missing one and hide the
    // result.
    int fd = shm_open(object.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);  // b still holds it
    if (fd >= 0)
        close(fd);
    kiro::port::ShmClose(b);
    EXPECT_LT(shm_open(object.c_str(), O_RDONLY, 0), 0);  // the last holder removed it
    EXPECT_EQ(errno, ENOENT);
}

TEST(ShmLinux, HolderThatDiedLeavesNoStaleContent)
{
    const std::wstring name = L"kiro-unit-shm-dead-" + std::to_wstring(getpid());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Takes the block, writes an owner into it and dies without closing.
        kiro::port::ShmHandle h = kiro::port::ShmCreateOrOpen(name, 1024);
        void *v = h ? kiro::port::ShmMapView(h) : nullptr;
        if (v)
            std::memcpy(v, "owner", 6);
        // _exit skips the exit handlers and buffered output inherited from the test process. The
        // exit code tells the parent whether the block was really mapped and written.
        _exit(v ? 0 : 1);
    }
    int status = 0;
    // The child must be dead before the block is opened again, or it would still count as a
    // holder.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    kiro::port::ShmHandle h = kiro::port::ShmCreateOrOpen(name, 1024);
    ASSERT_NE(h, nullptr);
    auto *v = static_cast<uint8_t *>(kiro::port::ShmMapView(h));
    ASSERT_NE(v, nullptr);
    // The first byte would be 'o' if the dead child's content had survived.
    EXPECT_EQ(v[0], 0);
    std::memcpy(v, "live", 5);
    // A second holder in the meantime sees the live content.
    kiro::port::ShmHandle h2 = kiro::port::ShmCreateOrOpen(name, 1024);
    auto *v2 = static_cast<uint8_t *>(kiro::port::ShmMapView(h2));
    ASSERT_NE(v2, nullptr);
    // The second opening must not clear the block, because h still holds it. Comparing 5 bytes
    // includes the terminating zero.
    EXPECT_EQ(std::memcmp(v2, "live", 5), 0);
    kiro::port::ShmUnmapView(v, 1024);
    kiro::port::ShmUnmapView(v2, 1024);
    kiro::port::ShmClose(h);
    kiro::port::ShmClose(h2);
}

}  // namespace
