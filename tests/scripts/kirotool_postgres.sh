#!/usr/bin/env bash
# A line of stations on one PostgreSQL server: a real PostgreSQL 15 in a
# cluster of its own on a Unix socket in a temporary folder. Two stations,
# each with its own INI (two machines), stamp 50 images each at once: 100
# distinct serials from the server's counter. A station programs cameras
# against it, `kirotool history` reads the rows back, and the password of
# the URL appears nowhere.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
pgbin=/usr/lib/postgresql/15/bin
if [ ! -x "$pgbin/initdb" ]; then
    if [ "${CI:-}" = true ]; then echo "FAIL: PostgreSQL 15 is not installed ($pgbin/initdb)"; exit 1; fi
    echo "SKIP: PostgreSQL 15 is not installed (apt-get install postgresql); the PostgreSQL history is not tested"
    exit 0
fi
tmp=$(mktemp -d)
pg=$tmp/pg
# PostgreSQL refuses to run as root: the cluster belongs to the package's
# own user then.
as_pg=()
if [ "$(id -u)" = 0 ]; then as_pg=(runuser -u postgres --); fi
stop() {
    [ -f "$pg/data/postmaster.pid" ] && "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pg/data" -m immediate -w stop > /dev/null 2>&1
    rm -rf "$tmp"
}
trap stop EXIT
chmod 755 "$tmp"
mkdir "$pg"
[ "$(id -u)" = 0 ] && chown postgres "$pg"
"${as_pg[@]}" "$pgbin/initdb" -D "$pg/data" -U kiro -A trust --no-sync --no-locale -E UTF8 > "$tmp/initdb.log" 2>&1 ||
    { cat "$tmp/initdb.log"; exit 1; }
"${as_pg[@]}" "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w \
    -o "-c listen_addresses= -k $pg -p 5439 -c fsync=off" start > /dev/null ||
    { cat "$pg/server.log"; exit 1; }

cd "$tmp"
unset KIRO_SIM KIROTOOL_HISTORY
# The server takes any password (trust): one is given to prove it is hidden.
url="postgresql://kiro:Sekr3tPw@/postgres?host=$pg&port=5439"
fail() { echo "FAIL: $*"; exit 1; }
"$tool" sim image -o fw.bin > /dev/null
printf '[MP_FEATURES]\nMFiSnPrefix=PG\nMFiSerialNumber=000000000500\n' > a.ini
cp a.ini b.ini

# --- two stations, 50 stampings each, at once
for s in a b; do
    ( for k in $(seq 50); do
          KIROTOOL_STATION=station-$s "$tool" --json mfi build --db "$url" fw.bin $s.ini -o $s$k.bin > $s$k.json
      done ) > $s.log 2>&1 &
done
wait
python3 - <<'PY'
import glob, json, sys
runs = [json.load(open(f)) if open(f).read().strip() else {} for f in glob.glob("[ab][0-9]*.json")]
if len(runs) != 100 or any("serial_stamped" not in j for j in runs):
    sys.exit("FAIL: stampings failed: %s" % [j for j in runs if "serial_stamped" not in j])
stamped = [j["serial_stamped"] for j in runs]
if len(stamped) != 100 or len(set(stamped)) != 100:
    sys.exit("FAIL: 2 x 50 stampings stamped %d distinct serials: %s" % (len(set(stamped)), sorted(stamped)))
if sorted(stamped) != ["PG%012d" % n for n in range(500, 600)]:
    sys.exit("FAIL: the serials are not the line's 500..599: %s" % sorted(stamped))
PY

# --- the same with each station holding the counter 30 ms after reading it:
# without the row's lock the other one would read the same serial meanwhile
cp a.ini a2.ini; cp a.ini b2.ini
for s in a2 b2; do
    ( for k in $(seq 10); do
          KIROTOOL_STATION=station-$s KIROTOOL_SERIAL_HOLD_MS=30 "$tool" --json mfi build --db "$url" fw.bin $s.ini -o $s-$k.bin > $s-$k.json
      done ) > $s.log 2>&1 &
done
wait
python3 - <<'PY'
import glob, json, sys
runs = {f: json.load(open(f)) if open(f).read().strip() else {} for f in glob.glob("[ab]2-*.json")}
if any("serial_stamped" not in j for j in runs.values()):
    sys.exit("FAIL: stampings holding the counter failed: %s" % [j for j in runs.values() if "serial_stamped" not in j])
stamped = sorted(j["serial_stamped"] for j in runs.values())
if stamped != ["PG%012d" % n for n in range(600, 620)]:
    sys.exit("FAIL: 2 x 10 stampings holding the counter stamped %s" % stamped)
PY

# --- a station with four cameras on the same server, the URL from the environment
KIROTOOL_HISTORY="$url" KIROTOOL_STATION=station-c "$tool" --json --sim default,default,default,default \
    station fw.bin --mfi a.ini --count 4 > c.out 2> c.err || { cat c.err; fail "the station on PostgreSQL failed"; }
"$tool" --json history --db "$url" > h.json
python3 - <<'PY'
import json, sys
rows = json.load(open("h.json"))["operations"]
builds = [r for r in rows if r["operation"] == "mfi-build"]
ups = [r for r in rows if r["operation"] == "upgrade"]
if len(builds) != 120 or any(r["result"] != "passed" or r["finished"] is None for r in builds):
    sys.exit("FAIL: %d stamping rows: %s" % (len(builds), builds[:3]))
if sorted({r["station"] for r in builds}) != ["station-a", "station-a2", "station-b", "station-b2"]:
    sys.exit("FAIL: the stations recorded: %s" % {r["station"] for r in builds})
serials = sorted(r["serial"] for r in ups)
if len(ups) != 4 or any(r["result"] != "passed" for r in ups) or serials != ["PG%012d" % n for n in range(620, 624)]:
    sys.exit("FAIL: the station's units: %s" % ups)
units = [json.loads(l) for l in open("c.out") if '"event":"result"' in l]
if sorted(u["serial"] for u in units) != serials:
    sys.exit("FAIL: the station says %s, the history %s" % (units, serials))
PY
"$tool" history --db "$url" --serial PG000000000621 | grep -q "^1 operation$" || fail "the serial filter on PostgreSQL"

# --- the password is shown nowhere, not even when the server is not there
if "$tool" history --db "postgresql://kiro:Sekr3tPw@/postgres?host=$pg&port=5438" > bad.out 2> bad.err; then
    fail "a server that is not there answered"
fi
grep -q 'postgresql://kiro:\*\*\*@/postgres' bad.err || fail "the failing URL is not named: $(cat bad.err)"
if grep -l Sekr3tPw ./*.out ./*.err ./*.log ./*.json h.json bad.err 2> /dev/null; then fail "the password was shown"; fi
"${as_pg[@]}" "$pgbin/psql" -h "$pg" -p 5439 -U kiro -d postgres -Atc \
    "SELECT count(*) FROM operations WHERE concat_ws(' ', station, camera, error) LIKE '%Sekr3tPw%'" > leak.txt
[ "$(cat leak.txt)" = 0 ] || fail "the password is in the history"
[ "$("${as_pg[@]}" "$pgbin/psql" -h "$pg" -p 5439 -U kiro -d postgres -Atc "SELECT next FROM serial_counters")" = \
    000000000624 ] || fail "the server's counter"
echo "kirotool history on PostgreSQL: ok"
