// Enumerate/free cycles on several virtual cameras must not leak: every
// device object, worker thread, mapping and handle an enumeration creates goes
// again with the free. Checked by the heap in use (every build) and, in the
// AddressSanitizer build, by LeakSanitizer for blocks nobody points to.
#include "KiroSDK.h"
#include "common/TestSupport.h"
#include "sim/SimHost.h"
#include "sim/SimPersona.h"
#include "sim/SimServer.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define KIRO_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIRO_TEST_LSAN 1
#endif
#endif
#ifdef KIRO_TEST_LSAN
#include <sanitizer/lsan_interface.h>
// Part of every sanitizer runtime; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace kirotest;

namespace {

size_t HeapInUse()
{
#ifdef KIRO_TEST_LSAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

int Cycles()
{
    const char *v = std::getenv("KIRO_LEAK_CYCLES");
    return v && *v ? std::atoi(v) : 1000;
}

TEST(EnumFreeCycles, LeaveNoMemoryBehind)
{
    // Four cameras of both generations and both ROM kinds, served in this
    // process so that their own exchange records can be set aside: those
    // grow by design up to their bound and are no loss of the library's.
    auto host = std::make_shared<kiro::sim::CSimHost>("cycles");
    host->SetLog([](const std::string &) {});
    for (const char *name : {"default", "gen-a", "flash-a", "eeprom-b"}) {
        kiro::sim::SimPersona p;
        ASSERT_TRUE(kiro::sim::BuiltinPersona(name, p)) << name;
        ASSERT_TRUE(host->AddCamera(p)) << name;
    }
    kiro::sim::CSimServer server(host);
    std::string err;
    ASSERT_TRUE(server.Start("tcp:127.0.0.1:0", err)) << err;
    SetEnv("KIRO_SIM", server.Endpoint().c_str());
    const BYTE expected = 4;
    auto cycle = [&](int i) {
        ASSERT_TRUE(TIVEX_EnumDevs()) << "cycle " << i;
        BYTE n = 0;
        ASSERT_EQ(TIVEX_GetDevCount(&n), expected) << "cycle " << i;
        ASSERT_TRUE(TIVEX_FreeDevs()) << "cycle " << i;
        ASSERT_EQ(TIVEX_GetDevCount(&n), 0) << "cycle " << i;
    };
    auto heapInUse = [&] {
        for (auto &c : host->AllCameras())
            c->ClearRecords();
        return HeapInUse();
    };
    // The first cycles build what lives for the whole process (the trace
    // state, the runtime's thread caches, the server's connection list).
    for (int i = 0; i < 20; ++i)
        cycle(i);
    const size_t before = heapInUse();
    const int cycles = Cycles();
    for (int i = 0; i < cycles; ++i) {
        cycle(i);
        if (HasFatalFailure())
            return;
    }
    const size_t after = heapInUse();
    // A device object alone is larger than this; what is left is allocator
    // slack, not a lost object per cycle.
    const size_t allowed = 16 * 1024;
    EXPECT_LE(after, before + allowed) << "heap grew from " << before << " to " << after << " bytes over "
                                       << cycles << " cycles";
#ifdef KIRO_TEST_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found unreachable blocks";
#endif
    SetEnv("KIRO_SIM", nullptr);
}

}  // namespace
