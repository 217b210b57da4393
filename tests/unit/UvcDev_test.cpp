// CUvcDev behaviour that is the same on every system: identity names, the
// mappings, the AVStream property block, the H.264 paths and the virtual
// camera path.
#include "uvc/UvcDev.h"

#include "common/TraceTail.h"
#include "UvcSysSwap.h"
#include "port/shm.h"
#include "uvc/UvcDescriptors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

using kirotest::TraceTail;
using kirotest::UvcSysSwap;

namespace {

// ---- identity names -------------------------------------------------------------

struct PathCase {
    // One path and the two names expected from it. The second mapping name has no field, because
    // the loop derives it by appending "_TIVEX" to the first.
    const wchar_t *path;
    const wchar_t *mapping;
    const wchar_t *vidPid;
};

// The mapping name runs from "USB" up to the "#{" that opens the interface GUID. The VID/PID text
// is looked up on its own, so it is still found when the mapping name comes out empty.
TEST(UvcDevIdentity, MappingNamesAndVidPidFromPath)
{
    const PathCase cases[] = {
        {L"\\\\?\\USB#VID_1234&PID_5678&MI_00#6&1A2B3C4D&0&0000#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL",
         L"USB#VID_1234&PID_5678&MI_00#6&1A2B3C4D&0&0000", L"VID_1234&PID_5678"},
        // no "#{": empty prefix
        {L"\\\\?\\USB#VID_1234&PID_5678&MI_00#6&1A2B3C4D&0&0000", L"", L"VID_1234&PID_5678"},
        // a prefix without "USB"
        {L"\\\\?\\HID#VID_0C45&PID_6366#7&ABC#{4D1E55B2-F16F-11CF-88CB-001111000030}", L"",
         L"VID_0C45&PID_6366"},
        // "USB" later in the prefix: the name starts there
        {L"\\\\?\\ROOT#XUSB#0000#{GUID}", L"USB#0000", L""},
        // the vendor text is cut by the end of the path
        {L"X#VID_12", L"", L"VID_12"},
        {L"", L"", L""},
    };
    for (const auto &c : cases) {
        // Both names are outputs of one call. With an empty mapping the second name is still the
        // bare suffix "_TIVEX", so an empty first name does not make the second one empty.
        std::wstring mapping, ap;
        CUvcDev::MappingNamesFromPath(c.path, mapping, ap);
        EXPECT_EQ(mapping, c.mapping) << c.path;
        EXPECT_EQ(ap, std::wstring(c.mapping) + L"_TIVEX") << c.path;
        EXPECT_EQ(CUvcDev::VidPidFromPath(c.path), c.vidPid) << c.path;
    }
}

TEST(UvcDevIdentity, ComposedUsbPathIsTheWindowsForm)
{
    // The IDs are printed as four upper-case hex digits and the interface number as two, so 0x0c45
    // gives 0C45 and 0 gives 00.
    EXPECT_EQ(CUvcDev::ComposeUsbDevicePath(0x0c45, 0x64ab, 0, L"1-2.3"),
              L"\\\\?\\USB#VID_0C45&PID_64AB&MI_00#1-2.3#{6994AD05-93EF-11D0-A3CC-00A0C9223196}\\GLOBAL");
    std::wstring mapping, ap;
    // Round trip from composed path to mapping name. Small values must keep their leading zeros,
    // 0x12 as 0012 and 0x0b as 0B, or the name would differ from the one taken from a real path.
    CUvcDev::MappingNamesFromPath(CUvcDev::ComposeUsbDevicePath(0xabcd, 0x12, 0x0b, L"3-1"), mapping, ap);
    EXPECT_EQ(mapping, L"USB#VID_ABCD&PID_0012&MI_0B#3-1");
}

TEST(UvcDevIdentity, ApplyDevicePathUpperCasesAndSharesTheMappings)
{
    TraceTail trace;
    const wchar_t *path = L"\\\\?\\usb#vid_1234&pid_5678&mi_00#kiro-unit-test-path#{65e8773d}\\global";
    CUvcDev a, b;
    // ApplyDevicePath takes no argument: it reads m_szDevPath and rewrites it in upper case, so
    // the path must be set first. The lower-case input proves the conversion happens before the
    // names are cut out, since the search text is upper case.
    a.m_szDevPath = b.m_szDevPath = path;
    a.ApplyDevicePath();
    b.ApplyDevicePath();
    EXPECT_EQ(a.m_szDevPath, L"\\\\?\\USB#VID_1234&PID_5678&MI_00#KIRO-UNIT-TEST-PATH#{65E8773D}\\GLOBAL");
    EXPECT_EQ(a.m_szVidPid, L"VID_1234&PID_5678");
    EXPECT_EQ(a.m_szDevPathMapping, L"USB#VID_1234&PID_5678&MI_00#KIRO-UNIT-TEST-PATH");
    EXPECT_EQ(a.m_szDevApPathMapping, L"USB#VID_1234&PID_5678&MI_00#KIRO-UNIT-TEST-PATH_TIVEX");
    // These are fatal checks because the handles are mapped right below.
    ASSERT_NE(a.m_hDevMapping, nullptr);
    ASSERT_NE(a.m_hDevApMapping, nullptr);
    ASSERT_NE(b.m_hDevMapping, nullptr);

    // Two devices on one path reach the same block; the second one is another block.
    void *va = kiro::port::ShmMapView(a.m_hDevMapping);
    void *vb = kiro::port::ShmMapView(b.m_hDevMapping);
    void *vap = kiro::port::ShmMapView(b.m_hDevApMapping);
    ASSERT_TRUE(va && vb && vap);
    // Index 1023 is the last byte of the 1024-byte view, so this read also shows that the full
    // size is mapped and starts out zero.
    EXPECT_EQ(static_cast<uint8_t *>(vb)[1023], 0);
    std::memcpy(va, L"owner", 12);
    EXPECT_EQ(std::memcmp(vb, L"owner", 12), 0);
    EXPECT_NE(std::memcmp(vap, L"owner", 12), 0);
    kiro::port::ShmUnmapView(va, 1024);
    kiro::port::ShmUnmapView(vb, 1024);
    kiro::port::ShmUnmapView(vap, 1024);

    EXPECT_TRUE(trace.Has("m_szDevPathMapping = USB#VID_1234&PID_5678&MI_00#KIRO-UNIT-TEST-PATH"));
    EXPECT_TRUE(trace.Has("m_szDevApPathMapping = USB#VID_1234&PID_5678&MI_00#KIRO-UNIT-TEST-PATH_TIVEX"));
    // The test closes the handles itself and then nulls them, so the records no longer hold closed
    // handles when a and b are destroyed.
    for (CUvcDev *d : {&a, &b}) {
        kiro::port::ShmClose(d->m_hDevMapping);
        kiro::port::ShmClose(d->m_hDevApMapping);
        d->m_hDevMapping = d->m_hDevApMapping = nullptr;
    }
}

// A fresh record marks "nothing open" in two ways: device handles hold UvcInvalidHandle(), while
// mapping handles are null. Code that tests for an open handle has to use the matching value.
TEST(UvcDevIdentity, ConstructedRecord)
{
    CUvcDev d;
    EXPECT_EQ(d.m_eDriver, DRV_NA);
    EXPECT_EQ(d.m_hDev, UvcInvalidHandle());
    EXPECT_EQ(d.m_WinUsbHandle, UvcInvalidHandle());
    EXPECT_EQ(d.m_dwXuNodeId, 0u);
    EXPECT_EQ(d.m_dwH264XuNodeId, 1u);
    EXPECT_EQ(d.m_hDevMapping, nullptr);
    EXPECT_EQ(d.m_PuCtrl[12].w[0], 0);
    EXPECT_EQ(d.m_CtCtrl[7].w[0], 0);
    // Pins the number behind the enumerator, so inserting a driver kind ahead of it makes this
    // fail.
    EXPECT_EQ(static_cast<int>(DRV_VIRTUAL), 6);
}

// ---- AVStream property block ------------------------------------------------------

struct PropCall {
    // FakePropSet leaves this at false; FakePropGet sets it.
    bool get = false;
    std::vector<BYTE> guid;
    DWORD id = 0;
    // Distance in bytes from the start of the property block to the instance pointer. It shows
    // whether the instance data lies inside the same block; -1 means no call filled it in.
    ptrdiff_t instanceOffset = -1;
    DWORD instanceLen = 0;
    // A copy of the bytes, because the caller's buffer need not outlive the call.
    std::vector<BYTE> block;
};
// The fakes are free functions, so they exchange data with the tests through these globals.
// AvStreamPath::SetUp resets them before each of its tests.
std::vector<PropCall> g_propCalls;
LONG g_propResult = 0;
DWORD g_propReturned = 0;
int g_released = 0;

// Stands in for the driver's read. The answer is written through the instance pointer, which
// points into the block, so the header the caller built stays in front of it.
LONG FakePropGet(IKsPropertySet *, const BYTE guid[16], DWORD id, void *inst, DWORD instLen, void *prop,
                 DWORD propLen, DWORD *returned)
{
    PropCall c;
    c.get = true;
    c.guid.assign(guid, guid + 16);
    c.id = id;
    c.instanceOffset = static_cast<BYTE *>(inst) - static_cast<BYTE *>(prop);
    c.instanceLen = instLen;
    // The driver answers a counting pattern in the data area.
    for (DWORD i = 0; i < instLen; ++i)
        static_cast<BYTE *>(inst)[i] = static_cast<BYTE>(0xA0 + i);
    // Copied after the pattern is written, so the record holds both the caller's header and the
    // answer.
    c.block.assign(static_cast<BYTE *>(prop), static_cast<BYTE *>(prop) + propLen);
    g_propCalls.push_back(c);
    // The count is optional for the caller and is stored even when g_propResult reports a failure.
    if (returned)
        *returned = g_propReturned;
    return g_propResult;
}

LONG FakePropSet(IKsPropertySet *, const BYTE guid[16], DWORD id, void *inst, DWORD instLen, void *prop,
                 DWORD propLen)
{
    PropCall c;
    c.guid.assign(guid, guid + 16);
    c.id = id;
    c.instanceOffset = static_cast<BYTE *>(inst) - static_cast<BYTE *>(prop);
    c.instanceLen = instLen;
    c.block.assign(static_cast<BYTE *>(prop), static_cast<BYTE *>(prop) + propLen);
    g_propCalls.push_back(c);
    return g_propResult;
}

// Counts the call without touching the pointer, which in these tests is not a real interface.
void FakeRelease(void *)
{
    ++g_released;
}

// Reads a little-endian DWORD; the caller must make sure at + 3 is inside the vector. The top byte
// is widened to DWORD first, since shifting a value of 0x80 or more by 24 as an int would run into
// the sign bit.
DWORD Le32(const std::vector<BYTE> &b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<DWORD>(b[at + 3]) << 24);
}

// Routes the AVStream driver's property calls to the fakes above and puts the device in that mode
// without opening anything.
class AvStreamPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_propCalls.clear();
        g_propResult = 0;
        g_propReturned = 0;
        g_released = 0;
        swap.calls().propSetGet = FakePropGet;
        swap.calls().propSetSet = FakePropSet;
        swap.calls().releaseInterface = FakeRelease;
        dev.m_eDriver = DRV_AVSTREAM;
        // Any non-null address will do to pass the "interface present" check. It must not be
        // dereferenced, which holds as long as every use goes through the swapped calls.
        dev.m_pKsPropertySet = reinterpret_cast<IKsPropertySet *>(&g_propResult);
    }
    // Declared before dev, so dev is destroyed first and the swapped calls are still in place
    // while its destructor runs.
    UvcSysSwap swap;
    CUvcDev dev;
};

// The block is a 24-byte header plus a data area of fixed size: 544 = 24 + 520 for vendor
// selectors 0x17 and 0x18, and 64 = 24 + 40 for the others here. The H.264 unit's 0x18 gets the
// small block, so the selector alone does not decide the size.
TEST_F(AvStreamPath, SetBlockSizeFollowsTheSelector)
{
    struct Case {
        BYTE selector;
        DWORD len;
        bool h264;
        DWORD block;
    } cases[] = {{0x18, 516, false, 544}, {0x17, 516, false, 544}, {0x06, 35, false, 64},
                 {0x16, 11, false, 64},   {0x18, 40, true, 64}};
    for (const auto &c : cases) {
        // Each case expects exactly one recorded call, so the previous case's record has to go.
        g_propCalls.clear();
        std::vector<BYTE> data(c.len);
        for (DWORD i = 0; i < c.len; ++i)
            data[i] = static_cast<BYTE>(i * 7);
        BOOL ok = c.h264 ? dev.SetH264ExtensionProperty(c.selector, data.data(), c.len, nullptr)
                         : dev.SetExtensionProperty(c.selector, data.data(), c.len, nullptr);
        ASSERT_TRUE(ok) << int(c.selector);
        ASSERT_EQ(g_propCalls.size(), 1u);
        const PropCall &call = g_propCalls[0];
        EXPECT_FALSE(call.get);
        EXPECT_EQ(call.block.size(), c.block);
        EXPECT_EQ(call.instanceOffset, 24);
        // The instance length is the whole data area, not the caller's length: 520 for a 516-byte
        // write.
        EXPECT_EQ(call.instanceLen, c.block - 24);
        const BYTE *guid = c.h264 ? kiro::kH264XuGuidBytes : kiro::kVendorXuGuidBytes;
        EXPECT_EQ(std::memcmp(call.block.data(), guid, 16), 0);
        EXPECT_EQ(std::memcmp(call.guid.data(), guid, 16), 0);
        EXPECT_EQ(Le32(call.block, 16), c.selector);
        EXPECT_EQ(Le32(call.block, 20), 2u);  // KSPROPERTY_TYPE_SET, no topology flag
        EXPECT_EQ(call.id, c.selector);
        EXPECT_EQ(std::memcmp(call.block.data() + 24, data.data(), c.len), 0);
    }
}

TEST_F(AvStreamPath, GetCopiesTheCallersLengthAndReportsTheInterfaceCount)
{
    // The interface's count includes the 24-byte header. It is handed on unchanged, so the caller
    // sees 59 for 35 bytes of data.
    g_propReturned = 24 + 35;
    BYTE buf[36];
    std::memset(buf, 0xEE, sizeof buf);
    DWORD n = 0;
    ASSERT_TRUE(dev.GetExtensionProperty(0x06, buf, 35, &n));
    ASSERT_EQ(g_propCalls.size(), 1u);
    EXPECT_TRUE(g_propCalls[0].get);
    EXPECT_EQ(Le32(g_propCalls[0].block, 20), 1u);
    EXPECT_EQ(g_propCalls[0].block.size(), 64u);
    EXPECT_EQ(n, 59u);
    EXPECT_EQ(buf[0], 0xA0);
    EXPECT_EQ(buf[34], 0xA0 + 34);
    // Guard byte. The data area holds 40 bytes, so copying all of it instead of the 35 requested
    // would overwrite this one.
    EXPECT_EQ(buf[35], 0xEE);
}

// The limits are the data areas: 544 - 24 = 520 and 64 - 24 = 40. Lengths 521 and 41 are the first
// that no longer fit, while 520 and 40 still pass.
TEST_F(AvStreamPath, LongerThanTheDataAreaFailsWithoutIo)
{
    TraceTail trace;
    std::vector<BYTE> data(521);
    EXPECT_FALSE(dev.SetExtensionProperty(0x18, data.data(), 521, nullptr));
    EXPECT_FALSE(dev.GetExtensionProperty(0x06, data.data(), 41, nullptr));
    EXPECT_FALSE(dev.GetH264ExtensionProperty(0x18, data.data(), 41, nullptr));
    // Has to come before the two accepted calls, which do add records.
    EXPECT_TRUE(g_propCalls.empty());
    EXPECT_TRUE(dev.SetExtensionProperty(0x18, data.data(), 520, nullptr));
    EXPECT_TRUE(dev.GetExtensionProperty(0x06, data.data(), 40, nullptr));
}

TEST_F(AvStreamPath, FailuresNameThePath)
{
    TraceTail trace;
    // The top bit is set, so as a signed LONG this result is negative, the form of a failed
    // HRESULT.
    g_propResult = static_cast<LONG>(0x80070057u);
    BYTE buf[11] = {};
    EXPECT_FALSE(dev.SetExtensionProperty(0x16, buf, 11, nullptr));
    EXPECT_FALSE(dev.GetExtensionProperty(0x16, buf, 11, nullptr));
    EXPECT_FALSE(dev.SetH264ExtensionProperty(0x01, buf, 11, nullptr));
    EXPECT_FALSE(dev.GetH264ExtensionProperty(0x01, buf, 11, nullptr));
    EXPECT_TRUE(trace.Has("DRV_AVSTREAM m_pKsPropertySet->Set() FAILED. hResult = 0x80070057 XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("DRV_AVSTREAM m_pKsPropertySet->Get() FAILED. hResult = 0x80070057 XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("m_pKsPropertySet->Set() FAILED. hResult = 0x80070057 XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("m_pKsPropertySet->Get() FAILED. hResult = 0x80070057 XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("CUvcDev::GetExtensionProperty ===>"));
    EXPECT_TRUE(trace.Has("CUvcDev::GetExtensionProperty <==="));

    // Release calls the interface's release once and nulls the pointer. The next transfer then
    // stops at the missing-interface check instead of using a released pointer.
    dev.ReleaseIoHandle();
    EXPECT_EQ(dev.m_pKsPropertySet, nullptr);
    EXPECT_EQ(g_released, 1);
    EXPECT_FALSE(dev.SetExtensionProperty(0x16, buf, 11, nullptr));
    EXPECT_TRUE(trace.Has("DRV_AVSTREAM m_pKsPropertySet REQUIRED.XXXXXXXXXX"));
}

TEST(UvcDevH264, WinUsbAndBioHaveNoH264Path)
{
    TraceTail trace;
    for (UVC_DRIVER_KIND kind : {DRV_WINUSB, DRV_BIO}) {
        CUvcDev dev;
        dev.m_eDriver = kind;
        // A handle that looks open, so the refusal cannot be put down to a missing one.
        dev.m_hDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(12345));  // never reached
        BYTE buf[8] = {};
        EXPECT_FALSE(dev.GetH264ExtensionProperty(0x01, buf, 8, nullptr));
        EXPECT_FALSE(dev.SetH264ExtensionProperty(0x01, buf, 8, nullptr));
        // Put back before dev goes out of scope, so its destructor does not find the made-up
        // value.
        dev.m_hDev = UvcInvalidHandle();
    }
    // Two driver kinds times one get and one set. Both kinds end in the branch that asks for the
    // property set.
    EXPECT_EQ(trace.Count("m_pKsPropertySet REQUIRED.XXXXXXXXXX"), 4u);
}

TEST(UvcDevTransport, MissingHandleNamesThePath)
{
    TraceTail trace;
    struct Case {
        UVC_DRIVER_KIND kind;
        const char *line;
    } cases[] = {{DRV_INBOXUVC, "DRV_INBOXUVC m_hDev REQUIRED.XXXXXXXXXX"},
                 {DRV_WINUSB, "DRV_WINUSB m_hDev REQUIRED.XXXXXXXXXX"},
                 {DRV_BIO, "DRV_BIO m_hDev REQUIRED.XXXXXXXXXX"},
                 {DRV_VIRTUAL, "DRV_VIRTUAL m_pSimLink REQUIRED.XXXXXXXXXX"}};
    // One trace spans all cases, yet each count stays at 2, one set and one get, because every
    // line carries its own driver name.
    for (const auto &c : cases) {
        CUvcDev dev;
        dev.m_eDriver = c.kind;
        BYTE buf[35] = {};
        EXPECT_FALSE(dev.SetExtensionProperty(0x06, buf, 35, nullptr));
        EXPECT_FALSE(dev.GetExtensionProperty(0x06, buf, 35, nullptr));
        EXPECT_EQ(trace.Count(c.line), 2u) << c.line;
    }
    CUvcDev dev;
    dev.m_eDriver = DRV_INBOXUVC;
    BYTE buf[8] = {};
    EXPECT_FALSE(dev.GetH264ExtensionProperty(0x01, buf, 8, nullptr));
    EXPECT_TRUE(trace.Has("m_hDev REQUIRED.XXXXXXXXXX"));
}

// ---- the virtual camera path --------------------------------------------------------

struct SimRequest {
    // One exchange as the link saw it. The sent bytes are filled in for SET_CUR (0x01) and stay
    // empty for reads.
    kiro::SimUnit unit;
    uint8_t request, selector;
    uint32_t len;
    std::vector<uint8_t> sent;
};

// A camera that answers the UVC requests GET_LEN (0x85), GET_CUR (0x81) and SET_CUR (0x01) from a
// table of control lengths.
class FakeLink : public kiro::SimLink {
public:
    std::map<std::pair<int, int>, uint16_t> lengths;  // (unit, selector) -> control length
    std::vector<SimRequest> requests;
    // Fails GET_CUR and SET_CUR but not GET_LEN, which is answered before this flag is looked at.
    bool failCur = false;

    bool Exchange(kiro::SimUnit unit, uint8_t request, uint8_t selector, uint8_t *data, uint32_t len,
                  uint32_t *transferred, uint32_t timeoutMs) override
    {
        EXPECT_EQ(timeoutMs, 2000u);
        SimRequest r{unit, request, selector, len, {}};
        if (request == 0x01)
            r.sent.assign(data, data + len);
        // Logged before any check, so refused requests count too.
        requests.push_back(r);
        auto it = lengths.find({unit, selector});
        // A control missing from the table fails every request, GET_LEN included, like a stalled
        // one.
        if (it == lengths.end())
            return false;
        // The length travels as two little-endian bytes: 516 is 0x0204 and goes out as 04 02.
        if (request == 0x85) {
            data[0] = static_cast<uint8_t>(it->second);
            data[1] = static_cast<uint8_t>(it->second >> 8);
            *transferred = 2;
            return true;
        }
        // A transfer must have exactly the control's length, so passing the caller's own length
        // straight through would fail here.
        if (failCur || len != it->second)
            return false;
        if (request == 0x81)
            for (uint32_t i = 0; i < len; ++i)
                data[i] = static_cast<uint8_t>(0x40 + i);
        *transferred = len;
        return true;
    }
};

class VirtualPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto l = std::make_unique<FakeLink>();
        link = l.get();
        link->lengths[{kiro::SIM_UNIT_VENDOR, 0x06}] = 35;
        link->lengths[{kiro::SIM_UNIT_VENDOR, 0x18}] = 516;
        link->lengths[{kiro::SIM_UNIT_H264, 0x01}] = 11;
        dev.m_bConnKind = CONN_VIRTUAL;
        dev.m_eDriver = DRV_VIRTUAL;
        dev.m_pSimLink = std::move(l);
        swap.calls().sleepMs = [](DWORD ms) { pauses.push_back(ms); };
        pauses.clear();
    }
    static std::vector<DWORD> pauses;
    UvcSysSwap swap;
    CUvcDev dev;
    FakeLink *link = nullptr;
};
std::vector<DWORD> VirtualPath::pauses;

TEST_F(VirtualPath, GetMovesTheControlLengthAndCopiesAtMostTheCallers)
{
    BYTE buf[12];
    std::memset(buf, 0xEE, sizeof buf);
    DWORD n = 0;
    // The caller asks for 8 bytes, but the full 35 cross the link and n reports those 35. The copy
    // stops at 8, so buf[8] keeps its fill value.
    ASSERT_TRUE(dev.GetExtensionProperty(0x06, buf, 8, &n));
    EXPECT_EQ(n, 35u);
    EXPECT_EQ(buf[0], 0x40);
    EXPECT_EQ(buf[7], 0x47);
    EXPECT_EQ(buf[8], 0xEE);
    ASSERT_EQ(link->requests.size(), 2u);
    EXPECT_EQ(link->requests[0].request, 0x85);
    EXPECT_EQ(link->requests[0].len, 2u);
    EXPECT_EQ(link->requests[1].request, 0x81);
    EXPECT_EQ(link->requests[1].len, 35u);

    // The length is asked once per link.
    std::vector<BYTE> big(516);
    ASSERT_TRUE(dev.GetExtensionProperty(0x06, big.data(), 516, &n));
    EXPECT_EQ(n, 35u);
    EXPECT_EQ(big[34], 0x40 + 34);
    EXPECT_EQ(big[35], 0);
    // Two requests from the first read plus one GET_CUR. A second GET_LEN would make it four.
    EXPECT_EQ(link->requests.size(), 3u);
}

TEST_F(VirtualPath, SetSendsTheControlLength)
{
    BYTE data[35];
    // Values start at 1, so no data byte can be mistaken for zero padding.
    for (int i = 0; i < 35; ++i)
        data[i] = static_cast<BYTE>(i + 1);
    DWORD n = 0;
    // A 35-byte write to a 516-byte control is padded with zeros to the full length, and n reports
    // the 516 bytes sent rather than the 35 given.
    ASSERT_TRUE(dev.SetExtensionProperty(0x18, data, 35, &n));
    EXPECT_EQ(n, 516u);
    ASSERT_EQ(link->requests.size(), 2u);
    const SimRequest &set = link->requests[1];
    EXPECT_EQ(set.request, 0x01);
    EXPECT_EQ(set.unit, kiro::SIM_UNIT_VENDOR);
    ASSERT_EQ(set.sent.size(), 516u);
    EXPECT_EQ(std::memcmp(set.sent.data(), data, 35), 0);
    EXPECT_EQ(set.sent[35], 0);
    EXPECT_EQ(set.sent[515], 0);
}

TEST_F(VirtualPath, H264GoesToTheH264Unit)
{
    BYTE buf[11] = {};
    DWORD n = 0;
    ASSERT_TRUE(dev.GetH264ExtensionProperty(0x01, buf, 11, &n));
    EXPECT_EQ(n, 11u);
    ASSERT_EQ(link->requests.size(), 2u);
    EXPECT_EQ(link->requests[1].unit, kiro::SIM_UNIT_H264);
    // The vendor unit's 0x01 is a different control and is asked for separately.
    EXPECT_FALSE(dev.GetExtensionProperty(0x01, buf, 11, &n));
}

TEST_F(VirtualPath, FailedExchangePausesAndFails)
{
    TraceTail trace;
    link->failCur = true;
    BYTE buf[35];
    EXPECT_FALSE(dev.GetExtensionProperty(0x06, buf, 35, nullptr));
    // Checked before the GET_LEN failures below, so it covers the failed GET_CUR alone: one pause
    // of 5 ms.
    EXPECT_EQ(pauses, std::vector<DWORD>({5}));
    EXPECT_TRUE(trace.Has("DRV_VIRTUAL GET_CUR FAILED.XXXXXXXXXX"));
    // A stalled GET_LEN fails as well and is not cached.
    EXPECT_FALSE(dev.SetExtensionProperty(0x77, buf, 35, nullptr));
    EXPECT_FALSE(dev.SetExtensionProperty(0x77, buf, 35, nullptr));
    // Two lines for two calls show that the second call asked for the length again.
    EXPECT_EQ(trace.Count("DRV_VIRTUAL GET_LEN FAILED.XXXXXXXXXX"), 2u);
}

TEST_F(VirtualPath, ReleaseDropsTheLinkAndTheLengths)
{
    BYTE buf[35];
    ASSERT_TRUE(dev.GetExtensionProperty(0x06, buf, 35, nullptr));
    // The cache is indexed by unit, then selector, with the vendor unit at 0. Zero stands for a
    // length not known yet, so clearing it on release makes the next link be asked afresh.
    EXPECT_EQ(dev.m_awCtrlLen[0][0x06].load(), 35);
    dev.ReleaseIoHandle();
    EXPECT_EQ(dev.m_pSimLink, nullptr);
    EXPECT_EQ(dev.m_awCtrlLen[0][0x06].load(), 0);
}

TEST(VirtualIdentity, FromSimCameraInfo)
{
    kiro::SimCameraInfo info;
    info.friendlyName = L"Kiro Virtual Camera";
    info.clsid = L"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
    info.devicePath = L"\\\\?\\usb#vid_0c45&pid_6366&mi_00#sim-7#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
    CUvcDev dev;
    // Fills the names from the camera info and upper-cases the path first, so the lower-case
    // "sim-7" comes out as "SIM-7" in the mapping name.
    ASSERT_TRUE(dev.QuerySimParams(info));
    EXPECT_EQ(dev.m_szFriendlyName, info.friendlyName);
    EXPECT_EQ(dev.m_szClsid, info.clsid);
    EXPECT_EQ(dev.m_szVidPid, L"VID_0C45&PID_6366");
    EXPECT_EQ(dev.m_szDevPathMapping, L"USB#VID_0C45&PID_6366&MI_00#SIM-7");
    EXPECT_EQ(dev.m_bConnKind, CONN_VIRTUAL);
    // Runs after QuerySimParams, which has set the connection kind to CONN_VIRTUAL; the driver
    // kind then comes out as DRV_VIRTUAL.
    ASSERT_TRUE(dev.QueryDriverType());
    EXPECT_EQ(dev.m_eDriver, DRV_VIRTUAL);
    kiro::port::ShmClose(dev.m_hDevMapping);
    kiro::port::ShmClose(dev.m_hDevApMapping);
    dev.m_hDevMapping = dev.m_hDevApMapping = nullptr;
}

}  // namespace
