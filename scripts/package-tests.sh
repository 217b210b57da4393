#!/usr/bin/env bash
# The packages, as a host developer meets them: cpack writes the Debian
# package (Linux build) and the zip (Windows build); the zip's listing is
# checked; the Debian package is installed on this machine, the examples are
# built against the installed files with pkg-config and with
# find_package(KiroSDK) and run against the virtual camera; then the package
# is removed again. Needs root (or sudo) for the install.
set -euo pipefail
build=$(cd "${1:?usage: package-tests.sh BUILD_DIR [BUILD_WIN_DIR]}" && pwd)
win=${2:-}
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
installed=0
cleanup() {
    if [ "$installed" = 1 ]; then $SUDO dpkg --purge kirosdk > /dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

if [ -n "$win" ]; then
    echo "--- Windows zip"
    (cd "$win" && cpack -G ZIP > "$tmp/cpack-win.log") || { cat "$tmp/cpack-win.log"; fail "cpack (Windows)"; }
    zip="$win/kirosdk-$version-win64.zip"
    [ -f "$zip" ] || fail "$zip not written"
    python3 -m zipfile -l "$zip" | awk 'NR > 1 {print $1}' > "$tmp/zip.list"
    for f in bin/KiroSDK.dll bin/kirotool.exe lib/libKiroSDK.dll.a lib/KiroSDK.def lib/KiroSDK.lib \
             include/KiroSDK.h include/KiroSDKEx.h lib/cmake/KiroSDK/KiroSDKConfig.cmake lib/pkgconfig/kirosdk.pc \
             LICENSE README.txt examples/CMakeLists.txt examples/list_cameras.c examples/register_rw.c \
             examples/upgrade_firmware.c examples/watch_devices.c; do
        grep -qx "kirosdk-$version-win64/$f" "$tmp/zip.list" || { cat "$tmp/zip.list"; fail "$f missing from the zip"; }
    done
    # Self-contained: no MinGW runtime DLLs to ship beside the DLL.
    if grep -Eq '(libgcc|libstdc|libwinpthread)[^/]*\.dll$' "$tmp/zip.list"; then fail "the zip carries runtime DLLs"; fi
    echo "$(basename "$zip"): $(wc -l < "$tmp/zip.list") entries"
    # The unpacked kirotool.exe runs with the DLL beside it and nothing else.
    wine=$(command -v wine64 || command -v wine || true)
    [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
    if [ -n "$wine" ]; then
        python3 -m zipfile -e "$zip" "$tmp/unzipped"
        (
            export WINEPREFIX="$tmp/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
            unset DISPLAY WAYLAND_DISPLAY
            "$wine" wineboot -i > /dev/null 2>&1 || true
            timeout 120 "$wine" "$tmp/unzipped/kirosdk-$version-win64/bin/kirotool.exe" --sim list > "$tmp/wine.out" 2>&1
            rc=$?
            wineserver -k 2> /dev/null || true
            exit $rc
        ) || { cat "$tmp/wine.out"; fail "kirotool.exe from the zip under Wine"; }
        grep -q KC9546 "$tmp/wine.out" || { cat "$tmp/wine.out"; fail "kirotool.exe from the zip lists no camera"; }
        # The zip's examples project, built through its CMake package as a
        # user builds it: with a Microsoft-style toolchain (clang-cl and
        # lld-link, which take KiroSDK.lib; no Microsoft C runtime here, so
        # the programs use msvcrt.dll's and start at main) and with MinGW
        # (libKiroSDK.dll.a); each list_cameras.exe then runs under Wine.
        unz="$tmp/unzipped/kirosdk-$version-win64"
        mingw=/usr/x86_64-w64-mingw32
        zip_example() {  # name toolchain-file import-library [cmake args...]
            local name=$1 tc=$2 implib=$3
            shift 3
            cmake -S "$unz/examples" -B "$tmp/ex-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_PREFIX_PATH="$unz" "$@" > "$tmp/ex-$name.log" 2>&1 \
                && cmake --build "$tmp/ex-$name" >> "$tmp/ex-$name.log" 2>&1 \
                || { cat "$tmp/ex-$name.log"; fail "the zip's examples with $name"; }
            grep -q "$unz/lib/$implib" "$tmp/ex-$name/build.ninja" \
                || fail "the CMake package links $name programs with another import library than $implib"
            cp "$unz/bin/KiroSDK.dll" "$tmp/ex-$name/"
            (
                export WINEPREFIX="$tmp/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" KIRO_SIM=builtin
                unset DISPLAY WAYLAND_DISPLAY
                cd "$tmp/ex-$name" && timeout 120 "$wine" list_cameras.exe > "$tmp/ex-$name.out" 2>&1
                rc=$?
                wineserver -k 2> /dev/null || true
                exit $rc
            ) && grep -q '^camera 0: 1209:0001 chip KC9546' "$tmp/ex-$name.out" \
                || { cat "$tmp/ex-$name.out"; fail "list_cameras.exe built with $name"; }
            echo "zip examples with $name: linked with $implib, list_cameras.exe ran under Wine"
        }
        command -v clang-cl-14 > /dev/null && command -v lld-link-14 > /dev/null \
            || fail "clang-cl-14 and lld-link-14 (clang-14, lld-14) are needed to prove KiroSDK.lib"
        cat > "$tmp/clang-cl.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER clang-cl-14)
set(CMAKE_LINKER lld-link-14)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "/GS- /clang:-mno-stack-arg-probe /clang:-fgnuc-version=12.0 -D__USE_MINGW_ANSI_STDIO=0 -imsvc $mingw/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "/nodefaultlib /entry:main /manifest:no")
EOF
        zip_example clang-cl "$tmp/clang-cl.cmake" KiroSDK.lib \
            "-DCMAKE_C_STANDARD_LIBRARIES=$mingw/lib/libmsvcrt.a $mingw/lib/libkernel32.a"
        zip_example mingw "$src/cmake/mingw-w64-x86_64.cmake" libKiroSDK.dll.a
    fi
fi

echo "--- Debian package"
(cd "$build" && cpack -G DEB > "$tmp/cpack.log") || { cat "$tmp/cpack.log"; fail "cpack (Debian)"; }
deb="$build/kirosdk_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "$deb not written"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kirosdk ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), project $version"
for d in libudev1 libusb-1.0-0 libc6; do
    [[ ",$(field Depends)," =~ ,\ *$d[\ ,] ]] || fail "Depends lacks $d: $(field Depends)"
done
dpkg-deb -c "$deb" | awk '{print $6}' > "$tmp/deb.list"
for f in usr/bin/kirotool usr/lib/libKiroSDK.so.1 usr/lib/libKiroSDK.so usr/include/KiroSDK.h usr/include/KiroSDKEx.h \
         usr/lib/pkgconfig/kirosdk.pc usr/lib/cmake/KiroSDK/KiroSDKConfig.cmake usr/lib/udev/rules.d/60-kirosdk.rules \
         usr/share/man/man1/kirotool.1.gz usr/share/bash-completion/completions/kirotool \
         usr/share/doc/kirosdk/copyright usr/lib/python3/dist-packages/kirosdk/__init__.py; do
    grep -qx "./$f" "$tmp/deb.list" || { cat "$tmp/deb.list"; fail "$f missing from the package"; }
done
# The copyright file in the machine-readable format: its header, a Files
# paragraph for the whole source under Apache-2.0, and a text for every
# licence that a paragraph names.
mkdir -p "$tmp/deb"
dpkg-deb -x "$deb" "$tmp/deb"
copyright="$tmp/deb/usr/share/doc/kirosdk/copyright"
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "copyright: no machine-readable Format header"
awk '/^Files: \*$/ {f=1; next} f && /^License:/ {print $2; exit}' "$copyright" | grep -qx 'Apache-2.0' \
    || fail "copyright: Files: * is not under Apache-2.0"
for lic in $(sed -n 's/^License: *\([^ ]*\)$/\1/p' "$copyright" | sort -u); do
    # A short name alone on its line needs a paragraph whose continuation lines carry the text.
    awk -v l="$lic" '$0 == "License: " l {t=1; next} t && /^ / {found=1} {t=0} END {exit !found}' "$copyright" \
        || fail "copyright: no text for licence $lic"
done
[ "$(stat -c %a "$copyright")" = 644 ] || fail "copyright file mode $(stat -c %a "$copyright")"

if dpkg-query -W -f='${Status}' kirosdk 2>/dev/null | grep -q "install ok installed"; then
    fail "a kirosdk package is installed already; remove it first (dpkg --purge kirosdk)"
fi
installed=1
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "$deb" > "$tmp/apt.log" 2>&1 \
    || { cat "$tmp/apt.log"; fail "apt-get install $deb"; }
[ -e /usr/lib/libKiroSDK.so.1 ] || fail "library not installed"

echo "--- installed kirotool, manual page, completion"
lib=$(/usr/bin/kirotool --version | sed -n 's/.*(\(.*\))$/\1/p')
[ "$(readlink -f "$lib")" = "$(readlink -f /usr/lib/libKiroSDK.so.1)" ] || fail "installed kirotool uses $lib"
/usr/bin/kirotool --sim list > "$tmp/list.out" || fail "installed kirotool --sim list exited $?"
grep -q KC9546 "$tmp/list.out" || fail "installed kirotool --sim list"
# Output to files first: grep -q leaving early would fail the pipe under pipefail.
gzip -dc /usr/share/man/man1/kirotool.1.gz > "$tmp/kirotool.1"
grep -q '^\.TH KIROTOOL 1 .*KiroSDK '"$version" "$tmp/kirotool.1" || fail "manual page header"
if command -v man > /dev/null; then
    man -P cat kirotool > "$tmp/man.txt" 2> /dev/null || fail "man kirotool exited $?"
    grep -q 'kirotool rom read' "$tmp/man.txt" || fail "man kirotool"
fi
words=$(bash -c 'source /usr/share/bash-completion/completions/kirotool
    COMP_WORDS=(kirotool ro); COMP_CWORD=1; _kirotool; echo "${COMPREPLY[*]}"')
[ "$words" = rom ] || fail "completion of 'kirotool ro': '$words'"

check_run() {  # program
    KIRO_SIM=builtin "$1" > "$tmp/out" || { cat "$tmp/out"; fail "$1 exited $?"; }
    grep -q '^camera 0: 1209:0001 chip KC9546' "$tmp/out" || { cat "$tmp/out"; fail "$1 output"; }
    local used
    used=$(ldd "$1" | awk '$1 == "libKiroSDK.so.1" {print $3}')
    [ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f /usr/lib/libKiroSDK.so.1)" ] \
        || { ldd "$1"; fail "$1 does not use the installed library"; }
}

echo "--- installed Python package"
# Debian's python3 finds it and it finds the installed library; no byte
# code beside it, so that the removal leaves nothing.
(cd "$tmp" && env -u KIROSDK_LIBRARY PYTHONDONTWRITEBYTECODE=1 KIRO_SIM=builtin /usr/bin/python3 -c '
import kirosdk
with kirosdk.DeviceList() as cams:
    print(kirosdk.library_path(), kirosdk.product_version(), len(cams), "%04X:%04X" % cams[0].vid_pid)
' > "$tmp/py.out") || fail "the installed Python package"
read -r pylib pyver pycount pyid < "$tmp/py.out"
[ "$(readlink -f "$pylib")" = "$(readlink -f /usr/lib/libKiroSDK.so.1)" ] || fail "the Python package loaded $pylib"
[ "$pyver $pycount $pyid" = "$version 1 1209:0001" ] || fail "the Python package: $(cat "$tmp/py.out")"

echo "--- examples with pkg-config"
# shellcheck disable=SC2046
for ex in list_cameras register_rw upgrade_firmware watch_devices; do
    cc -std=c99 -Wall -Werror -o "$tmp/$ex" "$src/examples/$ex.c" $(pkg-config --cflags --libs kirosdk)
done
check_run "$tmp/list_cameras"
KIRO_SIM=builtin "$tmp/register_rw" 1000 A5 | tail -1 | grep -qx 'register 0x1000 = 0xA5' || fail "register_rw"
/usr/bin/kirotool sim image -o "$tmp/fw.bin" > /dev/null
KIRO_SIM=builtin "$tmp/upgrade_firmware" "$tmp/fw.bin" | grep -qx 'upgrade done, read-back matches the image' \
    || fail "upgrade_firmware"
KIRO_SIM=builtin "$tmp/watch_devices" 1 | grep -qx '0 change(s) seen' || fail "watch_devices"

echo "--- examples with find_package(KiroSDK)"
mkdir -p "$tmp/consumer"
cp "$src"/examples/*.c "$tmp/consumer/"
cat > "$tmp/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(KiroSDK 1 REQUIRED)
foreach(ex list_cameras register_rw upgrade_firmware watch_devices)
  add_executable(${ex} ${ex}.c)
  target_link_libraries(${ex} PRIVATE KiroSDK::KiroSDK)
endforeach()
CM
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" > "$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "cmake"; }
grep -q "KiroSDK" "$tmp/consumer/build/CMakeCache.txt"
[ "$(sed -n 's/^KiroSDK_DIR:PATH=//p' "$tmp/consumer/build/CMakeCache.txt")" = /usr/lib/cmake/KiroSDK ] \
    || fail "find_package found $(grep '^KiroSDK_DIR' "$tmp/consumer/build/CMakeCache.txt")"
cmake --build "$tmp/consumer/build" > "$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "build"; }
check_run "$tmp/consumer/build/list_cameras"
KIRO_SIM=builtin "$tmp/consumer/build/upgrade_firmware" "$tmp/fw.bin" \
    | grep -qx 'upgrade done, read-back matches the image' || fail "upgrade_firmware (find_package)"

echo "--- removal"
$SUDO dpkg --purge kirosdk > /dev/null
installed=0
for f in /usr/lib/libKiroSDK.so.1 /usr/bin/kirotool /usr/lib/udev/rules.d/60-kirosdk.rules \
         /usr/lib/python3/dist-packages/kirosdk; do
    [ ! -e "$f" ] || fail "$f left behind"
done
echo "packages ok"
