#!/usr/bin/env bash
# Configures and builds the Linux build (build/) and, with --windows, the
# Windows cross build (build-win/). Warnings in the project's own code are
# errors under CI (CI=true) and when KIRO_WERROR=1 (scripts/test.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KIRO_JOBS:-$(nproc)}
werror=OFF
if [ "${CI:-}" = true ] || [ "${KIRO_WERROR:-0}" = 1 ]; then werror=ON; fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRO_WERROR=$werror
cmake --build "$root/build" -j"$jobs"
if [ "${1:-}" = "--windows" ]; then
    cmake -S "$root" -B "$root/build-win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRO_WERROR=$werror \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
    cmake --build "$root/build-win" -j"$jobs"
fi
