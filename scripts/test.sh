#!/usr/bin/env bash
# Installs what is needed, builds both builds and runs every test: the Linux
# tests through CTest, the Windows tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" --windows
KIRO_WIN_BUILD="$root/build-win" KIRO_REQUIRE_WIN=1 \
    ctest --test-dir "$root/build" --output-on-failure -j"${KIRO_TEST_JOBS:-2}"
# CTest shows a passing script's output only on failure: the fuzz figures.
[ -f "$root/build/fuzz/summary.txt" ] && cat "$root/build/fuzz/summary.txt"
# The library against the kernel's own uvcvideo, in a virtual machine; it
# says so and skips when its prerequisites cannot be had (docs/e2e.md).
bash "$root/tests/e2e/run.sh" "$root/build"
bash "$root/scripts/wine-tests.sh" "$root/build-win"
# The Debian package installed and used by a host program, the Windows zip's listing.
bash "$root/scripts/package-tests.sh" "$root/build" "$root/build-win"
# Sanitizer stage: the whole suite under ASan+UBSan with the leak check, then
# the threaded tests under TSan (build-asan/, build-tsan/).
echo "=== sanitizer stage (scripts/sanitize.sh)"
bash "$root/scripts/sanitize.sh" all
echo "all tests passed"
