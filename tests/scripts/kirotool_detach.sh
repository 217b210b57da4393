#!/usr/bin/env bash
# kirotool on a camera that advertises only vendor controls 0x01-0x18 (the
# "real" persona) where its interface cannot be taken from the driver (a
# virtual camera): each ROM, reset and status step says in one line why it
# cannot run (a reset that cannot go out fails rather than read as sent),
# and --no-detach says it keeps the driver; a camera that
# advertises everything is left alone and says nothing of it.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"

expect_note() {  # want-exit want-text args...
    local want_rc=$1 want=$2 rc=0 err
    shift 2
    err=$("$tool" "$@" 2>&1 >/dev/null) || rc=$?
    echo "kirotool $*: exit $rc: $err"
    [ "$rc" = "$want_rc" ]
    grep -qF "$want" <<< "$err"
}
hidden="device 0: the class driver does not pass on the controls"
cannot="and the interface cannot be taken from that driver here: this step fails"
expect_note 1 "$hidden ROM detection needs, $cannot" --sim real rom detect
# The dump still reads what the read controls reach.
expect_note 0 "$hidden ROM detection needs, $cannot" --sim real rom dump -o /dev/null
expect_note 1 "$hidden the erase needs, $cannot" --sim real erase all
expect_note 1 "$hidden the reset needs, $cannot" --sim real reset
expect_note 1 "reset not sent to device 0: the camera does not advertise 0x1D" --sim real reset
expect_note 1 "$hidden the reset needs; --no-detach keeps it there, so what needs them fails" --sim real --no-detach reset
expect_note 1 "reset not sent to device 0: the camera does not advertise 0x1D" --sim real --no-detach reset
expect_note 0 "$hidden the device status needs, $cannot" --sim real info
expect_note 1 "$hidden ROM detection needs; --no-detach keeps it there, so what needs them fails" \
    --sim real --no-detach rom detect
# Nothing to say where the camera advertises every control.
err=$("$tool" --sim full rom detect 2>&1 >/dev/null)
if grep -q "class driver" <<< "$err"; then
    echo "unexpected note: $err"
    exit 1
fi
echo "kirotool detach notes: ok"
