#!/usr/bin/env bash
# kirotool's command line as a user meets it: exit codes, choosing a camera
# (-d, --path, options after the command), --json on every command that
# reports something, progress only on a terminal, help, the manual page and
# the bash completion.
set -euo pipefail
build=$(cd "$1" && pwd)
tool="$build/tools/kirotool/kirotool"
[ -x "$tool" ] || { echo "kirotool not built"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
unset KIRO_SIM
fail() { echo "FAIL: $*"; cat "$tmp/out" 2>/dev/null || true; exit 1; }
run() {  # expected-exit command...
    local want=$1 rc=0
    shift
    "$tool" "$@" > "$tmp/out" 2>&1 || rc=$?
    [ "$rc" = "$want" ] || fail "kirotool $* exited $rc, expected $want"
}
"$tool" sim image -o fw.bin > /dev/null
printf 'ABCD' > four.bin
printf '{"base": "default", "flash": "MXIC MX25L1606E"}' > 2m.json

echo "--- exit codes"
# 0 success, 1 device or operation failure, 2 usage.
while read -r code args; do
    # shellcheck disable=SC2086
    run "$code" $args
done <<'CASES'
0 --sim list
0 --sim info
0 crc16 fw.bin
2
2 frobnicate
2 read
2 --sim read nospace 0 4
2 --sim read reg zero 4
2 --sim led 0 dim
2 --sim osd time 12
2 --sim control get nosuch
2 --sim control set brightness ten
2 --sim -d 0 --path VID info
2 completion zsh
2 help nosuch
2 --sim nosuch list
2 --sim erase bogus
1 info
1 --sim -d 3 info
1 --sim --path NOSUCH info
1 fw-version missing.bin
1 image check four.bin
1 --sim rom write 0 @missing.bin
2 --sim user-area read 0x10000 8
2 --sim rom read 0x10000 1
CASES
# Every refusal is one line with its reason: usage and bad values 2,
# failures of the camera or of the work 1. Cases: code | arguments | the line.
mkdir adir
while IFS='|' read -r code args line; do
    # shellcheck disable=SC2086
    run "$code" $args
    [ "$(wc -l < out)" = 1 ] || fail "kirotool $args: not one line"
    grep -qxF "kirotool: $line" out || fail "kirotool $args: not \"kirotool: $line\""
done <<'CASES'
2|read|SPACE is required (kirotool help read)
2|frobnicate|The following argument was not expected: frobnicate (kirotool --help)
2|--sim read reg 0 0x100000000 -o f|length 4294967296 is beyond 32 bits (at most 4294967295 bytes)
2|--sim read reg 0 0x100000000|length 4294967296 is beyond 32 bits (at most 4294967295 bytes)
2|--sim erase sector 16|erase sector 16: the number is 0 to 15 without --dw (the first 64 KiB; --dw reaches 16 MiB)
2|--sim erase sector 99|erase sector 99: the number is 0 to 15 without --dw (the first 64 KiB; --dw reaches 16 MiB)
2|--sim erase sector-at 0x10000|erase sector-at 0x10000: the address is 0 to 0xFFFF without --dw (the first 64 KiB; --dw reaches 16 MiB)
2|--sim erase block-at 0x10000|erase block-at 0x10000: the address is 0 to 0xFFFF without --dw (the first 64 KiB; --dw reaches 16 MiB)
2|--sim erase --dw sector-at 0x100000000|erase sector-at 0x100000000: the address is 0 to 0xFFFFFF with --dw
2|--sim erase --dw sector 16|erase sector 16: it starts at 0x00010000, past the ROM's 65536 bytes (kirotool rom detect)
2|--sim erase all 5|erase all takes no number ("5" given)
2|--sim -d -1 info|bad device index -1 (0 to 255; kirotool list shows them)
2|--sim -d x info|Could not convert: --device = x (kirotool help info)
2|sim serve --endpoint tcp:10.0.0.1:5000|--endpoint tcp:10.0.0.1:5000: only tcp:127.0.0.1:port is allowed: tcp:10.0.0.1:5000
2|sim image --setfile SETFILE-00001 -o x.bin|--setfile "SETFILE-00001": the setfile version text is at most 12 characters (13 given)
2|--sim control set brightness 1000|brightness 1000 is outside the camera's range -64..64 step 1 (kirotool control list)
1|--sim rom write 0 @adir|cannot read adir
1|--sim -d 3 info|device 3 does not exist (1 camera found, numbered from 0; kirotool list shows them)
CASES
run 1 info
grep -qx 'kirotool: no camera found' out || fail "no-camera message"
run 2 rom
grep -qx 'kirotool rom: give one of: detect, read, dump, write (kirotool help rom)' out || fail "rom alone"
run 1 --sim -d 3 info
grep -q '^kirotool: device 3 does not exist (1 camera found' out || fail "-d out of range message"

echo "--- choosing a camera"
two="--sim default,gen-a"
# shellcheck disable=SC2086
run 0 $two info
grep -q '2 cameras found; using -d 0 (choose one with -d N or --path TEXT)' out || fail "no note on the choice"
# shellcheck disable=SC2086
run 2 $two --path VID_ info
grep -q "^kirotool: 2 cameras' device paths contain \"VID_\"" out || fail "several-match message"
[ "$(grep -c '^  -d [01]  ' out)" = 2 ] || fail "several-match listing"
# A part of a path, in any case, picks that camera (the list order is not fixed).
for n in 0 1; do
    # shellcheck disable=SC2086
    p=$("$tool" $two --json list | python3 -c 'import json,sys; print(json.load(sys.stdin)["devices"][int(sys.argv[1])]["path"])' $n)
    # The camera's place, the last part of its id (the part before names
    # the process, which differs from one run of the tool to the next).
    id=${p%%#\{*}; id=${id##*&}
    # shellcheck disable=SC2086
    run 0 $two --json --path "&${id,,}#" info
    python3 -c 'import json,re,sys; own=lambda s: re.sub(r"(#7&[0-9A-F]{8}&)[0-9A-F]+&", r"\1&", s); assert own(json.load(open("out"))["device_path"]) == own(sys.argv[1])' "$p" \
        || fail "--path &${id,,}# did not pick $p"
done
# Options after the command words, at any depth.
# shellcheck disable=SC2086
run 0 $two rom detect -d 1 --json
python3 -c 'import json,sys; assert json.load(open("out"))["device"] == 1' || fail "rom detect -d 1 --json"

echo "--- upgrade checks the image against the chosen camera, not the first"
"$tool" sim image --persona gen-a -o fw-a.bin > /dev/null
head -c 1000 fw.bin > short.bin
# The list order is not fixed: repeated, the generation-A camera is not always the first.
for _ in 1 2 3 4; do
    # shellcheck disable=SC2086
    run 1 $two --path PID_0002 upgrade fw.bin
    grep -q 'fw.bin: the header signature does not match the camera (code 6)' out || fail "wrong-chip image"
    # shellcheck disable=SC2086
    run 1 $two --path PID_0002 upgrade short.bin
    grep -q 'short.bin: the file size is not a multiple of 512 bytes (code 3)' out || fail "odd-sized image"
    # shellcheck disable=SC2086
    run 0 $two --path PID_0002 upgrade fw-a.bin
done

echo "--- progress on a terminal of 40 and 120 columns, and a resize"
# A real pseudo-terminal of the given size; what the tool writes to it is
# played on a model of the screen (carriage return, line feed, the erase to
# the line's end, cursor up, and the wrap a real terminal does at its last
# column). A redraw that wrapped would leave extra rows; none may (the
# closing line, written once, may wrap as any text does).
python3 - "$tool" "$tmp" <<'PY'
import fcntl, os, pty, re, select, signal, struct, subprocess, sys, termios, time
tool, tmp = sys.argv[1], sys.argv[2]

def screen(data, cols):
    rows, r, c, wrapped = [[]], 0, 0, []
    i = 0
    while i < len(data):
        ch = data[i]
        if ch == "\x1b":
            m = re.match(r"\x1b\[(\d*)([A-Za-z])", data[i:])
            if m:
                n, op = int(m.group(1) or 1), m.group(2)
                if op == "K":
                    del rows[r][c:]
                elif op == "A":
                    r = max(0, r - n)
                i += len(m.group(0))
                continue
        if ch == "\r":
            c = 0
        elif ch == "\n":
            r += 1
            c = 0
            while len(rows) <= r:
                rows.append([])
        else:
            if c == cols:
                wrapped.append(r)
                r, c = r + 1, 0
                while len(rows) <= r:
                    rows.append([])
            row = rows[r]
            while len(row) < c:
                row.append(" ")
            if c < len(row):
                row[c] = ch
            else:
                row.append(ch)
            c += 1
        i += 1
    text = ["".join(x).rstrip() for x in rows]
    # The rows that wrapped and are a bar or a camera's live line.
    return text, [text[w] for w in wrapped if re.match(r"(erase|write|verify) |#\d", text[w])]

def run(args, cols, resize_to=None, resize_after=0.3, env_extra=None):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
    env = dict(os.environ, KIRO_SIM_TIMING="on", **(env_extra or {}))
    env.pop("KIRO_SIM", None)
    p = subprocess.Popen([tool] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave,
                         env=env, cwd=tmp)
    os.close(slave)
    out, t0, resized = b"", time.time(), resize_to is None
    while True:
        if not resized and time.time() - t0 > resize_after:
            fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, resize_to, 0, 0))
            p.send_signal(signal.SIGWINCH)
            out += b"\0RESIZED\0"
            resized = True
        r, _, _ = select.select([master], [], [], 0.05)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            out += chunk
        elif p.poll() is not None:
            break
    p.wait()
    os.close(master)
    return p.returncode, out.decode("utf-8", "replace")

fails = []
for cols in (40, 120):
    rc, text = run(["--sim", "upgrade", "fw.bin"], cols)
    rows, wrapped = screen(text, cols)
    rows = [x for x in rows if x]
    bars = [x for x in rows if re.match(r"(erase|write|verify) +\[", x)]
    if rc != 0 or wrapped:
        fails.append("%d columns: exit %d, wrapped %r: %r" % (cols, rc, wrapped, rows))
    # One row per phase, each the phase's last draw: the redraws stayed in place.
    if [b.split()[0] for b in bars] != ["erase", "write", "verify"] or not all("100%" in b for b in bars):
        fails.append("%d columns: phase rows %r" % (cols, rows))
    if any(len(x) >= cols for x in bars):
        fails.append("%d columns: a bar fills the width: %r" % (cols, bars))
    if cols == 120 and not all(re.search(r"\[#{30}\]", b) for b in bars):
        fails.append("120 columns: the bar is not the full 30: %r" % bars)
    # Several cameras: one live row each, cut to the width.
    rc, text = run(["--sim", "default,default", "upgrade", "--all", "fw.bin"], cols)
    rows, wrapped = screen(text, cols)
    live = [x for x in rows if re.match(r"#\d +ok", x)]
    if rc != 0 or wrapped or len(live) < 2:
        fails.append("%d columns, two cameras: exit %d, wrapped %r: %r" % (cols, rc, wrapped, rows))
# A terminal narrowed from 120 to 40 columns while the bar runs: the draws
# after the resize fit the new width.
rc, text = run(["--sim", "upgrade", "fw.bin"], 120, resize_to=40, resize_after=0.4)
after = text.split("\0RESIZED\0", 1)[-1]
draws = [d for d in re.split(r"[\r\n]", re.sub(r"\x1b\[\d*[A-Za-z]", "", after)) if d.strip()]
if rc != 0 or not draws or any(len(d) >= 40 for d in draws if re.match(r"(erase|write|verify) ", d)):
    fails.append("after the resize to 40 columns: %r" % draws)
for f in fails:
    print("FAIL: " + f)
sys.exit(1 if fails else 0)
PY

echo "--- --json on every reporting command"
while read -r args; do
    # shellcheck disable=SC2086
    "$tool" --json $args > "$tmp/out" 2> "$tmp/err" || fail "kirotool --json $args exited $?"
    python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$tmp/out" 2> /dev/null \
        || fail "kirotool --json $args printed no JSON"
    [ -s "$tmp/err" ] && fail "kirotool --json $args wrote to standard error: $(cat "$tmp/err")"
done <<'CASES'
--version
--sim list
--sim info
--sim read reg 0x1000 4
--sim read reg 0x1000 4 -o r.bin
--sim write reg 0x1000 12
--sim reset
--sim osd show
--sim osd enable on
--sim osd reset
--sim osd time 0102030405060708
--sim h264 show
--sim h264 bitrate 0 1000 800
--sim control list
--sim control get brightness
--sim control set brightness 10
crc16 fw.bin
image check fw.bin
fw-version fw.bin
sim image -o fw2.bin
--sim rom detect
--sim rom read 0 16
--sim rom read 0 16 -o r2.bin
--sim rom dump -o rom.bin
--sim rom write 0x8000 @four.bin
--sim erase sector 1
--sim upgrade fw.bin
--sim led 1 on
--sim window 640 480
--sim 2m.json user-area read 0x10000 8
trace decode /dev/null
CASES

echo "--- progress only on a terminal"
"$tool" --sim upgrade fw.bin > "$tmp/out" 2> "$tmp/err"
grep -q '\[' "$tmp/err" && fail "a progress bar off a terminal"
[ "$(cut -d' ' -f1 "$tmp/err" | tr '\n' ' ')" = "erase write verify " ] || fail "phase lines off a terminal: $(cat "$tmp/err")"
if command -v script > /dev/null; then
    script -qec "$tool --sim upgrade fw.bin" /dev/null > "$tmp/tty" 2>&1 || fail "upgrade on a terminal exited $?"
    grep -q 'write  \[#' "$tmp/tty" || fail "no progress bar on a terminal: $(tr '\r' '\n' < "$tmp/tty")"
fi

echo "--- help, manual page, completion"
run 0 help rom read
grep -q '^Read LEN bytes at ADDR' out || fail "help rom read"
run 0 rom read --help
cp out rom-read-help
run 0 help rom read
cmp -s out rom-read-help || fail "help rom read differs from rom read --help"
"$tool" help --man > kirotool.1
head -2 kirotool.1 | grep -q '^\.TH KIROTOOL 1 ' || fail "manual page header"
# Every command and its --help description is in the manual page.
for cmd in list watch info read write reset osd h264 control crc16 image rom erase upgrade fw-version mfi led \
           i2c dac user-area window sim trace help completion; do
    grep -qF "\\fBkirotool ${cmd//-/\\-}" kirotool.1 || fail "manual page lacks $cmd"
done
desc=$("$tool" upgrade --help | head -1)
grep -qxF "$(printf '%s' "$desc" | sed 's/-/\\-/g')" kirotool.1 || fail "manual page lacks '$desc'"
if command -v groff > /dev/null; then
    groff -man -Tutf8 -ww -z kirotool.1 2> groff.err
    [ ! -s groff.err ] || { cat groff.err; fail "groff warnings"; }
fi
"$tool" completion bash > kirotool.bash
complete_words() {  # words... -> the completions of the last word
    bash -c 'source ./kirotool.bash; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kirotool; echo "${COMPREPLY[*]}"' \
        _ kirotool "$@"
}
while IFS='|' read -r words want; do
    eval "w=($words)"
    got=$(complete_words "${w[@]}")
    [ "$got" = "$want" ] || fail "completion of 'kirotool $words': '$got', expected '$want'"
done <<'CASES'
r|read reset rom
rom ''|detect read dump write
-d 0 rom d|detect dump
--sim user-area e|erase
read --width ''|16 32
rom read --o|--output
i2c read 1 2 3 --j|--json
read ''|reg sensor mcu mcu-code codec int-rom
write --width 32 s|sensor
erase s|sector sector-at
--sim erase ''|all sector block sector-at block-at
led 1 o|on off
osd enable ''|on off
control get bright|brightness
control set --auto ga|gamma gain
--sim eeprom|eeprom-a eeprom-b
--sim eeprom-b li|list
sim serve --persona gen-a-|gen-a-ext
sim image --persona eeprom-|eeprom-a eeprom-b
erase sector ''|
CASES
# An empty word after a value-taking option completes nothing but files.
[ -z "$(complete_words rom read 0 4 -o '')" ] || fail "completion after -o"
echo "kirotool cli ok"
