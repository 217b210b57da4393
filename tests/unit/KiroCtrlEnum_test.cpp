// Enumeration as the trace tells it: a foreign webcam reaches identification
// and is deleted, a second enumeration finds every path listed already.
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"

#include "common/TestFiles.h"
#include "common/TestSupport.h"
#include "common/TraceTail.h"
#include "sim/SimHost.h"
#include "uvc/SimLink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

TEST(KiroCtrlEnum, ForeignWebcamAndDuplicatesAreDeleted)
{
    kirotest::TempDir dir;
    kirotest::WriteText(dir.Path("foreign.json"),
                        R"({"base": "default", "vid": "0x046D", "pid": "0x0825", "vendorXu": false, "instanceId": "other"})");
    kirotest::SetEnv("KIRO_SIM", ("builtin:default,gen-a," + dir.Narrow("foreign.json")).c_str());
    CKiroCtrl ctrl;
    {
        kirotest::TraceTail trace;
        EXPECT_TRUE(ctrl.EnumDevs());
        EXPECT_EQ(ctrl.m_nDevCount, 2);
        EXPECT_EQ(trace.Count("Candidate camera device: Other Vendor!!!"), 1u);
        EXPECT_EQ(trace.Count("Candidate camera device: Tivex confirmed!!!"), 2u);
        EXPECT_TRUE(trace.Has("UVC Device Enum"));
    }
    {
        kirotest::TraceTail trace;
        EXPECT_TRUE(ctrl.EnumDevs());
        EXPECT_EQ(ctrl.m_nDevCount, 2);
        // The two listed cameras are found again; the foreign one is not listed.
        EXPECT_EQ(trace.Count("szDevPath already exist in array.XXXXXXXXXX"), 2u);
        EXPECT_EQ(trace.Count("Candidate camera device: Other Vendor!!!"), 1u);
    }
    EXPECT_EQ(ctrl.m_lEnumPending.load(), 0);
    EXPECT_FALSE(ctrl.m_bAddBusy.load());
    ctrl.FreeDevs();
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

// A worker still identifying its camera when the host frees the list (the
// host's wait ran out) drops the camera: a freed list stays empty.
TEST(KiroCtrlEnum, LateWorkerDoesNotRefillAFreedList)
{
    kirotest::TempDir dir;
    kirotest::WriteText(dir.Path("slowfw.json"),
                        R"({"base": "default", "faults": "hang,sel=0x0D,req=get,nth=1,count=3"})");
    kirotest::SetEnv("KIRO_SIM", ("builtin:" + dir.Narrow("slowfw.json")).c_str());
    CKiroCtrl ctrl;
    kirotest::TraceTail trace;
    EXPECT_FALSE(ctrl.EnumDevs());
    ASSERT_GT(ctrl.m_lEnumPending.load(), 0);
    ctrl.FreeDevs();
    for (int i = 0; i < 2000 && ctrl.m_lEnumPending.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ctrl.m_lEnumPending.load(), 0);
    EXPECT_EQ(ctrl.DevCount(), 0);
    bool dropped = false;
    for (const std::string &l : trace.Lines())
        dropped = dropped || l.rfind("the list was freed during identification: 0x", 0) == 0;
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(ctrl.m_bAddBusy.load());
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

// Built-in cameras on ports 1 to 3, their instance ids named after `tag`,
// indexed by port.
void CamerasOnThreePorts(const kirotest::TempDir &dir, const std::string &tag,
                         std::shared_ptr<kiro::sim::CSimCamera> (&onPort)[4])
{
    std::string sim = "builtin:";
    for (int port = 1; port <= 3; ++port) {
        const std::string file = "p" + std::to_string(port) + ".json";
        kirotest::WriteText(dir.Path(file), R"({"base": "default", "port": )" + std::to_string(port) +
                                                R"(, "instanceId": ")" + tag + "-" + std::to_string(port) + R"("})");
        sim += (port > 1 ? "," : "") + dir.Narrow(file);
    }
    kirotest::SetEnv("KIRO_SIM", sim.c_str());
    auto host = kiro::SimLink::Builtin();
    ASSERT_TRUE(host);
    for (const auto &c : host->AllCameras())
        onPort[c->Persona().port] = c;
    ASSERT_TRUE(onPort[1] && onPort[2] && onPort[3]);
}

// Three cameras on ports 1, 2 and 3; the one on port 2 answers only from
// the second enumeration on (it was re-attached in between). The host holds
// index 1 for the camera on port 3 from the first list: it keeps that index,
// and a write through it reaches that camera.
TEST(KiroCtrlEnum, ACameraAddedLaterNeverMovesAHeldIndex)
{
    kirotest::TempDir dir;
    std::shared_ptr<kiro::sim::CSimCamera> onPort[4];
    CamerasOnThreePorts(dir, "HELD", onPort);
    if (::testing::Test::HasFatalFailure())
        return;
    onPort[2]->SetAttached(false);
    CKiroCtrl ctrl;
    ctrl.EnumDevs();
    ASSERT_EQ(ctrl.DevCount(), 2);
    EXPECT_EQ(ctrl.Dev(1)->m_wPort, 3);
    onPort[2]->SetAttached(true);
    ctrl.EnumDevs();
    ASSERT_EQ(ctrl.DevCount(), 3);
    EXPECT_EQ(ctrl.Dev(0)->m_wPort, 1);
    EXPECT_EQ(ctrl.Dev(1)->m_wPort, 3);
    EXPECT_EQ(ctrl.Dev(2)->m_wPort, 2);
    BYTE v[2] = {0xC3, 0x3C};
    {
        kiro::ComboHold hold(*ctrl.Dev(1));
        ASSERT_TRUE(hold.Ok());
        EXPECT_TRUE(ctrl.Dev(1)->XuRegWrite(0x0104, sizeof v, v));
    }
    auto at = [](kiro::sim::CSimCamera &c) {
        return c.WithFirmware([](kiro::sim::CSimFirmware &fw) {
            uint8_t b[2] = {};
            fw.Space(kiro::sim::SPACE_REG).Read(0x0104, b, 2);
            return b[0] << 8 | b[1];
        });
    };
    EXPECT_EQ(at(*onPort[3]), 0xC33C);
    EXPECT_NE(at(*onPort[2]), 0xC33C);
    // A list built again from empty is in port order.
    ctrl.FreeDevs();
    ctrl.EnumDevs();
    ASSERT_EQ(ctrl.DevCount(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ctrl.Dev(static_cast<BYTE>(i))->m_wPort, i + 1);
    ctrl.FreeDevs();
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

// The same, with the second enumeration in the middle of another thread's
// multi-step job on its held index: the job holds the camera on port 3's
// locks and has written once when the camera on port 2 is listed; its second
// write goes through the same index, to the same camera.
TEST(KiroCtrlEnum, AnEnumerationDuringAJobOnAHeldIndexLeavesTheJobItsCamera)
{
    kirotest::TempDir dir;
    std::shared_ptr<kiro::sim::CSimCamera> onPort[4];
    CamerasOnThreePorts(dir, "JOB", onPort);
    if (::testing::Test::HasFatalFailure())
        return;
    onPort[2]->SetAttached(false);
    CKiroCtrl ctrl;
    ctrl.EnumDevs();
    ASSERT_EQ(ctrl.DevCount(), 2);
    CKiroDev *held = ctrl.Dev(1);
    ASSERT_EQ(held->m_wPort, 3);
    std::promise<void> firstWritten, listed;
    bool first = false, second = false, same = false;
    std::thread job([&] {
        kiro::ComboHold hold(*ctrl.Dev(1));
        BYTE a[2] = {0xC3, 0x3C}, b[2] = {0x5A, 0xA5};
        first = hold.Ok() && ctrl.Dev(1)->XuRegWrite(0x0104, sizeof a, a);
        firstWritten.set_value();
        listed.get_future().wait();
        same = ctrl.Dev(1) == held;
        second = hold.Ok() && ctrl.Dev(1)->XuRegWrite(0x0106, sizeof b, b);
    });
    firstWritten.get_future().wait();
    onPort[2]->SetAttached(true);
    ctrl.EnumDevs();
    const int count = ctrl.DevCount();
    listed.set_value();
    job.join();
    ASSERT_EQ(count, 3);
    EXPECT_EQ(ctrl.Dev(2)->m_wPort, 2);
    EXPECT_TRUE(first);
    EXPECT_TRUE(same);
    EXPECT_TRUE(second);
    auto at = [](kiro::sim::CSimCamera &c, uint16_t addr) {
        return c.WithFirmware([addr](kiro::sim::CSimFirmware &fw) {
            uint8_t v[2] = {};
            fw.Space(kiro::sim::SPACE_REG).Read(addr, v, 2);
            return v[0] << 8 | v[1];
        });
    };
    EXPECT_EQ(at(*onPort[3], 0x0104), 0xC33C);
    EXPECT_EQ(at(*onPort[3], 0x0106), 0x5AA5);
    EXPECT_NE(at(*onPort[2], 0x0106), 0x5AA5);
    ctrl.FreeDevs();
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

#ifdef _WIN32
void AccessViolation(CKiroDev &)
{
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

// A machine exception in a worker (here an access violation injected before
// identification) ends that worker's camera, not the host: the enumeration
// returns, nothing is left pending or locked, and the next one lists all.
TEST(KiroCtrlEnum, AccessViolationInAWorkerIsCaught)
{
    kirotest::SetEnv("KIRO_SIM", "builtin:default,gen-a");
    CKiroCtrl ctrl;
    CKiroCtrl::s_pfnWorkerTestHook = AccessViolation;
    {
        kirotest::TraceTail trace;
        EXPECT_TRUE(ctrl.EnumDevs());
        CKiroCtrl::s_pfnWorkerTestHook = nullptr;
        EXPECT_EQ(ctrl.DevCount(), 0);
        EXPECT_EQ(trace.Count("exception !!! XXXXXXXXXX"), 2u);
    }
    EXPECT_EQ(ctrl.m_lEnumPending.load(), 0);
    EXPECT_FALSE(ctrl.m_bAddBusy.load());
    EXPECT_TRUE(ctrl.EnumDevs());
    EXPECT_EQ(ctrl.DevCount(), 2);
    ctrl.FreeDevs();
    kirotest::SetEnv("KIRO_SIM", nullptr);
}
#endif

}  // namespace
