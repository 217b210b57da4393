#!/usr/bin/env bash
# Every kirotool command's --json output against docs/kirotool-schema.json:
# one compact document on standard output, snake_case keys, the fields and
# types its definition names; errors as the error object with the exit code.
# The checker itself is shown first to refuse what breaks the rules.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tool="$build/tools/kirotool/kirotool"
[ -x "$tool" ] || { echo "kirotool not built"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
PYTHONPATH="$src/tests/scripts" python3 - "$tool" "$src/docs/kirotool-schema.json" <<'PY'
import json, os, re, signal, subprocess, sys, threading
from json_schema_check import Invalid, check_document

tool, schema_path = sys.argv[1], sys.argv[2]
root = json.load(open(schema_path, encoding="utf-8"))
env = dict(os.environ)
env.pop("KIRO_SIM", None)
env["KIROTOOL_HISTORY"] = os.path.join(os.getcwd(), "history.db")
failures = []

def fail(what):
    failures.append(what)
    print("FAIL: " + what)

print("--- the checker refuses what breaks the rules")
good_list = '{"complete":true,"devices":[{"bcd_device":"0x0100","busy":false,"chip":"KC9546","driver":"virtual","family":"0x08",' \
            '"friendly_name":"C","hub":1,"index":0,"path":"p","pid":"0x0001","port":1,"vid":"0x1209"}]}\n'
bad = [
    ("list", good_list.replace('"0x1209"', '"1209"'), "an identifier without 0x"),
    ("list", good_list.replace('"hub":1', '"hub":"0001"'), "a number as a string"),
    ("list", good_list.replace("friendly_name", "friendlyName"), "a camelCase key"),
    ("list", json.dumps(json.loads(good_list), indent=2) + "\n", "a pretty-printed document"),
    ("list", good_list[:-1], "no line feed"),
    ("list", good_list.replace('"index":0,', ''), "a required key missing"),
    ("list", good_list.replace('"index":0', '"index":0,"extra":1'), "an unexpected key"),
    ("rom_read", '{"address":0,"data":"FF FF","length":2}\n', "byte data with separators"),
    ("rom_read", '{"address":0,"data":"FFFF","length":2}\n', "byte data in uppercase"),
    ("crc16", '{"crc16":55680,"file":"f","size":1}\n', "a CRC as a number"),
    ("error", '{"error":{"code":3,"message":"m"}}\n', "an exit code that is not 1 or 2"),
    ("rom_detect", '{"ck_table":{"data":""},"device":0,"kind":"eeprom","part":"Null","part_size":null,'
                   '"size":1,"support_flag":0}\n', None),
]
for name, text, why in bad:
    try:
        check_document(text, root, name)
        if why:
            fail("the checker took %s" % why)
    except Invalid:
        if not why:
            fail("the checker refused a valid %s document" % name)
try:
    check_document(good_list, root, "list")
except Invalid as e:
    fail("the checker refused a valid list: %s" % e)

def run(args, want_rc=0, name=None, timeout=120):
    """Runs kirotool --json ARGS; checks its exit code and its one document."""
    r = subprocess.run([tool, "--json"] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    out, err = r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")
    label = "kirotool --json " + " ".join(args)
    if r.returncode != want_rc:
        fail("%s exited %d, expected %d: %s%s" % (label, r.returncode, want_rc, out, err))
        return None
    if err:
        fail("%s wrote to standard error: %s" % (label, err))
    try:
        doc = check_document(out, root, name if want_rc == 0 else "error")
    except Invalid as e:
        fail("%s: %s" % (label, e))
        return None
    if want_rc and doc["error"]["code"] != want_rc:
        fail("%s: error code %d under exit %d" % (label, doc["error"]["code"], want_rc))
    return doc

subprocess.run([tool, "sim", "image", "-o", "fw.bin"], env=env, stdout=subprocess.DEVNULL, check=True)
open("four.bin", "wb").write(b"ABCD")
open("settings.ini", "w").close()
open("board.json", "w").write('{"base": "default", "flash": "MXIC MX25L1606E", "dacAddr": "0x4C"}')
open("big.bin", "wb").write(os.urandom(200000))
open("eight.bin", "wb").write(os.urandom(8192))

print("--- every command")
# The definition each command's document must meet.
commands = """
version         --version
list            --sim list
list            list
info            --sim info
write           --sim write reg 0x1000 12 34
write           --sim write reg 0x1000 @big.bin
read            --sim read reg 0x1000 4
read            --sim read reg 0x12340 4
read_file       --sim read reg 0x1000 4 -o r.bin
reset           --sim reset
osd_show        --sim osd show
osd_enable      --sim osd enable on
osd_command     --sim osd reset
osd_command     --sim osd hdr
osd_record      --sim osd time 0102030405060708
osd_record      --sim osd string 3 000102030405060708090a0b0c0d0e0f
osd_record      --sim osd window 010203040506070809
osd_record      --sim osd color 010203040506070809
h264_show       --sim h264 show
h264_set        --sim h264 rate-mode 0 1
h264_set        --sim h264 bitrate 0 1000 800
h264_set        --sim h264 qp 0 1 20 30
h264_set        --sim h264 next-frame 0 1
h264_set        --sim h264 reset 0
control_list    --sim control list
control_value   --sim control get brightness
control_value   --sim control set brightness 10
crc16           crc16 fw.bin
image_check     image check fw.bin
image_check     image check four.bin --no-validate
fw_version      fw-version fw.bin
sim_image       sim image -o fw2.bin
rom_detect      --sim rom detect
rom_detect      --sim eeprom-b rom detect
rom_detect      --sim board.json rom detect
rom_detect_all  --sim default,gen-a rom detect --all
rom_read        --sim rom read 0 16
rom_read_file   --sim rom read 0 16 -o r2.bin
rom_dump        --sim rom dump -o rom.bin
rom_write       --sim rom write 0x8000 @four.bin
erase           --sim erase sector 1
erase           --sim erase all
upgrade         --sim upgrade fw.bin
history         history
mfi_build       mfi build fw.bin settings.ini -o fw-mfi.bin
mfi_show        mfi show fw-mfi.bin
mfi_extract     mfi extract fw-mfi.bin recovered.ini
led             --sim led 1 on
dac             --sim board.json dac 0x4C 01 80
i2c_read        --sim board.json i2c read 0x4C 1 2
i2c_write       --sim i2c write 0x6E 0x3008 12 34
user_area_write --sim board.json user-area write 0x10000 de ad be ef
user_area_read  --sim board.json user-area read 0x10000 8
user_area_read_file --sim board.json user-area read 0x10000 8 -o u.bin
user_area_erase --sim board.json user-area erase --sector 16
window          --sim window 640 480
trace_decode    trace decode /dev/null
"""
seen = set()
for line in commands.strip().splitlines():
    name, args = line.split(None, 1)
    seen.add(name)
    doc = run(args.split(), 0, name)
    # A few values the definitions leave open, held against what the camera holds.
    if doc and args == "--sim rom read 0 16" and doc["data"] != "ff" * 16:
        fail("rom read of an erased ROM gave %s" % doc["data"])
    if doc and args == "--sim read reg 0x1000 4" and len(doc["data"]) != 8:
        fail("read of 4 bytes gave %s" % doc["data"])
    if doc and args == "--sim board.json rom detect" and (doc["size"], doc["part_size"]) != (65536, 2097152):
        fail("rom detect of a 2 MiB part: size %s, part_size %s" % (doc["size"], doc["part_size"]))
    if doc and args == "--sim eeprom-b rom detect" and (doc["kind"], doc["part"], doc["size"]) != ("eeprom", None, 8192):
        fail("rom detect of an EEPROM: %s" % doc)
    if doc and args == "--sim list" and doc["devices"][0]["vid"] != "0x1209":
        fail("list: vid %s" % doc["devices"][0]["vid"])

print("--- errors: the error object on standard output, the exit code kept")
errors = """
2 --sim
2 read
2 frobnicate
2 --sim read nospace 0 4
2 --sim read reg 0 0x1000001
2 --sim rom read 0xFFF0 0x20
2 --sim rom write 0xFFFE @four.bin
2 --sim board.json rom read 0x1FFFF0 0x20
2 --sim erase bogus
2 --sim nosuch list
2 rom
2 trace decode fw.bin
1 info
1 --sim -d 3 info
1 fw-version missing.bin
1 image check four.bin
1 mfi show fw.bin
1 mfi build fw.bin missing.ini -o x.bin
1 --sim upgrade four.bin
1 sim fault --endpoint unix:nosuch.sock
"""
for line in errors.strip().splitlines():
    rc, args = line.split(None, 1)
    run(args.split(), int(rc))

print("--- the commands that run until stopped: one document a line")
sock = os.path.join(os.getcwd(), "s.sock")
serve = subprocess.Popen([tool, "--json", "sim", "serve", "--endpoint", "unix:" + sock], env=env,
                         stdout=subprocess.PIPE)
first = serve.stdout.readline().decode()
try:
    check_document(first, root, "sim_serve")
except Invalid as e:
    fail("sim serve, first line: %s" % e)
senv = dict(env, KIRO_SIM="unix:" + sock)
r = subprocess.run([tool, "--json", "sim", "fault", "--endpoint", "unix:" + sock, "hang,sel=0x13"], env=env,
                   stdout=subprocess.PIPE)
try:
    doc = check_document(r.stdout.decode(), root, "sim_fault")
    if doc != {"camera": 1, "faults": ["hang,sel=0x13"]}:
        fail("sim fault: %s" % doc)
except Invalid as e:
    fail("sim fault: %s" % e)
subprocess.run([tool, "sim", "fault", "--endpoint", "unix:" + sock], env=env, stdout=subprocess.DEVNULL)
for verb, on in (("detach", False), ("attach", True)):
    r = subprocess.run([tool, "--json", "sim", verb, "--endpoint", "unix:" + sock], env=env, stdout=subprocess.PIPE)
    try:
        if check_document(r.stdout.decode(), root, "sim_attach") != {"camera": 1, "attached": on}:
            fail("sim %s: %s" % (verb, r.stdout))
    except Invalid as e:
        fail("sim %s: %s" % (verb, e))
watch = subprocess.Popen([tool, "--json", "watch"], env=senv, stdout=subprocess.PIPE)
lines = [watch.stdout.readline().decode()]
serve.send_signal(signal.SIGINT)
last = serve.stdout.readline().decode()
serve.wait(timeout=30)
try:
    check_document(last, root, "sim_serve")
    if "stopped" not in json.loads(last):
        fail("sim serve, last line: %s" % last)
except Invalid as e:
    fail("sim serve, last line: %s" % e)
# The camera going away; a watch that never sees it must not hold the test.
got = []
reader = threading.Thread(target=lambda: got.append(watch.stdout.readline().decode()), daemon=True)
reader.start()
reader.join(30)
lines.append(got[0] if got else "")
watch.send_signal(signal.SIGINT)
watch.wait(timeout=30)
events = []
for l in lines:
    try:
        events.append(check_document(l, root, "watch_event")["event"])
    except Invalid as e:
        fail("watch: %s" % e)
if events != ["watching", "removal"]:
    fail("watch events: %s" % events)
seen.update(["sim_serve", "sim_fault", "sim_attach", "watch_event"])

# A station over two in-process cameras, each stamped, reset and confirmed,
# with its operator page: every event it prints on the way.
r = subprocess.run([tool, "--json", "--sim", "default,default", "station", "fw.bin", "--mfi", "settings.ini",
                    "--count", "2", "--reset-confirm", "--http", "127.0.0.1:0"], env=env, stdout=subprocess.PIPE,
                   timeout=120)
events = []
for l in r.stdout.decode().splitlines(True):
    try:
        events.append(check_document(l, root, "station_event"))
    except Invalid as e:
        fail("station: %s" % e)
results = [e for e in events if e["event"] == "result"]
if r.returncode != 0 or events[0]["event"] != "serving" or "http" not in events[0] or \
        events[-1]["event"] != "stopped" or \
        [e["result"] for e in results] != ["passed", "passed"] or not all(e.get("running_after") for e in results):
    fail("station: exit %d, events %s" % (r.returncode, events))
seen.add("station_event")

print("--- interrupts and the library's own lines: standard output holds documents only")
import socket, struct, time

def stream(out, rc, label, name):
    """Every line of standard output a document; the last the error object when rc is not 0."""
    lines = out.decode("utf-8", "replace").splitlines(True)
    if not lines:
        fail("%s: no document on standard output" % label)
        return []
    docs = []
    for i, l in enumerate(lines):
        last = i == len(lines) - 1
        try:
            docs.append(check_document(l, root, "error" if last and rc else name))
        except Invalid as e:
            fail("%s: line %d: %s (%r)" % (label, i + 1, e, l))
    if rc and docs and docs[-1].get("error", {}).get("code") != rc:
        fail("%s: exit %d, last document %s" % (label, rc, docs[-1]))
    return docs

def handler_in_place(pid):
    for l in open("/proc/%d/status" % pid):
        if l.startswith("SigCgt:"):
            return int(l.split()[1], 16) & 2
    return 0

def interrupted(args, env, name, signals=1, after=0.0):
    """kirotool --json ARGS, Ctrl-C (SIGINT) once its handler is in place (and `after` s later)."""
    p = subprocess.Popen([tool, "--json"] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(2000):
        if p.poll() is not None or handler_in_place(p.pid):
            break
        time.sleep(0.005)
    time.sleep(after)
    for _ in range(signals):
        p.send_signal(signal.SIGINT)
        time.sleep(0.1)
    out, err = p.communicate(timeout=60)
    label = "kirotool --json %s (%d Ctrl-C)" % (" ".join(args), signals)
    if p.returncode not in (0, 1):
        fail("%s exited %d" % (label, p.returncode))
    docs = stream(out, p.returncode, label, name)
    # A first Ctrl-C that lands before the erase ends the command at once,
    # before the second: then the last document says it was interrupted.
    if signals == 2 and p.returncode == 1 and docs and not re.search(
            "forced exit|interrupted", docs[-1].get("error", {}).get("message", "")):
        fail("%s: last document %s" % (label, docs[-1]))
    forced.append(bool(docs) and "forced exit" in docs[-1].get("error", {}).get("message", ""))
    return p.returncode

forced = []

tsock = os.path.join(os.getcwd(), "t.sock")
timed = subprocess.Popen([tool, "sim", "serve", "--endpoint", "unix:" + tsock, "--persona", "default",
                          "--persona", "eeprom-b"],
                         env=dict(env, KIRO_SIM_TIMING="link=3000,chip=1500000"), stdout=subprocess.PIPE)
timed.stdout.readline()
tenv = dict(env, KIRO_SIM="unix:" + tsock)
codes = [
    interrupted(["--path", "PID_0001", "upgrade", "fw.bin"], tenv, "upgrade", 1, 0.8),
    interrupted(["--path", "PID_0001", "upgrade", "fw.bin"], tenv, "upgrade", 2, 0.8),
    interrupted(["--path", "PID_0001", "erase", "all"], tenv, "erase", 1, 0.6),
    interrupted(["--path", "PID_0001", "erase", "all"], tenv, "erase", 2, 0.6),
    interrupted(["--path", "PID_0014", "rom", "write", "0", "@eight.bin"], tenv, "rom_write", 2, 0.3),
]
if codes.count(1) < 4:
    fail("the interrupts mostly came too late to stop anything: %s" % codes)
if not any(forced):
    fail("no second Ctrl-C forced an exit: %s" % forced)

# A watched camera's interrupt: the library prints "Wait returned : 0" of
# its own; it must not reach the document stream.
def wire(sk, kind, body):
    sk.sendall(struct.pack("<IBBBBI", 8 + len(body), kind, 1, 0, 0, 7) + body)
    n = struct.unpack("<I", sk.recv(4, socket.MSG_WAITALL))[0]
    return sk.recv(n, socket.MSG_WAITALL)

watch = subprocess.Popen([tool, "--json", "-d", "0", "watch"], env=dict(tenv, KIRO_SIM="unix:" + tsock),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
first = watch.stdout.readline()
sk = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sk.connect(tsock)
wire(sk, 0x01, struct.pack("<HI", 1, os.getpid()) + bytes([4]) + b"test")
# The watch registers for interrupts after its first line: the camera
# raises one until the watch has seen it (or 15 s went by).
seen_lines = []
reader = threading.Thread(target=lambda: seen_lines.extend(iter(watch.stdout.readline, b"")), daemon=True)
reader.start()
deadline = time.time() + 15
while time.time() < deadline and not any(b'"interrupt"' in l for l in seen_lines):
    for cam in (1, 2):
        wire(sk, 0x0D, struct.pack("<I", cam))
    time.sleep(0.2)
watch.send_signal(signal.SIGINT)
watch.wait(timeout=30)
reader.join(10)
err = watch.stderr.read()
docs = stream(first + b"".join(seen_lines), watch.returncode, "kirotool --json -d 0 watch", "watch_event")
if [d["event"] for d in docs].count("interrupt") < 1:
    fail("watch -d 0: no interrupt event in %s" % docs)
if b"Wait returned" not in err:
    fail("watch -d 0: the library's console line went nowhere (stderr: %r)" % err)
sk.close()
timed.send_signal(signal.SIGINT)
timed.wait(timeout=30)

missing = set(root["$defs"]) - seen - {"id2", "id4", "data", "count", "record", "error", "mfi_block"}
if missing:
    fail("no command was checked against %s" % sorted(missing))
if failures:
    sys.exit(1)
print("kirotool json ok")
PY
