#!/usr/bin/env bash
# kirotool's MFi commands on an image of our own: stamp it from an empty INI
# (the built-in defaults), decode it, recover its INI, and stamp again from
# the recovered INI.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KIROTOOL_HISTORY="$tmp/h.db"

head -c 32768 /dev/zero | tr '\0' '\377' > "$tmp/blank.bin"
: > "$tmp/settings.ini"

out=$("$tool" mfi build "$tmp/blank.bin" "$tmp/settings.ini" -o "$tmp/stamped.bin")
echo "$out" | grep -q "serial number stamped: 000000000001"
echo "$out" | grep -q "result: success (code 0)"
grep -qi "000000000002" "$tmp/settings.ini"

show=$("$tool" mfi show "$tmp/stamped.bin")
echo "$show" | grep -q "checksum 1 .* ok"
echo "$show" | grep -q "checksum 2 .* ok"
echo "$show" | grep -q "bundle id .*\"com.kirosdk.camera\""
json=$("$tool" --json mfi show "$tmp/stamped.bin")
grep -q '"serial' <<<"$json"

"$tool" mfi extract "$tmp/stamped.bin" "$tmp/recovered.ini" > /dev/null
grep -q "MFiSerialNumber=000000000001" "$tmp/recovered.ini"
# On another history the same block: the recovered INI stamps the serial the
# image carried.
cp "$tmp/recovered.ini" "$tmp/recovered2.ini"
KIROTOOL_HISTORY="$tmp/other.db" "$tool" mfi build "$tmp/blank.bin" "$tmp/recovered.ini" -o "$tmp/again.bin" > /dev/null
cmp <(tail -c +24577 "$tmp/stamped.bin" | head -c 4096) <(tail -c +24577 "$tmp/again.bin" | head -c 4096)
# On the history that gave serial 1 away, the rewound INI stamps the line's
# next serial instead of repeating it.
out=$("$tool" mfi build "$tmp/blank.bin" "$tmp/recovered2.ini" -o "$tmp/next.bin")
echo "$out" | grep -q "serial number stamped: 000000000002"

# Failures are reported with their code and a nonzero exit.
if "$tool" mfi build "$tmp/blank.bin" "$tmp/missing.ini" -o "$tmp/x.bin" 2> "$tmp/err"; then exit 1; fi
grep -q "code 11" "$tmp/err"
if "$tool" mfi show "$tmp/blank.bin" > /dev/null 2>&1; then exit 1; fi
echo "kirotool mfi: ok"
