// The cost of the trace log to a host: register exchanges through the C API
// against an in-process virtual camera (timing model off) with file output
// and every level on, and single lines of the kinds the library writes. Each
// line goes to the log whole before the call returns, so these figures are
// what a host pays for a complete log; BM_FileTraceRecordWrite is the part of
// a line that is the system's (one write).
//
//   trace_bench [benchmark options]   the benchmarks (scripts/bench.sh)
//   trace_bench --exchanges=N [--no-trace]
//                                     N register reads with the file trace
//                                     on (or off) and nothing else, for
//                                     instruction counts under callgrind
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "port/port.h"
#include "sdk/KiroSDKApp.h"
#include "sim/SimHost.h"
#include "trace/XTrace.h"
#include "uvc/SimLink.h"

#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace kiro;

namespace {

// File output and every level on, the log in a fresh folder of its own.
class FileTrace {
public:
    FileTrace()
    {
        char tmpl[] = "/tmp/kiro-trace-bench-XXXXXX";
        if (mkdtemp(tmpl))
            m_dir = tmpl;
        setenv("XTRACE_LOGDIR", m_dir.c_str(), 1);
        setenv("XTRACE_LOGFILE", "1", 1);
        for (const char *level : {"XTRACE_LEVEL_0", "XTRACE_LEVEL_1", "XTRACE_LEVEL_2", "XTRACE_LEVEL_3", "XTRACE_LEVEL_X"})
            setenv(level, "1", 1);
        Process();  // the library's own configuration at load comes first
        XTrace::ResetForTest();
        XTrace::Configure(L"TvDbgCfg.ini");
    }
    ~FileTrace()
    {
        const std::wstring log = XTrace::LogFilePath();
        XTrace::ResetForTest();
        if (!log.empty())
            std::remove(port::Narrow(log).c_str());
        rmdir(m_dir.c_str());
        unsetenv("XTRACE_LOGFILE");
        unsetenv("XTRACE_LOGDIR");
    }
    bool Ok() const { return !m_dir.empty() && XTrace::Enabled(XTL_DEVICE) && !XTrace::LogFilePath().empty(); }
    // Records in the log so far.
    size_t Records() const
    {
        std::vector<uint8_t> bytes;
        if (!port::ReadWholeFile(XTrace::LogFilePath(), bytes))
            return 0;
        size_t n = 0;
        for (size_t i = 0; i + 1 < bytes.size(); ++i)
            n += bytes[i] == '\r' && bytes[i + 1] == '\n';
        return n;
    }

private:
    std::string m_dir;
};

std::shared_ptr<sim::CSimHost> OneCamera()
{
    static int serial = 0;
    const std::string choice = "builtin:" + std::string(static_cast<size_t>(++serial), ',');
    setenv("KIRO_SIM", choice.c_str(), 1);
    auto host = SimLink::Builtin();
    sim::SimPersona p;
    sim::BuiltinPersona("flash-b", p);
    p.timing.on = false;
    host->AddCamera(p);
    TIVEX_FreeDevs();
    BYTE n = 0;
    if (!TIVEX_EnumDevs())
        return nullptr;
    TIVEX_GetDevCount(&n);
    if (n != 1)
        return nullptr;
    return host;
}

// One 2-byte register read, the exchange every figure of the exchange path
// is given for, with all its trace lines in the log.
void BM_FileTraceExchange(benchmark::State &state)
{
    FileTrace trace;
    auto host = OneCamera();
    if (!trace.Ok() || !host) {
        state.SkipWithError("no camera or no log");
        return;
    }
    BYTE b[2];
    const size_t before = trace.Records();
    for (auto _ : state)
        if (!TIVEX_RegRead(0x0020, 2, b, 0)) {
            state.SkipWithError("register read failed");
            break;
        }
    state.counters["lines_per_exchange"] =
        static_cast<double>(trace.Records() - before) / static_cast<double>(state.iterations());
    TIVEX_FreeDevs();
}

// The same exchange with the trace off, in the same process and build: the
// trace's share of BM_FileTraceExchange is the difference.
void BM_NoTraceExchange(benchmark::State &state)
{
    auto host = OneCamera();
    XTrace::ResetForTest();
    if (!host || XTrace::Enabled(XTL_DEVICE)) {
        state.SkipWithError("no camera, or the trace is on");
        return;
    }
    BYTE b[2];
    for (auto _ : state)
        if (!TIVEX_RegRead(0x0020, 2, b, 0)) {
            state.SkipWithError("register read failed");
            break;
        }
    TIVEX_FreeDevs();
}

// Single lines: a narrow format with numbers, a narrow one with a wide
// string argument, a wide format.
void BM_FileTraceLine(benchmark::State &state)
{
    FileTrace trace;
    if (!trace.Ok()) {
        state.SkipWithError("no log");
        return;
    }
    const std::wstring path = L"\\\\?\\usb#vid_1209&pid_0001#5&1a2b3c4d&0&2#{65e8773d-8f56-11d0-a3b9-00a0c9223196}";
    int i = 0;
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            XTRACE3("virtual camera: request 0x%02X selector 0x%02X status %u", 0x81, i & 0xFF, 0u);
            break;
        case 1:
            XTRACE0("device path %ws index %d", path.c_str(), i);
            break;
        default:
            XTRACEW0(L"device path %s index %d", path.c_str(), i);
            break;
        }
        ++i;
    }
    if (trace.Records() != static_cast<size_t>(state.iterations()))
        state.SkipWithError("lines missing from the log");
}

// The floor of a line: one record of a typical length appended to the log,
// the system call that keeps every line in the file as it is written.
void BM_FileTraceRecordWrite(benchmark::State &state)
{
    FileTrace trace;
    if (!trace.Ok()) {
        state.SkipWithError("no log");
        return;
    }
    const port::TraceLogHandle log = port::OpenTraceLog(XTrace::LogFilePath());
    const std::string record(72, '\xC1');
    for (auto _ : state)
        if (!port::AppendTraceRecord(log, record.data(), record.size())) {
            state.SkipWithError("write failed");
            break;
        }
    port::CloseTraceLog(log);
}

int Exchanges(long n, bool traced)
{
    FileTrace trace;
    auto host = OneCamera();
    if (!trace.Ok() || !host)
        return 1;
    if (!traced)
        XTrace::ResetForTest();
    return bench::ReadRegisters(n);
}

}  // namespace

BENCHMARK(BM_FileTraceExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NoTraceExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileTraceLine)->ArgName("kind")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileTraceRecordWrite)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    bool traced = true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-trace") == 0)
            traced = false;
    if (const long n = bench::ExchangesArg(argc, argv); n >= 0)
        return Exchanges(n, traced);
    return bench::RunBenchmarks(argc, argv);
}
