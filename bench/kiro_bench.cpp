// What users wait for — upgrade, read-back, dump, detection, enumeration —
// through the C API against in-process virtual cameras whose timing model is
// on: each control transfer costs its USB 2.0 high-speed time and the ROM
// part is busy as its datasheet says. Every figure comes with the number of
// control transfers it took and with the floor the same model gives: the
// link moving the bytes once plus the part's own program and erase time.
// With the model off the library's own cost per exchange is measured.
//
//   kiro_bench [benchmark options]      the benchmarks (scripts/bench.sh)
//   kiro_bench --exchanges=N            N register reads and nothing else,
//                                       for instruction counts under callgrind
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"
#include "image/Upgrade.h"
#include "port/port.h"
#include "sdk/KiroSDKApp.h"
#include "sim/SimHost.h"
#include "sim/SimTiming.h"
#include "uvc/SimLink.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kiro;

namespace {

constexpr int kRowW25X05CL = 35;
constexpr DWORD kFlashImage = 0x10000;
constexpr DWORD kEepromSize = 0x8000;

// ---- cameras -----------------------------------------------------------------

// A fresh set of in-process cameras: a new spelling of an empty persona list
// makes a new host.
std::shared_ptr<sim::CSimHost> FreshHost()
{
    static int serial = 0;
    const std::string choice = "builtin:" + std::string(static_cast<size_t>(++serial), ',');
    setenv("KIRO_SIM", choice.c_str(), 1);
    return SimLink::Builtin();
}

enum RomKind { FLASH, EEPROM };

// A camera of generation A or B with the 64 KiB W25X05CL or a 32 KiB EEPROM.
sim::SimPersona Persona(bool genB, RomKind rom, bool timing)
{
    sim::SimPersona p;
    sim::BuiltinPersona(genB ? (rom == FLASH ? "flash-b" : "eeprom-b") : (rom == FLASH ? "flash-a" : "eeprom-a"), p);
    if (rom == FLASH) {
        p.rom.flashRow = kRowW25X05CL;
        p.extRomSize = 0x10000;
    } else {
        p.rom.eepromSize = kEepromSize;
        p.extRomSize = kEepromSize;
    }
    p.timing.on = timing;
    return p;
}

// Lists the host's cameras and identifies their ROMs, as a host does before
// it upgrades.
bool ListAll(size_t expect)
{
    TIVEX_FreeDevs();
    if (!TIVEX_EnumDevs())
        return false;
    BYTE n = 0;
    TIVEX_GetDevCount(&n);
    if (n != expect)
        return false;
    for (BYTE i = 0; i < n; ++i)
        if (!TIVEX_ExQueryExtRomType(i))
            return false;
    return true;
}

uint64_t Requests(const std::shared_ptr<sim::CSimHost> &host)
{
    uint64_t n = 0;
    for (auto &c : host->AllCameras())
        n += c->Stats().requests;
    return n;
}

std::vector<BYTE> Image(DWORD used)
{
    std::vector<BYTE> img(kUpgradeImageSize, 0xFF);
    for (DWORD i = 0; i < used; ++i)
        img[i] = static_cast<BYTE>(i * 7 + (i >> 8) + 1);
    if (used)
        img[used - 1] = 0x00;  // the last byte counts: the whole image is written
    return img;
}

// ---- the floor -----------------------------------------------------------------

const sim::SimTiming &Model()
{
    static const sim::SimTiming t = [] {
        sim::SimTiming m;
        m.on = true;
        return m;
    }();
    return t;
}

// The link moving `bytes` once in the largest transfers the camera takes
// (516-byte packets carrying 512 data bytes).
double LinkUs(DWORD bytes)
{
    return static_cast<double>((bytes + 511) / 512) * Model().TransferUs(516);
}

// Link once, every 256-byte page programmed, one chip erase (the W25X05CL
// has one); for an EEPROM every 32-byte page's write cycle and no erase.
double UpgradeFloorUs(RomKind rom, DWORD bytes)
{
    if (rom == EEPROM)
        return LinkUs(bytes) + static_cast<double>(bytes / 32) * Model().eepromWriteCycleUs;
    return LinkUs(bytes) + static_cast<double>(bytes / 256) * Model().pageProgramUs + Model().chipEraseUs;
}

void Report(benchmark::State &state, uint64_t transfers, double floorUs, double wallUs)
{
    state.counters["transfers"] = static_cast<double>(transfers);
    if (floorUs > 0) {
        state.counters["floor_ms"] = floorUs / 1000.0;
        state.counters["ratio"] = wallUs / floorUs;
    }
}

using Clock = std::chrono::steady_clock;
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- upgrade, read-back, dump, detection on the modeled link -----------------

enum UpgradeWay { PLAIN, EX_BEFORE, FAST };

void BM_Upgrade(benchmark::State &state)
{
    const bool genB = state.range(0) != 0;
    const RomKind rom = static_cast<RomKind>(state.range(1));
    const UpgradeWay way = static_cast<UpgradeWay>(state.range(2));
    const bool modeled = state.range(3) != 0;
    auto host = FreshHost();
    host->AddCamera(Persona(genB, rom, modeled));
    if (!ListAll(1)) {
        state.SkipWithError("camera not listed");
        return;
    }
    const DWORD used = rom == FLASH ? kFlashImage : kEepromSize;
    auto img = Image(used);
    UpgradeProgress progress = [](DWORD, DWORD, DWORD) { return true; };
    for (auto _ : state) {
        const uint64_t before = Requests(host);
        const auto t0 = Clock::now();
        BOOL ok = FALSE;
        if (way == PLAIN)
            ok = TIVEX_Upgrade(img.data(), 0);
        else if (way == EX_BEFORE)
            ok = RunUpgrade(img.data(), 0, &progress);  // what the extension did before its fast path
        else
            ok = TIVEX_ExUpgradeWithProgress(img.data(), used, nullptr, nullptr, 0);
        const double wall = Us(Clock::now() - t0);
        state.SetIterationTime(wall / 1e6);
        if (!ok) {
            state.SkipWithError("upgrade failed");
            return;
        }
        Report(state, Requests(host) - before, modeled ? UpgradeFloorUs(rom, used) : 0, wall);
    }
}

enum ReadWay { DUMP_FAST, DUMP_32, VERIFY_PIECES, DETECT, IDENTIFY, DUMP_TOOL };

// kirotool rom dump's pieces, each one 32-bit streamed read with its progress.
constexpr DWORD kToolDumpPiece = 0x4000;

void BM_Read(benchmark::State &state)
{
    const bool genB = state.range(0) != 0;
    const RomKind rom = static_cast<RomKind>(state.range(1));
    const ReadWay way = static_cast<ReadWay>(state.range(2));
    const bool modeled = state.range(3) != 0;
    auto host = FreshHost();
    host->AddCamera(Persona(genB, rom, modeled));
    if (!ListAll(1)) {
        state.SkipWithError("camera not listed");
        return;
    }
    const DWORD len = rom == FLASH ? kFlashImage : kEepromSize;
    std::vector<BYTE> out(len);
    for (auto _ : state) {
        const uint64_t before = Requests(host);
        const auto t0 = Clock::now();
        BOOL ok = TRUE;
        if (way == DUMP_FAST) {
            ok = TIVEX_DwExtRomRead512Fast(0, len, out.data(), 0);
        } else if (way == DUMP_32) {
            ok = TIVEX_DwExtRomRead(0, len, out.data(), 0);
        } else if (way == VERIFY_PIECES) {
            // The read-back of the fast upgrade: 16 KiB streamed pieces.
            for (DWORD a = 0; ok && a < len; a += 0x4000)
                ok = Ctrl().Dev(0)->XuExtRomRead512Fast(static_cast<WORD>(a), 0x4000, out.data() + a);
        } else if (way == DUMP_TOOL) {
            for (DWORD a = 0; ok && a < len; a += kToolDumpPiece)
                ok = TIVEX_DwExtRomRead512Fast(a, kToolDumpPiece, out.data() + a, 0);
        } else if (way == DETECT) {
            ok = TIVEX_ExQueryExtRomType(0);
        } else {
            // What enumeration asks of each camera once it has its handles.
            CKiroDev *d = Ctrl().Dev(0);
            ok = d->DevQueryBackendInfo() && d->DevQueryKiroParams();
        }
        const double wall = Us(Clock::now() - t0);
        state.SetIterationTime(wall / 1e6);
        if (!ok) {
            state.SkipWithError("read failed");
            return;
        }
        Report(state, Requests(host) - before, way == DETECT || way == IDENTIFY || !modeled ? 0 : LinkUs(len), wall);
    }
}

// ---- enumeration ---------------------------------------------------------------

void BM_Enumerate(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    auto host = FreshHost();
    for (size_t i = 0; i < n; ++i)
        host->AddCamera(Persona(true, FLASH, state.range(1) != 0));
    for (auto _ : state) {
        TIVEX_FreeDevs();
        const uint64_t before = Requests(host);
        const auto t0 = Clock::now();
        const BOOL ok = TIVEX_EnumDevs();
        const double wall = Us(Clock::now() - t0);
        state.SetIterationTime(wall / 1e6);
        BYTE listed = 0;
        TIVEX_GetDevCount(&listed);
        if (!ok || listed != n) {
            state.SkipWithError("not every camera listed");
            return;
        }
        state.counters["transfers_per_camera"] = static_cast<double>(Requests(host) - before) / static_cast<double>(n);
    }
    TIVEX_FreeDevs();
}

// ---- concurrent upgrades ----------------------------------------------------------

void BM_ConcurrentUpgrade(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    auto host = FreshHost();
    for (size_t i = 0; i < n; ++i)
        host->AddCamera(Persona(true, FLASH, true));
    if (!ListAll(n)) {
        state.SkipWithError("cameras not listed");
        return;
    }
    auto img = Image(kFlashImage);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::vector<BOOL> ok(n, FALSE);
        const auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                ok[i] = TIVEX_ExUpgradeWithProgress(img.data(), kFlashImage, nullptr, nullptr, static_cast<BYTE>(i));
            });
        for (auto &t : threads)
            t.join();
        const double wall = Us(Clock::now() - t0);
        state.SetIterationTime(wall / 1e6);
        for (BOOL b : ok)
            if (!b) {
                state.SkipWithError("an upgrade failed");
                return;
            }
        state.counters["KiB_per_s"] = static_cast<double>(n) * kFlashImage / 1024.0 / (wall / 1e6);
    }
}

// ---- the library's own cost at zero link --------------------------------------------

void BM_Exchange(benchmark::State &state)
{
    auto host = FreshHost();
    host->AddCamera(Persona(true, FLASH, false));
    if (!ListAll(1)) {
        state.SkipWithError("camera not listed");
        return;
    }
    BYTE b[2];
    const uint64_t before = Requests(host);
    for (auto _ : state)
        benchmark::DoNotOptimize(TIVEX_RegRead(0x0020, 2, b, 0));
    state.counters["transfers_per_exchange"] =
        static_cast<double>(Requests(host) - before) / static_cast<double>(state.iterations());
}

int Exchanges(long n)
{
    auto host = FreshHost();
    host->AddCamera(Persona(true, FLASH, false));
    if (!ListAll(1))
        return 1;
    BYTE b[2];
    for (long i = 0; i < n; ++i)
        if (!TIVEX_RegRead(0x0020, 2, b, 0))
            return 1;
    TIVEX_FreeDevs();
    return 0;
}

}  // namespace

// generation (0 A, 1 B), ROM kind, way, timing model. With the model off the
// flash is busy for a fixed number of status reads, so the transfer counts
// do not depend on how fast the host runs; with it on, polls depend on time.
BENCHMARK(BM_Upgrade)
    ->ArgNames({"genB", "eeprom", "way", "modeled"})
    ->ArgsProduct({{0, 1}, {FLASH, EEPROM}, {PLAIN, EX_BEFORE, FAST}, {0, 1}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)
    ->ArgNames({"genB", "eeprom", "way", "modeled"})
    ->ArgsProduct({{0, 1}, {FLASH, EEPROM}, {DUMP_FAST, DUMP_32, VERIFY_PIECES, DETECT, IDENTIFY, DUMP_TOOL}, {0, 1}})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enumerate)
    ->ArgNames({"cameras", "modeled"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentUpgrade)
    ->ArgName("cameras")->Arg(1)->Arg(4)->Arg(16)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exchange);

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--phases") == 0) {
            auto host = FreshHost();
            host->AddCamera(Persona(std::getenv("GENB") != nullptr, FLASH, true));
            ListAll(1);
            auto img = Image(kFlashImage);
            const auto t0 = Clock::now();
            DWORD last = 0;
            UpgradeProgress pr = [&](DWORD ph, DWORD d, DWORD t) {
                if (ph != last || d == t)
                    std::fprintf(stderr, "%.1f ms phase %u %u/%u req %llu\n", Us(Clock::now() - t0) / 1000, ph, d, t,
                                 (unsigned long long)Requests(host));
                last = ph;
                return true;
            };
            RunUpgradeFast(img.data(), 0, &pr);
            std::fprintf(stderr, "%.1f ms end\n", Us(Clock::now() - t0) / 1000);
            return 0;
        }
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--exchanges=", 12) == 0)
            return Exchanges(std::atol(argv[i] + 12));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
