// Load on the locks and the transport: sixteen cameras upgraded at once from
// one process, and the host-process roles of tests/scripts/stress_processes.sh
// (several processes on one camera of a server process; skipped unless the
// script sets KIRO_STRESS_ROLE and KIRO_STRESS_SYNC).
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "common/TestFiles.h"
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"
#include "sdk/KiroSDKApp.h"
#include "common/TestSupport.h"
#include "uvc/SimLink.h"
#include "sim/SimHost.h"
#include "sim/SimServer.h"
#include "port/port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace kiro;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<BYTE>;

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string Env(const char *n)
{
    const char *v = std::getenv(n);
    return v ? v : "";
}

TEST(Stress, SixteenCamerasUpgradedAtOnceAllVerify)
{
    std::string personas = "builtin:";
    for (int i = 0; i < 16; ++i)
        personas += i ? ",default" : "default";
    kirotest::SetEnv("KIRO_SIM", personas.c_str());
    ASSERT_TRUE(TIVEX_EnumDevs());
    BYTE n = 0;
    TIVEX_GetDevCount(&n);
    ASSERT_EQ(n, 16);
    ASSERT_TRUE(TIVEX_QueryExtRom());

    // A different image for every camera, so that a write that reached the
    // wrong camera shows.
    std::vector<Bytes> images(16, Bytes(0x10000, 0xFF));
    for (int c = 0; c < 16; ++c)
        for (DWORD i = 0; i < 0x2000; ++i)
            images[c][i] = static_cast<BYTE>(c * 17 + i * 3 + (i >> 8));
    std::vector<int> ok(16, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < 16; ++c)
        threads.emplace_back([&, c] { ok[c] = TIVEX_Upgrade(images[c].data(), static_cast<BYTE>(c)) ? 1 : 0; });
    for (auto &t : threads)
        t.join();

    for (int c = 0; c < 16; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(ok[c], 1);
        WCHAR path[512] = {};
        ASSERT_TRUE(TIVEX_GetDevPath(path, static_cast<BYTE>(c)));
        std::shared_ptr<sim::CSimCamera> cam;
        for (auto &k : SimLink::Builtin()->AllCameras())
            if (kirotest::Utf8(path) == k->DevicePath())
                cam = k;
        ASSERT_TRUE(cam);
        Bytes rom(0x10000);
        cam->WithFirmware([&](sim::CSimFirmware &fw) {
            fw.Space(sim::SPACE_EXT_ROM).Read(0, rom.data(), rom.size());
            return 0;
        });
        EXPECT_TRUE(rom == images[c]) << "camera " << c << " does not hold its image";
    }
    TIVEX_FreeDevs();
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

// Two threads of one process on one camera: windowed transfers beside
// 16-bit reads of window 0. Each gets its own window's bytes.
TEST(Stress, SixteenBitReadsBesideWindowedTransfersKeepTheirWindow)
{
    kirotest::SetEnv("KIRO_SIM", "builtin:default");
    auto cam = SimLink::Builtin()->AllCameras().at(0);
    Bytes low(16), high(48);
    for (int i = 0; i < 16; ++i)
        low[i] = static_cast<BYTE>(0x40 + i);
    for (int i = 0; i < 48; ++i)
        high[i] = static_cast<BYTE>(0x90 + i);
    cam->WithFirmware([&](sim::CSimFirmware &fw) {
        fw.Space(sim::SPACE_REG).Write(0x0000, low.data(), low.size());
        fw.Space(sim::SPACE_REG).Write(0x0001FFF0, high.data(), high.size());
        return 0;
    });
    ASSERT_TRUE(TIVEX_EnumDevs());
    std::atomic<int> wrongLow{0}, wrongHigh{0}, failed{0};
    std::thread windowed([&] {
        for (int i = 0; i < 300; ++i) {
            Bytes b(48);
            failed += !TIVEX_DwRegRead(0x0001FFF0, 48, b.data(), 0);
            wrongHigh += b != high;
        }
    });
    for (int i = 0; i < 1500; ++i) {
        Bytes b(16);
        failed += !TIVEX_RegRead(0x0000, 16, b.data(), 0);
        wrongLow += b != low;
    }
    windowed.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrongLow.load(), 0) << "16-bit reads answered from another caller's window";
    EXPECT_EQ(wrongHigh.load(), 0);
    TIVEX_FreeDevs();
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

// Upgrades of a camera served to two processes, while the other process
// loops 32 KiB windowed reads of window 1. The upgrade holds the multi-step
// lock for its whole sequence, so the reader waits (it may fail a read
// whose lock wait gives up) and nothing of either lands in the other's
// window: window 0 holds each image, window 1 the user area as it was.
TEST(Stress, UpgradesBesideAWindowedReaderInAnotherProcess)
{
    auto host = std::make_shared<sim::CSimHost>("kiro-sim-upgrade-reader");
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    p.rom.flashRow = 36;   // WINBOND W25X10CL, 128 KiB
    p.extRomSize = 0x20000;
    p.rom.chosen = true;
    p.rom.eepromWriteCycleUs = 0;
    p.instanceId = "UPR-" + std::to_string(port::CurrentProcessId());
    auto cam = host->AddCamera(p);
    ASSERT_TRUE(cam);
    const Bytes high(0x10000, 0x3C);
    cam->WithFirmware([&](sim::CSimFirmware &fw) {
        fw.Space(sim::SPACE_EXT_ROM).Write(0x10000, high.data(), high.size());
        return 0;
    });
    sim::CSimServer server(host);
    std::string err;
    ASSERT_TRUE(server.Start("tcp:127.0.0.1:0", err)) << err;
    kirotest::SetEnv("KIRO_SIM", server.Endpoint().c_str());
    ASSERT_TRUE(TIVEX_EnumDevs());
    BYTE n = 0;
    TIVEX_GetDevCount(&n);
    ASSERT_EQ(n, 1);
    ASSERT_TRUE(TIVEX_QueryExtRom());
    ASSERT_TRUE(TIVEX_ExtRomWriteEnable(1, 0));

    kirotest::TempDir sync;
    const std::string dir = sync.Narrow("");
    int rc = -1;
    // The reader is one whole run of its role, not a shard of this program.
    const std::string shards = Env("GTEST_TOTAL_SHARDS"), shard = Env("GTEST_SHARD_INDEX");
    kirotest::SetEnv("GTEST_TOTAL_SHARDS", nullptr);
    kirotest::SetEnv("GTEST_SHARD_INDEX", nullptr);
    std::thread reader([&] {
        rc = kirotest::RunSelf({"--gtest_filter=StressRole.Run"}, {{"KIRO_STRESS_ROLE", "windowed-reader"},
                                                                   {"KIRO_STRESS_SYNC", dir},
                                                                   {"KIRO_SIM", server.Endpoint()}});
    });
    bool reading = false;
    for (int i = 0; i < 3000 && !reading; ++i) {
        reading = std::filesystem::exists(sync.Path("reading"));
        if (!reading)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reading) << "the reader never read";
    for (int round = 0; round < 4 && reading; ++round) {
        SCOPED_TRACE(round);
        Bytes img(0x10000, 0xFF);
        for (DWORD i = 0; i < 0x6000; ++i)
            img[i] = static_cast<BYTE>(round * 31 + i * 5 + (i >> 9));
        const BOOL ok = round % 2 ? TIVEX_ExUpgradeWithProgress(img.data(), 0x6000, nullptr, nullptr, 0)
                                  : TIVEX_Upgrade(img.data(), 0);
        EXPECT_TRUE(ok);
        Bytes rom(0x20000);
        cam->WithFirmware([&](sim::CSimFirmware &fw) {
            fw.Space(sim::SPACE_EXT_ROM).Read(0, rom.data(), rom.size());
            return 0;
        });
        EXPECT_TRUE(std::equal(img.begin(), img.end(), rom.begin())) << "window 0 is not the image";
        EXPECT_TRUE(std::equal(high.begin(), high.end(), rom.begin() + 0x10000))
            << "an upgrade erased or wrote the user area in window 1";
    }
    std::ofstream(sync.Path("stop")) << "1";
    reader.join();
    if (!shards.empty()) {
        kirotest::SetEnv("GTEST_TOTAL_SHARDS", shards.c_str());
        kirotest::SetEnv("GTEST_SHARD_INDEX", shard.c_str());
    }
    EXPECT_EQ(rc, 0) << "the reader saw a wrong answer";
    TIVEX_FreeDevs();
    server.Stop();
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

// ---- roles of the multi-process run -------------------------------------

void Signal(const std::string &name) { std::ofstream(std::filesystem::path(Env("KIRO_STRESS_SYNC")) / name) << "1"; }

bool AwaitSignal(const std::string &name)
{
    const auto f = std::filesystem::path(Env("KIRO_STRESS_SYNC")) / name;
    for (int i = 0; i < 3000; ++i) {
        if (std::filesystem::exists(f))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The registers every role reads: 16 bytes at 0x0000 (one read exchange) and
// 48 bytes across the window boundary at 0x0001FFF0 (windows 1 and 2).
BOOL Read16(Bytes &out)
{
    out.assign(16, 0);
    return TIVEX_RegRead(0x0000, 16, out.data(), 0);
}

BOOL ReadWindowed(Bytes &out)
{
    out.assign(48, 0);
    return TIVEX_DwRegRead(0x0001FFF0, 48, out.data(), 0);
}

// The lock's time-out: 5000 polls of 1 ms, each poll a little longer than
// its sleep on a loaded machine.
constexpr long long kLockTimeoutMs = 5000;
constexpr long long kMarginMs = 2500;

TEST(StressRole, Run)
{
    const std::string role = Env("KIRO_STRESS_ROLE");
    if (role.empty() || Env("KIRO_STRESS_SYNC").empty())
        GTEST_SKIP() << "run by tests/scripts/stress_processes.sh";
    ASSERT_TRUE(TIVEX_EnumDevs());
    BYTE n = 0;
    TIVEX_GetDevCount(&n);
    ASSERT_EQ(n, 1);

    if (role == "worker") {
        // Every answer must equal the first one: nobody writes these
        // registers, so a differing answer is another process's reply.
        Bytes ref16, refW, b;
        ASSERT_TRUE(Read16(ref16));
        ASSERT_TRUE(ReadWindowed(refW));
        const int reads = std::atoi(Env("KIRO_STRESS_READS").c_str());
        const int windowed = std::atoi(Env("KIRO_STRESS_WINDOWED").c_str());
        int bad = 0, failed = 0;
        for (int i = 0, w = 0; i < reads || w < windowed; ++i) {
            if (i < reads) {
                failed += !Read16(b);
                bad += b != ref16;
            }
            // Windowed transfers spread over the run.
            if (w < windowed && (reads == 0 || i % (reads / windowed) == 0 || i >= reads)) {
                failed += !ReadWindowed(b);
                bad += b != refW;
                ++w;
            }
        }
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(bad, 0);
        std::printf("worker: %d reads, %d windowed transfers, %d failed, %d wrong\n", reads, windowed, failed, bad);
    } else if (role == "holder") {
        // Both slots of the camera, held until this process is killed.
        CKiroDev *dev = Ctrl().m_oDevs[0];
        ASSERT_TRUE(dev->LockDevComboCmd(TRUE));
        ASSERT_TRUE(dev->LockDeviceControl(TRUE));
        Signal("held");
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (role == "waiter") {
        // Windowed transfers (both slots) and single reads (the inner slot),
        // alternating, until 50 in a row succeed; no call may wait longer
        // than the lock's time-out. The calls begin while the slots are held.
        Signal("ready-" + Env("KIRO_STRESS_NAME"));
        ASSERT_TRUE(AwaitSignal("held"));
        Bytes ref16 = Bytes(16), refW = Bytes(48), b;
        const auto start = Clock::now();
        int inRow = 0, calls = 0, failures = 0;
        long long longest = 0;
        bool haveRef16 = false, haveRefW = false;
        while (inRow < 50 && MsSince(start) < 60000) {
            const bool windowed = calls % 2 == 0;
            const auto t0 = Clock::now();
            const BOOL ok = windowed ? ReadWindowed(b) : Read16(b);
            longest = std::max(longest, MsSince(t0));
            ++calls;
            if (!ok) {
                ++failures;
                inRow = 0;
                continue;
            }
            Bytes &ref = windowed ? refW : ref16;
            bool &have = windowed ? haveRefW : haveRef16;
            if (!have) {
                ref = b;
                have = true;
            }
            EXPECT_EQ(b, ref);
            ++inRow;
        }
        EXPECT_EQ(inRow, 50) << "the camera never became usable again";
        EXPECT_LE(longest, kLockTimeoutMs + kMarginMs) << "a call waited past the lock's time-out";
        std::printf("waiter: %d calls, %d failed while the slots were abandoned, longest %lld ms\n", calls, failures,
                    longest);
    } else if (role == "windowed-reader") {
        // 32 KiB of window 1 until told to stop: what the camera held there
        // (0x3C) or what a chip erase left (0xFF), never a mixture or bytes
        // of an image written to window 0.
        int reads = 0, failed = 0, wrong = 0;
        Bytes b(0x8000);
        const auto start = Clock::now();
        while (!std::filesystem::exists(std::filesystem::path(Env("KIRO_STRESS_SYNC")) / "stop") &&
               MsSince(start) < 120000) {
            if (!TIVEX_DwExtRomRead(0x10000, 0x8000, b.data(), 0)) {
                ++failed;
                continue;
            }
            if (reads++ == 0)
                Signal("reading");
            const BYTE v = b[0];
            wrong += (v != 0x3C && v != 0xFF) || !std::all_of(b.begin(), b.end(), [v](BYTE x) { return x == v; });
        }
        EXPECT_GT(reads, 0);
        EXPECT_EQ(wrong, 0);
        std::printf("windowed-reader: %d reads, %d failed, %d wrong\n", reads, failed, wrong);
    } else {
        FAIL() << "unknown role " << role;
    }
    TIVEX_FreeDevs();
}

}  // namespace
