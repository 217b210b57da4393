#!/usr/bin/env bash
# kirotool station takes up a camera that arrives while another is being
# programmed at once, not when that camera's upgrade ends: camera 1's flash
# is slow (its pages take 20 ms each on the clock, seconds for the image),
# camera 2 is plugged in once camera 1 is writing, and camera 2's unit ends
# first. Camera 1's upgrade, under way while the station listed camera 2,
# still passes its read-back.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export KIROTOOL_HISTORY="$tmp/h.db"

python3 - "$tool" <<'PY'
import json, os, select, signal, subprocess, sys, time
tool = sys.argv[1]
env = dict(os.environ)
srv = None

def fail(what):
    print("FAIL: " + what)
    if srv:
        srv.kill()
    sys.exit(1)

def kt(*args):
    r = subprocess.run([tool] + list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode:
        fail("kirotool %s: %s%s" % (" ".join(args), r.stdout.decode(), r.stderr.decode()))
    return r.stdout.decode()

sock = os.path.join(os.getcwd(), "ar.sock")
args = [tool, "--json", "sim", "serve", "--endpoint", "unix:" + sock]
for i, p in enumerate([{"timing": "program=20000"}, {}], 1):
    json.dump(dict(p, port=i, instanceId="ar%d" % i), open("ar-%d.json" % i, "w"))
    args += ["--persona", "ar-%d.json" % i]
srv = subprocess.Popen(args, env=env, stdout=subprocess.PIPE)
paths = {c["id"]: c["path"] for c in json.loads(srv.stdout.readline())["cameras"]}
env["KIRO_SIM"] = "unix:" + sock
kt("sim", "image", "-o", "fw.bin")
kt("sim", "detach", "--camera", "2")

st = subprocess.Popen([tool, "--json", "station", "fw.bin", "--count", "2"], env=env, stdout=subprocess.PIPE,
                      bufsize=0)
evs, end, attached = [], time.time() + 120, False
while time.time() < end and select.select([st.stdout], [], [], end - time.time())[0]:
    line = st.stdout.readline()
    if not line:
        break
    e = json.loads(line)
    evs.append(e)
    if not attached and e["event"] == "state" and e["path"] == paths[1] and e["state"] == "write":
        kt("sim", "attach", "--camera", "2")
        attached = True
    if e["event"] == "stopped":
        break
rc = st.wait(timeout=60)
got = [(e["path"], e["result"]) for e in evs if e["event"] == "result"]
if rc != 0 or got != [(paths[2], "passed"), (paths[1], "passed")]:
    fail("camera 2, plugged in while camera 1 was writing, did not end first: exit %d, %s" % (rc, evs))
srv.send_signal(signal.SIGINT)
srv.wait(timeout=30)
print("kirotool station, an arrival during an upgrade: ok")
PY
