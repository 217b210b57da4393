// The background external-ROM query over listed virtual cameras.
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"

#include "KiroSDK.h"
#include "common/TraceTail.h"
#include "port/port.h"
#include "sim/SimFault.h"
#include "SimDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace kiro;

namespace {

// Several cameras of one in-process host, identified and listed.
class QueryFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Ctrl().m_nDevCount, 0); }

    void TearDown() override
    {
        Ctrl().m_oDevs.clear();
        Ctrl().DevsIndexUpdate();
        devs.clear();
        groups.clear();
    }

    // A virtual-camera host serves at most 16 cameras: more take a new host.
    void Add(sim::SimPersona p)
    {
        static int serial = 0;
        p.instanceId = "QUERY-" + std::to_string(++serial);
        if (groups.empty() || groups.back()->host->AllCameras().size() >= 16) {
            groups.push_back(std::make_unique<kirotest::SimDevice>());
            ASSERT_TRUE(groups.back()->Open(p));
            Finish(groups.back()->dev.get());
            return;
        }
        auto cam = groups.back()->host->AddCamera(p);
        ASSERT_TRUE(cam);
        auto dev = std::make_unique<CKiroDev>();
        SimCameraInfo info;
        for (const auto &c : SimLink::List())
            if (kirotest::Utf8(c.devicePath) == cam->DevicePath())
                info = c;
        ASSERT_TRUE(dev->QuerySimParams(info) && dev->QueryDriverType() && dev->AcquireIoHandle());
        Finish(dev.get());
        devs.push_back(std::move(dev));
    }

    void Finish(CKiroDev *d)
    {
        ASSERT_TRUE(d->DevQueryBackendInfo());
        ASSERT_TRUE(d->DevQueryKiroParams());
        Ctrl().m_oDevs.push_back(d);
        Ctrl().DevsIndexUpdate();
    }

    static sim::SimPersona Flash()
    {
        sim::SimPersona p;
        EXPECT_TRUE(sim::BuiltinPersona("default", p));
        return p;
    }

    std::vector<std::unique_ptr<kirotest::SimDevice>> groups;
    std::vector<std::unique_ptr<CKiroDev>> devs;
};

TEST(QueryExtRomEmpty, NoDeviceNoQuery)
{
    ASSERT_EQ(Ctrl().m_nDevCount, 0);
    EXPECT_FALSE(TIVEX_QueryExtRom());
}

TEST_F(QueryFixture, OneSilentRomFailsTheQueryButNotTheOthers)
{
    Add(Flash());
    auto silent = Flash();
    for (BYTE sel : {0x03, 0x12, 0x1A, 0x1B, 0x1C, 0x17, 0x18})
        silent.vendorLengths[sel] = 0;
    Add(silent);
    kirotest::TraceTail trace;
    EXPECT_FALSE(TIVEX_QueryExtRom());
    EXPECT_TRUE(trace.Has("QueryExtRom FAILED.XXXXXXXXXX"));
    CKiroDev *ok = Ctrl().m_oDevs[0];
    EXPECT_EQ(ok->m_bExtMemMode, 1);
    EXPECT_EQ(ok->m_wExtRomType, CKiroDev::kExtRomSpiFlash);
    EXPECT_GT(ok->m_dwRomSize, 0u);
}

TEST_F(QueryFixture, TwentyCamerasAreAllQueried)
{
    for (int i = 0; i < 20; ++i)
        Add(Flash());
    ASSERT_EQ(Ctrl().m_nDevCount, 20);
    for (CKiroDev *d : Ctrl().m_oDevs)
        d->m_wExtRomType = 0;
    EXPECT_TRUE(TIVEX_QueryExtRom());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Ctrl().m_oDevs[i]->m_wExtRomType, CKiroDev::kExtRomSpiFlash) << i;
}

}  // namespace

namespace {

// The host's wait runs out while a worker is still detecting the ROM (every
// request of the camera takes 1.5 s), and the host frees the list: the
// device stays alive until that worker lets it go.
TEST(KiroCtrlQueryLate, FreedDeviceOutlivesItsWorker)
{
    kirotest::SetEnv("KIRO_SIM", "builtin:flash-b");
    auto host = kiro::SimLink::Builtin();
    ASSERT_TRUE(host);
    CKiroCtrl ctrl;
    ASSERT_TRUE(ctrl.EnumDevs());
    ASSERT_EQ(ctrl.DevCount(), 1);
    auto camera = host->AllCameras().at(0);
    sim::SimFaultPlan slow;
    std::string err;
    ASSERT_TRUE(sim::ParseFaultPlan("hang,ms=1500,nth=1,count=0", slow, err)) << err;
    camera->SetFaults(slow);
    kirotest::TraceTail trace;
    EXPECT_FALSE(ctrl.QueryExtRom());
    ASSERT_GT(ctrl.m_lQueryPending.load(), 0) << "the worker outlived the wait";
    ctrl.FreeDevs();
    EXPECT_EQ(trace.Count("=== CKiroDev::~CKiroDev ===="), 0u) << "deleted under its worker";
    camera->SetFaults({});
    for (int i = 0; i < 3000 && ctrl.m_lQueryPending.load() > 0; ++i)
        port::SleepMs(10);
    ASSERT_EQ(ctrl.m_lQueryPending.load(), 0);
    EXPECT_EQ(trace.Count("=== CKiroDev::~CKiroDev ===="), 1u);
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

}  // namespace
