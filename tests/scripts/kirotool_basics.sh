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
"$tool" --json --version | grep -q "\"productVersion\": \"$version\""

diff -u "$src/docs/samples/trace-sample.txt" <("$tool" trace decode "$src/docs/samples/trace-sample.log")

# list: the built-in cameras with their chip and USB identity; none without --sim.
out=$("$tool" --sim default,gen-a list)
echo "$out"
echo "$out" | grep -q '^#[01]  KC9546  family 8  virtual  1209:0001  bcd 0100  hub 0001 port 0001  "Kiro Virtual Camera"$'
echo "$out" | grep -q '^#[01]  KC1475  family 1  virtual  1209:0002 '
[ "$(echo "$out" | grep -c '^#')" = 2 ]
"$tool" --sim --json list | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["complete"] and len(d["devices"])==1 and d["devices"][0]["vid"]=="1209" and d["devices"][0]["driver"]=="virtual", d'
env -u KIRO_SIM "$tool" list | grep -q "no camera found"

# Errors are reported, not hidden.
if "$tool" trace decode /nonexistent/file.log 2>/dev/null; then echo "missing file accepted"; exit 1; fi
set +e
"$tool" no-such-command >/dev/null 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || { echo "usage error gave $rc"; exit 1; }
echo ok
