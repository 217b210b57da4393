#!/usr/bin/env bash
# kirotool station over served virtual cameras: sixteen cameras, two of them
# plugged in while the station runs, three that fail (the flash takes no
# program, the camera is pulled mid-way, another chip). Every good camera
# ends holding the image stamped with a serial of its own, confirmed after
# its reset and not programmed again when it comes back; every failed one is
# in the history with its reason. Then --count and Ctrl-C mid-run.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export KIROTOOL_HISTORY="$tmp/h.db" KIROTOOL_STATION=line-1

python3 - "$tool" <<'PY'
import json, os, select, signal, subprocess, sys, time
tool = sys.argv[1]
env = dict(os.environ)

servers = []

def fail(what):
    print("FAIL: " + what)
    for s in servers:
        s.kill()
    sys.exit(1)

def kt(*args, check=True, **kw):
    r = subprocess.run([tool] + list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if check and r.returncode:
        fail("kirotool %s: %s%s" % (" ".join(args), r.stdout.decode(), r.stderr.decode()))
    return r.stdout.decode()

def serve(name, personas):
    sock = os.path.join(os.getcwd(), name + ".sock")
    args = [tool, "--json", "sim", "serve", "--endpoint", "unix:" + sock]
    for i, p in enumerate(personas, 1):
        path = "%s-%d.json" % (name, i)
        # Paths of this run's own: the library locks a camera by its path
        # across processes, and another run at the same time has its own.
        json.dump(dict(p, port=i, instanceId="%s%d-%d" % (name, i, os.getpid())), open(path, "w"))
        args += ["--persona", path]
    srv = subprocess.Popen(args, env=env, stdout=subprocess.PIPE)
    servers.append(srv)
    cams = json.loads(srv.stdout.readline())["cameras"]
    env["KIRO_SIM"] = "unix:" + sock
    return srv, {c["id"]: c["path"] for c in cams}

def station(*args):
    # Unbuffered: select() below sees every line the station has written.
    # Its notes go to the test's own standard error, where a failure shows
    # them (a pipe nobody reads would stop the station once full).
    return subprocess.Popen([tool, "--json", "station"] + list(args), env=env, stdout=subprocess.PIPE, bufsize=0)

def events_until(st, stop, limit=60):
    """The station's events, one per line, until stop(events), its end or
    the limit (a station that says nothing more does not hang the test)."""
    evs, end = [], time.time() + limit
    while time.time() < end and select.select([st.stdout], [], [], end - time.time())[0]:
        line = st.stdout.readline()
        if not line:
            break
        evs.append(json.loads(line))
        if stop(evs):
            break
    return evs

def history():
    return json.loads(kt("--json", "history"))["operations"]

kt("sim", "image", "-o", "fw.bin")
image = open("fw.bin", "rb").read()
open("line.ini", "w").write("[MP_FEATURES]\nMFiSerialNumber=000000000100\n")

# --- sixteen cameras, faults on three, two arriving later
personas = [{} for _ in range(16)]
personas[10] = {"base": "kc1475"}          # camera 11: another chip
srv, paths = serve("st", personas)
kt("sim", "fault", "--camera", "5", "program-dead")             # the flash takes no program
kt("sim", "fault", "--camera", "7", "remove,req=set,nth=40")    # pulled during the upgrade
for late in (10, 16):
    kt("sim", "detach", "--camera", str(late))
st = station("fw.bin", "--mfi", "line.ini", "--reset-confirm", "--count", "16")
results = lambda evs: [e for e in evs if e["event"] == "result"]
# The two late cameras are plugged in one after the other while the station runs.
evs = events_until(st, lambda evs: len(results(evs)) >= 4)
kt("sim", "attach", "--camera", "10")
evs += events_until(st, lambda evs: len(results(evs)) >= 1)
kt("sim", "attach", "--camera", "16")
evs += events_until(st, lambda evs: evs[-1]["event"] == "stopped")
rc = st.wait(timeout=60)
by_path = {}
for e in results(evs):
    if e["path"] in by_path:
        fail("camera %s served twice: %s" % (e["path"], evs))
    by_path[e["path"]] = e
if len(by_path) != 16:
    fail("%d cameras served, not 16: %s" % (len(by_path), evs))
bad = {5: "read back", 7: "taken off", 11: "another chip"}
for cid, path in paths.items():
    e = by_path[path]
    want = "failed" if cid in bad else "passed"
    if e["result"] != want or (cid in bad and bad[cid] not in e["message"]):
        fail("camera %d: %s" % (cid, e))
passed = [e for e in by_path.values() if e["result"] == "passed"]
serials = [e["serial"] for e in results(evs) if e["serial"]]
if len(set(serials)) != len(serials) or len(serials) != 15:
    fail("serials stamped: %s" % serials)   # every camera but the wrong chip took one
if "MFiSerialNumber=000000000115" not in open("line.ini").read():
    fail("the INI did not advance by 15: %s" % open("line.ini").read())
if rc != 1:
    fail("station exited %d with failed units" % rc)
stop = evs[-1]
if (stop["passed"], stop["failed"], stop["interrupted"]) != (13, 3, 0) or stop["units_per_hour"] <= 0:
    fail("total: %s" % stop)
# What each good camera's ROM holds: the image, its MFi block stamped with
# that camera's serial.
for e in passed:
    kt("--path", "#" + e["path"].split("#")[2] + "#", "rom", "dump", "-o", "rom.bin")
    rom = open("rom.bin", "rb").read()
    if rom[:0x6000] != image[:0x6000] or rom[0x7000:len(image)] != image[0x7000:]:
        fail("camera on %s: the ROM does not hold the image outside its MFi block" % e["port"])
    show = json.loads(kt("--json", "mfi", "show", "rom.bin"))
    if e["serial"] not in json.dumps(show) or not e["running_after"]:
        fail("camera on %s: ROM block %s, serial %s" % (e["port"], show, e["serial"]))
rows = [r for r in history() if r["operation"] == "upgrade"]
if len(rows) != 16 or any(r["station"] != "line-1" or not r["finished"] for r in rows):
    fail("history: %s" % rows)
for r in rows:
    e = by_path[r["camera"]]
    if r["result"] != e["result"] or (r["serial"] or "") != e["serial"] or r["port"] != e["port"]:
        fail("history row %s for %s" % (r, e))
    if e["result"] == "failed" and r["error"] != e["message"]:
        fail("history row without the reason: %s" % r)
    if e["result"] == "passed" and r["fw_after"] != e["running_after"]:
        fail("history row without the version after: %s" % r)
srv.send_signal(signal.SIGINT); srv.wait(timeout=30)

r = subprocess.run([tool, "-d", "1", "station", "fw.bin"], env=env, stderr=subprocess.PIPE, timeout=60)
if r.returncode != 2 or b"--ports" not in r.stderr:
    fail("station with -d: exit %d, %s" % (r.returncode, r.stderr))
r = subprocess.run([tool, "station", "fw.bin", "--mfi", "missing.ini"], env=env, stderr=subprocess.PIPE, timeout=60)
if r.returncode != 1 or b"no such INI file" not in r.stderr:
    fail("a missing INI: exit %d, %s" % (r.returncode, r.stderr))

# An image that fits a 16 KiB EEPROM but not once its MFi block (at 0x6000)
# is stamped in: refused before a serial is taken.
kt("sim", "image", "--persona", "eeprom-a", "-o", "small.bin")
open("small.ini", "w").write("[MP_FEATURES]\nMFiSerialNumber=000000000500\n")
evs = [json.loads(l) for l in kt("--sim", "eeprom-a", "--json", "station", "small.bin", "--mfi", "small.ini",
                                  "--count", "1", check=False).splitlines()]
got = results(evs)
if len(got) != 1 or got[0]["result"] != "failed" or "past the end of the ROM" not in got[0]["message"] or \
        got[0]["serial"] or "000000000500" not in open("small.ini").read():
    fail("a stamped image too large for the ROM: %s" % evs)

# --- --count: two units of four, and the others left alone; --ports
srv, paths = serve("ct", [{}] * 4)
before = len(history())
st = station("fw.bin", "--count", "2")
evs = events_until(st, lambda evs: evs[-1]["event"] == "stopped")
if st.wait(timeout=60) != 0 or len(results(evs)) != 2 or len(history()) != before + 2:
    fail("--count 2: %s" % evs)
served = {e["path"] for e in results(evs)}
# --ports: only the camera on 1-4, if not already served; an image whose
# version the camera does not run after its reset fails the confirmation.
left = [p for i, p in paths.items() if p not in served]
kt("sim", "image", "--setfile", "SETFILE-0009", "-o", "other.bin")
port = "1-%d" % [i for i, p in paths.items() if p == left[-1]][0]
st = station("other.bin", "--count", "1", "--reset-confirm", "--ports", "1-9," + port)
evs = events_until(st, lambda evs: evs[-1]["event"] == "stopped")
got = results(evs)
if st.wait(timeout=60) != 1 or len(got) != 1 or got[0]["port"] != port or got[0]["result"] != "failed" or \
        "SETFILE-0009" not in got[0]["message"] or "came back running" not in got[0]["message"]:
    fail("--ports %s, confirmation: %s" % (port, evs))
srv.send_signal(signal.SIGINT); srv.wait(timeout=30)

# --- a camera pulled mid-way and plugged in again is a new unit, served
# again from the start
srv, paths = serve("rp", [{}])
kt("sim", "fault", "remove,req=set,nth=40")
st = station("fw.bin", "--count", "2")
evs = events_until(st, lambda evs: len(results(evs)) == 1)
kt("sim", "fault")  # lifted: the camera comes back
evs += events_until(st, lambda evs: evs[-1]["event"] == "stopped")
got = [(e["path"], e["result"]) for e in results(evs)]
if st.wait(timeout=60) != 1 or got != [(paths[1], "failed"), (paths[1], "passed")]:
    fail("pulled and plugged in again: %s" % evs)
srv.send_signal(signal.SIGINT); srv.wait(timeout=30)

# --- Ctrl-C mid-run: slow flashes; the cameras under way stop at their next
# safe point and are recorded; a camera plugged in after it is not taken up.
# The pages take their time on the clock: a busy time counted in status
# reads would also hold the status write past the library's wait on a
# loaded machine, and the upgrade would fail before it began writing.
srv, paths = serve("cc", [{"timing": "program=20000"}] * 4)
kt("sim", "detach", "--camera", "4")
before = len(history())
st = station("fw.bin")
writing = lambda evs: {e["path"] for e in evs if e["event"] == "state" and e["state"] == "write"}
evs = events_until(st, lambda evs: len(writing(evs)) >= 1)
st.send_signal(signal.SIGINT)
kt("sim", "attach", "--camera", "4")
t0 = time.time()
evs += events_until(st, lambda evs: evs[-1]["event"] == "stopped")
rc = st.wait(timeout=60)
if time.time() - t0 > 20:
    fail("Ctrl-C took %.1f s" % (time.time() - t0))
got = results(evs)
# Each says what its ROM holds; the one caught writing (the flash is slow)
# holds part of the image.
if rc != 1 or len(got) != 3 or any(e["result"] != "interrupted" or
                                   not e["message"].startswith("stopped at a safe point: ") for e in got) or \
        not any("ROM holds" in e["message"] for e in got):
    fail("Ctrl-C: exit %d, %s" % (rc, got))
if paths[4] in {e.get("path") for e in evs}:
    fail("a camera that arrived after Ctrl-C was taken up: %s" % evs)
rows = history()[before:]
if len(rows) != 3 or any(r["result"] != "interrupted" or not r["error"] for r in rows):
    fail("Ctrl-C history: %s" % rows)
srv.send_signal(signal.SIGINT); srv.wait(timeout=30)
print("kirotool station: ok")
PY
