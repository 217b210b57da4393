#!/usr/bin/env bash
# cmake --install into a scratch prefix, then an example built against the
# installed tree twice - with pkg-config and with find_package(KiroSDK) - and
# both programs run against the virtual camera.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" > "$tmp/install.log"

# What the install lays down.
for f in include/KiroSDK.h include/KiroSDKEx.h lib/pkgconfig/kirosdk.pc \
         lib/cmake/KiroSDK/KiroSDKConfig.cmake lib/cmake/KiroSDK/KiroSDKConfigVersion.cmake; do
    [ -e "$prefix/$f" ] || { echo "FAIL: $f not installed"; cat "$tmp/install.log"; exit 1; }
done
[ -L "$prefix/lib/libKiroSDK.so" ] && [ -L "$prefix/lib/libKiroSDK.so.1" ] || { echo "FAIL: library links missing"; exit 1; }
ls "$prefix"/lib/libKiroSDK.so.1.* > /dev/null
soname=$(objdump -p "$prefix/lib/libKiroSDK.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libKiroSDK.so.1 ] || { echo "FAIL: SONAME '$soname'"; exit 1; }
# The installed kirotool (when built) finds the installed library on its own.
if [ -x "$build/tools/kirotool/kirotool" ]; then
    [ -x "$prefix/bin/kirotool" ] || { echo "FAIL: kirotool not installed"; exit 1; }
    "$prefix/bin/kirotool" --sim list | grep -q 'KC9546' || { echo "FAIL: installed kirotool"; exit 1; }
    lib=$("$prefix/bin/kirotool" --version | sed -n 's/.*(\(.*\))$/\1/p')
    [ "$(readlink -f "$lib")" = "$(readlink -f "$prefix/lib/libKiroSDK.so.1")" ] \
        || { echo "FAIL: installed kirotool uses $lib"; exit 1; }
fi

check_run() {  # program
    KIRO_SIM=builtin LD_LIBRARY_PATH="$prefix/lib" "$1" > "$tmp/out" || { echo "FAIL: $1 exited $?"; cat "$tmp/out"; exit 1; }
    grep -q '^camera 0: 1209:0001 chip KC9546' "$tmp/out" || { echo "FAIL: $1 output"; cat "$tmp/out"; exit 1; }
    # It ran with the installed library, not the build tree's.
    # Captured first: grep -q leaving early would make ldd's pipe fail under pipefail.
    local deps
    deps=$(LD_LIBRARY_PATH="$prefix/lib" ldd "$1")
    grep -q "$prefix/lib/libKiroSDK.so.1" <<< "$deps" || { echo "FAIL: $1 not linked to the install"; exit 1; }
}

echo "--- pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion kirosdk)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/kirosdk.pc")" ]
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror -o "$tmp/list_pc" "$src/examples/list_cameras.c" $(pkg-config --cflags --libs kirosdk)
check_run "$tmp/list_pc"

echo "--- find_package(KiroSDK)"
mkdir -p "$tmp/consumer"
cp "$src/examples/list_cameras.c" "$tmp/consumer/"
cat > "$tmp/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(KiroSDK 1 REQUIRED)
add_executable(list_cameras list_cameras.c)
target_link_libraries(list_cameras PRIVATE KiroSDK::KiroSDK)
CM
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" > "$tmp/cmake.log" 2>&1 \
    || { cat "$tmp/cmake.log"; exit 1; }
cmake --build "$tmp/consumer/build" > "$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; exit 1; }
check_run "$tmp/consumer/build/list_cameras"
echo "install consumer ok"
