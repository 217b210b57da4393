#!/usr/bin/env bash
# kirotool watch against a served virtual camera: the server going away is
# a removal, the server coming back an arrival; Ctrl-C ends the watch.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
sock="$tmp/sim.sock"
cleanup() {
    [ -n "${srv:-}" ] && kill "$srv" 2>/dev/null || true
    [ -n "${w:-}" ] && kill "$w" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

wait_for() {  # file text
    for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1"; cat "$1"; return 1
}

"$tool" sim serve --endpoint "unix:$sock" > "$tmp/serve.out" 2>&1 & srv=$!
wait_for "$tmp/serve.out" "use: KIRO_SIM"
path=$(sed -n 's/^camera 1: [^ ]*  \([^ ]*\) .*/\1/p' "$tmp/serve.out")

KIRO_SIM="unix:$sock" "$tool" watch > "$tmp/watch.out" 2>&1 & w=$!
wait_for "$tmp/watch.out" "^watching"
kill -INT "$srv"; wait "$srv" || true; srv=
wait_for "$tmp/watch.out" "^removal  $(printf '%s' "$path" | sed 's/[\\.&]/\\&/g')"

"$tool" sim serve --endpoint "unix:$sock" > "$tmp/serve2.out" 2>&1 & srv=$!
wait_for "$tmp/watch.out" "^arrival  "

# A reset from another process: the camera leaves and comes back.
KIRO_SIM="unix:$sock" "$tool" reset > /dev/null
for _ in $(seq 100); do [ "$(grep -c '^arrival  ' "$tmp/watch.out")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c '^removal  ' "$tmp/watch.out")" -ge 2 ] || { echo "no removal after reset"; cat "$tmp/watch.out"; exit 1; }
[ "$(grep -c '^arrival  ' "$tmp/watch.out")" -ge 2 ] || { echo "no arrival after reset"; cat "$tmp/watch.out"; exit 1; }
kill -INT "$w"
for _ in $(seq 50); do kill -0 "$w" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$w" 2>/dev/null; then echo "watch did not end on SIGINT"; exit 1; fi
wait "$w"; w=
cat "$tmp/watch.out"
