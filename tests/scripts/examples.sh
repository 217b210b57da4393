#!/usr/bin/env bash
# The C examples against the virtual camera: each one's output and exit code,
# including the errors they report.
set -euo pipefail
build=$1
ex="$build/examples"
tool="$build/tools/kirotool/kirotool"
[ -x "$ex/list_cameras" ] || { echo "examples not built (KIRO_BUILD_EXAMPLES=OFF)"; exit 0; }
[ -x "$tool" ] || { echo "kirotool not built (KIRO_BUILD_TOOLS=OFF): the examples need it for images and a server"; exit 0; }
tmp=$(mktemp -d)
cleanup() {
    [ -n "${srv:-}" ] && kill "$srv" 2>/dev/null || true
    [ -n "${w:-}" ] && kill "$w" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$tmp/out" 2>/dev/null || true; exit 1; }
expect() {  # pattern: a line of $tmp/out must match
    grep -Eq "$1" "$tmp/out" || fail "no line matching '$1'"
}

echo "--- list_cameras"
KIRO_SIM=builtin "$ex/list_cameras" > "$tmp/out" || fail "list_cameras exited $?"
expect '^KiroSDK [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+ \(/.*/libKiroSDK\.so\.[0-9.]+\)$'
expect '^1 camera\(s\)$'
expect '^camera 0: 1209:0001 chip KC9546 family [0-9]+ signature 0x[0-9A-F]{8}$'
expect '^  path: \\\\\?\\USB#VID_1209&PID_0001'
KIRO_SIM=builtin:default,default "$ex/list_cameras" > "$tmp/out" || fail "list_cameras (two) exited $?"
expect '^2 camera\(s\)$'
expect '^camera 1: '
if KIRO_SIM=none "$ex/list_cameras" > "$tmp/out" 2>&1; then fail "list_cameras without cameras succeeded"; fi
expect '^error: no camera found$'

echo "--- register_rw"
KIRO_SIM=builtin "$ex/register_rw" 1000 A5 > "$tmp/out" || fail "register_rw exited $?"
expect '^wrote 0xA5$'
[ "$(grep -c '^register 0x1000 = ' "$tmp/out")" = 2 ] || fail "register read twice expected"
tail -1 "$tmp/out" | grep -qx 'register 0x1000 = 0xA5' || fail "read-back is not the written value"
set +e; KIRO_SIM=builtin "$ex/register_rw" 10000 > "$tmp/out" 2>&1; rc=$?; set -e
[ "$rc" = 2 ] || fail "out-of-range address: exit $rc, expected 2"
expect '^error: address must be'

echo "--- upgrade_firmware"
"$tool" sim image -o "$tmp/fw.bin" > /dev/null
KIRO_SIM=builtin "$ex/upgrade_firmware" "$tmp/fw.bin" > "$tmp/out" || fail "upgrade_firmware exited $?"
for phase in erase write verify; do expect "^$phase +100% "; done
expect '^upgrade done, read-back matches the image$'
# Phases come in order: erase, then write, then verify.
order=$(awk '/%/ {print $1}' "$tmp/out" | uniq | tr '\n' ' ')
[ "$order" = "erase write verify " ] || fail "phase order '$order'"
head -c 70000 /dev/zero > "$tmp/big.bin"
if KIRO_SIM=builtin "$ex/upgrade_firmware" "$tmp/big.bin" > "$tmp/out" 2>&1; then fail "oversized image accepted"; fi
expect '^error: .* must hold 1 to 65536 bytes$'
if KIRO_SIM=builtin "$ex/upgrade_firmware" "$tmp/missing.bin" > "$tmp/out" 2>&1; then fail "missing image accepted"; fi
expect '^error: cannot open '

echo "--- watch_devices (served virtual camera stopped and started again)"
sock="$tmp/sim.sock"
wait_for() {  # file text
    for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1"; cat "$1"; return 1
}
"$tool" sim serve --endpoint "unix:$sock" > "$tmp/serve.out" 2>&1 & srv=$!
wait_for "$tmp/serve.out" "use: KIRO_SIM"
KIRO_SIM="unix:$sock" "$ex/watch_devices" 8 > "$tmp/out" 2>&1 & w=$!
wait_for "$tmp/out" "watching for 8 s"
sleep 0.5
kill -INT "$srv"; wait "$srv" || true; srv=
wait_for "$tmp/out" '^removal \\\\?\\USB#VID_1209'
"$tool" sim serve --endpoint "unix:$sock" > "$tmp/serve2.out" 2>&1 & srv=$!
wait_for "$tmp/out" '^arrival \\\\?\\USB#VID_1209'
wait "$w" || fail "watch_devices exited $?"; w=
expect '^1 camera\(s\) present; watching for 8 s$'
expect '^2 change\(s\) seen$'
echo "examples ok"
