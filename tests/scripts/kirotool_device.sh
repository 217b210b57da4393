#!/usr/bin/env bash
# kirotool's device commands refuse what they cannot do in one line with a
# nonzero code, before and without claiming success.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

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
# No virtual camera is offered without KIRO_SIM, and this machine has no camera of ours.
if [ -z "$(ls /dev/video* 2>/dev/null)" ]; then
    expect 1 'no camera' info
    expect 1 'no camera' reset -d 3
    expect 1 'no camera' read reg 0x20 2
fi
echo ok
