#!/usr/bin/env bash
# Builds the benchmarks (build-bench/) and runs them: upgrade, read-back,
# dump, detection, enumeration and concurrent upgrades on the virtual
# camera's modeled link and ROM; the library's own cost per exchange with the
# link at zero, with the trace off and with file tracing on, in nanoseconds
# and (with valgrind installed) in instructions under callgrind. The figures
# go to standard output and to build-bench/results/; docs/performance.md
# explains them. Not part of the tests: nothing here passes or fails on a
# figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
out="$build/results"
jobs=${KIRO_JOBS:-6}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRO_BUILD_BENCH=ON \
    -DKIRO_BUILD_TESTS=OFF -DKIRO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target kiro_bench
bench="$build/bench/kiro_bench"
mkdir -p "$out"
# The file trace writes its log beside the executable.
cleanup() { rm -f "$build"/bench/*.log; }
trap cleanup EXIT

echo "== modeled link and ROM"
"$bench" --benchmark_filter='BM_(Upgrade|Read|Enumerate|ConcurrentUpgrade)' | tee "$out/modeled.txt"
echo "== where the fast upgrade's time goes (generation A, then B)"
"$bench" --phases 2>&1 | tee "$out/phases.txt"
GENB=1 "$bench" --phases 2>&1 | tee -a "$out/phases.txt"
echo "== library cost per exchange, link at zero, trace off"
"$bench" --benchmark_filter=BM_Exchange --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    | tee "$out/exchange-trace-off.txt"
echo "== library cost per exchange, link at zero, file trace on"
XTRACE_LOGFILE=1 "$bench" --benchmark_filter=BM_Exchange --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true | tee "$out/exchange-trace-file.txt"
cleanup

if command -v valgrind >/dev/null; then
    # The difference of two runs is the cost of the exchanges alone, without
    # start-up, enumeration and shutdown.
    instr() {
        local n=$1 f="$out/callgrind.$1.$2"
        valgrind --tool=callgrind --callgrind-out-file="$f" "$bench" --exchanges="$n" >/dev/null 2>&1
        awk '/^summary:/ {print $2}' "$f"
    }
    for trace in off file; do
        if [ "$trace" = file ]; then export XTRACE_LOGFILE=1; else unset XTRACE_LOGFILE; fi
        a=$(instr 200 "$trace")
        b=$(instr 1200 "$trace")
        echo "callgrind, trace $trace: $(( (b - a) / 1000 )) instructions per exchange (runs of 200 and 1200: $a, $b)" \
            | tee -a "$out/callgrind.txt"
        cleanup
    done
    unset XTRACE_LOGFILE
fi
