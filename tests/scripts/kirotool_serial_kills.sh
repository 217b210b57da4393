#!/usr/bin/env bash
# Stampings killed with SIGKILL at random moments, several at once on one
# INI: no serial is ever stamped twice, no completed stamping is missing
# from the history, and the INI and the database stay whole. A kill between
# taking a serial and completing its row leaves a gap (a "running" row, an
# unused serial), never a repeat.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export KIROTOOL_HISTORY="$tmp/h.db"
unset KIRO_SIM
"$tool" sim image -o fw.bin > /dev/null
printf '[MP_FEATURES]\r\nMFiSerialNumber=000000001000\r\n' > s.ini

n=0
for round in $(seq 12); do
    pids=()
    for k in $(seq 6); do
        n=$((n + 1))
        # Made here: a kill may land before the run's own redirection.
        : > "u$n.out"
        ( exec "$tool" mfi build fw.bin s.ini -o "u$n.bin" > "u$n.out" 2>&1 ) &
        pids+=("$!:$n")
    done
    # Two of them at a random moment from start-up to the end of the run.
    sleep "0.00$((RANDOM % 10))"
    for victim in $((RANDOM % 6)) $((RANDOM % 6)); do
        kill -KILL "${pids[$victim]%%:*}" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        if wait "${p%%:*}"; then echo 0 > "u${p#*:}.rc"; else echo $? > "u${p#*:}.rc"; fi
    done
done

python3 - "$tool" "$n" <<'PY'
import re, sqlite3, sys
n = int(sys.argv[2])
db = sqlite3.connect("h.db")
if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
    sys.exit("FAIL: the history database is damaged")
rows = db.execute("SELECT result, serial FROM operations WHERE operation = 'mfi-build'").fetchall()
passed = [s for r, s in rows if r == "passed"]
if len(set(passed)) != len(passed):
    sys.exit("FAIL: a serial recorded twice: %s" % sorted(passed))
ok, killed, stamped, images = 0, 0, [], []
for i in range(1, n + 1):
    rc = int(open("u%d.rc" % i).read())
    out = open("u%d.out" % i).read()
    if rc == 0:
        ok += 1
        m = re.search(r"serial number stamped: (\d+)", out)
        if not m or m.group(1) not in passed:
            sys.exit("FAIL: run %d finished but its stamping is not in the history: %s" % (i, out))
        stamped.append(m.group(1))
    else:
        killed += 1
    # Whatever image a run left, whole or cut short, carries a serial of its own.
    try:
        img = open("u%d.bin" % i, "rb").read()
    except FileNotFoundError:
        continue
    blk = img[0x6000:0x7000]
    if len(blk) >= 32 and blk[0:2] == b"\x99\x01":
        ln, at = blk[14] << 8 | blk[15], (blk[16] << 8 | blk[17]) - 0x6000
        if at + ln <= len(blk):
            images.append(bytes(blk[at + 2:at + ln:2]).decode())
if len(set(images)) != len(images) or not set(stamped) <= set(images):
    sys.exit("FAIL: the images written carry %s" % sorted(images))
if len(set(stamped)) != len(stamped):
    sys.exit("FAIL: two finished runs stamped one serial: %s" % sorted(stamped))
counter = int(re.search(r"MFiSerialNumber=(\d+)", open("s.ini", newline="").read()).group(1))
if any(int(s) >= counter for s in passed):
    sys.exit("FAIL: the INI's next serial %d was already stamped" % counter)
if counter - 1000 > n or counter - 1000 < ok:
    sys.exit("FAIL: the counter advanced by %d for %d runs (%d finished)" % (counter - 1000, n, ok))
if killed == 0 or ok == 0:
    sys.exit("FAIL: the kills did not land (%d killed, %d finished): the test proved nothing" % (killed, ok))
print("%d runs: %d finished, %d killed; %d serials taken, %d recorded as passed" % (n, ok, killed, counter - 1000, len(passed)))
PY
echo "kirotool serial kills: ok"
