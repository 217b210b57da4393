// The Windows paths of CUvcDev: kernel-streaming property requests, WinUSB
// control transfers and BIO I/O controls on overlapped handles, the property
// bag, and opening a device path that another program holds.
#include "uvc/UvcDev.h"

#include "common/TraceTail.h"
#include "UvcSysSwap.h"
#include "port/shm.h"
#include "uvc/UvcDescriptors.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <ocidl.h>

#include <cstring>
#include <string>
#include <vector>

using kirotest::TraceTail;
using kirotest::UvcSysSwap;

namespace {

// An arbitrary marker value, not an open handle. The fixture also swaps the close call for a
// no-op, so this number does not reach the system as something to close.
HANDLE const kFakeDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x4D0));
// Nothing is stored here. Its address serves as the WinUSB handle the transfer fake expects.
int g_winUsb;

// Reads four bytes with the lowest first: 01 00 00 10 gives 0x10000001. The caller must make sure
// that at + 3 is inside the vector. The top byte is cast before the shift because a byte of 0x80
// or more would not fit a signed int when moved up 24 bits.
DWORD Le32(const std::vector<BYTE> &b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<DWORD>(b[at + 3]) << 24);
}

// ---- a driver behind DeviceIoControl / WinUsb_ControlTransfer --------------------

struct Io {
    DWORD code = 0;
    // A copy of the bytes sent, because the sender's buffer may be gone by the time a test looks.
    // For a WinUSB transfer it is filled when data goes to the device and stays empty for reads.
    std::vector<BYTE> in;
    DWORD outLen = 0;
    // Kept as an address to compare with the caller's buffer. The tests do not read through it.
    void *out = nullptr;
    void *overlapped = nullptr;
    // The eight setup bytes of a WinUSB transfer; empty for a request made through
    // DeviceIoControl.
    std::vector<BYTE> setup;
};

struct FakeDriver {
    // Both pending modes answer the request itself with ERROR_IO_PENDING. They part ways
    // afterwards: the wait then either signals or times out.
    enum Mode { DONE, PENDING_THEN_DONE, PENDING_FOREVER, FAIL } mode = DONE;
    // The byte count the driver reports. A test sets it for DeviceIoControl requests, while the
    // WinUSB fake overwrites it on each transfer.
    DWORD answerCount = 0;
    // The control length given to a length query: 0x0204 is 516 bytes.
    WORD controlLen = 0x0204;
    std::vector<Io> ios;
    std::vector<std::string> events;  // wait / result / cancel in order
    std::vector<DWORD> pauses;
} g_drv;

// Shared ending of both request fakes. The request is recorded before the mode is looked at, so
// failed and pending ones count in ios too. The byte count is written on immediate success alone;
// a pending request gets it from FakeGetOverlappedResult.
BOOL Complete(Io &io, DWORD *returned)
{
    g_drv.ios.push_back(io);
    if (g_drv.mode == FakeDriver::FAIL) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (g_drv.mode != FakeDriver::DONE) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (returned)
        *returned = g_drv.answerCount;
    return TRUE;
}

BOOL FakeDeviceIoControl(HANDLE h, DWORD code, void *in, DWORD inLen, void *out, DWORD outLen, DWORD *returned,
                         void *overlapped)
{
    EXPECT_EQ(h, kFakeDev);
    // The device handle is used for overlapped I/O, so a request without an OVERLAPPED is an error
    // on the library's side.
    EXPECT_NE(overlapped, nullptr);
    Io io;
    io.code = code;
    io.in.assign(static_cast<BYTE *>(in), static_cast<BYTE *>(in) + inLen);
    io.out = out;
    io.outLen = outLen;
    io.overlapped = overlapped;
    // A BIO set passes no output buffer, hence the test for null.
    if (out)
        std::memset(out, 0x3C, outLen);
    return Complete(io, returned);
}

// Plays the camera's side of a control transfer. Request 0x85 asks for a control's length, 0x81
// reads the current value, and anything else is treated as a write.
BOOL FakeWinUsbTransfer(void *winUsb, const BYTE setup[8], BYTE *buf, DWORD len, DWORD *returned, void *overlapped)
{
    EXPECT_EQ(winUsb, &g_winUsb);
    Io io;
    io.setup.assign(setup, setup + 8);
    io.out = buf;
    io.outLen = len;
    io.overlapped = overlapped;
    // Bit 7 of the first setup byte is the direction. 0xA1 has it set and moves data to the host,
    // so buf holds nothing worth recording; 0x21 has it clear and buf is the payload.
    if (!(setup[0] & 0x80))
        io.in.assign(buf, buf + len);
    if (setup[1] == 0x85) {
        // The length goes out low byte first, so 0x0204 becomes 04 02.
        buf[0] = static_cast<BYTE>(g_drv.controlLen);
        buf[1] = static_cast<BYTE>(g_drv.controlLen >> 8);
        g_drv.answerCount = 2;
    } else {
        // Each byte holds its own index modulo 256, which lets a test tell from one byte whether
        // the data landed at the right offset.
        if (setup[1] == 0x81)
            for (DWORD i = 0; i < len; ++i)
                buf[i] = static_cast<BYTE>(i);
        g_drv.answerCount = len;
    }
    return Complete(io, returned);
}

// Logs the timeout with the event, so a test checks both the order of calls and the number of
// milliseconds asked for.
DWORD FakeWait(HANDLE, DWORD ms)
{
    g_drv.events.push_back("wait " + std::to_string(ms));
    return g_drv.mode == FakeDriver::PENDING_FOREVER ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

BOOL FakeGetOverlappedResult(HANDLE h, void *overlapped, DWORD *returned, BOOL wait)
{
    // The result must be asked for with the OVERLAPPED of the latest request; another one would
    // belong to a different operation.
    EXPECT_EQ(overlapped, g_drv.ios.back().overlapped);
    g_drv.events.push_back(wait ? "result wait" : "result");
    // In this mode the wait has timed out and the request was cancelled, so it ends as an aborted
    // operation.
    if (g_drv.mode == FakeDriver::PENDING_FOREVER) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    *returned = g_drv.answerCount;
    return TRUE;
}

BOOL FakeCancelIoEx(HANDLE h, void *overlapped)
{
    EXPECT_EQ(overlapped, g_drv.ios.back().overlapped);
    g_drv.events.push_back("cancel");
    return TRUE;
}

BOOL FakeCloseHandle(HANDLE)
{
    g_drv.events.push_back("close");
    return TRUE;
}

BOOL FakeWinUsbFree(void *)
{
    g_drv.events.push_back("winusb-free");
    return TRUE;
}

// Records the pause and returns at once, so retry and error paths cost the tests no time.
void FakeSleep(DWORD ms)
{
    g_drv.pauses.push_back(ms);
}

class WinDriverPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // g_drv outlives each test, so the mode, the recorded requests and the events of the
        // previous one are dropped here.
        g_drv = FakeDriver{};
        auto &c = swap.calls();
        c.deviceIoControl = FakeDeviceIoControl;
        c.winUsbControlTransfer = FakeWinUsbTransfer;
        c.waitForSingleObject = FakeWait;
        c.getOverlappedResult = FakeGetOverlappedResult;
        c.cancelIoEx = FakeCancelIoEx;
        c.closeHandle = FakeCloseHandle;
        c.winUsbFree = FakeWinUsbFree;
        c.sleepMs = FakeSleep;
        dev.m_hDev = kFakeDev;
        // The two unit node numbers differ so that a request shows by its node field which unit it
        // was meant for.
        dev.m_dwXuNodeId = 3;
        dev.m_dwH264XuNodeId = 9;
    }
    // Members are destroyed in reverse order, so dev goes first and swap is still alive during the
    // device's teardown. Keep this order.
    UvcSysSwap swap;
    CUvcDev dev;
};

// ---- DRV_INBOXUVC: KSP_NODE -------------------------------------------------------------

TEST_F(WinDriverPath, InboxGetIsOneKspNodeRequest)
{
    dev.m_eDriver = DRV_INBOXUVC;
    g_drv.answerCount = 11;
    BYTE buf[11];
    DWORD n = 0;
    ASSERT_TRUE(dev.GetExtensionProperty(0x16, buf, 11, &n));
    ASSERT_EQ(g_drv.ios.size(), 1u);
    const Io &io = g_drv.ios[0];
    EXPECT_EQ(io.code, 0x2F0003u);
    // The request is 32 bytes: the property set GUID at 0, the selector at 16, the flags at 20,
    // the node at 24 and a zero field at 28.
    ASSERT_EQ(io.in.size(), 32u);
    EXPECT_EQ(std::memcmp(io.in.data(), kiro::kVendorXuGuidBytes, 16), 0);
    EXPECT_EQ(Le32(io.in, 16), 0x16u);
    // The high bit group marks a request to a topology node; the low bits choose the direction, 1
    // for get here and 2 for the set further down.
    EXPECT_EQ(Le32(io.in, 20), 0x10000001u);
    EXPECT_EQ(Le32(io.in, 24), 3u);
    EXPECT_EQ(Le32(io.in, 28), 0u);
    EXPECT_EQ(io.out, buf);
    EXPECT_EQ(io.outLen, 11u);
    EXPECT_EQ(n, 11u);
    // The driver finished at once, so neither a wait nor a separate result call may happen.
    EXPECT_TRUE(g_drv.events.empty());

    ASSERT_TRUE(dev.SetH264ExtensionProperty(0x02, buf, 11, &n));
    // Taken anew from the vector: recording the second request may have moved the elements, so the
    // io reference above must not be used from here on.
    const Io &set = g_drv.ios[1];
    EXPECT_EQ(std::memcmp(set.in.data(), kiro::kH264XuGuidBytes, 16), 0);
    EXPECT_EQ(Le32(set.in, 16), 0x02u);
    EXPECT_EQ(Le32(set.in, 20), 0x10000002u);
    EXPECT_EQ(Le32(set.in, 24), 9u);
}

// The class driver exposes selectors 0x01-0x18 of a camera in the field: the
// basic-support queries learn them, and a request for any other fails
// without reaching the driver.
BOOL BasicSupportUpTo0x18(HANDLE h, DWORD code, void *in, DWORD inLen, void *out, DWORD outLen, DWORD *returned,
                          void *overlapped)
{
    const std::vector<BYTE> ksp(static_cast<BYTE *>(in), static_cast<BYTE *>(in) + inLen);
    // Refuses a basic-support query if its selector is above 0x18 or its set is not the vendor
    // unit's. Ordinary gets and sets carry other flags and fall through to the common fake, so a
    // request the library should have held back would show up in ios.
    if (Le32(ksp, 20) == 0x10000200u && (Le32(ksp, 16) > 0x18 || std::memcmp(ksp.data(), kiro::kVendorXuGuidBytes, 16))) {
        // This path does not go through Complete, so the refused query has to be recorded here to
        // be counted.
        g_drv.ios.push_back(Io{code, ksp, outLen, out, overlapped, {}});
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return FakeDeviceIoControl(h, code, in, inLen, out, outLen, returned, overlapped);
}

TEST_F(WinDriverPath, BasicSupportDecidesWhichSelectorsAreSent)
{
    dev.m_eDriver = DRV_INBOXUVC;
    swap.calls().deviceIoControl = BasicSupportUpTo0x18;
    dev.LearnXuControls();
    // Selectors 0x01 to 0x1F are tried on each unit, the refused ones included: entries 0 to 30 go
    // to node 3 and entries 31 to 61 to node 9.
    ASSERT_EQ(g_drv.ios.size(), 62u) << "31 selectors of two units";
    EXPECT_EQ(Le32(g_drv.ios[0].in, 24), 3u);
    EXPECT_EQ(Le32(g_drv.ios[31].in, 24), 9u);
    EXPECT_EQ(g_drv.ios[0].outLen, 32u);
    // Most failed requests are followed by a 5 ms pause. Probing must not be, since here 38 of the
    // 62 queries are refused as a matter of course.
    EXPECT_TRUE(g_drv.pauses.empty());
    // Selector s is bit s - 1, lowest bit first. Selectors 0x01 to 0x18 fill bits 0 to 23, which
    // is three bytes of 0xFF; selector 0x19 would be bit 0 of the fourth byte.
    EXPECT_EQ(dev.m_abXuControls[0], std::vector<BYTE>({0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_FALSE(dev.m_bXuControlsKnown[1]) << "no answer for the H.264 unit: nothing known";

    g_drv.ios.clear();
    TraceTail trace;
    g_drv.answerCount = 11;
    BYTE buf[11];
    // 0x19 was probed and refused. 0x20 lies outside the probed range, so its bit 31 stayed clear;
    // both are turned down before any I/O.
    EXPECT_FALSE(dev.GetExtensionProperty(0x19, buf, 11, nullptr));
    EXPECT_FALSE(dev.GetExtensionProperty(0x20, buf, 11, nullptr));
    EXPECT_TRUE(g_drv.ios.empty());
    EXPECT_TRUE(trace.Has("CUvcDev::GetExtensionProperty: selector 0x20 is not advertised by the camera's vendor unit "
                          "(bmControls of 4 bytes). XXXXXXXXXX"));
    EXPECT_TRUE(dev.GetExtensionProperty(0x18, buf, 11, nullptr));
    // With nothing known about a unit, its requests are not filtered. Refusing them instead would
    // cut off a unit whose driver does not answer support queries.
    EXPECT_TRUE(dev.GetH264ExtensionProperty(0x02, buf, 11, nullptr));
    EXPECT_EQ(g_drv.ios.size(), 2u);
}

// Selector 0x20 (the codec registers) is beyond the 31 controls the class
// driver exposes: it fails at once, even where nothing told which selectors
// the unit advertises.
TEST_F(WinDriverPath, SelectorBeyondTheClassDriversReachFailsWithoutIo)
{
    dev.m_eDriver = DRV_INBOXUVC;
    g_drv.answerCount = 11;
    TraceTail trace;
    BYTE buf[11] = {};
    EXPECT_FALSE(dev.GetExtensionProperty(0x20, buf, 11, nullptr));
    EXPECT_FALSE(dev.SetExtensionProperty(0x20, buf, 11, nullptr));
    EXPECT_TRUE(g_drv.ios.empty());
    EXPECT_EQ(trace.Count("selector 0x20 of the vendor unit is out of the class driver's reach (controls 1 to 31). "
                          "XXXXXXXXXX"),
              2u);
    EXPECT_TRUE(dev.GetExtensionProperty(0x1F, buf, 11, nullptr));
    EXPECT_EQ(g_drv.ios.size(), 1u);
}

TEST_F(WinDriverPath, PendingRequestWaitsThenTakesTheResult)
{
    dev.m_eDriver = DRV_INBOXUVC;
    g_drv.mode = FakeDriver::PENDING_THEN_DONE;
    // The pending request leaves the caller's count untouched, so the 35 seen below can have come
    // from the overlapped result alone.
    g_drv.answerCount = 35;
    BYTE buf[35];
    DWORD n = 0;
    ASSERT_TRUE(dev.GetExtensionProperty(0x06, buf, 35, &n));
    EXPECT_EQ(n, 35u);
    // The result is fetched without waiting, because the event has already been signalled.
    EXPECT_EQ(g_drv.events, std::vector<std::string>({"wait 2000", "result"}));
    EXPECT_TRUE(g_drv.pauses.empty());
}

TEST_F(WinDriverPath, UnansweredRequestTimesOutAndIsCancelledFirst)
{
    TraceTail trace;
    dev.m_eDriver = DRV_INBOXUVC;
    g_drv.mode = FakeDriver::PENDING_FOREVER;
    BYTE buf[35];
    // A marker to show that a failed request leaves the caller's count as it was.
    DWORD n = 0xABCD;
    EXPECT_FALSE(dev.GetExtensionProperty(0x06, buf, 35, &n));
    // After the cancel the library must still wait for the request to end. Until then the system
    // may write to the OVERLAPPED and to the data buffer, and returning earlier would let it write
    // into memory that is already reused.
    EXPECT_EQ(g_drv.events, std::vector<std::string>({"wait 2000", "cancel", "result wait"}));
    EXPECT_EQ(g_drv.pauses, std::vector<DWORD>({5}));
    EXPECT_EQ(n, 0xABCDu);
    EXPECT_TRUE(trace.Has("Timeout!!! XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("DRV_INBOXUVC SendXuCmd REQUIRED.XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("CUvcDev::SendXuCmd ===>"));

    // The same wait guards the other two senders.
    dev.m_eDriver = DRV_BIO;
    EXPECT_FALSE(dev.GetExtensionProperty(0x06, buf, 35, &n));
    dev.m_eDriver = DRV_WINUSB;
    dev.m_WinUsbHandle = &g_winUsb;
    EXPECT_FALSE(dev.GetExtensionProperty(0x06, buf, 35, &n));
    // One timeout for each of the three calls. The WinUSB path therefore gives up when its first
    // transfer, the length query, goes unanswered and does not go on to the data transfer.
    EXPECT_EQ(trace.Count("Timeout!!! XXXXXXXXXX"), 3u);
    EXPECT_EQ(trace.Count("DRV_BIO SendBioDevCmd REQUIRED.XXXXXXXXXX"), 1u);
    EXPECT_EQ(trace.Count("DRV_WINUSB SendWinUSBControl REQUIRED.XXXXXXXXXX"), 1u);
}

TEST_F(WinDriverPath, DriverErrorFailsAfterAPause)
{
    dev.m_eDriver = DRV_INBOXUVC;
    g_drv.mode = FakeDriver::FAIL;
    BYTE buf[11];
    EXPECT_FALSE(dev.SetExtensionProperty(0x16, buf, 11, nullptr));
    // An error other than ERROR_IO_PENDING means nothing is in flight, so there is nothing to wait
    // for or cancel.
    EXPECT_TRUE(g_drv.events.empty());
    EXPECT_EQ(g_drv.pauses, std::vector<DWORD>({5}));
}

// ---- BIO ------------------------------------------------------------------------------------

TEST_F(WinDriverPath, BioSetSends521Bytes)
{
    dev.m_eDriver = DRV_BIO;
    BYTE data[35];
    for (int i = 0; i < 35; ++i)
        data[i] = static_cast<BYTE>(0x80 + i);
    ASSERT_TRUE(dev.SetExtensionProperty(0x06, data, 35, nullptr));
    ASSERT_EQ(g_drv.ios.size(), 1u);
    const Io &io = g_drv.ios[0];
    EXPECT_EQ(io.code, 0x2220A4u);
    // An 8-byte header plus a fixed data area of 513 bytes, sent whole however short the data is.
    // The selector is at 0, the length at 4 and the data at 8.
    ASSERT_EQ(io.in.size(), 521u);
    EXPECT_EQ(io.in[0], 0x06);
    EXPECT_EQ(Le32(io.in, 4), 35u);
    EXPECT_EQ(std::memcmp(io.in.data() + 8, data, 35), 0);
    // The first byte after the 35 data bytes: the unused part of the area must be zero.
    EXPECT_EQ(io.in[8 + 35], 0);
    EXPECT_EQ(io.out, nullptr);
    EXPECT_EQ(io.outLen, 0u);
}

TEST_F(WinDriverPath, BioGetSendsTheSelectorAndReadsIntoTheCallersBuffer)
{
    dev.m_eDriver = DRV_BIO;
    g_drv.answerCount = 11;
    BYTE buf[11];
    DWORD n = 0;
    ASSERT_TRUE(dev.GetExtensionProperty(0x19, buf, 11, &n));
    const Io &io = g_drv.ios[0];
    EXPECT_EQ(io.code, 0x2220A0u);
    // Unlike a set, a get sends the single selector byte with no header, and the driver fills the
    // caller's buffer directly.
    EXPECT_EQ(io.in, std::vector<BYTE>({0x19}));
    EXPECT_EQ(io.out, buf);
    EXPECT_EQ(io.outLen, 11u);
    EXPECT_EQ(n, 11u);
}

TEST_F(WinDriverPath, BioSetLongerThan513FailsWithoutIo)
{
    TraceTail trace;
    dev.m_eDriver = DRV_BIO;
    std::vector<BYTE> data(516);
    // One byte more than the data area holds. It has to be refused before the copy, and no request
    // may go out.
    EXPECT_FALSE(dev.SetExtensionProperty(0x17, data.data(), 514, nullptr));
    EXPECT_TRUE(g_drv.ios.empty());
    EXPECT_TRUE(trace.Has("DRV_BIO data length 514 exceeds 513 bytes.XXXXXXXXXX"));
    EXPECT_TRUE(dev.SetExtensionProperty(0x17, data.data(), 513, nullptr));
    // 513 is the largest length accepted. This is entry 0 because the refused call recorded
    // nothing.
    EXPECT_EQ(Le32(g_drv.ios[0].in, 4), 513u);
}

// ---- WinUSB -----------------------------------------------------------------------------

// As the documented sample does: the WinUSB interface handle goes before
// the file handle it was made from.
TEST_F(WinDriverPath, WinUsbHandleIsFreedBeforeTheFileIsClosed)
{
    dev.m_eDriver = DRV_WINUSB;
    dev.m_WinUsbHandle = &g_winUsb;
    dev.ReleaseIoHandle();
    EXPECT_EQ(g_drv.events, std::vector<std::string>({"winusb-free", "close"}));
    dev.m_hDev = INVALID_HANDLE_VALUE;
}

// WinUsb_ControlTransfer takes at most 4 KiB in one control transfer.
TEST_F(WinDriverPath, WinUsbControlBeyond4KiBFailsWithoutIo)
{
    TraceTail trace;
    dev.m_eDriver = DRV_WINUSB;
    dev.m_WinUsbHandle = &g_winUsb;
    const BYTE setup[8] = {0x21, 0x01, 0x00, 0x17, 0x00, 0x06, 0x01, 0x10};
    std::vector<BYTE> data(4097, 0x5A);
    EXPECT_FALSE(dev.SendWinUSBControl(setup, data.data(), 4097, nullptr));
    EXPECT_TRUE(g_drv.ios.empty());
    EXPECT_TRUE(trace.Has("DRV_WINUSB control transfer of 4097 bytes exceeds 4096.XXXXXXXXXX"));
    const BYTE setup4k[8] = {0x21, 0x01, 0x00, 0x17, 0x00, 0x06, 0x00, 0x10};
    EXPECT_TRUE(dev.SendWinUSBControl(setup4k, data.data(), 4096, nullptr));
    EXPECT_EQ(g_drv.ios.size(), 1u);
}

TEST_F(WinDriverPath, WinUsbGetLenDecidesWhatMoves)
{
    dev.m_eDriver = DRV_WINUSB;
    dev.m_WinUsbHandle = &g_winUsb;
    // One length well below, one below and one equal to the 516 bytes the camera reports.
    for (DWORD callerLen : {11u, 35u, 516u}) {
        g_drv.ios.clear();
        // One extra byte behind the caller's length acts as a guard.
        std::vector<BYTE> buf(callerLen + 1, 0xEE);
        DWORD n = 0;
        ASSERT_TRUE(dev.GetExtensionProperty(0x18, buf.data(), callerLen, &n));
        ASSERT_EQ(g_drv.ios.size(), 2u);
        // Setup bytes are low byte first. The selector 0x18 sits in the high byte of the value
        // field and 6 in the high byte of the index field; the last pair asks for 2 bytes.
        EXPECT_EQ(g_drv.ios[0].setup, std::vector<BYTE>({0xA1, 0x85, 0x00, 0x18, 0x00, 0x06, 0x02, 0x00}));
        // The length field is the 04 02 just reported, 516, and not the caller's length.
        EXPECT_EQ(g_drv.ios[1].setup, std::vector<BYTE>({0xA1, 0x81, 0x00, 0x18, 0x00, 0x06, 0x04, 0x02}));
        EXPECT_EQ(g_drv.ios[1].outLen, 516u);
        // The count is what the device moved, even when the caller's buffer took less: with 11
        // bytes asked for, n is still 516.
        EXPECT_EQ(n, 516u);
        // With the index pattern, the last byte of an 11-byte buffer must be 10; for 516 bytes it
        // is 515 modulo 256, which is 3.
        EXPECT_EQ(buf[callerLen - 1], static_cast<BYTE>(callerLen - 1));
        EXPECT_EQ(buf[callerLen], 0xEE) << callerLen;  // never past the caller's length
    }
    BYTE data[35];
    std::memset(data, 0x77, sizeof data);
    DWORD n = 0;
    ASSERT_TRUE(dev.SetExtensionProperty(0x17, data, 35, &n));
    // A set may query the length first, so the write itself is the last request recorded.
    const Io &set = g_drv.ios.back();
    EXPECT_EQ(set.setup, std::vector<BYTE>({0x21, 0x01, 0x00, 0x17, 0x00, 0x06, 0x04, 0x02}));
    // The 35 bytes are padded with zeros to the control's full length: index 34 is the last data
    // byte and index 35 the first zero.
    ASSERT_EQ(set.in.size(), 516u);
    EXPECT_EQ(set.in[34], 0x77);
    EXPECT_EQ(set.in[35], 0x00);
    EXPECT_EQ(n, 516u);
}

// ---- opening the device path ---------------------------------------------------------------

std::vector<DWORD> g_openPauses;

TEST(WinOpen, ExclusivelyHeldPathGetsThirtyOneAttempts)
{
    UvcSysSwap swap;
    // Only the pause is replaced, so the open is tried on a real file without real delays between
    // the attempts.
    swap.calls().sleepMs = [](DWORD ms) { g_openPauses.push_back(ms); };
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
    // With a unique number of 0 this call also creates the file, which OPEN_EXISTING below depends
    // on.
    ASSERT_NE(GetTempFileNameW(dir, L"kir", 0, file), 0u);
    // A share mode of 0 makes any further open fail with a sharing violation until holder is
    // closed.
    HANDLE holder = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    {
        TraceTail trace;
        CUvcDev dev;
        dev.m_eDriver = DRV_BIO;
        dev.m_szDevPath = file;
        EXPECT_FALSE(dev.AcquireIoHandle());
        // One 10 ms pause per attempt, so the list also counts the attempts before the device
        // gives up.
        EXPECT_EQ(g_openPauses, std::vector<DWORD>(31, 10));
        EXPECT_EQ(dev.m_hDev, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(trace.Has("CreateFile(m_szDevPath) TimeOut.XXXXXXXXXX"));
        EXPECT_TRUE(trace.Has("CreateFile(m_szDevPath) FAILED.XXXXXXXXXX"));
    }
    CloseHandle(holder);
    {
        g_openPauses.clear();
        CUvcDev dev;
        dev.m_eDriver = DRV_BIO;
        dev.m_szDevPath = file;
        EXPECT_TRUE(dev.AcquireIoHandle());
        // The attempt that succeeds has its pause as well, which is why the count is 1 and not 0.
        EXPECT_EQ(g_openPauses.size(), 1u);
        EXPECT_NE(dev.m_hDev, INVALID_HANDLE_VALUE);
        // While we hold it, nobody else opens it.
        HANDLE other = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // This open allows others to read and write, so its failure comes from the device having
        // opened the path without sharing it.
        EXPECT_EQ(other, INVALID_HANDLE_VALUE);
        dev.ReleaseIoHandle();
        EXPECT_EQ(dev.m_hDev, INVALID_HANDLE_VALUE);
    }
    DeleteFileW(file);
}

TEST(WinOpen, FilterRequiredForTheFilterKinds)
{
    TraceTail trace;
    CUvcDev dev;
    dev.m_eDriver = DRV_AVSTREAM;
    dev.m_szDevPath = L"X";
    // The missing filter is reported for this kind; the path L"X" does not have to exist.
    EXPECT_FALSE(dev.AcquireIoHandle());
    EXPECT_TRUE(trace.Has("m_pBaseFilter REQUIRED for getting IKsPropertySet. XXXXXXXXXX"));
    // This kind gets by without a filter but needs a path, so the complaint changes to the empty
    // path.
    dev.m_eDriver = DRV_BIO;
    dev.m_szDevPath.clear();
    EXPECT_FALSE(dev.AcquireIoHandle());
    EXPECT_TRUE(trace.Has("m_szDevPath REQUIRED. XXXXXXXXXX"));
}

// ---- the property bag ---------------------------------------------------------------------------

class Bag : public IPropertyBag {
public:
    std::vector<std::pair<std::wstring, std::wstring>> props;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The bag lives on the test's stack, so the counts are fixed and Release does not delete
    // anything.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT *var, IErrorLog *) override
    {
        for (auto &p : props)
            if (p.first == name) {
                var->vt = VT_BSTR;
                // The string is allocated for the reader, who takes it over and has to free it
                // with the VARIANT.
                var->bstrVal = SysAllocString(p.second.c_str());
                return S_OK;
            }
        // Appears in the trace of the missing-path test as 0x80070057.
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT *) override { return E_NOTIMPL; }
};

TEST(WinPropertyBag, IdentityAndMappings)
{
    TraceTail trace;
    Bag bag;
    bag.props = {{L"FriendlyName", L"Kiro Camera"},
                 {L"CLSID", L"{17CCA71B-ECD7-11D0-B908-00A0C9223196}"},
                 {L"DevicePath", L"\\\\?\\usb#vid_0c45&pid_64ab&mi_00#6&2a3b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global"}};
    CUvcDev dev;
    ASSERT_TRUE(dev.QueryPropBagParams(&bag));
    EXPECT_EQ(dev.m_szFriendlyName, L"Kiro Camera");
    EXPECT_EQ(dev.m_szClsid, L"{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
    EXPECT_EQ(dev.m_szDevPath, L"\\\\?\\USB#VID_0C45&PID_64AB&MI_00#6&2A3B&0&0000#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL");
    EXPECT_EQ(dev.m_szDevPathMapping, L"USB#VID_0C45&PID_64AB&MI_00#6&2A3B&0&0000");
    ASSERT_NE(dev.m_hDevMapping, nullptr);
    ASSERT_NE(dev.m_hDevApMapping, nullptr);
    // The mapping is a named 1024-byte pagefile mapping anyone can open by name.
    // In the global namespace, where every session's processes find it.
    HANDLE byName =
        OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"Global\\USB#VID_0C45&PID_64AB&MI_00#6&2A3B&0&0000_TIVEX");
    EXPECT_NE(byName, nullptr);
    if (byName)
        CloseHandle(byName);
    EXPECT_TRUE(trace.Has("FriendlyName = Kiro Camera"));
    EXPECT_TRUE(trace.Has("DevicePath = \\\\?\\USB#VID_0C45&PID_64AB&MI_00#6&2A3B&0&0000#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL"));
    kiro::port::ShmClose(dev.m_hDevMapping);
    kiro::port::ShmClose(dev.m_hDevApMapping);
    dev.m_hDevMapping = dev.m_hDevApMapping = nullptr;
}

TEST(WinPropertyBag, MissingDevicePathFailsAfterNameAndClass)
{
    TraceTail trace;
    Bag bag;
    bag.props = {{L"FriendlyName", L"Kiro Camera"}, {L"CLSID", L"{X}"}};
    CUvcDev dev;
    EXPECT_FALSE(dev.QueryPropBagParams(&bag));
    // The name and class are read before the path and stay set although the call as a whole fails.
    EXPECT_EQ(dev.m_szFriendlyName, L"Kiro Camera");
    EXPECT_EQ(dev.m_szClsid, L"{X}");
    EXPECT_TRUE(dev.m_szDevPath.empty());
    EXPECT_EQ(dev.m_hDevMapping, nullptr);
    EXPECT_TRUE(trace.Has("pPropertyBag->Read(DevicePath) FAILED. hResult = 0x80070057 XXXXXXXXXX"));
}

}  // namespace

// ---- the filter's topology -------------------------------------------------------------

namespace topo {

const GUID kIID_IKsTopologyInfo = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
const GUID kIID_IKsControl = {0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kIID_IKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
// The node type that the device accepts as an extension unit. kOtherNode stands for the types it
// must pass over, even when such a node supports the right property set.
const GUID kDevSpecific = {0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
const GUID kOtherNode = {0xDFF229E1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// A node of the fake topology: its type and the property sets its control supports.
struct Node {
    GUID type;
    // Each entry is a 16-byte property set GUID, compared byte by byte with the start of a
    // request.
    std::vector<std::vector<BYTE>> sets;
};

// Counts Control objects: up in the constructor, down just before the object deletes itself. A
// value above 0 at the end of a test is a leaked reference.
int g_live = 0;  // fake objects not yet released

// The vtable layouts of the two kernel-streaming interfaces, as the library calls them.
struct KsControlVtbl : IUnknown {
    // The library calls these by slot, so the declaration order is binding. Moving one would send
    // its calls to the wrong method without a compile error.
    virtual HRESULT STDMETHODCALLTYPE KsProperty(void *prop, ULONG propLen, void *data, ULONG dataLen, ULONG *ret) = 0;
    virtual HRESULT STDMETHODCALLTYPE KsMethod(void *, ULONG, void *, ULONG, ULONG *) = 0;
    virtual HRESULT STDMETHODCALLTYPE KsEvent(void *, ULONG, void *, ULONG, ULONG *) = 0;
};

class Control final : public KsControlVtbl {
public:
    // Starts with one reference, which belongs to whoever asked for the node instance.
    Control(const Node &n, DWORD id) : node(n), nodeId(id) { ++g_live; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        if (--refs == 0) {
            --g_live;
            delete this;
            // refs can no longer be read once the object is deleted, so the zero is returned as a
            // constant.
            return 0;
        }
        return refs;
    }
    HRESULT STDMETHODCALLTYPE KsProperty(void *prop, ULONG propLen, void *, ULONG, ULONG *) override
    {
        const BYTE *p = static_cast<const BYTE *>(prop);
        EXPECT_EQ(propLen, 32u);
        DWORD flags, id;
        std::memcpy(&flags, p + 20, 4);
        std::memcpy(&id, p + 24, 4);
        // The query asks whether the node supports a whole property set, not one selector; a
        // success code alone is the answer.
        EXPECT_EQ(flags, 0x10000100u);
        EXPECT_EQ(id, nodeId);
        for (const auto &s : node.sets)
            if (std::memcmp(s.data(), p, 16) == 0)
                return S_OK;
        return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE KsMethod(void *, ULONG, void *, ULONG, ULONG *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE KsEvent(void *, ULONG, void *, ULONG, ULONG *) override { return E_NOTIMPL; }

private:
    Node node;
    DWORD nodeId;
    ULONG refs = 1;
};

struct TopologyVtbl : IUnknown {
    // The methods the device does not need are still declared, since they hold the slots before
    // get_NumNodes and the two after it in place.
    virtual HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD *) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Category(DWORD, GUID *) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD *) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD, void *) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NodeName(DWORD, WCHAR *, DWORD, DWORD *) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD *) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NodeType(DWORD, GUID *) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD, REFIID, void **) = 0;
};

class Topology : public TopologyVtbl {
public:
    explicit Topology(std::vector<Node> n) : nodes(std::move(n)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Counts without deleting, because the object is on the test's stack. The test reads refs to
    // see that each reference was given back.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Category(DWORD, GUID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD, void *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NodeName(DWORD, WCHAR *, DWORD, DWORD *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD *n) override { *n = static_cast<DWORD>(nodes.size()); return S_OK; }
    HRESULT STDMETHODCALLTYPE get_NodeType(DWORD i, GUID *t) override { *t = nodes.at(i).type; return S_OK; }
    HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD i, REFIID iid, void **ppv) override
    {
        // The new control's first reference passes to the caller, who must release it.
        EXPECT_TRUE(IsEqualGUID(iid, kIID_IKsControl));
        *ppv = static_cast<IUnknown *>(new Control(nodes.at(i), i));
        return S_OK;
    }
    std::vector<Node> nodes;
    ULONG refs = 1;
};

// A capture filter: only QueryInterface matters to the library.
class Filter : public IUnknown {
public:
    // Null makes the filter refuse the interface, which is how a test gets a filter without a
    // topology.
    Topology *topology = nullptr;
    IUnknown *propertySet = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        *ppv = nullptr;
        if (topology && IsEqualGUID(iid, kIID_IKsTopologyInfo))
            *ppv = static_cast<IUnknown *>(topology);
        else if (propertySet && IsEqualGUID(iid, kIID_IKsPropertySet))
            *ppv = propertySet;
        else
            return E_NOINTERFACE;
        // A COM object handed out carries a reference for the receiver; the refs checks in the
        // tests rely on it.
        static_cast<IUnknown *>(*ppv)->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
};

std::vector<BYTE> Set(const BYTE *guid)
{
    return std::vector<BYTE>(guid, guid + 16);
}

}  // namespace topo

TEST(WinTopology, DriverKindFromTheTopology)
{
    using namespace topo;
    const auto vendor = Set(kiro::kVendorXuGuidBytes), h264 = Set(kiro::kH264XuGuidBytes);
    // Node numbers are positions in the list. In the first case node 3 has the vendor set but the
    // wrong type, so node 4 is chosen, with H.264 at 2. Where a unit is not found the numbers stay
    // 0 and 1. The kind follows the vendor unit alone: an H.264 unit at node 0 without a vendor
    // unit still gives DRV_AVSTREAM.
    struct Case {
        std::vector<Node> nodes;
        UVC_DRIVER_KIND kind;
        DWORD xuNode, h264Node;
        // Whether the device keeps a node control afterwards, which it does when the vendor unit
        // was found.
        bool control;
    } cases[] = {
        {{{kOtherNode, {}}, {kOtherNode, {}}, {kDevSpecific, {h264}}, {kOtherNode, {vendor}}, {kDevSpecific, {vendor}}},
         DRV_INBOXUVC, 4, 2, true},
        {{{kDevSpecific, {vendor}}, {kOtherNode, {}}}, DRV_INBOXUVC, 0, 1, true},
        {{{kDevSpecific, {}}, {kOtherNode, {vendor}}}, DRV_AVSTREAM, 0, 1, false},
        {{{kDevSpecific, {h264}}}, DRV_AVSTREAM, 0, 0, false},
        {{}, DRV_AVSTREAM, 0, 1, false},
    };
    for (auto &c : cases) {
        g_live = 0;
        TraceTail trace;
        Topology topology(c.nodes);
        Filter filter;
        filter.topology = &topology;
        {
            CUvcDev dev;
            // The fake implements just the three IUnknown methods, which IBaseFilter begins with.
            // Calling a further IBaseFilter method through this pointer would run past its vtable.
            dev.m_pBaseFilter = reinterpret_cast<IBaseFilter *>(static_cast<IUnknown *>(&filter));
            // This reference is for dev, which releases it when destroyed; the count is therefore
            // back at 1 after the inner block.
            filter.AddRef();
            ASSERT_TRUE(dev.QueryDriverType());
            EXPECT_EQ(dev.m_eDriver, c.kind);
            EXPECT_EQ(dev.m_dwXuNodeId, c.xuNode);
            EXPECT_EQ(dev.m_dwH264XuNodeId, c.h264Node);
            EXPECT_EQ(dev.m_pKsControl != nullptr, c.control);
            EXPECT_EQ(topology.refs, 1u);  // the topology interface was released
            EXPECT_TRUE(trace.Has("m_eDriver = " + std::to_string(static_cast<int>(c.kind))));
        }
        EXPECT_EQ(g_live, 0);  // no node control outlives the device
        EXPECT_EQ(filter.refs, 1u);
    }
}

TEST(WinTopology, NoTopologyAndNoFilter)
{
    using namespace topo;
    TraceTail trace;
    Filter filter;
    CUvcDev dev;
    // Without a filter the call stops before it can ask for an interface.
    EXPECT_FALSE(dev.QueryDriverType());
    EXPECT_TRUE(trace.Has("m_pBaseFilter REQUIRED for getting IKsTopologyInfo. XXXXXXXXXX"));
    dev.m_pBaseFilter = reinterpret_cast<IBaseFilter *>(static_cast<IUnknown *>(&filter));
    filter.AddRef();
    EXPECT_FALSE(dev.QueryDriverType());
    EXPECT_EQ(dev.m_eDriver, DRV_NOTOPOLOGY);
    // The code is E_NOINTERFACE from the filter's QueryInterface. The call fails but still sets
    // the kind to DRV_NOTOPOLOGY.
    EXPECT_TRUE(trace.Has("Get IKsTopologyInfo FAILED. hResult = 0x80004002 XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("m_eDriver = 2"));
}

TEST(WinTopology, AvStreamAcquiresThePropertySet)
{
    using namespace topo;
    TraceTail trace;
    Filter propertySet;  // any COM object stands for the interface here
    Filter filter;
    filter.propertySet = &propertySet;
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameW(dir, L"kir", 0, file), 0u);
    {
        CUvcDev dev;
        dev.m_eDriver = DRV_AVSTREAM;
        // An ordinary temporary file takes the place of the device path, so the open succeeds
        // without a camera.
        dev.m_szDevPath = file;
        dev.m_pBaseFilter = reinterpret_cast<IBaseFilter *>(static_cast<IUnknown *>(&filter));
        filter.AddRef();
        ASSERT_TRUE(dev.AcquireIoHandle());
        EXPECT_EQ(static_cast<void *>(dev.m_pKsPropertySet), static_cast<void *>(static_cast<IUnknown *>(&propertySet)));
        // The test's own reference plus the one taken for the device.
        EXPECT_EQ(propertySet.refs, 2u);
        EXPECT_NE(dev.m_hDev, INVALID_HANDLE_VALUE);
        // A second call reopens everything.
        ASSERT_TRUE(dev.AcquireIoHandle());
        // Still 2 after the second call, so the earlier interface was released when the new one
        // was taken; otherwise it would be 3.
        EXPECT_EQ(propertySet.refs, 2u);
    }
    EXPECT_EQ(propertySet.refs, 1u);
    EXPECT_EQ(filter.refs, 1u);
    EXPECT_TRUE(trace.Has("*** RELEASING m_pBaseFilter = 0x" + [&] {
        char b[16];
        // The trace prints the pointer as eight hex digits, so on a 64-bit build the cast keeps
        // the lower half of the address.
        std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(static_cast<IUnknown *>(&filter))));
        return std::string(b);
    }()));
    // Deleted after the inner block, because the device holds the file open until it is destroyed.
    DeleteFileW(file);
}
