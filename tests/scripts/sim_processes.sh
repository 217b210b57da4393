#!/usr/bin/env bash
# Two processes interleave a read exchange on one camera of a kirotool sim
# server; a third reads the count over the socket.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; rm -rf "$tmp"' EXIT
sock=$tmp/sim.sock
"$build/tools/kirotool/kirotool" sim serve --endpoint "unix:$sock" >"$tmp/serve.out" 2>&1 &
srv=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { cat "$tmp/serve.out"; exit 1; }
export KIRO_SIM=unix:$sock KIRO_SIM_SYNC=$tmp
t=$build/tests/kiro_sim_tests
KIRO_SIM_ROLE=reader "$t" --gtest_filter=SimProcesses.Role >"$tmp/reader.out" 2>&1 &
reader=$!
KIRO_SIM_ROLE=intruder "$t" --gtest_filter=SimProcesses.Role >"$tmp/intruder.out" 2>&1 || { cat "$tmp/intruder.out"; exit 1; }
wait "$reader" || { cat "$tmp/reader.out"; exit 1; }
KIRO_SIM_ROLE=stats "$t" --gtest_filter=SimProcesses.Role >"$tmp/stats.out" 2>&1 || { cat "$tmp/stats.out"; exit 1; }
kill -INT "$srv"
wait "$srv"
grep -q "1 interleaved reads" "$tmp/serve.out" || { cat "$tmp/serve.out"; exit 1; }
[ ! -e "$sock" ]
echo "sim_processes: ok"
