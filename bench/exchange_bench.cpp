// The exchange path's own cost, with the link at zero: one 2-byte register
// read (a SET and a GET under the camera's locks), and register reads on
// many cameras from as many threads at once, which share nothing but the
// process. `--exchanges=N` runs N reads and nothing else, for callgrind and
// strace -c (the difference of two counts is the cost of the reads between).
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "sim/SimHost.h"
#include "sim/SimPersona.h"
#include "uvc/SimLink.h"

#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace kiro;

namespace {

constexpr int kMaxCameras = 16;

// `n` in-process cameras of generation B, timing model off, listed and
// identified as a host would before it works them.
std::shared_ptr<sim::CSimHost> Cameras(int n)
{
    static int serial = 0;
    const std::string choice = "builtin:" + std::string(static_cast<size_t>(++serial), ',');
    setenv("KIRO_SIM", choice.c_str(), 1);
    auto host = SimLink::Builtin();
    for (int i = 0; i < n; ++i) {
        sim::SimPersona p;
        sim::BuiltinPersona("flash-b", p);
        p.timing.on = false;
        host->AddCamera(p);
    }
    TIVEX_FreeDevs();
    BYTE count = 0;
    if (!TIVEX_EnumDevs() || !TIVEX_GetDevCount(&count) || count != n)
        return nullptr;
    for (BYTE i = 0; i < count; ++i)
        if (!TIVEX_ExQueryExtRomType(i))
            return nullptr;
    return host;
}

void BM_ExchangeRegRead2(benchmark::State &state)
{
    if (!Cameras(1)) {
        state.SkipWithError("camera not listed");
        return;
    }
    BYTE b[2];
    for (auto _ : state)
        if (!TIVEX_RegRead(0x0020, 2, b, 0))
            state.SkipWithError("read failed");
    state.SetItemsProcessed(state.iterations());
}

// Thread i reads camera i; items per second over the wall clock is the
// throughput of all threads together.
void BM_ExchangeRegRead2Threads(benchmark::State &state)
{
    if (state.thread_index() == 0 && !Cameras(state.threads())) {
        state.SkipWithError("cameras not listed");
        return;
    }
    const BYTE index = static_cast<BYTE>(state.thread_index());
    BYTE b[2];
    for (auto _ : state)
        if (!TIVEX_RegRead(0x0020, 2, b, index))
            state.SkipWithError("read failed");
    state.SetItemsProcessed(state.iterations());
}

int Exchanges(long n)
{
    if (!Cameras(1))
        return 1;
    return bench::ReadRegisters(n);
}

}  // namespace

BENCHMARK(BM_ExchangeRegRead2);
BENCHMARK(BM_ExchangeRegRead2Threads)->Threads(1)->Threads(kMaxCameras)->UseRealTime();

int main(int argc, char **argv)
{
    if (const long n = bench::ExchangesArg(argc, argv); n >= 0)
        return Exchanges(n);
    return bench::RunBenchmarks(argc, argv);
}
