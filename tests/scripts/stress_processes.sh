#!/usr/bin/env bash
# Four host processes read one camera of a server process at the same time:
# every answer is the right one and the server sees no read exchange broken
# into. Then a host process is killed with SIGKILL while it holds both lock
# slots of the camera: the others recover and none waits past the lock's
# time-out.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
t=$build/tests/fault_shard_0/kiro_fault_tests
tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    kill "$srv" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
sock=$tmp/sim.sock
hex16=$(printf '%02x' $(seq 101 116) | tr -d '\n')
hex48=$(printf '%02x' $(seq 151 198) | tr -d '\n')
cat >"$tmp/stress.json" <<JSON
{"base": "default", "instanceId": "STRESS-$$",
 "memory": [{"space": "reg", "addr": 0, "bytes": "$hex16"},
            {"space": "reg", "addr": 131056, "bytes": "$hex48"}]}
JSON
"$tool" sim serve --endpoint "unix:$sock" --persona "$tmp/stress.json" >"$tmp/serve.out" 2>&1 &
srv=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { cat "$tmp/serve.out"; exit 1; }
export KIRO_SIM=unix:$sock KIRO_STRESS_SYNC=$tmp
run() {  # role, output file; in the background the process is the job itself
    KIRO_STRESS_ROLE=$1 exec "$t" --gtest_filter=StressRole.Run >"$2" 2>&1
}

# Contention: 4 x (2000 reads + 200 windowed transfers).
export KIRO_STRESS_READS=2000 KIRO_STRESS_WINDOWED=200
workers=()
for i in 1 2 3 4; do (run worker "$tmp/worker$i.out") & workers+=($!); done
for i in 1 2 3 4; do
    wait "${workers[$((i - 1))]}" || { echo "worker $i failed"; cat "$tmp/worker$i.out"; exit 1; }
    grep "^worker:" "$tmp/worker$i.out"
done

# Abandoned slots: two processes start their calls while a third holds both
# slots; the holder is killed with SIGKILL in the middle of their waits.
KIRO_STRESS_NAME=1 run waiter "$tmp/waiter1.out" & w1=$!
KIRO_STRESS_NAME=2 run waiter "$tmp/waiter2.out" & w2=$!
for _ in $(seq 500); do [ -e "$tmp/ready-1" ] && [ -e "$tmp/ready-2" ] && break; sleep 0.02; done
[ -e "$tmp/ready-1" ] && [ -e "$tmp/ready-2" ] || { echo "the waiters did not start"; cat "$tmp"/waiter*.out; exit 1; }
run holder "$tmp/holder.out" &
holder=$!
pids+=("$holder")
for _ in $(seq 500); do [ -e "$tmp/held" ] && break; sleep 0.02; done
[ -e "$tmp/held" ] || { echo "the holder never took the slots"; cat "$tmp/holder.out"; exit 1; }
sleep 1
kill -9 "$holder"
wait "$holder" 2>/dev/null || true
for w in 1 2; do
    pid=$([ $w = 1 ] && echo $w1 || echo $w2)
    wait "$pid" || { echo "waiter $w failed"; cat "$tmp/waiter$w.out"; exit 1; }
    grep "^waiter:" "$tmp/waiter$w.out"
done

kill -INT "$srv"
wait "$srv"
tail -1 "$tmp/serve.out"
grep -q " 0 interleaved reads" "$tmp/serve.out" || { echo "interleaved exchanges seen"; cat "$tmp/serve.out"; exit 1; }
requests=$(sed -n 's/^stopped: \([0-9]*\) requests.*/\1/p' "$tmp/serve.out")
# Each read is a SET and a GET; each windowed transfer three window
# selections and two reads.
[ "$requests" -ge $((4 * (2000 * 2 + 200 * 7))) ] || { echo "only $requests requests reached the server"; exit 1; }
echo "stress_processes: ok"
