// What the benchmark programs share: their --exchanges=N mode (N 2-byte
// register reads of the listed camera 0 and nothing else, so that the
// difference of two runs under callgrind or strace is the exchanges' own
// cost) and the Google Benchmark run.
#pragma once

#include "KiroSDK.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace kiro::bench {

// N from --exchanges=N, or -1.
inline long ExchangesArg(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--exchanges=", 12) == 0)
            return std::atol(argv[i] + 12);
    return -1;
}

// The reads on the listed camera 0; the list is freed after them.
inline int ReadRegisters(long n)
{
    BYTE b[2];
    for (long i = 0; i < n; ++i)
        if (!TIVEX_RegRead(0x0020, 2, b, 0))
            return 1;
    TIVEX_FreeDevs();
    return 0;
}

inline int RunBenchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kiro::bench
