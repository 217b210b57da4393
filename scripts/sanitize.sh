#!/usr/bin/env bash
# Sanitizer runs of the Linux build:
#   asan  build-asan/: AddressSanitizer + UndefinedBehaviorSanitizer (any
#         undefined behaviour aborts), the whole CTest suite, then the leak
#         check: 1000 enumerate/free cycles on four virtual cameras.
#   tsan  build-tsan/: ThreadSanitizer over the tests that run threads:
#         enumeration and query workers, trace writers, locks, the interrupt
#         loop, the virtual camera server and link, the in-process stress runs.
# Usage: sanitize.sh [asan|tsan|all]   (default all). Jobs: KIRO_JOBS or nproc.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KIRO_JOBS:-$(nproc)}
what=${1:-all}
# -O1 with line tables: reports with file:line at a fraction of -O2 -g's build time.
# GCC's maybe-uninitialized analysis is unreliable under the sanitizers' own
# instrumentation: here it flags the standard library's std::function inside
# std::regex (bits/std_function.h, inlined into our files), which no system
# header pragma can reach. The plain builds keep the warning, as an error.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1 -Wno-maybe-uninitialized"
        "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" -DKIRO_BUILD_BENCH=OFF)

stamp() { date +%s; }
took() { echo "sanitize: $1 took $(( $(stamp) - $2 )) s"; }

run_asan() {
    local b=$root/build-asan t0
    t0=$(stamp)
    cmake -S "$root" -B "$b" "${common[@]}" -DKIRO_SANITIZE=address,undefined >/dev/null
    cmake --build "$b" -j"$jobs"
    took "ASan+UBSan build" "$t0"
    # verify_asan_link_order=0: the install test builds plain C hosts against the
    # sanitized library, so the runtime arrives with the library, not first.
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The fuzz smoke builds and runs its own sanitized binaries; the Python
    # package would load the instrumented library into a plain interpreter; the leak
    # check runs on its own below, where its result is reported.
    t0=$(stamp)
    GTEST_FILTER='-EnumFreeCycles.*' ctest --test-dir "$b" --output-on-failure -j"${KIRO_TEST_JOBS:-2}" \
        -E '^script_(fuzz_smoke|python_package)$'
    took "ASan+UBSan test suite" "$t0"
    t0=$(stamp)
    echo "=== leak check: 1000 enumerate/free cycles on four virtual cameras (LeakSanitizer)"
    KIRO_LEAK_CYCLES=1000 "$b/tests/kiro_api_tests" --gtest_filter='EnumFreeCycles.*'
    echo "leak check: no leak"
    took "leak check" "$t0"
}

run_tsan() {
    local b=$root/build-tsan t0
    t0=$(stamp)
    cmake -S "$root" -B "$b" "${common[@]}" -DKIRO_SANITIZE=thread \
        -DKIRO_BUILD_TOOLS=OFF -DKIRO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$b" -j"$jobs" --target kiro_unit_tests kiro_sim_tests kiro_api_tests kiro_fault_tests
    took "TSan build" "$t0"
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    t0=$(stamp)
    echo "=== ThreadSanitizer: threaded unit tests"
    (cd "$b/tests" && ./kiro_unit_tests --gtest_brief=1 \
        --gtest_filter='KiroCtrl*:Query*:Trace*:DevLock*:XuInterrupt*:DevNotify*:BuiltinCamera*:DevInterleave.Threads*')
    echo "=== ThreadSanitizer: virtual camera server and link"
    (cd "$b/tests" && ./kiro_sim_tests --gtest_brief=1 \
        --gtest_filter='ServerTest*:SimSilentServer*:SimUnixSocket*:SimProcesses*:LinkEnvTest*')
    # Includes the workers that outlive the host's wait and add to the list
    # while the host reads it.
    echo "=== ThreadSanitizer: enumeration through the C API"
    (cd "$b/tests" && KIRO_LEAK_CYCLES=100 ./kiro_api_tests --gtest_brief=1 \
        --gtest_filter='RegistryExports*:EnumFreeCycles*')
    echo "=== ThreadSanitizer: host threads on one camera, sixteen cameras upgraded at once"
    (cd "$b/tests/fault_shard_0" && ./kiro_fault_tests --gtest_brief=1 --gtest_filter='Stress.*')
    took "TSan tests" "$t0"
}

case "$what" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    all) run_asan; run_tsan ;;
    *) echo "usage: sanitize.sh [asan|tsan|all]" >&2; exit 2 ;;
esac
echo "sanitize: $what passed"
