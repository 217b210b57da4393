#!/usr/bin/env bash
# kirotool's library-only commands: --version reads the library's own version
# information, trace decode turns a log file back into its lines.
set -euo pipefail
build=$1
src=$2
tool="$build/tools/kirotool/kirotool"
version=$(sed -n 's/^project(KiroSDK VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")

out=$("$tool" --version)
echo "$out"
case "$out" in *"KiroSDK $version "*) ;; *) echo "expected version $version"; exit 1 ;; esac
"$tool" --json --version | grep -q "\"product_version\":\"$version\""

diff -u "$src/docs/samples/trace-sample.txt" <("$tool" trace decode "$src/docs/samples/trace-sample.log")

# list: the built-in cameras with their chip and USB identity; none without --sim.
out=$("$tool" --sim default,gen-a list)
echo "$out"
echo "$out" | grep -q '^#[01]  KC9546  family 8  virtual  1209:0001  bcd 0100  hub 0001 port 0001  "Kiro Virtual Camera"$'
echo "$out" | grep -q '^#[01]  KC1475  family 1  virtual  1209:0002 '
[ "$(echo "$out" | grep -c '^#')" = 2 ]
"$tool" --sim --json list | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["complete"] and len(d["devices"])==1 and d["devices"][0]["vid"]=="0x1209" and d["devices"][0]["driver"]=="virtual", d'
env -u KIRO_SIM "$tool" list | grep -q "no camera found"

# Errors are reported, not hidden.
if "$tool" trace decode /nonexistent/file.log 2>/dev/null; then echo "missing file accepted"; exit 1; fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Not a log: one line, exit 2, nothing of the file on the terminal.
head -c 4096 /dev/urandom > "$tmp/random.bin"
set +e
"$tool" trace decode "$tmp/random.bin" > "$tmp/out" 2> "$tmp/err"
rc=$?
set -e
[ "$rc" = 2 ] && [ ! -s "$tmp/out" ] && [ "$(wc -l < "$tmp/err")" = 1 ] && grep -q "is not a trace log" "$tmp/err" \
    || { echo "random bytes as a log: exit $rc"; cat "$tmp/out" "$tmp/err"; exit 1; }
# An empty log says so (and is no error).
: > "$tmp/empty.log"
"$tool" trace decode "$tmp/empty.log" 2>&1 | grep -q "is empty: it holds no trace lines"
# A log carrying an escape sequence and a C1 control: shown as \xNN, never as such.
python3 - "$src/tests/scripts" "$tmp/esc.log" <<'PY'
import sys
def record(line):  # the writer's layout (docs/trace.md)
    chars = [c if c == " " else chr(ord(c) + 0x80) for c in line[:-1]] + ["\r"]
    return bytes(ord(c) & 0xFF for c in chars) + b"\n "
open(sys.argv[2], "wb").write(record("         Evil.cpp(0001) : [0001] red \x1b[31mtext\x9b2J\n") +
                              record("         Evil.cpp(0002) : [0001] plain\n"))
PY
out=$("$tool" trace decode "$tmp/esc.log")
[ "$out" = "$(printf '%s\n%s' '         Evil.cpp(0001) : [0001] red \x1B[31mtext\x9B2J' '         Evil.cpp(0002) : [0001] plain')" ] \
    || { echo "escaped log lines:"; printf '%s\n' "$out" | od -c | head; exit 1; }
if printf '%s' "$out" | grep -q $'\x1b'; then echo "an escape character reached the output"; exit 1; fi

# Memory running out ends the command with one line of its own. A log whose
# first record is a trace line and whose rest is a hole of 256 MiB needs more
# than the address-space limit given (a sanitized build reserves far more
# than any such limit, so it is left out there).
if [ -z "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ] && ! ldd "$tool" 2>/dev/null | grep -q 'lib[at]san'; then
    python3 - "$tmp/huge.log" <<'PY'
import sys
line = "         Big.cpp(0001) : [0001] x"
open(sys.argv[1], "wb").write(bytes(32 if c == " " else (ord(c) + 0x80) & 0xFF for c in line) + b"\r\n ")
PY
    truncate -s 256M "$tmp/huge.log"
    set +e
    (ulimit -v 200000; "$tool" trace decode "$tmp/huge.log") > "$tmp/out" 2> "$tmp/err"
    rc=$?
    set -e
    [ "$rc" = 1 ] && [ "$(cat "$tmp/err")" = "kirotool: out of memory: the command needed more than the system would give" ] \
        || { echo "out of memory: exit $rc"; cat "$tmp/err"; exit 1; }
fi

# Usage lines name the tool, not the path it was started by.
grep -q '^Usage: kirotool \[OPTIONS\]' <<< "$("$tool" --help)"
# --verbose: the library's trace on standard error, the levels chosen; --quiet: no notes.
"$tool" --sim --verbose read reg 0 1 2> "$tmp/trace" > /dev/null
grep -q 'CKiroCtrl::EnumDevs ===>' "$tmp/trace" || { echo "--verbose: no trace"; head "$tmp/trace"; exit 1; }
"$tool" --sim --verbose=x read reg 0 1 2> "$tmp/trace" > /dev/null
if grep -q 'EnumDevs ===>' "$tmp/trace"; then echo "--verbose=x traced level 0"; exit 1; fi
"$tool" --sim default,gen-a info 2>&1 > /dev/null | grep -q '2 cameras found; using -d 0'
[ -z "$("$tool" --sim default,gen-a --quiet info 2>&1 > /dev/null)" ] || { echo "--quiet left a note"; exit 1; }
set +e
"$tool" --sim --verbose=7 info > /dev/null 2> "$tmp/err"
rc=$?
set -e
[ "$rc" = 2 ] && grep -q 'bad level "7"' "$tmp/err" || { echo "--verbose=7: exit $rc"; exit 1; }
set +e
"$tool" no-such-command >/dev/null 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || { echo "usage error gave $rc"; exit 1; }
echo ok
