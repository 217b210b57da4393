#!/bin/bash
# The same private-profile sequence, run by the Linux build and by the Windows
# build under Wine, must print the same results and leave the same files.
# Usage: profile_crosscheck.sh BUILD_DIR SOURCE_DIR   (env KIRO_WIN_BUILD: the Windows build folder)
set -u
build=$1
probe=$build/tests/profile_probe
[ -x "$probe" ] || { echo "profile_probe not built in $build"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/linux" "$work/windows"

"$probe" "$work/linux" > "$work/linux.out" || { echo "Linux probe failed"; exit 1; }
# Sanity of the Linux run on its own: the values the MFi code relies on.
grep -q '^get \[Main\] Quoted def=d size=64 -> 9 "in quotes"$' "$work/linux.out" || { echo "quote stripping wrong"; exit 1; }
grep -q '^int \[Main\] Int3 def=99 -> 31$' "$work/linux.out" || { echo "hexadecimal integer wrong"; exit 1; }
grep -q '^get \[Main\] Empty def=d size=64 -> 0 ""$' "$work/linux.out" || { echo "empty key wrong"; exit 1; }

win=${KIRO_WIN_BUILD:-}
winprobe=""
for p in "$win/bin/profile_probe.exe" "$win/tests/profile_probe.exe"; do
    [ -n "$win" ] && [ -f "$p" ] && { winprobe=$p; break; }
done
if [ -z "$winprobe" ]; then
    if [ "${KIRO_REQUIRE_WIN:-0}" = 1 ]; then
        echo "Windows profile_probe.exe missing in KIRO_WIN_BUILD=$win"
        exit 1
    fi
    echo "SKIP Windows comparison: set KIRO_WIN_BUILD to a Windows build folder with profile_probe.exe"
    exit 0
fi
if ! command -v wine >/dev/null; then
    echo "SKIP Windows comparison: wine is not installed"
    exit 0
fi
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix} WINEDEBUG=-all
windir=$(winepath -w "$work/windows" 2>/dev/null) || windir="Z:${work//\//\\}\\windows"
wine "$winprobe" "$windir" 2>/dev/null | tr -d '\r' > "$work/windows.out"

status=0
if ! diff -u "$work/windows.out" "$work/linux.out"; then
    echo "FAIL: results differ (- Windows, + Linux)"
    status=1
fi
for f in "$work"/windows/*.ini; do
    n=$(basename "$f")
    if ! cmp -s "$f" "$work/linux/$n"; then
        echo "FAIL: $n differs (- Windows, + Linux)"
        diff -u <(od -c "$f") <(od -c "$work/linux/$n")
        status=1
    fi
done
for f in "$work"/linux/*.ini; do
    [ -e "$work/windows/$(basename "$f")" ] || { echo "FAIL: $(basename "$f") only on Linux"; status=1; }
done
[ $status = 0 ] && echo "profile results and files identical on Linux and Windows ($(wc -l < "$work/linux.out") results)"
exit $status
