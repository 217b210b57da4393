#!/usr/bin/env bash
# kirotool history: every stamping, upgrade, erase and ROM write leaves one
# completed row; the filters pick rows by camera, serial, result and time;
# the exports are one JSON document and CSV a spreadsheet reads back.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export KIROTOOL_HISTORY="$tmp/h.db" KIROTOOL_STATION=line-1
unset KIRO_SIM
fail() { echo "FAIL: $*"; exit 1; }

"$tool" sim image -o fw.bin > /dev/null
: > s.ini
"$tool" mfi build fw.bin s.ini -o u1.bin > /dev/null
"$tool" mfi build fw.bin s.ini -o u2.bin > /dev/null
"$tool" --sim upgrade u1.bin > /dev/null 2>&1
# Two cameras at once, the second of another chip: one passes, one fails
# without anything erased.
if "$tool" --sim default,kc1475 upgrade --all u2.bin > /dev/null 2>&1; then fail "a wrong chip upgraded"; fi
"$tool" --sim erase sector 1 > /dev/null 2>&1
head -c 16 /dev/zero > z.bin
"$tool" --sim rom write 0x8000 @z.bin > /dev/null 2>&1

python3 - "$tool" <<'PY'
import csv, hashlib, io, json, subprocess, sys
tool = sys.argv[1]
def hist(*args, rc=0):
    r = subprocess.run([tool] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != rc:
        sys.exit("FAIL: history %s: exit %d: %s" % (args, r.returncode, r.stderr.decode()))
    return r.stdout.decode()
rows = json.loads(hist("--json", "history"))["operations"]
ops = [(r["operation"], r["result"]) for r in rows]
want = [("mfi-build", "passed"), ("mfi-build", "passed"), ("upgrade", "passed"), ("upgrade", "passed"),
        ("upgrade", "failed"), ("erase", "passed"), ("rom-write", "passed")]
# The two cameras of one upgrade finish in either order.
if sorted(ops[:5]) != sorted(want[:5]) or ops[5:] != want[5:]:
    sys.exit("FAIL: operations recorded: %s" % ops)
for r in rows:
    if r["station"] != "line-1" or not r["finished"] or r["duration_ms"] is None or r["duration_ms"] < 0:
        sys.exit("FAIL: row not completed: %s" % r)
stamp = [r["serial"] for r in rows if r["operation"] == "mfi-build"]
if stamp != ["000000000001", "000000000002"]:
    sys.exit("FAIL: serials %s" % stamp)
sha = hashlib.sha256(open("u1.bin", "rb").read()).hexdigest()
up = rows[2] if rows[2]["image_sha256"] == sha else None
if not up or up["port"] != "1-1" or up["vid_pid"] != "1209:0001" or not up["rom_part"] or not up["fw_before"]:
    sys.exit("FAIL: upgrade row %s (want image %s)" % (rows[2], sha))
if rows[0]["image_sha256"] != hashlib.sha256(open("u1.bin", "rb").read()).hexdigest():
    sys.exit("FAIL: the stamped image's hash: %s" % rows[0])
bad = [r for r in rows if r["operation"] == "upgrade" and r["result"] == "failed"]
if len(bad) != 1 or "signature" not in bad[0]["error"] or "nothing was erased" not in bad[0]["error"]:
    sys.exit("FAIL: the wrong chip's row: %s" % bad)
if rows[6]["image_sha256"] != hashlib.sha256(b"\0" * 16).hexdigest() or rows[6]["error"] is not None:
    sys.exit("FAIL: the ROM write's row: %s" % rows[6])

def ids(*args):
    return [r["id"] for r in json.loads(hist("--json", "history", *args))["operations"]]
checks = [
    (("--serial", "000000000002"), [2]),
    (("--serial", "x' OR '1'='1"), []),
    (("--result", "failed"), [bad[0]["id"]]),
    (("--camera", "pid_1475"), [bad[0]["id"]]),
    (("--camera", "1-1"), [r["id"] for r in rows if r["port"] == "1-1"]),
    (("--since", "2999-01-01"), []),
    (("--since", rows[0]["started"][:10]), [1, 2, 3, 4, 5, 6, 7]),
    (("--result", "passed", "--since", rows[0]["started"][:16].replace("T", " ")),
     [r["id"] for r in rows if r["result"] == "passed"]),
]
for args, want in checks:
    got = ids(*args)
    if sorted(got) != sorted(want):
        sys.exit("FAIL: history %s gave %s, want %s" % (args, got, want))
for args in (("--result", "ok"), ("--since", "yesterday"), ("--since", "2026-13")):
    hist("history", *args, rc=2)

text = hist("history", "--csv")
table = list(csv.reader(io.StringIO(text, newline="")))
if table[0][:3] != ["id", "station", "started"] or len(table) != 8 or any(len(t) != 17 for t in table):
    sys.exit("FAIL: csv %s" % table)
if [t[4] for t in table[1:]] != [r["operation"] for r in rows] or table[3][10] != rows[2]["fw_before"]:
    sys.exit("FAIL: csv rows differ from the JSON: %s" % table[1:])
if "7 operations" not in hist("history"):
    sys.exit("FAIL: the table's count line")
PY

# The per-user default, made private to its user.
mkdir home
env -u KIROTOOL_HISTORY -u XDG_STATE_HOME HOME="$tmp/home" "$tool" mfi build fw.bin s.ini -o u3.bin > /dev/null
[ -s home/.local/state/kirotool/history.db ] || fail "no history at the per-user default"
[ "$(stat -c %a home/.local/state/kirotool)" = 700 ] || fail "the history's folder is open to others"
env -u KIROTOOL_HISTORY HOME="$tmp/home" XDG_STATE_HOME="$tmp/state" "$tool" mfi build fw.bin s.ini -o u4.bin > /dev/null
[ -s state/kirotool/history.db ] || fail "XDG_STATE_HOME not followed"
[ "$(sqlite3 state/kirotool/history.db 'PRAGMA journal_mode')" = wal ] || fail "the history is not in WAL mode"
"$tool" history --db home/.local/state/kirotool/history.db --serial 000000000003 | grep -q "1 operation$" \
    || fail "history --db"
# A history that cannot be written: the stamping still runs, and says so.
err=$(KIROTOOL_HISTORY=/proc/nonexistent/h.db "$tool" mfi build fw.bin s.ini -o u5.bin 2>&1 > /dev/null)
echo "$err" | grep -q "is not recorded" || fail "no note for an unwritable history: $err"
echo "kirotool history: ok"
