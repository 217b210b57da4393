#!/usr/bin/env bash
# A fault plan set on a running kirotool sim server from another process:
# the register read fails while it stands and works again once lifted; a
# plan the server cannot parse is refused and leaves the old one.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; rm -rf "$tmp"' EXIT
sock=$tmp/sim.sock
"$tool" sim serve --endpoint "unix:$sock" --fault "fail,sel=0x06,req=get" >"$tmp/serve.out" 2>&1 &
srv=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { cat "$tmp/serve.out"; exit 1; }
export KIRO_SIM=unix:$sock

if "$tool" read reg 0x20 2 >"$tmp/r1" 2>&1; then echo "read succeeded under a failing plan"; cat "$tmp/r1"; exit 1; fi
"$tool" sim fault --camera 1 >"$tmp/f1"
grep -q "every fault lifted" "$tmp/f1"
"$tool" read reg 0x20 2 >"$tmp/r2" || { echo "read failed after the plan was lifted"; cat "$tmp/r2"; exit 1; }

"$tool" sim fault --camera 1 "fail,sel=0x06,req=get" >/dev/null
if "$tool" read reg 0x20 2 >/dev/null 2>&1; then echo "plan set at run time did not act"; exit 1; fi
if "$tool" sim fault --camera 1 "short,ms=3" >/dev/null 2>"$tmp/e1"; then echo "a bad fault was accepted"; exit 1; fi
grep -q '"ms" does not apply to short' "$tmp/e1"
if "$tool" sim fault --camera 7 >/dev/null 2>"$tmp/e2"; then echo "a missing camera was accepted"; exit 1; fi
grep -q "no camera 7" "$tmp/e2"
if "$tool" read reg 0x20 2 >/dev/null 2>&1; then echo "a refused plan replaced the old one"; exit 1; fi
"$tool" sim fault --camera 1 >/dev/null
"$tool" read reg 0x20 2 >/dev/null
kill -INT "$srv"
wait "$srv"
echo "sim_faults: ok"
