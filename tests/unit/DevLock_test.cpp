// The cross-process device locks with real processes on one virtual camera
// served over a socket: exclusion as the camera sees it, a slot left by a
// killed owner, a live owner that is slow, and the two slots apart.
#include "dev/KiroDev.h"
#include "port/port.h"
#include "port/shm.h"
#include "sim/SimHost.h"
#include "sim/SimServer.h"
#include "uvc/SimLink.h"

#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kiro;

namespace {

std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

const char *Env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// A device on the first camera of the endpoint KIRO_SIM names.
std::unique_ptr<CKiroDev> OpenFirstCamera()
{
    auto cams = SimLink::List();
    if (cams.empty())
        return nullptr;
    auto dev = std::make_unique<CKiroDev>();
    if (!dev->QuerySimParams(cams[0]) || !dev->QueryDriverType() || !dev->AcquireIoHandle() || !dev->XuGetCtrlLen())
        return nullptr;
    dev->m_bXuSeqLen = 32;
    return dev;
}

bool WaitForFile(const std::wstring &path, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (kirotest::FileExists(path))
            return true;
        port::SleepMs(10);
    }
    return false;
}

// The owner text of a lock slot, read through a view of its own.
std::u16string SlotText(HANDLE mapping)
{
    std::u16string s;
    void *view = port::ShmMapView(mapping);
    if (!view)
        return s;
    const uint16_t *p = static_cast<const uint16_t *>(view);
    for (size_t i = 0; i < CKiroDev::kLockMappingSize / 2 && p[i]; ++i)
        s.push_back(static_cast<char16_t>(p[i]));
    port::ShmUnmapView(view, CKiroDev::kLockMappingSize);
    return s;
}

std::u16string MyIdentity()
{
    char t[32];
    std::snprintf(t, sizeof t, "%x_%x", static_cast<unsigned>(port::CurrentProcessId()),
                  static_cast<unsigned>(port::CurrentThreadId()));
    return std::u16string(t, t + std::strlen(t));
}

// The child side: what one process does, chosen by KIRO_LOCK_ROLE.
TEST(DevLockChild, Role)
{
    const std::string role = Env("KIRO_LOCK_ROLE");
    if (role.empty())
        GTEST_SKIP() << "runs only as a child of DevLockProcesses";
    const std::wstring sync = Wide(Env("KIRO_LOCK_SYNC"));
    auto dev = OpenFirstCamera();
    ASSERT_TRUE(dev);
    if (role == "reader") {
        const bool combo = std::string(Env("KIRO_LOCK_COMBO")) == "1";
        BYTE buf[32];
        for (int i = 0; i < 1000; ++i) {
            if (combo && i % 4 == 0) {
                ASSERT_TRUE(dev->LockDevComboCmd(TRUE));
            }
            ASSERT_TRUE(dev->XuSeqContext(XU_CTRL_REG, 0, static_cast<WORD>(i * 32), 32, buf)) << i;
            if (combo && i % 4 == 3) {
                ASSERT_TRUE(dev->LockDevComboCmd(FALSE));
            }
        }
    } else if (role == "die") {
        ASSERT_TRUE(dev->LockDeviceControl(TRUE));
        kirotest::WriteText(sync + L"held", "");
        std::_Exit(0);  // ends holding the slot, as a killed process would
    } else if (role == "slow" || role == "combo") {
        const bool combo = role == "combo";
        ASSERT_TRUE(combo ? dev->LockDevComboCmd(TRUE) : dev->LockDeviceControl(TRUE));
        kirotest::WriteText(sync + L"held", "");
        ASSERT_TRUE(WaitForFile(sync + L"release", 30000));
        EXPECT_EQ(SlotText(combo ? dev->m_hDevApMapping : dev->m_hDevMapping), MyIdentity());
        EXPECT_TRUE(combo ? dev->LockDevComboCmd(FALSE) : dev->LockDeviceControl(FALSE));
    }
}

class DevLockProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto host = std::make_shared<sim::CSimHost>();
        sim::SimPersona p;
        ASSERT_TRUE(sim::BuiltinPersona("default", p));
        p.instanceId = "LOCK-" + std::to_string(port::CurrentProcessId());
        host->AddCamera(p);
        server = std::make_unique<sim::CSimServer>(host);
        std::string err;
#ifdef _WIN32
        const std::string endpoint = "tcp:127.0.0.1:0";
#else
        const std::string endpoint = "unix:/tmp/kiro-lock-" + std::to_string(port::CurrentProcessId()) + ".sock";
#endif
        ASSERT_TRUE(server->Start(endpoint, err)) << err;
        kirotest::SetEnv("KIRO_SIM", server->Endpoint().c_str());
        sync = kirotest::SelfDir() + L"lock-sync-" + std::to_wstring(port::CurrentProcessId()) + L"-";
        Clean();
        dev = OpenFirstCamera();
        ASSERT_TRUE(dev);
        SimStats s;
        SimLink::QueryStats(dev->m_szDevPath, s, true);
    }

    void TearDown() override
    {
        dev.reset();
        Clean();
        kirotest::SetEnv("KIRO_SIM", nullptr);
        if (server)
            server->Stop();
    }

    void Clean()
    {
        kirotest::RemoveFile(sync + L"held");
        kirotest::RemoveFile(sync + L"release");
    }

    int Run(const std::string &role, const std::string &combo = "0")
    {
        return kirotest::RunSelf({"--gtest_filter=DevLockChild.Role"}, {{"KIRO_LOCK_ROLE", role},
                                                                      {"KIRO_LOCK_COMBO", combo},
                                                                      {"KIRO_LOCK_SYNC", kirotest::Utf8(sync)}});
    }

    std::unique_ptr<sim::CSimServer> server;
    std::unique_ptr<CKiroDev> dev;
    std::wstring sync;
};

TEST_F(DevLockProcesses, FourReadersNeverInterleave)
{
    for (const char *combo : {"0", "1"}) {
        SimStats before;
        ASSERT_TRUE(SimLink::QueryStats(dev->m_szDevPath, before, true));
        int rc[4] = {-1, -1, -1, -1};
        std::vector<std::thread> kids;
        for (int i = 0; i < 4; ++i)
            kids.emplace_back([&, i] { rc[i] = Run("reader", combo); });
        for (auto &k : kids)
            k.join();
        for (int r : rc)
            EXPECT_EQ(r, 0) << "combo " << combo;
        SimStats s;
        ASSERT_TRUE(SimLink::QueryStats(dev->m_szDevPath, s));
        EXPECT_GE(s.requests, 4u * 1000u * 2u) << "combo " << combo;
        EXPECT_EQ(s.interleaved, 0u) << "combo " << combo;
    }
}

TEST_F(DevLockProcesses, SlotOfAKilledOwnerIsTakenOverAtOnce)
{
    ASSERT_EQ(Run("die"), 0);
    ASSERT_TRUE(kirotest::FileExists(sync + L"held"));
    EXPECT_FALSE(SlotText(dev->m_hDevMapping).empty());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(dev->LockDeviceControl(TRUE));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(SlotText(dev->m_hDevMapping), MyIdentity());
    EXPECT_TRUE(dev->LockDeviceControl(FALSE));
    EXPECT_TRUE(SlotText(dev->m_hDevMapping).empty());
}

TEST_F(DevLockProcesses, LiveSlowOwnerKeepsItsSlot)
{
    int rc = -1;
    std::thread kid([&] { rc = Run("slow"); });
    ASSERT_TRUE(WaitForFile(sync + L"held", 20000));
    EXPECT_FALSE(dev->LockDeviceControl(TRUE));  // gives up after its 5000 polls
    EXPECT_TRUE(dev->LockDeviceControl(FALSE));  // the caller's release must not rob the owner
    EXPECT_FALSE(SlotText(dev->m_hDevMapping).empty());
    kirotest::WriteText(sync + L"release", "");
    kid.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(SlotText(dev->m_hDevMapping).empty());
    EXPECT_TRUE(dev->LockDeviceControl(TRUE));
    EXPECT_TRUE(dev->LockDeviceControl(FALSE));
}

TEST_F(DevLockProcesses, ComboSlotDoesNotBlockSingleExchanges)
{
    int rc = -1;
    std::thread kid([&] { rc = Run("combo"); });
    ASSERT_TRUE(WaitForFile(sync + L"held", 20000));
    const auto t0 = std::chrono::steady_clock::now();
    BYTE buf[32];
    EXPECT_TRUE(dev->XuSeqContext(XU_CTRL_REG, 0, 0, 32, buf));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    kirotest::WriteText(sync + L"release", "");
    kid.join();
    EXPECT_EQ(rc, 0);
}

TEST(DevLock, ReleaseWithoutTakeChangesNothing)
{
    CKiroDev dev;
    dev.m_szDevPathMapping = L"KIRO-LOCK-TEST-" + std::to_wstring(port::CurrentProcessId());
    dev.m_szDevApPathMapping = dev.m_szDevPathMapping + L"_TIVEX";
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    EXPECT_TRUE(dev.LockDeviceControl(TRUE));
    EXPECT_EQ(SlotText(dev.m_hDevMapping), MyIdentity());
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    EXPECT_TRUE(SlotText(dev.m_hDevMapping).empty());
    // The two slots are separate blocks.
    EXPECT_TRUE(dev.LockDevComboCmd(TRUE));
    EXPECT_TRUE(dev.LockDeviceControl(TRUE));
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    EXPECT_EQ(SlotText(dev.m_hDevApMapping), MyIdentity());
    EXPECT_TRUE(dev.LockDevComboCmd(FALSE));
}

}  // namespace
