#!/usr/bin/env bash
# kirotool upgrade against a served virtual camera: an image the project
# generates is programmed, the ROM dumped afterwards equals it, erases act on
# the ROM, and failures exit nonzero.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; rm -rf "$tmp"' EXIT
sock=$tmp/sim.sock
"$tool" sim serve --endpoint "unix:$sock" > "$tmp/serve.out" 2>&1 &
srv=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { cat "$tmp/serve.out"; exit 1; }
export KIRO_SIM=unix:$sock

"$tool" sim image --setfile SETFILE-0042 -o "$tmp/fw.bin" > /dev/null
"$tool" fw-version "$tmp/fw.bin" | grep -q 'setfile "SETFILE-0042"'
out=$("$tool" upgrade "$tmp/fw.bin" 2> "$tmp/progress")
echo "$out"
echo "$out" | grep -q "verified"
echo "$out" | grep -q 'image now in ROM: .*SETFILE-0042'
grep -q "^verify " "$tmp/progress"
"$tool" rom dump -o "$tmp/dump.bin" > /dev/null 2>&1
cmp "$tmp/fw.bin" "$tmp/dump.bin"

"$tool" erase sector 1 > /dev/null
"$tool" rom read 0x1000 16 -o "$tmp/sector.bin" > /dev/null 2>&1
[ "$(od -An -tx1 "$tmp/sector.bin" | tr -d ' \n')" = "ffffffffffffffffffffffffffffffff" ]
if "$tool" erase sector 16 > /dev/null 2>&1; then echo "sector 16 accepted"; exit 1; fi
if "$tool" fw-version "$tmp/missing.bin" 2> "$tmp/err"; then exit 1; fi
grep -q "code 2" "$tmp/err"
# The background query over every camera of a built-in pair.
[ "$(KIRO_SIM=builtin:default,gen-a "$tool" rom detect --all | grep -c "SPI flash")" = 2 ]
echo "kirotool upgrade: ok"
