// Enumeration as the trace tells it: a foreign webcam reaches identification
// and is deleted, a second enumeration finds every path listed already.
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"

#include "common/TestFiles.h"
#include "common/TestSupport.h"
#include "common/TraceTail.h"

#include <gtest/gtest.h>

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

}  // namespace
