// Enumeration as the trace tells it: a foreign webcam reaches identification
// and is deleted, a second enumeration finds every path listed already.
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"

#include "common/TestFiles.h"
#include "common/TestSupport.h"
#include "common/TraceTail.h"

#include <gtest/gtest.h>

#include <chrono>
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
