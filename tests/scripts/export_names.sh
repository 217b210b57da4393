#!/usr/bin/env bash
# The shared library and the DLL export exactly the names of the C API (the
# table's names plus the TIVEX_Ex extensions that KiroSDKEx.h declares), and
# TIVEX_GetExtRomInterface is a second name of TVIEX_GetAsicExtMemMode.
# Usage: export_names.sh BUILD_DIR SOURCE_DIR
# The DLL is checked when KIRO_WIN_BUILD names a Windows build directory (or
# SOURCE_DIR/build-win exists); KIRO_REQUIRE_WIN=1 makes a missing DLL an error.
set -euo pipefail
build=$1
src=$2
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
expected="$tmp/expected"
{ cat "$src/tests/data/export_names.txt"
  grep -oE '\bTIVEX_Ex[A-Za-z0-9_]+[[:space:]]*\(' "$src/include/KiroSDKEx.h" | sed 's/[[:space:](]*$//' || true
} | LC_ALL=C sort -u > "$expected"

check_alias() {  # file of "name address" lines
    local a b
    a=$(awk '$1=="TVIEX_GetAsicExtMemMode"{print $2}' "$1")
    b=$(awk '$1=="TIVEX_GetExtRomInterface"{print $2}' "$1")
    if [ -z "$a" ] || [ "$a" != "$b" ]; then
        echo "alias: TIVEX_GetExtRomInterface ($b) is not TVIEX_GetAsicExtMemMode ($a)"
        fail=1
    fi
}

so=$(ls "$build"/src/libKiroSDK.so.* 2>/dev/null | head -1 || true)
[ -n "$so" ] || so="$build/src/libKiroSDK.so"
if [ ! -f "$so" ]; then echo "missing $so"; exit 1; fi
nm -D --defined-only "$so" | awk '$2=="T"||$2=="W"||$2=="i"{print $3, $1}' | LC_ALL=C sort > "$tmp/so.addr"
cut -d' ' -f1 "$tmp/so.addr" > "$tmp/so.names"
if ! diff -u "$expected" "$tmp/so.names"; then echo "libKiroSDK.so exports differ"; fail=1; fi
# Any data or other symbol beyond the functions is also an unwanted export.
others=$(nm -D --defined-only "$so" | awk '$2!="T"&&$2!="W"&&$2!="i"&&$2!="A"' || true)
if [ -n "$others" ]; then echo "unexpected exported symbols:"; echo "$others"; fail=1; fi
check_alias "$tmp/so.addr"
echo "libKiroSDK.so: $(wc -l < "$tmp/so.names") names checked"

win=${KIRO_WIN_BUILD:-$src/build-win}
dll="$win/bin/KiroSDK.dll"
if [ -f "$dll" ]; then
    dump=$(x86_64-w64-mingw32-objdump -p "$dll")
    echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' \
        | sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' > "$tmp/dll.idx"
    echo "$dump" | sed -n '/^Export Address Table/,/^$/p' \
        | sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] +base\[ *[0-9]*\] \([0-9a-f]*\) .*/\1 \2/p' > "$tmp/dll.rva"
    awk 'NR==FNR{rva[$1]=$2; next}{print $2, rva[$1]}' "$tmp/dll.rva" "$tmp/dll.idx" | LC_ALL=C sort > "$tmp/dll.addr"
    cut -d' ' -f1 "$tmp/dll.addr" > "$tmp/dll.names"
    if ! diff -u "$expected" "$tmp/dll.names"; then echo "KiroSDK.dll exports differ"; fail=1; fi
    check_alias "$tmp/dll.addr"
    echo "KiroSDK.dll: $(wc -l < "$tmp/dll.names") names checked"
elif [ "${KIRO_REQUIRE_WIN:-0}" = 1 ]; then
    echo "missing $dll"
    fail=1
else
    echo "KiroSDK.dll not built; skipped"
fi
exit $fail
