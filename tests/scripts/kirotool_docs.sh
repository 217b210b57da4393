#!/usr/bin/env bash
# docs/kirotool.md against the tool: every example ("$ command", its output,
# "(exit N)") is run in order in an empty folder and must print what the
# guide shows. Examples that wait for Ctrl-C are left out. With
# KIRO_DOCS_UPDATE=1 the guide is rewritten with what the tool printed.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tool="$build/tools/kirotool/kirotool"
[ -x "$tool" ] || { echo "kirotool not built"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/work"
ln -s "$tool" "$tmp/bin/kirotool"
# The trace example decodes the sample log shipped with the guide.
ln -s "$src/docs" "$tmp/work/docs"
python3 - "$src/docs/kirotool.md" "$tmp" <<'PY'
import os, re, subprocess, sys

doc_path, tmp = sys.argv[1], sys.argv[2]
text = open(doc_path, encoding="utf-8").read()
env = dict(os.environ)
env.pop("KIRO_SIM", None)
env["KIROTOOL_HISTORY"] = os.path.join(tmp, "history.db")
env["PATH"] = os.path.join(tmp, "bin") + os.pathsep + env["PATH"]
work = os.path.join(tmp, "work")

# ```\n$ command\noutput...```\n(exit N) or (prints nothing; exit N)
example = re.compile(r"```\n\$ (?P<cmd>[^\n]*)\n(?P<out>.*?)```\n\((?P<note>prints nothing; )?exit (?P<rc>\d+)\)",
                     re.S)
# Where the library was loaded from differs between machines.
library = re.compile(r"\((/[^)]*)?libKiroSDK\.so[^)]*\)")

# In-process cameras carry the process id in their paths (7&hash&pid&place).
process = re.compile(r"(MI_00#7&[0-9A-F]{8}&)[0-9A-F]+(&[0-9A-F]{4}#)")

def normal(s):
    return process.sub(r"\1PID\2", library.sub("(LIBRARY)", s))

# The guide's server endpoint lives in this run's own folder, with a server
# behind it for the examples that talk to a running one.
guide_dir, own_dir = "/tmp/kt/", os.path.join(tmp, "kt") + "/"
os.makedirs(own_dir)
server = subprocess.Popen([os.path.join(tmp, "bin", "kirotool"), "sim", "serve", "--endpoint",
                           "unix:" + own_dir + "s.sock"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
server.stdout.readline()

failures, checked, pieces, last = [], 0, [], 0
for m in example.finditer(text):
    cmd, want, want_rc = m.group("cmd"), m.group("out"), int(m.group("rc"))
    if "^C" in want:
        continue
    r = subprocess.run(["bash", "-c", cmd.replace(guide_dir, own_dir)], cwd=work, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    got = r.stdout.decode("utf-8", "replace").replace(own_dir, guide_dir)
    checked += 1
    if normal(got) != normal(want) or r.returncode != want_rc:
        failures.append((cmd, want, want_rc, got, r.returncode))
    # What differs only where the library lies stays as the guide has it.
    out = want if normal(got) == normal(want) else got
    block = "```\n$ " + cmd + "\n" + out + "```\n" + ("(prints nothing; " if not out else "(") + \
        "exit %d)" % r.returncode
    pieces.append(text[last:m.start()])
    pieces.append(block)
    last = m.end()
pieces.append(text[last:])
server.terminate()
server.wait()

if os.environ.get("KIRO_DOCS_UPDATE") == "1":
    open(doc_path, "w", encoding="utf-8").write("".join(pieces))
    print("rewrote %s: %d examples, %d changed" % (doc_path, checked, len(failures)))
    sys.exit(0)
for cmd, want, want_rc, got, rc in failures:
    print("FAIL: $ %s\n--- the guide (exit %d):\n%s--- the tool (exit %d):\n%s" % (cmd, want_rc, want, rc, got))
if failures:
    sys.exit(1)
if checked < 20:
    print("FAIL: only %d examples found in %s" % (checked, doc_path))
    sys.exit(1)
print("kirotool guide ok: %d examples" % checked)
PY
