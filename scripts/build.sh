#!/usr/bin/env bash
# Configures and builds the Linux build (build/) and, with --windows, the
# Windows cross build (build-win/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KIRO_JOBS:-$(nproc)}
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$jobs"
if [ "${1:-}" = "--windows" ]; then
    cmake -S "$root" -B "$root/build-win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
    cmake --build "$root/build-win" -j"$jobs"
fi
