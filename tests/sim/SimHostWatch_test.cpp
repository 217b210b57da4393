// The bus watch of a host: its thread runs only while somebody watches, so
// that a host whose cameras live inside a library (the built-in form) has no
// thread left to join when the library is unloaded after its last watcher
// went.
#include "sim/SimHost.h"
#include "sim/SimPersona.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kiro::sim;

namespace {

bool WaitFor(const std::atomic<int> &n, int want)
{
    for (int i = 0; i < 200 && n.load() < want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return n.load() >= want;
}

TEST(SimHostWatch, BusThreadEndsWithTheLastWatcherAndComesBackWithTheNext)
{
    SimPersona p;
    ASSERT_TRUE(BuiltinPersona("default", p));
    CSimHost host;
    auto cam = host.AddCamera(p);
    ASSERT_TRUE(cam);
    EXPECT_FALSE(host.BusThreadRunning());

    std::atomic<int> removals{0}, arrivals{0};
    auto count = [&](const SimEvent &e) {
        if (e.kind == EV_REMOVAL)
            ++removals;
        else if (e.kind == EV_ARRIVAL)
            ++arrivals;
    };
    const uint64_t a = host.Watch(count), b = host.Watch([](const SimEvent &) {});
    EXPECT_TRUE(host.BusThreadRunning());
    host.Unwatch(a);
    EXPECT_TRUE(host.BusThreadRunning());
    host.Unwatch(b);
    EXPECT_FALSE(host.BusThreadRunning());

    // A watch begun afterwards hears the bus again.
    const uint64_t c = host.Watch(count);
    cam->SetAttached(false);
    EXPECT_TRUE(WaitFor(removals, 1));
    cam->SetAttached(true);
    EXPECT_TRUE(WaitFor(arrivals, 1));
    host.Unwatch(c);
    EXPECT_FALSE(host.BusThreadRunning());
    EXPECT_EQ(removals.load(), 1);
    EXPECT_EQ(arrivals.load(), 1);
}

}  // namespace
