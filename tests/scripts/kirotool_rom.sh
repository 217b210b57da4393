#!/usr/bin/env bash
# kirotool rom on virtual cameras with a flash and an EEPROM of each
# generation: detect names the part, dump gives back the persona's ROM
# image byte for byte, write followed by read returns what was written.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check() {  # persona size expected-detect-line
    local base=$1 size=$2 want=$3
    head -c "$size" /dev/urandom > "$tmp/$base.bin"
    printf '{"base": "%s", "romContent": "%s"}' "$base" "$tmp/$base.bin" > "$tmp/$base.json"
    local out
    out=$("$tool" --sim "$tmp/$base.json" rom detect)
    echo "$out"
    echo "$out" | grep -q "$want"
    "$tool" --sim "$tmp/$base.json" rom dump -o "$tmp/$base.dump"
    cmp "$tmp/$base.bin" "$tmp/$base.dump"
}
check flash-a 65536 "part           WINBOND W25X05CL"
check flash-b 65536 "part           MXIC MX25L512C"
check eeprom-a 16384 "size           16384 bytes"
check eeprom-b 8192 "size           8192 bytes"

# Written bytes read back (the flash personas start erased here, as a
# flash must be before it is programmed).
head -c 300 /dev/urandom > "$tmp/data.bin"
for base in flash-a flash-b eeprom-a eeprom-b; do
    printf '{"base": "%s", "romContent": "erased"}' "$base" > "$tmp/w.json"
    "$tool" --sim "$tmp/w.json" --json rom write 0x1234 "@$tmp/data.bin" | grep -q '"mismatches":0'
done
# One process: write, then read in the same camera.
out=$("$tool" --sim eeprom-b --json rom detect)
echo "$out" | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["kind"]=="eeprom" and d["part"] is None and d["size"]==8192, d'
"$tool" --sim flash-b --json rom detect | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["kind"]=="spi-flash" and d["part"]=="MXIC MX25L512C", d'
"$tool" --sim eeprom-a rom read 0x40 32 | grep -q '^00000040  '

# Ranges past the fitted part are refused before anything is read or
# written: on a 64 KiB part 0x10000 would wrap onto the firmware's first bytes.
refused() {  # persona command... -> exit 2 with the part's size named
    local persona=$1 rc=0
    shift
    "$tool" --sim "$persona" "$@" > "$tmp/out" 2> "$tmp/err" || rc=$?
    [ "$rc" = 2 ] && [ ! -s "$tmp/out" ] && grep -q "runs past the ROM's" "$tmp/err" \
        || { echo "$persona $*: exit $rc"; cat "$tmp/out" "$tmp/err"; exit 1; }
}
printf 'ABCD' > "$tmp/four.bin"
printf '{"base": "default", "flash": "MXIC MX25L1606E"}' > "$tmp/2m.json"
refused flash-b rom write 0x10000 "@$tmp/four.bin"
refused flash-b rom write 0xFFFE "@$tmp/four.bin"
refused flash-b rom read 0 0x20000
refused eeprom-b rom read 0x1FF0 0x20
refused "$tmp/2m.json" rom read 0x1FFFF0 0x20
grep -q "2097152 bytes" "$tmp/err"
# Inside the part: the user area of a 2 MiB flash is read.
"$tool" --sim "$tmp/2m.json" rom read 0x1FFFF0 16 | grep -q '^001FFFF0  FF FF'
"$tool" --sim "$tmp/2m.json" --json rom write 0x1FFFFC "@$tmp/four.bin" | grep -q '"mismatches":0'
# The size the library reports is the addressed one: said so where the part differs.
"$tool" --sim "$tmp/2m.json" rom detect | grep -qx '  size           65536 bytes addressed (the part holds 2097152 bytes)'
"$tool" --sim flash-b rom detect | grep -qx '  size           65536 bytes'

# A camera that does not advertise the controls its ROM is identified with
# (the real bitmap, 0x01-0x18) is still read where it can be: the size the
# user names, or 64 KiB; what cannot run names the missing controls.
rc=0
"$tool" --sim real rom detect > "$tmp/out" 2> "$tmp/err" || rc=$?
[ "$rc" = 1 ] && grep -qx 'kirotool: the camera does not advertise 0x1A, 0x1B, 0x1C, which identifying the external ROM needs' "$tmp/err" \
    || { echo "rom detect on the real bitmap: exit $rc"; cat "$tmp/out" "$tmp/err"; exit 1; }
"$tool" --sim real rom dump -o "$tmp/real.dump" 2> "$tmp/err"
[ "$(stat -c %s "$tmp/real.dump")" = 65536 ] && grep -q 'reading without the part' "$tmp/err"
"$tool" --sim real rom dump -o "$tmp/real.dump" --size 4096 2> /dev/null
[ "$(stat -c %s "$tmp/real.dump")" = 4096 ]
"$tool" --sim real rom read 0x100 16 2> /dev/null | grep -q '^00000100  '
# A camera that leaves the bus during the read: said so.
printf '{"base": "default", "faults": "remove,sel=24,req=get,nth=40"}' > "$tmp/gone.json"
rc=0
"$tool" --sim "$tmp/gone.json" rom dump -o "$tmp/gone.dump" > "$tmp/out" 2> "$tmp/err" || rc=$?
[ "$rc" = 1 ] && grep -qx 'kirotool: camera removed' "$tmp/err" || { echo "removal: exit $rc"; cat "$tmp/err"; exit 1; }

# Usage errors.
if "$tool" --sim flash-b rom write 0 nofile 2>/dev/null; then echo "data without @ accepted"; exit 1; fi
echo "kirotool rom: ok"
