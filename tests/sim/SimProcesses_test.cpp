// Roles for the multi-process test (tests/scripts/sim_processes.sh): several
// processes of this executable share one server. Skipped unless the script
// sets KIRO_SIM_ROLE and KIRO_SIM_SYNC (a folder for hand-over files).
#include "SimTestUtil.h"

#include "uvc/SimLink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace kiro::sim;
using namespace simtest;
using kiro::SimLink;

namespace {

std::string Env(const char *n)
{
    const char *v = std::getenv(n);
    return v ? v : "";
}

void Signal(const std::string &name) { std::ofstream(std::filesystem::path(Env("KIRO_SIM_SYNC")) / name) << "1"; }

bool AwaitSignal(const std::string &name)
{
    auto f = std::filesystem::path(Env("KIRO_SIM_SYNC")) / name;
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(f))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SimProcesses, Role)
{
    const std::string role = Env("KIRO_SIM_ROLE");
    if (role.empty() || Env("KIRO_SIM_SYNC").empty())
        GTEST_SKIP() << "run by tests/scripts/sim_processes.sh";
    auto cams = SimLink::List();
    ASSERT_FALSE(cams.empty());
    const std::wstring path = cams[0].devicePath;
    uint8_t buf[35];
    uint32_t n;
    if (role == "reader") {
        auto l = SimLink::Open(path);
        ASSERT_TRUE(l);
        Bytes req = Seq(0x04, 0x0010);
        ASSERT_TRUE(l->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, req.data(), 35, &n, 2000));
        Signal("requested");
        ASSERT_TRUE(AwaitSignal("intruded"));
        ASSERT_TRUE(l->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_REG, buf, 35, &n, 2000));
        EXPECT_EQ(buf[2], 0x80) << "the other process's request was answered";
    } else if (role == "intruder") {
        auto l = SimLink::Open(path);
        ASSERT_TRUE(l);
        ASSERT_TRUE(AwaitSignal("requested"));
        Bytes req = Seq(0x04, 0x0080);
        ASSERT_TRUE(l->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, req.data(), 35, &n, 2000));
        Signal("intruded");
    } else if (role == "stats") {
        kiro::SimStats st;
        ASSERT_TRUE(SimLink::QueryStats(path, st));
        EXPECT_EQ(st.interleaved, 1u);
        EXPECT_EQ(st.requests, 3u);
    } else {
        FAIL() << "unknown role " << role;
    }
}

}  // namespace
