#!/bin/bash
# Builds every libFuzzer target of tests/fuzz with clang (the library
# instrumented with the fuzzer's coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a short budget from its seed
# corpus in tests/fuzz/corpus/<target>/, with a line as each target starts and
# ends, then prints the executions per target (also kept in
# BUILD_DIR/fuzz/summary.txt).
# A crash, leak, time-out or undefined behaviour fails the run; the input is
# left in BUILD_DIR/fuzz/artifacts/ to be added to the corpus.
#
# Usage: fuzz_smoke.sh BUILD_DIR SOURCE_DIR
# Env: FUZZ_SECONDS per target (default 20), FUZZ_CXX / FUZZ_CC (clang-14),
#      KIRO_JOBS build jobs (default nproc).
set -euo pipefail
build=$1
src=$2
cxx=${FUZZ_CXX:-clang++-14}
cc=${FUZZ_CC:-clang-14}
seconds=${FUZZ_SECONDS:-20}
jobs=${KIRO_JOBS:-$(nproc)}
if ! command -v "$cxx" >/dev/null || ! command -v "$cc" >/dev/null; then
    echo "SKIP: $cxx is not installed; no fuzz target was run"
    exit 0
fi
out=$build/fuzz
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/summary.txt"

targets=()
for f in "$src"/tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$f" .cpp)")
done

t0=$(date +%s)
echo "fuzz: building ${#targets[@]} targets with $cxx"
cmake -S "$src" -B "$out/build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DKIRO_BUILD_FUZZ=ON -DKIRO_BUILD_TESTS=OFF -DKIRO_BUILD_TOOLS=OFF -DKIRO_BUILD_EXAMPLES=OFF \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" >/dev/null
cmake --build "$out/build" -j"$jobs" --target "${targets[@]}" >"$out/build.log" 2>&1 || {
    tail -40 "$out/build.log"
    exit 1
}
echo "fuzz: built ${#targets[@]} targets in $(( $(date +%s) - t0 )) s"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fail=0
summary=()
step=0
for t in "${targets[@]}"; do
    step=$((step + 1))
    seeds=$src/tests/fuzz/corpus/$t
    if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
        echo "FAILED: $t has no seed corpus in tests/fuzz/corpus/$t"
        fail=1
        continue
    fi
    # New inputs go to a scratch copy; the committed seeds stay as they are.
    work=$out/corpus/$t
    rm -rf "$work"
    mkdir -p "$work" "$out/artifacts"
    cp "$seeds"/* "$work"/
    log=$out/$t.log
    echo "fuzz: [$step/${#targets[@]}] $t for $seconds s"
    if (cd "$out" && "$out/build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -max_len=65536 -seed=1 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
            "$work" >"$log" 2>&1); then
        status=ok
    else
        status=FAILED
        fail=1
        grep -E "ERROR|runtime error|SUMMARY|Test unit written" "$log" | head -20 || true
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$log" | tail -1)
    echo "fuzz: [$step/${#targets[@]}] $t $status, ${runs:-?} executions"
    summary+=("$(printf '%-22s %10s executions  %s' "$t" "${runs:-?}" "$status")")
done
{
    echo "fuzz: executions per target (${seconds} s each)"
    printf '  %s\n' "${summary[@]}"
    echo "fuzz: total $(( $(date +%s) - t0 )) s"
} | tee "$out/summary.txt"
exit $fail
