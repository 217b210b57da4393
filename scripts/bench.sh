#!/usr/bin/env bash
# Builds the benchmarks (build-bench/) and runs them: upgrade, read-back,
# dump, detection, enumeration and concurrent upgrades on the virtual
# camera's modeled link and ROM, at a host stack's 1 ms round trip and on the
# bus alone (125 us); kirotool upgrading one and sixteen cameras, and a
# station programming sixteen served cameras that arrive in waves; the
# library's own cost per exchange with the link at zero (time, instructions
# under callgrind, system calls under strace, threads, the file trace). The
# raw figures go to build-bench/results/; the last thing printed is a table
# of every goal with its figure and whether it is met. docs/performance.md
# explains them. Not part of the tests: nothing here passes or fails on a
# figure, and the exit code is 0 whatever the figures say.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
out="$build/results"
jobs=${KIRO_JOBS:-6}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIRO_BUILD_BENCH=ON \
    -DKIRO_BUILD_TESTS=OFF -DKIRO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target kiro_bench kiro_exchange_bench trace_bench kirotool
bench="$build/bench/kiro_bench"
xbench="$build/bench/kiro_exchange_bench"
tbench="$build/bench/trace_bench"
tool="$build/tools/kirotool/kirotool"
mkdir -p "$out"
rm -f "$out"/*.json
# The file trace writes its log beside the executable.
cleanup() { rm -f "$build"/bench/*.log "$build"/tools/kirotool/*.log; }
trap cleanup EXIT

echo "== modeled link and ROM (link:1 a 1 ms host round trip, link:2 the bus alone, link:0 the model off)"
"$bench" --benchmark_filter='BM_(Upgrade|Read|Enumerate|ConcurrentUpgrade)' \
    --benchmark_out="$out/modeled.json" --benchmark_out_format=json | tee "$out/modeled.txt"
echo "== the same upgrades without their read-backs (NOVERIFY=1), for the cost of verification"
NOVERIFY=1 "$bench" --benchmark_filter='BM_Upgrade/' | tee "$out/verify-off.txt"
echo "== where the fast upgrade's time goes (generation A, then B; 1 ms link, then the bus alone)"
: > "$out/phases.txt"
for env in "" "GENB=1" "BUS=1" "GENB=1 BUS=1"; do
    echo "-- ${env:-GENB unset, BUS unset}" | tee -a "$out/phases.txt"
    env $env "$bench" --phases 2>&1 | tee -a "$out/phases.txt"
done

# The exchange path's own benchmarks: BM_Exchange* (per exchange, and
# threads on cameras of their own) and BM_FileTrace*.
for b in "$xbench" "$tbench"; do
    [ -x "$b" ] || continue
    name=$(basename "$b")
    if "$b" --benchmark_list_tests=true 2>/dev/null | grep -Eq '^BM_(Exchange|FileTrace)'; then
        echo "== library cost per exchange ($name), link at zero"
        # Two seconds a run at least: with shorter runs the threads' start
        # and their first moves between cores are a large share of the time.
        "$b" --benchmark_filter='^BM_(Exchange|FileTrace)' --benchmark_repetitions=5 --benchmark_min_time=2 \
            --benchmark_report_aggregates_only=true --benchmark_out="$out/exchange-$name.json" \
            --benchmark_out_format=json | tee "$out/exchange-$name.txt"
        cleanup
    fi
done

# What the machine itself allows 16 threads: as many processes of one thread
# each, started together, every one on cameras of its own. They share no
# memory, so their sum over one thread alone is the most the threads of one
# process could reach here (cores, their shared caches and clocks).
if [ -x "$xbench" ]; then
    echo "== the machine's ceiling: 16 one-thread processes at once"
    rm -f "$out"/ceiling.*.out
    for i in $(seq 16); do
        "$xbench" --benchmark_filter='^BM_ExchangeRegRead2Threads/real_time/threads:1$' --benchmark_min_time=2 \
            --benchmark_format=json > "$out/ceiling.$i.out" 2>/dev/null &
    done
    wait
fi

# The difference of two runs is the cost of the exchanges alone, without
# start-up, enumeration and shutdown.
: > "$out/counts.txt"
if command -v valgrind >/dev/null; then
    instr() {
        local n=$1 f="$out/callgrind.$1.$2"
        valgrind --tool=callgrind --callgrind-out-file="$f" "$bench" --exchanges="$n" >/dev/null 2>&1
        awk '/^summary:/ {print $2}' "$f"
    }
    for trace in off file; do
        if [ "$trace" = file ]; then export XTRACE_LOGFILE=1; else unset XTRACE_LOGFILE; fi
        a=$(instr 200 "$trace")
        b=$(instr 1200 "$trace")
        echo "instructions_trace_$trace $(( (b - a) / 1000 ))" >> "$out/counts.txt"
        echo "callgrind, trace $trace: $(( (b - a) / 1000 )) instructions per exchange (runs of 200 and 1200: $a, $b)"
        cleanup
    done
    unset XTRACE_LOGFILE
fi
if command -v strace >/dev/null; then
    calls() {
        local f="$out/strace.$1"
        strace -f -c -o "$f" "$bench" --exchanges="$1" >/dev/null 2>&1 || { echo 0; return; }
        # "% time, seconds, usecs/call, calls[, errors], total"
        awk '$NF == "total" {print $4}' "$f" | tail -1
    }
    a=$(calls 200)
    b=$(calls 1200)
    if [ "$a" -gt 0 ] && [ "$b" -gt 0 ]; then
        echo "syscalls $(( (b - a) / 1000 ))" >> "$out/counts.txt"
        echo "strace: $(( (b - a) / 1000 )) system calls per exchange (runs of 200 and 1200: $a, $b)"
        for n in 200 1200; do
            echo "-- $n exchanges"
            sed -n '1,12p' "$out/strace.$n"
        done > "$out/strace.txt"
    fi
fi

echo "== kirotool upgrade of 1 and of 16 cameras at once (1 ms link)"
img="$out/fw-flash-b.bin"
"$tool" sim image --persona flash-b -o "$img" >/dev/null
# Three runs each, the median kept: one run of under a second moves by a few
# per cent with whatever else the machine does.
for n in 1 16; do
    personas=$(printf 'flash-b,%.0s' $(seq "$n"))
    runs=()
    for r in 1 2 3; do
        t0=$(date +%s.%N)
        KIRO_SIM_TIMING=on "$tool" --sim "${personas%,}" upgrade --all "$img" --json > "$out/tool-upgrade-$n.json" \
            2>/dev/null || true
        t1=$(date +%s.%N)
        runs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')")
    done
    secs=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p)
    echo "tool_upgrade_$n $secs" >> "$out/counts.txt"
    echo "kirotool upgrade --all, $n camera(s): $secs s (median of ${runs[*]})"
done
cleanup

# A production line: 16 served cameras (flash-b, the model on, 1 ms link)
# arriving in four waves of four, the first present when the station starts
# and one more every $wave_gap seconds while it runs, programmed by
# `kirotool station --count 16`. Against the floor: each camera costs at
# least what one `kirotool upgrade` of one camera costs at the same link
# (start, enumeration, detection, upgrade with its read-back; the median of
# three), and cameras in parallel cost no more than one, so the line can be
# done no sooner than the last wave's arrival plus that one camera's time.
echo "== kirotool station: 16 cameras arriving in 4 waves of 4 (1 ms link)"
wave_gap=0.4
python3 - "$tool" "$out" "$img" "$wave_gap" <<'PY' || true
import json, os, signal, subprocess, sys, time
tool, out, img, gap = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
sock = os.path.join(out, "station.sock")
if os.path.exists(sock):
    os.remove(sock)  # left by a run that was stopped
env = dict(os.environ, KIRO_SIM="unix:" + sock, KIROTOOL_HISTORY=os.path.join(out, "station-history.db"),
           KIROTOOL_STATION="bench")
args = [tool, "--json", "sim", "serve", "--endpoint", "unix:" + sock]
for i in range(1, 17):
    path = os.path.join(out, "station-cam-%d.json" % i)
    json.dump({"base": "flash-b", "port": i, "instanceId": "LINE%02d" % i}, open(path, "w"))
    args += ["--persona", path]
srv = subprocess.Popen(args, env=dict(env, KIRO_SIM_TIMING="on"), stdout=subprocess.PIPE)
try:
    srv.stdout.readline()

    def kt(*a):
        subprocess.run([tool] + list(a), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    # One camera alone: the same command a user runs for one camera.
    for c in range(2, 17):
        kt("sim", "detach", "--camera", str(c))
    one = []
    for r in range(3):
        t0 = time.time()
        kt("--json", "upgrade", "-d", "0", img)
        one.append(time.time() - t0)
    floor1 = sorted(one)[1]

    runs = []
    for r in range(3):
        for c in range(1, 17):
            kt("sim", "detach" if c > 4 else "attach", "--camera", str(c))
        for f in ("", "-wal", "-shm"):
            if os.path.exists(env["KIROTOOL_HISTORY"] + f):
                os.remove(env["KIROTOOL_HISTORY"] + f)
        t0 = time.time()
        st = subprocess.Popen([tool, "--json", "station", img, "--count", "16"], env=env,
                              stdout=open(os.path.join(out, "station-run-%d.jsonl" % r), "w"),
                              stderr=subprocess.DEVNULL)
        last = 0.0
        for w in range(1, 4):
            time.sleep(max(0.0, t0 + w * gap - time.time()))
            for c in range(4 * w + 1, 4 * w + 5):
                kt("sim", "attach", "--camera", str(c))
            last = time.time() - t0
        st.wait(timeout=120)
        wall = time.time() - t0
        evs = [json.loads(l) for l in open(os.path.join(out, "station-run-%d.jsonl" % r))]
        stop = evs[-1] if evs and evs[-1]["event"] == "stopped" else {}
        ok = stop.get("passed") == 16 and stop.get("failed") == 0
        runs.append((wall, last, stop.get("units_per_hour", 0), ok))
        print("run %d: %.3f s from start to exit, last wave attached at %.3f s, station's own %.1f units/hour, "
              "%s" % (r + 1, wall, last, stop.get("units_per_hour", 0), "16 passed" if ok else "NOT all passed: %s" % stop))
    wall, last, uph, ok = sorted(runs)[1]
    floor_uph = 16 * 3600 / (last + floor1)
    print("one camera alone: %.3f s (median of %s)" % (floor1, ", ".join("%.3f" % t for t in one)))
    print("station, the median run: %.0f units/hour (wall), the station's own %.0f; the floor %.0f units/hour "
          "(16 / (%.3f s + %.3f s))" % (16 * 3600 / wall, uph, floor_uph, last, floor1))
    with open(os.path.join(out, "counts.txt"), "a") as f:
        f.write("station_uph %.1f\nstation_own_uph %.1f\nstation_floor_uph %.1f\nstation_ok %d\n" %
                (16 * 3600 / wall, uph, floor_uph, 1 if all(r[3] for r in runs) else 0))
finally:
    srv.send_signal(signal.SIGINT)
    srv.wait(timeout=30)
PY
cleanup

echo
echo "== goals"
python3 - "$out" <<'PY'
import glob, json, os, sys

out = sys.argv[1]
benches = []
for f in glob.glob(os.path.join(out, "*.json")):
    try:
        d = json.load(open(f))
    except (ValueError, OSError):
        continue
    if isinstance(d, dict) and "benchmarks" in d:
        benches += d["benchmarks"]
counts = {}
for line in open(os.path.join(out, "counts.txt")):
    k, v = line.split()
    counts[k] = float(v)

SCALE = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}

def us(b):
    return b["real_time"] * SCALE.get(b.get("time_unit", "ns"), 1e-3)

def mean(prefix, single=True):
    """Mean time (us) of the first benchmark whose name starts with prefix."""
    for b in benches:
        name = b.get("run_name", b["name"])
        if not name.startswith(prefix) or b.get("aggregate_name", "mean") != "mean":
            continue
        if single and int(b.get("threads", 1)) != 1:
            continue
        return us(b)
    return None

def thread_scaling():
    """Throughput of 16 threads over one, same exchange benchmark."""
    runs = {}
    for b in benches:
        name = b.get("run_name", b["name"])
        if not name.startswith("BM_Exchange") or b.get("aggregate_name", "mean") != "mean":
            continue
        family = name.split("/threads:")[0]
        runs.setdefault(family, {})[int(b.get("threads", 1))] = b
    for family, by in sorted(runs.items()):
        if 1 in by and 16 in by:
            one, many = by[1], by[16]
            if "items_per_second" in one and "items_per_second" in many:
                return many["items_per_second"] / one["items_per_second"]
            # Google Benchmark reports a threaded run's time per iteration of
            # all threads together: the throughput ratio is the time ratio.
            return us(one) / us(many)
    return None

def ceiling():
    """16 one-thread processes at once over one thread alone."""
    total, runs = 0.0, 0
    for f in glob.glob(os.path.join(out, "ceiling.*.out")):
        try:
            for b in json.load(open(f))["benchmarks"]:
                total += float(b["items_per_second"])
                runs += 1
        except (ValueError, OSError, KeyError):
            pass
    one = None
    for b in benches:
        name = b.get("run_name", b["name"])
        if name.startswith("BM_ExchangeRegRead2Threads") and int(b.get("threads", 1)) == 1 and \
                b.get("aggregate_name", "mean") == "mean" and "items_per_second" in b:
            one = float(b["items_per_second"])
            break
    return total / one if runs == 16 and one else None

def counter(name, key):
    for b in benches:
        if b["name"].startswith(name) and key in b:
            return float(b[key])
    return None

def tool_scaling():
    if "tool_upgrade_1" not in counts or "tool_upgrade_16" not in counts:
        return None
    ok = True
    for n in (1, 16):
        try:
            d = json.load(open(os.path.join(out, "tool-upgrade-%d.json" % n)))
            ok = ok and d.get("failed") == 0 and len(d.get("cameras", [])) == n
        except (ValueError, OSError):
            ok = False
    return 16 * counts["tool_upgrade_1"] / counts["tool_upgrade_16"] if ok else None

def station_ratio():
    if not counts.get("station_ok") or not counts.get("station_floor_uph"):
        return None
    return counts["station_uph"] / counts["station_floor_uph"]

def ratio16(link):
    one = counter("BM_ConcurrentUpgrade/cameras:1/link:%d/" % link, "KiB_per_s")
    many = counter("BM_ConcurrentUpgrade/cameras:16/link:%d/" % link, "KiB_per_s")
    return many / one if one and many else None

rows = [
    ("one TIVEX_RegRead of 2 bytes, link at zero", mean("BM_Exchange"), "us", "<=", 2),
    ("instructions per exchange (callgrind)", counts.get("instructions_trace_off"), "", "<=", 6000),
    ("system calls per exchange (strace)", counts.get("syscalls"), "", "<=", 4),
    ("16 threads on 16 cameras vs one thread", thread_scaling(), "x", ">=", 15),
    ("  this machine's ceiling: 16 one-thread processes vs one", ceiling(), "x", None, None),
    ("file trace on, per exchange", mean("BM_FileTrace"), "us", "<=", 40),
    ("fast upgrade vs floor, generation A, 1 ms link",
     counter("BM_Upgrade/genB:0/eeprom:0/way:1/link:1/", "ratio"), "x", "<=", 1.15),
    ("fast upgrade vs floor, generation B, 1 ms link",
     counter("BM_Upgrade/genB:1/eeprom:0/way:1/link:1/", "ratio"), "x", "<=", 1.15),
    ("16 cameras upgraded at once vs one (API, 1 ms link)", ratio16(1), "x", ">=", 15),
    ("16 cameras upgraded at once vs one (kirotool upgrade --all, 1 ms link)", tool_scaling(), "x", ">=", 15),
    ("station, 16 cameras in 4 waves vs the floor (units per hour, 1 ms link)", station_ratio(), "x", ">=", 0.9),
    ("  the station's units per hour", counts.get("station_uph") if counts.get("station_ok") else None, "",
     None, None),
]
w = max(len(r[0]) for r in rows)
print("%-*s  %14s  %10s  %s" % (w, "goal", "figure", "goal", "result"))
for label, value, unit, op, goal in rows:
    if value is None:
        fig, res = "not measured", "not measured"
    else:
        fig = ("%.0f" % value if value >= 100 else "%.1f" % value if value >= 10 else "%.2f" % value) + \
            (" " + unit if unit else "")
        if op is None:
            res = "no goal"
        else:
            met = value <= goal if op == "<=" else value >= goal
            res = "met" if met else "not met"
    target = "" if op is None else "%s %s%s" % (op, goal, " " + unit if unit else "")
    print("%-*s  %14s  %10s  %s" % (w, label, fig, target, res))
PY
