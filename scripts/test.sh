#!/usr/bin/env bash
# Installs what is needed, builds both builds and runs every test: the Linux
# tests through CTest, the fuzz smoke, the kernel end-to-end run, the Windows
# tests under Wine, the packages and the sanitizer builds.
#
# Every stage runs, also after one has failed; the run ends with one table of
# the stages (result and time) and the line "N passed, N failed", and exits
# non-zero when any stage failed. The build treats warnings as errors.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KIRO_WERROR=1

names=()
results=()
times=()

# Each stage's output, also kept for the summary of what failed.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# stage NAME COMMAND...: runs the command, keeps its result and duration.
stage() {
    local name=$1
    shift
    echo "=== $name"
    local t0=$SECONDS rc=0
    "$@" 2>&1 | tee "$logs/${#names[@]}.log"
    rc=${PIPESTATUS[0]}
    names+=("$name")
    times+=($((SECONDS - t0)))
    if [ "$rc" -eq 0 ]; then
        results+=(passed)
    else
        results+=("FAILED ($rc)")
        echo "=== $name FAILED (exit $rc)"
    fi
}

linux_tests() {
    # The fuzz smoke is a stage of its own below, where its progress shows.
    KIRO_WIN_BUILD="$root/build-win" KIRO_REQUIRE_WIN=1 \
        ctest --test-dir "$root/build" --output-on-failure -j"${KIRO_TEST_JOBS:-2}" -E '^script_fuzz_smoke$'
}

stage setup bash "$root/scripts/setup.sh"
stage build bash "$root/scripts/build.sh" --windows
stage "linux tests" linux_tests
stage "fuzz smoke" bash "$root/tests/scripts/fuzz_smoke.sh" "$root/build" "$root"
# The library against the kernel's own uvcvideo, in a virtual machine; it
# says so and skips when its prerequisites cannot be had (docs/e2e.md).
stage e2e bash "$root/tests/e2e/run.sh" "$root/build"
stage "windows tests" bash "$root/scripts/wine-tests.sh" "$root/build-win"
# The Debian package installed and used by a host program, the Windows zip's listing.
stage packages bash "$root/scripts/package-tests.sh" "$root/build" "$root/build-win"
# The whole suite under ASan+UBSan with the leak check, then the threaded
# tests under TSan (build-asan/, build-tsan/).
stage sanitizers bash "$root/scripts/sanitize.sh" all

passed=0
failed=0
echo
printf '%-16s %-12s %8s\n' stage result time
for i in "${!names[@]}"; do
    printf '%-16s %-12s %6d s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
    if [ "${results[$i]}" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
# What failed, in its own words, where the end of a long run shows it.
for i in "${!names[@]}"; do
    [ "${results[$i]}" = passed ] && continue
    echo
    echo "--- ${names[$i]}: the failing lines"
    grep -E '^FAIL|\*\*\*Failed|\*\*\*Timeout|\[  FAILED  \]|: Failure$|FAILED:|error:' "$logs/$i.log" | tail -20 || true
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
