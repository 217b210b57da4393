#!/usr/bin/env bash
# Serials handed out by the history database: every stamping reserves its
# serial in the transaction that advances the line's counter, so processes
# stamping at once take consecutive serials, an INI behind the line (another
# station's, or rewound) stamps the line's next serial instead of a used one,
# a counter set back by hand is refused by the reservation, and stations
# killed at random moments repeat no serial and lose no completed unit.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export KIROTOOL_HISTORY="$tmp/h.db"
unset KIRO_SIM
fail() { echo "FAIL: $*"; exit 1; }
"$tool" sim image -o fw.bin > /dev/null
printf '[MP_FEATURES]\r\nMFiSnPrefix=LN\r\nMFiSerialNumber=000000001000\r\n' > line.ini
cp line.ini behind.ini

# --- 16 processes x 4 stampings at once
for p in $(seq 16); do
    ( for k in 1 2 3 4; do "$tool" --json mfi build fw.bin line.ini -o "p$p-$k.bin" > "p$p-$k.json"; done ) &
done
wait
python3 - <<'PY'
import glob, json, sqlite3, sys
stamped = sorted(json.load(open(f))["serial_stamped"] for f in glob.glob("p*.json"))
want = ["LN%012d" % n for n in range(1000, 1064)]
if stamped != want:
    sys.exit("FAIL: 64 stampings at once stamped %s" % stamped)
db = sqlite3.connect("h.db")
reserved = sorted(r[0] for r in db.execute("SELECT serial FROM serials"))
if reserved != want:
    sys.exit("FAIL: the reservations %s" % reserved)
if db.execute("SELECT prefix, suffix, next FROM serial_counters").fetchall() != [("LN", "", "000000001064")]:
    sys.exit("FAIL: the line's counter: %s" % db.execute("SELECT * FROM serial_counters").fetchall())
if "MFiSerialNumber=000000001064\r\n" not in open("line.ini", newline="").read():
    sys.exit("FAIL: the INI's counter: %r" % open("line.ini", newline="").read())
PY

# The history of those stampings, read through sqlite:FILE.
[ "$("$tool" history --db "sqlite:$tmp/h.db" --serial LN000000001042 | tail -1)" = "1 operation" ] ||
    fail "the stamping of LN000000001042 is not in the history"

# --- an INI behind the line stamps the line's next serial and follows the line
out=$("$tool" --json mfi build fw.bin behind.ini -o behind.bin)
[ "$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["serial_stamped"])' "$out")" = LN000000001064 ] ||
    fail "the INI behind the line stamped: $out"
"$tool" mfi show behind.bin | grep -q '"LN000000001064"' || fail "the image does not carry the reserved serial"
[ "$(cat behind.ini)" = "$(sed 's/1064/1065/' line.ini)" ] || fail "the INI behind the line did not follow it: $(cat behind.ini)"
[ "$(sqlite3 h.db "SELECT next FROM serial_counters")" = 000000001065 ] || fail "the counter after it"
"$tool" --json mfi build fw.bin line.ini -o ahead.bin | grep -q '"serial_stamped":"LN000000001065"' ||
    fail "the line's INI did not follow the line"

# --- a counter set back by hand: the reservation refuses the used serial
sqlite3 h.db "UPDATE serial_counters SET next = '000000001010'"
printf '[MP_FEATURES]\r\nMFiSnPrefix=LN\r\nMFiSerialNumber=000000001000\r\n' > rewound.ini
if "$tool" mfi build fw.bin rewound.ini -o repeat.bin > repeat.out 2>&1; then fail "a used serial was stamped again"; fi
grep -q "serial LN000000001010 cannot be reserved" repeat.out || fail "the refusal says: $(cat repeat.out)"
[ ! -e repeat.bin ] || fail "the refused stamping wrote an image"
[ "$(sqlite3 h.db "SELECT count(*) FROM serials WHERE serial = 'LN000000001010'")" = 1 ] || fail "the serial reserved twice"
[ "$(sqlite3 h.db "SELECT next FROM serial_counters")" = 000000001010 ] || fail "the refused stamping moved the counter"
grep -q "MFiSerialNumber=000000001000" rewound.ini || fail "the refused stamping moved the INI: $(cat rewound.ini)"
sqlite3 h.db "UPDATE serial_counters SET next = '000000001066'"

# --- stations killed at random moments, three at a time on one INI
n=0
for round in $(seq 8); do
    pids=()
    for k in 1 2 3; do
        n=$((n + 1))
        : > "s$n.out"
        ( exec "$tool" --json --sim default,default,default,default station fw.bin --mfi line.ini --count 4 \
            > "s$n.out" 2> "s$n.err" ) &
        pids+=("$!:$n")
    done
    sleep "0.0$((RANDOM % 10))"
    kill -KILL "${pids[$((RANDOM % 3))]%%:*}" 2>/dev/null || true
    [ $((RANDOM % 2)) = 0 ] || kill -KILL "${pids[$((RANDOM % 3))]%%:*}" 2>/dev/null || true
    for p in "${pids[@]}"; do
        if wait "${p%%:*}"; then echo 0 > "s${p#*:}.rc"; else echo $? > "s${p#*:}.rc"; fi
    done
done
python3 - "$n" <<'PY'
import json, re, sqlite3, sys
n = int(sys.argv[1])
db = sqlite3.connect("h.db")
if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
    sys.exit("FAIL: the history database is damaged")
reserved = [r[0] for r in db.execute("SELECT serial FROM serials")]
if len(set(reserved)) != len(reserved):
    sys.exit("FAIL: a serial reserved twice: %s" % sorted(reserved))
rows = db.execute("SELECT result, serial FROM operations WHERE operation = 'upgrade'").fetchall()
passed = [s for r, s in rows if r == "passed"]
if len(set(passed)) != len(passed) or not set(passed) <= set(reserved):
    sys.exit("FAIL: units passed with serials %s, reserved %s" % (sorted(passed), sorted(reserved)))
ok = killed = 0
for i in range(1, n + 1):
    if open("s%d.rc" % i).read().strip() != "0":
        killed += 1
        continue
    ok += 1
    units = [json.loads(l) for l in open("s%d.out" % i) if '"result"' in l and '"event":"result"' in l]
    got = [u["serial"] for u in units if u["result"] == "passed"]
    if len(got) != 4 or not set(got) <= set(passed):
        sys.exit("FAIL: station %d finished with %s but the history holds %s" % (i, got, sorted(passed)))
nxt = int(db.execute("SELECT next FROM serial_counters").fetchone()[0])
if any(int(s[2:]) >= nxt for s in reserved):
    sys.exit("FAIL: the counter %d is not past every reserved serial" % nxt)
ini = int(re.search(r"MFiSerialNumber=(\d+)", open("line.ini").read()).group(1))
if ini < nxt:
    sys.exit("FAIL: the line's INI (%d) fell behind the database (%d)" % (ini, nxt))
if killed == 0 or ok == 0:
    sys.exit("FAIL: the kills did not land (%d killed, %d finished): the test proved nothing" % (killed, ok))
print("%d stations: %d finished, %d killed; %d serials reserved, %d units passed" % (n, ok, killed, len(reserved), len(passed)))
PY
echo "kirotool database serials: ok"
