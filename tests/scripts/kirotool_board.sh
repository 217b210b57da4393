#!/usr/bin/env bash
# kirotool led, i2c, dac, user-area and window on one camera of a sim server
# with a 2 MiB flash: what each command leaves in the camera, read back by
# the next process; refusals in one line with a nonzero code.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; rm -rf "$tmp"' EXIT
printf '{"base": "default", "flash": "MXIC MX25L1606E", "dacAddr": "0x4C"}' > "$tmp/board.json"
sock=$tmp/sim.sock
"$tool" sim serve --persona "$tmp/board.json" --endpoint "unix:$sock" >"$tmp/serve.out" 2>&1 &
srv=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { cat "$tmp/serve.out"; exit 1; }
export KIRO_SIM=unix:$sock

reg() {  # register -> its byte(s) as the camera holds them
    "$tool" --json read reg "$1" "$2" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"])'
}
expect() {  # code, message part, command...
    local code=$1 msg=$2
    shift 2
    set +e
    "$tool" "$@" >"$tmp/out" 2>"$tmp/err"
    local rc=$?
    set -e
    if [ "$rc" != "$code" ]; then echo "$*: exit $rc, expected $code"; cat "$tmp/err"; exit 1; fi
    if ! grep -q -- "$msg" "$tmp/err"; then echo "$*: no \"$msg\" in:"; cat "$tmp/err"; exit 1; fi
    if [ "$(wc -l <"$tmp/err")" != 1 ]; then echo "$*: more than one line:"; cat "$tmp/err"; exit 1; fi
}

"$tool" write reg 0x20 01 >/dev/null
"$tool" led 1 on | grep -q "LED 1 on"
[ "$(reg 0x20 1)" = "11" ] || { echo "LED 1 on: register 0x20 = $(reg 0x20 1)"; exit 1; }
"$tool" led 1 off >/dev/null
[ "$(reg 0x20 1)" = "01" ]

"$tool" window 0x0280 0x01E0 >/dev/null
[ "$(reg 0x0BF9 4)" = "028001e0" ] || { echo "window: $(reg 0x0BF9 4)"; exit 1; }

"$tool" dac 0x4C 10 AB CD | grep -q "2 bytes written to DAC register 16"
"$tool" --json i2c read 0x4C 0x10 2 | grep -q '"data":"abcd"'
"$tool" i2c write 0x6E 0x3008 12 34 >/dev/null
"$tool" --json read sensor 0x3008 2 | grep -q '"data":"1234"'
[ "$(reg 0x0B51 1)" = "6e" ]


head -c 300 /dev/urandom > "$tmp/data.bin"
"$tool" user-area erase --sector 511 >/dev/null
"$tool" --json user-area write 0x1FF000 "@$tmp/data.bin" | grep -q '"mismatches":0'
"$tool" user-area read 0x1FF000 300 -o "$tmp/back.bin" >/dev/null
cmp "$tmp/data.bin" "$tmp/back.bin"
"$tool" user-area erase 0x1FF123 | grep -q "sector 511 erased"
"$tool" --json user-area read 0x1FF000 4 | grep -q '"data":"ffffffff"'
[ "$(reg 0x0BF8 1)" = "00" ]

expect 2 "LED number" led 3 on
expect 2 "on or off" led 1 blink
expect 2 "the user area is 0x10000" user-area read 0xFFFF 1
expect 2 "the user area is 0x10000" user-area read 0x1FFFFF 2
expect 2 "sectors 16 to 511" user-area erase --sector 15
expect 2 "register and at least one value" dac 0x4C 10
expect 2 "bad hex data" i2c write 0x4C 0 zz
expect 1 "does not exist" -d 5 window 1 2
# A 64 KiB flash has no user area: 0x10000 would wrap onto the firmware.
head -c 4 "$tmp/data.bin" > "$tmp/four.bin"
expect 2 "runs past the flash's 65536 bytes" --sim flash-b user-area write 0x10000 "@$tmp/four.bin"
expect 2 "runs past the flash's 65536 bytes" --sim flash-b user-area erase --sector 16

# Nobody answers at 0x42: the write fails, and the sensor path points at
# the sensor again, so the camera is still found and its sensor answers.
expect 1 "the I2C write failed" i2c write 0x42 0x10 01
[ "$(reg 0x0B51 1)" = "6e" ]
"$tool" i2c read 0x6E 0 1 >/dev/null

kill -INT "$srv"
wait "$srv"
echo "kirotool board: ok"
