// The XU interrupt wait loop: Open blocks until Close from another thread,
// each camera notification calls the host back and registers anew, and a
// failed event creation ends Open instead of spinning.
#include "SimDevice.h"
#include "UvcSysSwap.h"

#include "common/TraceTail.h"
#include "port/port.h"

#include "KiroSDK.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace kiro;
using kirotest::SimDevice;

namespace {

std::atomic<int> g_nCalls{0};
std::atomic<int> g_nLastIndex{-1};
void OnInterrupt(BYTE bIndex)
{
    g_nLastIndex = bIndex;
    ++g_nCalls;
}

// Waits (bounded) until the loop has made its `passes`-th registration.
bool WaitRegistered(CKiroDev &dev, size_t passes, const kirotest::TraceTail &trace)
{
    for (int i = 0; i < 300; ++i) {
        size_t n = 0;
        for (auto &l : trace.Lines())
            if (l.rfind("register for auto update events, m_hXuInterruptEvent:", 0) == 0)
                ++n;
        if (n >= passes && dev.m_hXuInterruptEvent)
            return true;
        port::SleepMs(10);
    }
    return false;
}

TEST(XuInterrupt, CloseWithoutOpenFailsAtOnce)
{
    EXPECT_FALSE(TIVEX_CloseXuInterruptEvent(0));   // no device listed
    SimDevice s;
    ASSERT_TRUE(s.Open("default"));
    s.List();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TIVEX_CloseXuInterruptEvent(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(s.dev->m_bXuIntLoopState.load(), 2);
    EXPECT_TRUE(TIVEX_SetCallBackFunction(nullptr, 0));
    EXPECT_FALSE(TIVEX_SetCallBackFunction(nullptr, 1));
    EXPECT_FALSE(TIVEX_OpenXuInterruptEvent(1));
}

TEST(XuInterrupt, NotificationCallsBackAndRegistersAgainUntilClose)
{
    SimDevice s;
    ASSERT_TRUE(s.Open("default"));
    s.List();
    kirotest::TraceTail trace;
    g_nCalls = 0;
    g_nLastIndex = -1;
    ASSERT_TRUE(TIVEX_SetCallBackFunction(OnInterrupt, 0));

    testing::internal::CaptureStdout();
    auto open = std::async(std::launch::async, [] { return TIVEX_OpenXuInterruptEvent(0); });
    ASSERT_TRUE(WaitRegistered(*s.dev, 1, trace));
    EXPECT_EQ(s.dev->m_bXuIntLoopState.load(), 1);

    ASSERT_TRUE(s.host->Interrupt(s.camera->Id()));
    for (int i = 0; i < 300 && g_nCalls == 0; ++i)
        port::SleepMs(10);
    EXPECT_EQ(g_nCalls.load(), 1);
    EXPECT_EQ(g_nLastIndex.load(), 0);
    // The loop registered again with an event of its own.
    ASSERT_TRUE(WaitRegistered(*s.dev, 2, trace));

    const auto start = std::chrono::steady_clock::now();
    std::future<BOOL> close = std::async(std::launch::async, [] { return TIVEX_CloseXuInterruptEvent(0); });
    EXPECT_TRUE(close.get());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_LT(took, std::chrono::milliseconds(1200));
    ASSERT_EQ(open.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(open.get());
    const std::string out = testing::internal::GetCapturedStdout();

    // Close's wake-up is not a notification.
    EXPECT_EQ(g_nCalls.load(), 1);
    EXPECT_EQ(trace.Count("dwError:0"), 2u);
    EXPECT_TRUE(trace.Has("CloseXuInterruptEvent"));
    EXPECT_NE(out.find("Wait returned : 0\nWait returned : 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Wait failed"), std::string::npos) << out;
    EXPECT_EQ(s.dev->m_hXuInterruptEvent, nullptr);
    EXPECT_EQ(s.dev->m_bXuIntLoopState.load(), 2);
    // Nothing is armed any more: a late notification calls nobody.
    s.host->Interrupt(s.camera->Id());
    port::SleepMs(100);
    EXPECT_EQ(g_nCalls.load(), 1);
    TIVEX_SetCallBackFunction(nullptr, 0);
}

TEST(XuInterrupt, FailedEventCreationEndsOpen)
{
    SimDevice s;
    ASSERT_TRUE(s.Open("default"));
    s.List();
    kirotest::UvcSysSwap swap;
    swap.calls().createEvent = [](bool, bool) -> HANDLE { return nullptr; };
    testing::internal::CaptureStdout();
    auto open = std::async(std::launch::async, [] { return TIVEX_OpenXuInterruptEvent(0); });
    ASSERT_EQ(open.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(open.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateEvent failed\n");
    EXPECT_EQ(s.dev->m_bXuIntLoopState.load(), 2);
    EXPECT_FALSE(TIVEX_CloseXuInterruptEvent(0));
}

// Two host threads waiting on one camera: each gets every notification, and
// one Close (or the camera leaving the bus) ends both.
TEST(XuInterrupt, EveryWaiterIsReleasedByCloseAndByRemoval)
{
    struct Waiters {
        std::atomic<int> ended{0};
        std::atomic<BOOL> result[2] = {{-1}, {-1}};
    };
    for (const bool removal : {false, true}) {
        SimDevice s;
        ASSERT_TRUE(s.Open("default"));
        s.List();
        // A waiter that stays blocked still uses the device: on any failure
        // the device leaves the list but stays alive for it.
        auto keep = [&](std::shared_ptr<Waiters> &w) {
            if (w->ended == 2)
                return;
            auto &devs = Ctrl().m_oDevs;
            for (auto it = devs.begin(); it != devs.end(); ++it)
                if (*it == s.dev.get()) {
                    devs.erase(it);
                    break;
                }
            Ctrl().DevsIndexUpdate();
            s.dev.release();
            new std::shared_ptr<sim::CSimHost>(s.host);
            new std::shared_ptr<sim::CSimCamera>(s.camera);
        };
        auto w = std::make_shared<Waiters>();
        std::unique_ptr<void, std::function<void(void *)>> guard(reinterpret_cast<void *>(1),
                                                                 [&](void *) { keep(w); });
        g_nCalls = 0;
        ASSERT_TRUE(TIVEX_SetCallBackFunction(OnInterrupt, 0));
        kirotest::TraceTail trace;
        for (int k = 0; k < 2; ++k)
            std::thread([w, k] {
                w->result[k] = TIVEX_OpenXuInterruptEvent(0);
                ++w->ended;
            }).detach();
        ASSERT_TRUE(WaitRegistered(*s.dev, 2, trace)) << removal;

        ASSERT_TRUE(s.host->Interrupt(s.camera->Id()));
        for (int i = 0; i < 300 && g_nCalls < 2; ++i)
            port::SleepMs(10);
        EXPECT_EQ(g_nCalls.load(), 2) << removal;
        ASSERT_TRUE(WaitRegistered(*s.dev, 4, trace)) << removal;

        if (removal)
            s.camera->SetAttached(false);
        else
            EXPECT_TRUE(TIVEX_CloseXuInterruptEvent(0));
        for (int i = 0; i < 300 && w->ended < 2; ++i)
            port::SleepMs(10);
        ASSERT_EQ(w->ended.load(), 2) << "a waiter stayed blocked (" << (removal ? "removal" : "close") << ")";
        // Ended by Close: TRUE; ended because the camera left: FALSE.
        EXPECT_EQ(w->result[0].load(), removal ? FALSE : TRUE);
        EXPECT_EQ(w->result[1].load(), removal ? FALSE : TRUE);
        EXPECT_EQ(s.dev->m_hXuInterruptEvent, nullptr);
        EXPECT_EQ(s.dev->m_bXuIntLoopState.load(), 2);
        EXPECT_FALSE(TIVEX_CloseXuInterruptEvent(0));
        TIVEX_SetCallBackFunction(nullptr, 0);
    }
}

}  // namespace
