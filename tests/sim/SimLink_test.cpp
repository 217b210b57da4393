// The library's link without a server: KIRO_SIM unset or unusable, and the
// built-in cameras.
#include "SimTestUtil.h"

#include "sim/SimHost.h"
#include "uvc/SimLink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace kiro::sim;
using namespace simtest;
using kiro::SimLink;

namespace {

struct LinkEnvTest : ::testing::Test {
    void TearDown() override { UnsetEnv("KIRO_SIM"); }
};

TEST_F(LinkEnvTest, NoEndpointMeansNoCameras)
{
    UnsetEnv("KIRO_SIM");
    EXPECT_TRUE(SimLink::List().empty());
    EXPECT_FALSE(SimLink::Open(L"\\\\?\\USB#VID_1209&PID_0001&MI_00#X#{G}\\GLOBAL"));
    EXPECT_FALSE(SimLink::Builtin());
    kiro::SimStats st;
    EXPECT_FALSE(SimLink::QueryStats(L"x", st));
    for (const char *bad : {"nonsense", "tcp:192.168.1.1:80", "unix:"}) {
        SetEnv("KIRO_SIM", bad);
        EXPECT_TRUE(SimLink::List().empty()) << bad;
    }
}

TEST_F(LinkEnvTest, BuiltinServesTheNamedPersonas)
{
    SetEnv("KIRO_SIM", "builtin");
    auto cams = SimLink::List();
    ASSERT_EQ(cams.size(), 1u);
    EXPECT_EQ(SimLink::Builtin()->Cameras()[0]->Persona().name, "default");

    auto file = TempPath("lp").string() + ".json";
    {
        std::ofstream f(file);
        f << R"({"name": "file-cam", "pid": "0x0042"})";
    }
    SetEnv("KIRO_SIM", "builtin:gen-a,no-such," + file);
    cams = SimLink::List();
    ASSERT_EQ(cams.size(), 2u) << "an unknown persona is left out";
    EXPECT_EQ(cams[0].pid, 0x0002);
    EXPECT_EQ(cams[1].pid, 0x0042);
    std::filesystem::remove(file);
}

TEST_F(LinkEnvTest, BuiltinLinkFollowsTransferRulesAndIsRecorded)
{
    SetEnv("KIRO_SIM", "builtin:default");
    auto cams = SimLink::List();
    ASSERT_EQ(cams.size(), 1u);
    auto host = SimLink::Builtin();
    ASSERT_TRUE(host);
    host->Camera(1)->ClearRecords();
    auto a = SimLink::Open(cams[0].devicePath);
    auto b = SimLink::Open(cams[0].devicePath);
    ASSERT_TRUE(a && b);
    uint8_t buf[600];
    uint32_t n = 0;
    ASSERT_TRUE(a->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_INT_FW_VER, buf, sizeof buf, &n, 2000));
    EXPECT_EQ(n, 11u);
    Bytes req = Seq(0x02, 0x0000);
    EXPECT_FALSE(a->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, req.data(), 30, &n, 2000));
    ASSERT_TRUE(a->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, req.data(), 35, &n, 2000));
    ASSERT_TRUE(b->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, req.data(), 35, &n, 2000));
    ASSERT_TRUE(a->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_REG, buf, 35, &n, 2000));

    auto rec = host->Camera(1)->Records();
    ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(rec[0].selector, XU_CTRL_INT_FW_VER);
    EXPECT_EQ(rec[1].status, ST_STALL);
    EXPECT_NE(rec[2].client, rec[3].client);
    kiro::SimStats st;
    ASSERT_TRUE(SimLink::QueryStats(cams[0].devicePath, st, true));
    EXPECT_EQ(st.interleaved, 1u);
    ASSERT_TRUE(SimLink::QueryStats(cams[0].devicePath, st));
    EXPECT_EQ(st.interleaved, 0u) << "reset";
}

TEST_F(LinkEnvTest, BuiltinHungCameraFailsAfterTheTimeout)
{
    SetEnv("KIRO_SIM", "builtin:gen-a");
    auto cams = SimLink::List();
    ASSERT_EQ(cams.size(), 1u);
    auto link = SimLink::Open(cams[0].devicePath);
    ASSERT_TRUE(link);
    SimLink::Builtin()->Camera(1)->SetResponseDelayMs(5000);
    uint8_t buf[11];
    uint32_t n;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, buf, 11, &n, 200));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 2000);
    SimLink::Builtin()->Camera(1)->SetResponseDelayMs(0);
}

}  // namespace
