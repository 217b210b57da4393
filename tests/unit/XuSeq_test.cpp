// The sequence protocol as the camera sees it: packets checked against the
// virtual camera's recording of every exchange.
#include "dev/KiroDev.h"
#include "port/port.h"
#include "sim/SimHost.h"
#include "uvc/SimLink.h"
#include "uvc/UvcSys.h"

#include "common/TestSupport.h"
#include "common/TraceTail.h"
#include "UvcSysSwap.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

using namespace kiro;
using kiro::sim::SimExchange;

namespace {

constexpr uint8_t kSetCur = 0x01, kGetCur = 0x81;

class XuSeqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kirotest::SetEnv("KIRO_SIM", "builtin");
        host = SimLink::Builtin();
        ASSERT_TRUE(host);
        auto cams = SimLink::List();
        ASSERT_FALSE(cams.empty());
        camera = host->FindByPath(kirotest::Utf8(cams[0].devicePath));
        ASSERT_TRUE(camera);
        dev = std::make_unique<CKiroDev>();
        ASSERT_TRUE(dev->QuerySimParams(cams[0]));
        ASSERT_TRUE(dev->QueryDriverType());
        ASSERT_TRUE(dev->AcquireIoHandle());
        ASSERT_TRUE(dev->XuGetCtrlLen());
        // The built-in camera outlives each test; its flash programs only
        // where it is erased.
        camera->WithFirmware([](sim::CSimFirmware &fw) {
            fw.Space(sim::SPACE_EXT_ROM).Fill(0xFF);
            return 0;
        });
        camera->ClearRecords();
    }

    void TearDown() override
    {
        dev.reset();
        kirotest::SetEnv("KIRO_SIM", nullptr);
    }

    // The SETs of one selector, in order.
    std::vector<std::vector<uint8_t>> Sets(uint8_t selector) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const SimExchange &e : camera->Records())
            if (e.request == kSetCur && e.selector == selector && e.unit == 0)
                out.push_back(e.data);
        return out;
    }

    size_t Count(uint8_t request, uint8_t selector) const
    {
        size_t n = 0;
        for (const SimExchange &e : camera->Records())
            n += e.request == request && e.selector == selector;
        return n;
    }

    void Seed(sim::SimSpace space, uint32_t addr, const std::vector<uint8_t> &bytes)
    {
        camera->WithFirmware([&](sim::CSimFirmware &fw) {
            fw.Space(space).Write(addr, bytes.data(), bytes.size());
            return 0;
        });
    }

    std::vector<uint8_t> Peek(sim::SimSpace space, uint32_t addr, size_t n)
    {
        std::vector<uint8_t> out(n);
        camera->WithFirmware([&](sim::CSimFirmware &fw) {
            fw.Space(space).Read(addr, out.data(), n);
            return 0;
        });
        return out;
    }

    static std::vector<uint8_t> Pattern(size_t n, uint8_t start)
    {
        std::vector<uint8_t> v(n);
        std::iota(v.begin(), v.end(), start);
        return v;
    }

    std::shared_ptr<sim::CSimHost> host;
    std::shared_ptr<sim::CSimCamera> camera;
    std::unique_ptr<CKiroDev> dev;
};

TEST_F(XuSeqTest, ProbedLengthsOfTheDefaultCamera)
{
    for (int i = 0; i < kXuCtrlCount; ++i) {
        EXPECT_EQ(dev->XuCtrl[i].bSelector, kXuCtrlTemplate[i].bSelector);
        EXPECT_EQ(dev->XuCtrl[i].wXuCmdLength, IsXuCtrl512(i) ? 512 : 32) << i;
        EXPECT_NE(dev->XuCtrl[i].Support, 0u) << i;
    }
}

TEST_F(XuSeqTest, ReadOf40BytesAt0x00F0SendsTwoRequests)
{
    const auto data = Pattern(40, 0x11);
    Seed(sim::SPACE_REG, 0x00F0, data);
    dev->m_bXuSeqLen = static_cast<BYTE>(dev->XuCtrl[1].wXuCmdLength);
    std::vector<uint8_t> got(40);
    ASSERT_TRUE(dev->XuSeqContext(XU_CTRL_REG, 0x00, 0x00F0, 40, got.data()));
    EXPECT_EQ(got, data);
    auto sets = Sets(XU_CTRL_REG);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(sets[0].begin(), sets[0].begin() + 3), (std::vector<uint8_t>{0x20, 0x00, 0xF0}));
    EXPECT_EQ(std::vector<uint8_t>(sets[1].begin(), sets[1].begin() + 3), (std::vector<uint8_t>{0x08, 0x01, 0x10}));
    EXPECT_EQ(Count(kGetCur, XU_CTRL_REG), 2u);
}

TEST_F(XuSeqTest, WritesAreSingleSetsWithTheWriteFlag)
{
    const auto data = Pattern(40, 0x40);
    dev->m_bXuSeqLen = 32;
    ASSERT_TRUE(dev->XuSeqContext(XU_CTRL_REG, kXuSeqWrite, 0x1000, 40, const_cast<BYTE *>(data.data())));
    EXPECT_EQ(Peek(sim::SPACE_REG, 0x1000, 40), data);
    auto sets = Sets(XU_CTRL_REG);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0][0], 0x80 | 32);
    EXPECT_EQ(sets[1][0], 0x80 | 8);
    EXPECT_EQ(Count(kGetCur, XU_CTRL_REG), 0u);
}

TEST_F(XuSeqTest, McuCodeFlagReachesEveryPacket)
{
    Seed(sim::SPACE_MCU_CODE, 0x0200, Pattern(48, 1));
    dev->m_bXuSeqLen = 32;
    std::vector<uint8_t> got(48);
    ASSERT_TRUE(dev->XuSeqContext(XU_CTRL_MCU_DATA, kXuSeqMcuCode, 0x0200, 48, got.data()));
    EXPECT_EQ(got, Pattern(48, 1));
    auto sets = Sets(XU_CTRL_MCU_DATA);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0][0], 0x40 | 32);
    EXPECT_EQ(sets[1][0], 0x40 | 16);
}

TEST_F(XuSeqTest, AddressesWrapInsideTheWindow)
{
    dev->m_bXuSeqLen = 32;
    std::vector<uint8_t> got(48);
    ASSERT_TRUE(dev->XuSeqContext(XU_CTRL_REG, 0, 0xFFF0, 48, got.data()));
    auto sets = Sets(XU_CTRL_REG);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ((sets[0][1] << 8) | sets[0][2], 0xFFF0);
    EXPECT_EQ((sets[1][1] << 8) | sets[1][2], 0x0010);
}

TEST_F(XuSeqTest, WholeWindowInOneCallAndNothingBeyond)
{
    dev->m_bXuSeqLen = 32;
    std::vector<uint8_t> buf(0x10001);
    ASSERT_TRUE(dev->XuSeqContext(XU_CTRL_INT_ROM, 0, 0, 0x10000, buf.data()));
    EXPECT_EQ(Sets(XU_CTRL_INT_ROM).size(), 0x10000u / 32);
    camera->ClearRecords();
    EXPECT_FALSE(dev->XuSeqContext(XU_CTRL_INT_ROM, 0, 0, 0x10001, buf.data()));
    dev->m_wXuSeqLen512 = 512;
    EXPECT_FALSE(dev->XuSeqContext512(XU_CTRL_EXT_ROM_READ_512, 0, 0, 0x10001, buf.data()));
    EXPECT_FALSE(dev->XuSeqContextRead512Fast(0, 0, 0, 0x10001, buf.data()));
    EXPECT_TRUE(camera->Records().empty());
}

TEST_F(XuSeqTest, ZeroLengthMovesNothing)
{
    BYTE b = 0;
    dev->m_bXuSeqLen = 32;
    dev->m_wXuSeqLen512 = 512;
    EXPECT_TRUE(dev->XuSeqContext(XU_CTRL_REG, 0, 0, 0, &b));
    EXPECT_TRUE(dev->XuSeqContext512(XU_CTRL_EXT_ROM_READ_512, 0, 0, 0, &b));
    EXPECT_TRUE(dev->XuSeqContextRead512Fast(0, 0, 0, 0, &b));
    EXPECT_TRUE(camera->Records().empty());
}

TEST_F(XuSeqTest, PayloadLengthZeroFailsAtOnce)
{
    std::vector<uint8_t> buf(8);
    dev->m_bXuSeqLen = 0;
    EXPECT_FALSE(dev->XuSeqContext(XU_CTRL_REG, 0, 0, 8, buf.data()));
    dev->m_wXuSeqLen512 = 0;
    EXPECT_FALSE(dev->XuSeqContext512(XU_CTRL_EXT_ROM_READ_512, 0, 0, 8, buf.data()));
    EXPECT_FALSE(dev->XuSeqContextRead512Fast(0, 0, 0, 8, buf.data()));
    EXPECT_TRUE(camera->Records().empty());
}

TEST_F(XuSeqTest, Form512HeadersCarryCountAndAddress)
{
    const auto image = Pattern(1300, 7);
    Seed(sim::SPACE_EXT_ROM, 0x0100, image);
    dev->m_wXuSeqLen512 = 512;
    std::vector<uint8_t> got(1300);
    ASSERT_TRUE(dev->XuSeqContext512(XU_CTRL_EXT_ROM_READ_512, 0, 0x0100, 1300, got.data()));
    EXPECT_EQ(got, image);
    auto sets = Sets(XU_CTRL_EXT_ROM_READ_512);
    ASSERT_EQ(sets.size(), 3u);
    const uint8_t heads[3][4] = {{0x02, 0x00, 0x01, 0x00}, {0x02, 0x00, 0x03, 0x00}, {0x01, 0x14, 0x05, 0x00}};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::vector<uint8_t>(sets[i].begin(), sets[i].begin() + 4), std::vector<uint8_t>(heads[i], heads[i] + 4));
    EXPECT_EQ(Count(kGetCur, XU_CTRL_EXT_ROM_READ_512), 3u);
}

TEST_F(XuSeqTest, StreamedReadSendsOneRequest)
{
    const auto image = Pattern(1300, 3);
    Seed(sim::SPACE_EXT_ROM, 0x2000, image);
    dev->m_wXuSeqLen512 = 512;
    std::vector<uint8_t> got(1300);
    ASSERT_TRUE(dev->XuSeqContextRead512Fast(0x55, 0x80, 0x2000, 1300, got.data()));
    EXPECT_EQ(got, image);
    EXPECT_EQ(Sets(XU_CTRL_EXT_ROM_READ_512).size(), 1u);
    EXPECT_EQ(Count(kGetCur, XU_CTRL_EXT_ROM_READ_512), 3u);
    EXPECT_EQ(Count(kSetCur, 0x55), 0u);
}

TEST_F(XuSeqTest, Write512PutsDataAfterTheHeader)
{
    const auto image = Pattern(600, 9);
    dev->m_wXuSeqLen512 = 512;
    ASSERT_TRUE(dev->XuSeqContext512(XU_CTRL_EXT_ROM_WRITE_512, kXuSeqWrite, 0x0400, 600,
                                     const_cast<BYTE *>(image.data())));
    auto sets = Sets(XU_CTRL_EXT_ROM_WRITE_512);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1][0], 0x00);
    EXPECT_EQ(sets[1][1], 88);
    EXPECT_EQ(Peek(sim::SPACE_EXT_ROM, 0x0400, 600), image);
}

TEST_F(XuSeqTest, ControlVersionIsHostOrder)
{
    XU_CTRL_VER ver{};
    ASSERT_TRUE(dev->XuGetCtrlVer(&ver));
    EXPECT_EQ(std::string(ver.sXuPrefix, 2), "XU");
    EXPECT_EQ(ver.wXuVer, 0x0300);
    EXPECT_EQ(std::string(ver.sExMemPrefix, 2), "EM");
    EXPECT_EQ(ver.wExMemVer, 0x0100);
}

// Lengths reported by the transport, as the AVStream driver and others give
// them, through the lowest seam.
struct LengthCase {
    UVC_DRIVER_KIND kind;
    DWORD reported35, reported516;
    WORD expect35, expect512;
    bool supported35;
};

TEST(XuCtrlLen, DerivedFromTheReportedCount)
{
    const LengthCase cases[] = {
        {DRV_AVSTREAM, 59, 540, 32, 512, true},   // 24-byte property header counted
        {DRV_AVSTREAM, 20, 20, 0, 0, false},      // below the header: unusable
        {DRV_AVSTREAM, 24 + 3 + 40, 540, 0, 512, false},  // more than a packet carries
    };
    for (const auto &c : cases) {
        kirotest::UvcSysSwap swap;
        static const LengthCase *current;
        current = &c;
        swap.calls().propSetGet = [](IKsPropertySet *, const BYTE *, DWORD id, void *, DWORD, void *, DWORD propLen,
                                     DWORD *returned) -> LONG {
            *returned = (id == 0x17 || id == 0x18) ? current->reported516 : current->reported35;
            return 0;
        };
        CKiroDev dev;
        // The probes run under the camera's locks.
        dev.m_szDevPathMapping = L"KIRO-XULEN-" + std::to_wstring(kiro::port::CurrentProcessId());
        dev.m_szDevApPathMapping = dev.m_szDevPathMapping + L"_TIVEX";
        dev.m_eDriver = c.kind;
        dev.m_pKsPropertySet = reinterpret_cast<IKsPropertySet *>(&dev);
        ASSERT_TRUE(dev.XuGetCtrlLen());
        EXPECT_EQ(dev.XuCtrl[1].wXuCmdLength, c.expect35);
        EXPECT_EQ(dev.XuCtrl[1].Support != 0, c.supported35);
        EXPECT_EQ(dev.XuCtrl[6].wXuCmdLength, c.expect512);
        dev.m_pKsPropertySet = nullptr;
    }
}

TEST_F(XuSeqTest, AbsentOrOddControlsAreUnsupported)
{
    // A control that stalls keeps length 0; every other row is unaffected.
    sim::SimPersona p;
    p.name = "odd";
    p.instanceId = "ODD-LENGTHS";
    p.vendorLengths[XU_CTRL_SENSOR_REG] = 0;  // absent
    p.vendorLengths[XU_CTRL_INT_ROM] = 2;     // shorter than its header
    auto odd = host->AddCamera(p);
    kiro::SimCameraInfo info;
    for (const auto &c : SimLink::List())
        if (kirotest::Utf8(c.devicePath) == odd->DevicePath())
            info = c;
    ASSERT_FALSE(info.devicePath.empty());
    CKiroDev d;
    ASSERT_TRUE(d.QuerySimParams(info));
    ASSERT_TRUE(d.QueryDriverType());
    ASSERT_TRUE(d.AcquireIoHandle());
    kirotest::TraceTail trace;
    ASSERT_TRUE(d.XuGetCtrlLen());
    EXPECT_EQ(d.XuCtrl[2].wXuCmdLength, 0);
    EXPECT_EQ(d.XuCtrl[2].Support, 0u);
    EXPECT_EQ(d.XuCtrl[4].wXuCmdLength, 0);
    EXPECT_EQ(d.XuCtrl[4].Support, 0u);
    EXPECT_EQ(d.XuCtrl[1].wXuCmdLength, 32);
    EXPECT_TRUE(trace.Has("XuCtrl[2].wXuCmdLength:0, Support:0"));
}

TEST_F(XuSeqTest, FailedVersionReadLeavesTheRecordZero)
{
    sim::SimPersona p;
    p.name = "nover";
    p.instanceId = "NO-CTRL-VER";
    p.vendorLengths[XU_CTRL_CTRL_VER] = 0;
    auto cam = host->AddCamera(p);
    kiro::SimCameraInfo info;
    for (const auto &c : SimLink::List())
        if (kirotest::Utf8(c.devicePath) == cam->DevicePath())
            info = c;
    CKiroDev d;
    ASSERT_TRUE(d.QuerySimParams(info));
    ASSERT_TRUE(d.QueryDriverType());
    ASSERT_TRUE(d.AcquireIoHandle());
    kirotest::TraceTail trace;
    EXPECT_FALSE(d.XuGetCtrlVer(&d.m_XuCtrlVer));
    EXPECT_EQ(WORD{d.m_XuCtrlVer.wXuVer}, 0);
    EXPECT_EQ(d.m_XuCtrlVer.sXuPrefix[0], 0);
    EXPECT_TRUE(trace.Has("XuGetCtrlVer FAILED.XXXXXXXXXX"));
}

}  // namespace
