// Windows: the guard around an enumeration worker takes a machine fault of
// the library's own code on the guarded thread, and nothing else: faults
// that system code raises and handles itself (memory probes), on the guarded
// thread or beside it, go on to their own handlers.
#include "port/event.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

namespace {

volatile int *g_pNowhere = nullptr;

// Address space that is reserved and never committed: reading it faults (a
// null pointer would be refused before any read).
const void *Unreadable()
{
    static void *p = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    return p;
}

struct Probe {
    int probes = 0;
    int bad = 0;
};

// IsBadReadPtr reads the memory and handles the access violation itself.
void ProbeNull(void *p)
{
    Probe &r = *static_cast<Probe *>(p);
    for (int i = 0; i < 50; ++i, ++r.probes)
        if (IsBadReadPtr(Unreadable(), sizeof(int)))
            ++r.bad;
}

void WriteNowhere(void *)
{
    *g_pNowhere = 1;
}

TEST(RunGuarded, OwnFaultIsTakenSystemProbesPassOn)
{
    // The library's own fault ends the body; the thread goes on.
    EXPECT_FALSE(kiro::port::RunGuarded(&WriteNowhere, nullptr));

    Probe inside;
    EXPECT_TRUE(kiro::port::RunGuarded(&ProbeNull, &inside));
    EXPECT_EQ(inside.probes, 50);
    EXPECT_EQ(inside.bad, 50);
}

TEST(RunGuarded, AnotherThreadsHandledFaultsPassOn)
{
    ASSERT_NE(Unreadable(), nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> beside{0}, besideBad{0};
    std::thread other([&] {
        while (!stop) {
            if (IsBadReadPtr(Unreadable(), sizeof(int)))
                ++besideBad;
            ++beside;
        }
    });
    // The guarded calls run while the other thread's probes do.
    while (beside.load() < 10)
        Sleep(1);
    int guarded = 0, own = 0, rounds = 0;
    const int from = beside.load();
    for (; rounds < 200 || beside.load() < from + 200; ++rounds) {
        Probe p;
        if (kiro::port::RunGuarded(&ProbeNull, &p) && p.bad == 50)
            ++guarded;
        if (!kiro::port::RunGuarded(&WriteNowhere, nullptr))
            ++own;
    }
    stop = true;
    other.join();
    EXPECT_EQ(guarded, rounds);
    EXPECT_EQ(own, rounds);
    EXPECT_EQ(besideBad.load(), beside.load());
}

}  // namespace
