#!/usr/bin/env bash
# kirotool's device commands refuse what they cannot do in one line with a
# nonzero code, before and without claiming success.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'kill "${srv:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

expect() {  # code, message part, command...
    local code=$1 msg=$2
    shift 2
    set +e
    env -u KIRO_SIM "$tool" "$@" >"$tmp/out" 2>"$tmp/err"
    local rc=$?
    set -e
    if [ "$rc" != "$code" ]; then echo "$*: exit $rc, expected $code"; cat "$tmp/err"; exit 1; fi
    if ! grep -q -- "$msg" "$tmp/err"; then echo "$*: no \"$msg\" in:"; cat "$tmp/err"; exit 1; fi
    if [ "$(wc -l <"$tmp/err")" != 1 ]; then echo "$*: more than one line:"; cat "$tmp/err"; exit 1; fi
    if [ -s "$tmp/out" ]; then echo "$*: printed on failure:"; cat "$tmp/out"; exit 1; fi
}

expect 2 'unknown space "flash"' read flash 0 4
expect 2 'mcu-code is read-only' write mcu-code 0 12
expect 2 'codec cannot be read with 32-bit' read codec 0x10000 4
expect 2 'beyond 4 GiB' read reg 0xFFFFFFF0 0x11
expect 2 'nothing to transfer' read reg 0 0
expect 2 'bad hex data' write reg 0 12zz
expect 2 '16-bit address reaches' read reg 0xFFF0 0x20 --width 16
# A range too long to print is refused before the camera is touched, with the way past it.
expect 2 'more than the 16777216 bytes (16 MiB) printed at once; with -o FILE any length is streamed' \
    read reg 0 999999999
expect 1 'cannot read' write reg 0 @"$tmp/missing.bin"

# -o and @FILE move the bytes in pieces: a file of several pieces, written
# and read back by separate processes, arrives whole and in order.
sock=$tmp/sim.sock
"$tool" sim serve --endpoint "unix:$sock" > "$tmp/serve.out" 2>&1 &
srv=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
head -c 300000 /dev/urandom > "$tmp/data.bin"
KIRO_SIM=unix:$sock "$tool" write mcu 0x100 "@$tmp/data.bin" | grep -qx 'wrote 300000 bytes of mcu at 0x00000100'
KIRO_SIM=unix:$sock "$tool" read mcu 0x100 300000 -o "$tmp/back.bin" | grep -qx "300000 bytes written to $tmp/back.bin"
cmp "$tmp/data.bin" "$tmp/back.bin"
KIRO_SIM=unix:$sock "$tool" read mcu 0x101 1 -o "$tmp/one.bin" | grep -qx "1 byte written to $tmp/one.bin"
cmp <(tail -c +2 "$tmp/data.bin" | head -c 1) "$tmp/one.bin"
# A reset is reported as what happened: refused by a camera that does not
# advertise the reset control (nothing sent), or sent and seen to leave the
# bus and come back.
set +e
KIRO_SIM=builtin:real "$tool" reset >"$tmp/out" 2>"$tmp/err"
rc=$?
set -e
[ "$rc" = 1 ] && [ ! -s "$tmp/out" ] || { echo "reset on a camera without 0x1D: exit $rc"; cat "$tmp/out" "$tmp/err"; exit 1; }
grep -qx 'kirotool: reset not sent to device 0: the camera does not advertise 0x1D (the reset control)' "$tmp/err" \
    || { echo "reset refused:"; cat "$tmp/err"; exit 1; }
KIRO_SIM=builtin:default "$tool" reset | grep -qx 'reset sent to device 0; it left the bus and came back'
# What the camera does not say is unknown, not a guess: null in JSON, and the
# missing control named in the text.
KIRO_SIM=builtin:real "$tool" --json info | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert d["high_speed"] is None and d["ext_mem_mode"] is None and d["chip"]["part_no"] is None, d'
KIRO_SIM=builtin:real "$tool" info | grep -qE '^  USB speed +unknown \(the camera does not advertise 0x19\)$'
KIRO_SIM=builtin:default "$tool" --json info | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert d["high_speed"] is True and d["ext_mem_mode"] == 1 and d["chip"]["part_no"] == "KC9546", d'
# No virtual camera is offered without KIRO_SIM, and this machine has no camera of ours.
if [ -z "$(ls /dev/video* 2>/dev/null)" ]; then
    expect 1 'no camera' info
    expect 1 'no camera' reset -d 3
    expect 1 'no camera' read reg 0x20 2
fi
echo ok
