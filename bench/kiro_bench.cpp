// What users wait for — upgrade, read-back, dump, detection, enumeration,
// many cameras upgraded at once — through the C API against in-process
// virtual cameras whose timing model is on, at two links: a host stack's
// 1 ms round trip per control transfer plus its data packets (the default),
// and the bus alone (125 us per transfer, the best case). The ROM part is
// busy as its datasheet says. Every figure comes with the number of control
// transfers it took and with the floor the same model gives: the data moved
// once, the read-back once, the quickest erase that leaves the upgrade's
// range 0xFF, and the page programs, one after the other.
//
//   kiro_bench [benchmark options]      the benchmarks (scripts/bench.sh)
//   kiro_bench --exchanges=N            N register reads and nothing else,
//                                       for instruction and system-call
//                                       counts under callgrind and strace
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "ctrl/KiroCtrl.h"
#include "dev/FlashTable.h"
#include "dev/KiroDev.h"
#include "image/Upgrade.h"
#include "port/port.h"
#include "sdk/KiroSDKApp.h"
#include "sim/SimHost.h"
#include "sim/SimTiming.h"
#include "uvc/SimLink.h"

#include <benchmark/benchmark.h>

#include "BenchMain.h"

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

// The link of a benchmark: the model off (the library's own cost), a host
// stack's round trip (1 ms plus the data packets), or the bus alone.
enum Link { LINK_OFF, LINK_HOST, LINK_BUS };

sim::SimTiming Model(Link link)
{
    sim::SimTiming m;
    m.on = link != LINK_OFF;
    m.linkUs = link == LINK_BUS ? -1 : sim::kDefaultLinkRoundTripUs;
    return m;
}

// A camera of generation A or B with the 64 KiB W25X05CL or a 32 KiB EEPROM.
sim::SimPersona Persona(bool genB, RomKind rom, Link link)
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
    p.timing = Model(link);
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

// The link moving `bytes` once in the largest transfers the camera takes
// (516-byte packets carrying 512 data bytes).
double LinkUs(Link link, DWORD bytes)
{
    return static_cast<double>((bytes + 511) / 512) * Model(link).TransferUs(516);
}

// What no upgrade can beat on this model: the image over the link once, the
// read-back once, the quickest erase the part's own commands offer that
// leaves the plain upgrade's range (the whole 64 KiB part) 0xFF, and every
// 256-byte page programmed; for an EEPROM, which has no erase, the whole
// EEPROM written and read back and each 32-byte page's write cycle. The
// model overlaps none of these, so neither does the floor.
double UpgradeFloorUs(Link link, RomKind rom, DWORD bytes)
{
    const sim::SimTiming m = Model(link);
    if (rom == EEPROM)
        return 2 * LinkUs(link, bytes) + static_cast<double>(bytes / 32) * m.eepromWriteCycleUs;
    const FlashInfo &row = SupportedFlashTable[kRowW25X05CL];
    const DWORD part = FlashChipSize(row);
    const DWORD block = row.SpiBEcmd == 0xD8 ? 0x10000 : row.SpiBEcmd == 0x52 ? 0x8000 : 0;
    const double erase = static_cast<double>(m.QuickestEraseUs(part, part, row.SpiCEcmd != 0xFF, block));
    return 2 * LinkUs(link, bytes) + erase + static_cast<double>(bytes / 256) * m.pageProgramUs;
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

enum UpgradeWay { PLAIN, FAST };

void BM_Upgrade(benchmark::State &state)
{
    const bool genB = state.range(0) != 0;
    const RomKind rom = static_cast<RomKind>(state.range(1));
    const UpgradeWay way = static_cast<UpgradeWay>(state.range(2));
    const Link link = static_cast<Link>(state.range(3));
    auto host = FreshHost();
    host->AddCamera(Persona(genB, rom, link));
    if (!ListAll(1)) {
        state.SkipWithError("camera not listed");
        return;
    }
    const DWORD used = rom == FLASH ? kFlashImage : kEepromSize;
    auto img = Image(used);
    for (auto _ : state) {
        const uint64_t before = Requests(host);
        const auto t0 = Clock::now();
        BOOL ok = FALSE;
        if (way == PLAIN)
            ok = TIVEX_Upgrade(img.data(), 0);
        else
            ok = TIVEX_ExUpgradeWithProgress(img.data(), used, nullptr, nullptr, 0);
        const double wall = Us(Clock::now() - t0);
        state.SetIterationTime(wall / 1e6);
        if (!ok) {
            state.SkipWithError("upgrade failed");
            return;
        }
        Report(state, Requests(host) - before, link != LINK_OFF ? UpgradeFloorUs(link, rom, used) : 0, wall);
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
    const Link link = static_cast<Link>(state.range(3));
    auto host = FreshHost();
    host->AddCamera(Persona(genB, rom, link));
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
        Report(state, Requests(host) - before, way == DETECT || way == IDENTIFY || link == LINK_OFF ? 0 : LinkUs(link, len),
               wall);
    }
}

// ---- enumeration ---------------------------------------------------------------

void BM_Enumerate(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    auto host = FreshHost();
    for (size_t i = 0; i < n; ++i)
        host->AddCamera(Persona(true, FLASH, static_cast<Link>(state.range(1))));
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

// n cameras on one host, each upgraded by a thread of its own; the scaling
// is against one camera's time at the same link (the n = 1 row's).
void BM_ConcurrentUpgrade(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const Link link = static_cast<Link>(state.range(1));
    auto host = FreshHost();
    for (size_t i = 0; i < n; ++i)
        host->AddCamera(Persona(true, FLASH, link));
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

int Exchanges(long n)
{
    auto host = FreshHost();
    host->AddCamera(Persona(true, FLASH, LINK_OFF));
    if (!ListAll(1))
        return 1;
    return bench::ReadRegisters(n);
}

}  // namespace

// generation (0 A, 1 B), ROM kind, way, link (0 model off, 1 host round
// trip, 2 bus alone). With the model off the flash is busy for a fixed
// number of status reads, so the transfer counts do not depend on how fast
// the host runs; with it on, polls depend on time.
BENCHMARK(BM_Upgrade)
    ->ArgNames({"genB", "eeprom", "way", "link"})
    ->ArgsProduct({{0, 1}, {FLASH, EEPROM}, {PLAIN, FAST}, {LINK_OFF, LINK_HOST, LINK_BUS}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)
    ->ArgNames({"genB", "eeprom", "way", "link"})
    ->ArgsProduct({{0, 1}, {FLASH, EEPROM}, {DUMP_FAST, DUMP_32, VERIFY_PIECES, DETECT, IDENTIFY, DUMP_TOOL},
                   {LINK_OFF, LINK_HOST, LINK_BUS}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enumerate)
    ->ArgNames({"cameras", "link"})
    ->ArgsProduct({{1, 16, 64}, {LINK_OFF, LINK_HOST, LINK_BUS}})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentUpgrade)
    ->ArgNames({"cameras", "link"})
    ->ArgsProduct({{1, 4, 16}, {LINK_HOST, LINK_BUS}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // NOVERIFY=1: the upgrades without their read-backs, for the cost of
    // verification at each link.
    if (std::getenv("NOVERIFY") != nullptr)
        TIVEX_ExSetRomVerify(FALSE);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--phases") == 0) {
            auto host = FreshHost();
            host->AddCamera(Persona(std::getenv("GENB") != nullptr, FLASH,
                                    std::getenv("BUS") != nullptr ? LINK_BUS : LINK_HOST));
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
    if (const long n = bench::ExchangesArg(argc, argv); n >= 0)
        return Exchanges(n);
    return bench::RunBenchmarks(argc, argv);
}
