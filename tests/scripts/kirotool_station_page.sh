#!/usr/bin/env bash
# The station's operator page in a real browser: headless Chromium loads it
# while served virtual cameras are programmed, and the rendered DOM must
# show a tile per camera with its port, the state and serial the station's
# own events give, and the day's history; a screenshot stays in the build
# folder. A camera whose path carries markup must show it as text. The page
# answers GET only and stops with the station.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
    if [ "${CI:-}" = true ]; then
        echo "FAIL: chromium is not installed (scripts/setup.sh installs it)"
        exit 1
    fi
    echo "SKIP: chromium is not installed (apt-get install chromium, or scripts/setup.sh)"
    exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
export KIROTOOL_HISTORY="$tmp/h.db" KIROTOOL_STATION=line-1

python3 - "$tool" "$browser" "$build" <<'PY'
import html.parser, json, os, select, signal, socket, subprocess, sys, time, urllib.error, urllib.request
tool, browser, build = sys.argv[1:4]
env = dict(os.environ)
procs = []

def fail(what):
    print("FAIL: " + what)
    for p in procs:
        p.kill()
    sys.exit(1)

def kt(*args, check=True):
    r = subprocess.run([tool] + list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if check and r.returncode:
        fail("kirotool %s: %s%s" % (" ".join(args), r.stdout.decode(), r.stderr.decode()))
    return r

class Node:
    def __init__(self, tag, attrs):
        self.tag, self.attrs, self.children, self.parts = tag, dict(attrs), [], []
    def text(self):
        return "".join(p if isinstance(p, str) else p.text() for p in self.parts)
    def all(self):
        yield self
        for c in self.children:
            yield from c.all()
    def find(self, cls=None, tag=None, id=None):
        return [n for n in self.all() if (cls is None or cls in n.attrs.get("class", "").split()) and
                (tag is None or n.tag == tag) and (id is None or n.attrs.get("id") == id)]

VOID = {"meta", "link", "br", "img", "input", "hr"}

class Tree(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#root", {})
        self.stack = [self.root]
    def handle_starttag(self, tag, attrs):
        n = Node(tag, attrs)
        self.stack[-1].children.append(n)
        self.stack[-1].parts.append(n)
        if tag not in VOID:
            self.stack.append(n)
    def handle_endtag(self, tag):
        for i in range(len(self.stack) - 1, 0, -1):
            if self.stack[i].tag == tag:
                del self.stack[i:]
                break
    def handle_data(self, data):
        self.stack[-1].parts.append(data)

def render(url, shot=None):
    """The page as Chromium renders it once its script has polled the station."""
    args = [browser, "--headless", "--disable-gpu", "--no-sandbox", "--no-first-run", "--user-data-dir=" +
            os.path.abspath("chromium-profile"), "--virtual-time-budget=2500"]
    args += ["--screenshot=" + shot, "--window-size=1280,900"] if shot else ["--dump-dom"]
    r = subprocess.run(args + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if r.returncode:
        fail("chromium: exit %d: %s" % (r.returncode, r.stderr.decode()[-2000:]))
    if shot:
        return None
    t = Tree()
    t.feed(r.stdout.decode())
    return t.root

def tiles(dom):
    out = {}
    for t in dom.find(cls="tile"):
        path = t.attrs.get("data-path")
        if path in out:
            fail("two tiles for %s" % path)
        field = lambda c: " ".join(n.text() for n in t.find(cls=c))
        out[path] = {"port": field("port"), "state": field("state"), "serial": field("serial"),
                     "path": field("path"), "data_state": t.attrs.get("data-state"),
                     "data_port": t.attrs.get("data-port")}
    return out

def events_until(st, stop, limit=60):
    evs, end = [], time.time() + limit
    while time.time() < end and select.select([st.stdout], [], [], end - time.time())[0]:
        line = st.stdout.readline()
        if not line:
            break
        evs.append(json.loads(line))
        if stop(evs):
            break
    return evs

kt("sim", "image", "-o", "fw.bin")
open("line.ini", "w").write("[MP_FEATURES]\nMFiSerialNumber=000000000100\n")

# Four cameras with slow pages (the browser catches them writing); the third
# carries markup in its device path, the fourth takes no program.
args = [tool, "--json", "sim", "serve", "--endpoint", "unix:" + os.path.abspath("pg.sock")]
for i in range(1, 5):
    # Paths of their own (the library locks a camera across processes by its
    # path): another run of this test at the same time is another line.
    inst = "pg%d-%d" % (os.getpid(), i)
    if i == 3:
        inst += '<img src=x onerror=alert(1)><i>x</i>&amp;"q'

    json.dump({"port": i, "instanceId": inst, "timing": "program=8000"}, open("cam%d.json" % i, "w"))
    args += ["--persona", "cam%d.json" % i]
srv = subprocess.Popen(args, env=env, stdout=subprocess.PIPE)
procs.append(srv)
paths = {c["id"]: c["path"] for c in json.loads(srv.stdout.readline())["cameras"]}
if "<IMG" not in paths[3]:
    fail("the camera's path does not carry the markup: %s" % paths[3])
env["KIRO_SIM"] = "unix:" + os.path.abspath("pg.sock")
kt("sim", "fault", "--camera", "4", "program-dead")

# --- what the station refuses before it serves anything
for bad in (":8080", "127.0.0.1", "127.0.0.1:99999", "[::1]8080", "::1:8080"):
    r = kt("station", "fw.bin", "--http", bad, check=False)
    if r.returncode != 2 or b"give ADDR:PORT" not in r.stderr:
        fail("--http %s: exit %d, %s" % (bad, r.returncode, r.stderr))
taken = socket.socket()
taken.bind(("127.0.0.1", 0))
taken.listen(1)
r = kt("--json", "station", "fw.bin", "--http", "127.0.0.1:%d" % taken.getsockname()[1], check=False)
taken.close()
out = [json.loads(l) for l in r.stdout.splitlines()]
if r.returncode != 1 or len(out) != 1 or "cannot listen there" not in out[0]["error"]["message"]:
    fail("a port already taken: exit %d, %s %s" % (r.returncode, r.stdout, r.stderr))
if kt("--json", "history").stdout.count(b'"operation"'):
    fail("a station that could not serve its page programmed cameras")

st = subprocess.Popen([tool, "--json", "station", "fw.bin", "--mfi", "line.ini", "--http", "127.0.0.1:0"],
                      env=env, stdout=subprocess.PIPE, bufsize=0)
procs.append(st)
evs = events_until(st, lambda evs: True)
if not evs or evs[0]["event"] != "serving" or not evs[0].get("http", "").startswith("http://127.0.0.1:"):
    fail("serving event: %s" % evs)
url = evs[0]["http"]
page_port = int(url.rsplit(":", 1)[1].rstrip("/"))
if page_port == 0:
    fail("port 0 was not replaced by the bound one: %s" % url)

# Only GET: every other method is refused and changes nothing.
for method in ("POST", "PUT", "DELETE"):
    try:
        urllib.request.urlopen(urllib.request.Request(url + "state", data=b"{}", method=method), timeout=10)
        fail("%s was answered" % method)
    except urllib.error.HTTPError as e:
        if e.code != 405:
            fail("%s: HTTP %d" % (method, e.code))

# --- mid-run: the browser looks while cameras are being written
writing = lambda evs: {e["path"] for e in evs if e["event"] == "state" and e["state"] == "write"}
evs += events_until(st, lambda evs: len(writing(evs)) >= 2)
before = list(evs)
dom = render(url)
results = lambda evs: {e["path"]: e for e in evs if e["event"] == "result"}
evs += events_until(st, lambda evs: len(results(evs)) == 4)
res = results(evs)
if len(res) != 4:
    fail("the station did not finish the four cameras: %s" % evs)
seen = tiles(dom)
arrived = {e["path"]: e["port"] for e in before if e["event"] == "state" and e["state"] == "arrived"}
if not set(arrived) <= set(seen) or not set(seen) <= set(paths.values()):
    fail("mid-run tiles %s for cameras %s" % (sorted(seen), sorted(arrived)))
busy = 0
for path, t in seen.items():
    port = [e["port"] for e in evs if e.get("path") == path][0]
    if t["port"] != port or t["data_port"] != port:
        fail("tile of %s on port %s: %s" % (path, port, t))
    # The state shown is the camera's at the time of the look: its last state
    # before the browser started, or one it reached after.
    states = [e.get("state", e.get("result")) for e in before if e.get("path") == path]
    after = [e.get("state", e.get("result")) for e in evs[len(before):] if e.get("path") == path]
    if t["data_state"] not in states[-1:] + after:
        fail("tile of %s shows %s; the station said %s, then %s" % (path, t["data_state"], states, after))
    if t["data_state"] in ("erase", "write", "verify"):
        busy += 1
        pct = t["state"].split()[-1]
        if not pct.endswith("%") or not 0 <= int(pct[:-1]) <= 100:
            fail("tile of %s: progress %r" % (path, t["state"]))
    # Stamped before the write: a camera seen writing shows its serial.
    if t["data_state"] in ("write", "verify") and t["serial"] != "serial " + res[path]["serial"]:
        fail("tile of %s shows %r, its serial is %s" % (path, t["serial"], res[path]["serial"]))
if busy == 0:
    fail("the browser saw no camera under way: %s" % seen)

# --- all done: every tile ends with its result, the history below them
shot = os.path.join(build, "station-page.png")
render(url, shot)
if not os.path.exists(shot) or open(shot, "rb").read(8) != b"\x89PNG\r\n\x1a\n":
    fail("no screenshot at %s" % shot)
dom = render(url)
seen = tiles(dom)
if set(seen) != set(paths.values()):
    fail("tiles %s for cameras %s" % (sorted(seen), sorted(paths.values())))
for cid, path in paths.items():
    t, e = seen[path], res[path]
    want = "failed" if cid == 4 else "passed"
    if e["result"] != want or t["data_state"] != want or t["state"] != want or t["port"] != e["port"] or \
            t["serial"] != "serial " + e["serial"] or t["path"] != path:
        fail("camera %d: tile %s, event %s" % (cid, t, e))
# The markup in the third camera's path is text: no element came of it.
if dom.find(tag="img") or dom.find(tag="i"):
    fail("markup from a device path became elements")
total = dom.find(id="total")
if not total or not total[0].text().startswith("passed 3  failed 1  interrupted 0  "):
    fail("total line: %r" % (total and total[0].text()))
rows = []
for tr in dom.find(id="history")[0].find(tag="tbody")[0].find(tag="tr"):
    rows.append([td.text() for td in tr.find(tag="td")])
want = sorted((e["port"], e["serial"], e["result"], e.get("message", "")) for e in res.values())
got = sorted((r[2], r[4], r[5], r[7]) for r in rows)
if got != want or any(r[1] != "line-1" or r[3] != "upgrade" for r in rows):
    fail("history rows %s, results %s" % (rows, want))

# --- the page stops with the station
st.send_signal(signal.SIGINT)
evs += events_until(st, lambda evs: evs[-1]["event"] == "stopped", limit=20)
if st.wait(timeout=20) != 1 or evs[-1]["event"] != "stopped":
    fail("station after Ctrl-C: %s" % evs[-3:])
try:
    socket.create_connection(("127.0.0.1", page_port), timeout=5).close()
    fail("the page is still served after the station ended")
except ConnectionRefusedError:
    pass
# ... and with --count; a bare port is one on the loopback address.
r = kt("--json", "station", "fw.bin", "--count", "1", "--http", "0", check=False)
evs = [json.loads(l) for l in r.stdout.decode().splitlines()]
if r.returncode not in (0, 1) or evs[-1]["event"] != "stopped" or len(results(evs)) != 1 or \
        not evs[0]["http"].startswith("http://127.0.0.1:"):
    fail("--count 1 with the page: exit %d, %s" % (r.returncode, evs))
try:
    socket.create_connection(("127.0.0.1", int(evs[0]["http"].rsplit(":", 1)[1].rstrip("/"))), timeout=5).close()
    fail("the page is still served after a station that reached its count")
except ConnectionRefusedError:
    pass
srv.send_signal(signal.SIGINT); srv.wait(timeout=30)
print("kirotool station page: ok (screenshot %s)" % shot)
PY
