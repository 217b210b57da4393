#!/usr/bin/env bash
# kirotool upgrade against served virtual cameras: an image the project
# generates is programmed, the ROM dumped afterwards equals it, erases act on
# the ROM, and failures exit nonzero; several cameras at once; an image too
# large for the ROM is refused before anything is erased; Ctrl-C stops an
# upgrade or an erase at a safe point and says what the ROM holds.
set -euo pipefail
build=$1
tool="$build/tools/kirotool/kirotool"
tmp=$(mktemp -d)
export KIROTOOL_HISTORY="$tmp/h.db"
srv2=
trap 'kill "$srv" $srv2 2>/dev/null || true; wait "$srv" $srv2 2>/dev/null || true; rm -rf "$tmp"' EXIT
sock=$tmp/sim.sock
"$tool" sim serve --endpoint "unix:$sock" > "$tmp/serve.out" 2>&1 &
srv=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { cat "$tmp/serve.out"; exit 1; }
export KIRO_SIM=unix:$sock

"$tool" sim image --setfile SETFILE-0042 -o "$tmp/fw.bin" > /dev/null
"$tool" fw-version "$tmp/fw.bin" | grep -q 'setfile "SETFILE-0042"'
out=$("$tool" upgrade "$tmp/fw.bin" 2> "$tmp/progress")
echo "$out"
echo "$out" | grep -q "verified"
echo "$out" | grep -q 'image now in ROM: .*SETFILE-0042'
grep -q "^verify " "$tmp/progress"
"$tool" rom dump -o "$tmp/dump.bin" > /dev/null 2>&1
cmp "$tmp/fw.bin" "$tmp/dump.bin"

"$tool" erase sector 1 > /dev/null
"$tool" rom read 0x1000 16 -o "$tmp/sector.bin" > /dev/null 2>&1
[ "$(od -An -tx1 "$tmp/sector.bin" | tr -d ' \n')" = "ffffffffffffffffffffffffffffffff" ]
if "$tool" erase sector 16 > /dev/null 2>&1; then echo "sector 16 accepted"; exit 1; fi
if "$tool" fw-version "$tmp/missing.bin" 2> "$tmp/err"; then exit 1; fi
grep -q "code 2" "$tmp/err"
# An image shorter than its own header says is refused before the erase
# (unless forced); a blank tail cut off is not a cut image. Cases: file,
# extra option, exit code, text on standard error.
python3 - "$tmp" <<'PY'
import sys
tmp = sys.argv[1]
img = bytearray(open(tmp + "/fw.bin", "rb").read())
open(tmp + "/cut1536.bin", "wb").write(img[:1536])
open(tmp + "/blanktail.bin", "wb").write(img[:1024] + b"\xff" * 512)
# The version text moved to 0x1800 (its pointers rewritten), the file cut
# at 0x1000 after a blank run.
far = bytearray(img)
d = 0x1800 - 0x48
b = ((far[0x44] << 8) | far[0x45]) + 0x48
a = ((far[0x42] << 8) | far[0x43]) + 0x48
p, q = 0x8E, 0x4A  # the layout of the persona's chip family
c = b - far[a + q - 1] + p
far[c], far[c + 1] = d >> 8, d & 0xFF
far[0x1800:0x180C] = b"FAR-SETFILE!"
open(tmp + "/farversion.bin", "wb").write(far[:0xE00] + b"\xff" * 0x200)
PY
# The MFi builder ends an image at its last programmed byte: not a cut.
: > "$tmp/line.ini"
"$tool" mfi build "$tmp/fw.bin" "$tmp/line.ini" -o "$tmp/stamped.bin" > /dev/null
rom_head() { "$tool" --json rom read 0 32; }
while read -r file opt want text; do
    before=$(rom_head)
    [ "$opt" = - ] && opt=
    set +e
    "$tool" upgrade $opt "$tmp/$file" > /dev/null 2> "$tmp/cut.log"
    rc=$?
    set -e
    [ "$rc" = "$want" ] || { echo "$file: exit $rc, not $want"; cat "$tmp/cut.log"; exit 1; }
    grep -q "$text" "$tmp/cut.log" || { echo "$file: no \"$text\""; cat "$tmp/cut.log"; exit 1; }
    if [ "$want" = 1 ]; then [ "$(rom_head)" = "$before" ]; fi
done <<'CASES'
cut1536.bin - 1 ends at 0x600 with its data running up to its last bytes, short of the 65536-byte ROM its header names; nothing was erased (--force
farversion.bin - 1 ends at 0x1000, before its firmware version record (up to 0x180C); nothing was erased
blanktail.bin - 0 ^verify
stamped.bin - 0 ^verify
cut1536.bin --force 0 programming it as it is (--force)
CASES
"$tool" image check "$tmp/cut1536.bin" 2>&1 | grep -q "warning: .*cut1536.bin: the file ends at 0x600"
"$tool" upgrade "$tmp/fw.bin" > /dev/null 2>&1

# The erase says what it erased: a 64 KiB part whose block opcode clears
# 64 KiB loses block 0 with block 1 when the library lets it, and the line
# says so; when nothing beside the block changed, the block alone.
printf '{"base": "default", "flash": "MXIC MX25L512C"}' > "$tmp/mx.json"
sockm=$tmp/mx.sock
"$tool" sim serve --endpoint "unix:$sockm" --persona "$tmp/mx.json" > "$tmp/servem.out" 2>&1 &
srv2="$srv2 $!"
for _ in $(seq 100); do [ -S "$sockm" ] && break; sleep 0.05; done
KIRO_SIM=unix:$sockm "$tool" upgrade "$tmp/fw.bin" > /dev/null 2>&1
out=$(KIRO_SIM=unix:$sockm "$tool" erase block 1)
low=$(KIRO_SIM=unix:$sockm "$tool" --json rom read 0x100 8)
case "$low" in
*'"data":"ffffffffffffffff"'*)
    [ "$out" = "erased block 1: 0x00000000..0x0000FFFF (the part's erase command clears 65536 bytes, more than the 0x00008000..0x0000FFFF asked for)" ] ;;
*)
    [ "$out" = "erased block 1: 0x00008000..0x0000FFFF" ] ;;
esac
[ "$(KIRO_SIM=unix:$sockm "$tool" erase block 1)" = "erased block 1: 0x00008000..0x0000FFFF" ]
KIRO_SIM=unix:$sockm "$tool" --json erase sector 2 | grep -qx '{"erased":"sector 2","first":8192,"length":4096}'

# The background query over every camera of a built-in pair.
[ "$(KIRO_SIM=builtin:default,gen-a "$tool" rom detect --all | grep -c "SPI flash")" = 2 ]

# ---- a timed pair of flash cameras and an 8 KiB EEPROM camera ----------------
# The link is slow enough that an upgrade's write phase lasts about half a
# second and a chip erase a second and a half.
sock2=$tmp/sim2.sock
KIRO_SIM_TIMING=link=3000,chip=1500000 "$tool" sim serve --endpoint "unix:$sock2" \
    --persona default --persona default --persona eeprom-b > "$tmp/serve2.out" 2>&1 &
srv2="$srv2 $!"
for _ in $(seq 100); do [ -S "$sock2" ] && break; sleep 0.05; done
[ -S "$sock2" ] || { cat "$tmp/serve2.out"; exit 1; }
export KIRO_SIM=unix:$sock2
bytes_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# The list's order is not the server's: cameras are named by their paths.
cam=("&0&0000#" "&0&0001#")
eeprom=PID_0014

# Two cameras at once: both programmed, a summary line per camera, and one
# line per phase per camera in a log.
"$tool" sim image --setfile SETFILE-0077 -o "$tmp/fw77.bin" > /dev/null
out=$("$tool" upgrade --path "${cam[0]}" --path "${cam[1]}" "$tmp/fw77.bin" 2> "$tmp/multi.log")
echo "$out"
[ "$(echo "$out" | grep -c '^#[0-9]* *ok ')" = 2 ]
echo "$out" | grep -q "^2 of 2 cameras upgraded"
for phase in "erase 1/1" "write 57344/57344" "verify 65536/65536"; do
    [ "$(grep -c "^#[0-9]* $phase\$" "$tmp/multi.log")" = 2 ]
done
for i in 0 1; do
    "$tool" --path "${cam[$i]}" rom dump -o "$tmp/dump$i.bin" > /dev/null 2>&1
    cmp "$tmp/fw77.bin" "$tmp/dump$i.bin"
done
# -d repeated picks the cameras in the order given.
KIRO_SIM=builtin:default,default "$tool" upgrade -d 1 -d 0 "$tmp/fw.bin" --json 2> /dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert d["failed"] == 0 and [c["index"] for c in d["cameras"]] == [1, 0], d
' 

# One camera of several fails: the others are upgraded, the summary says
# which, and the exit code is 1.
set +e
json=$(KIRO_SIM=builtin:default,gen-a,default "$tool" upgrade --all "$tmp/fw.bin" --json 2> /dev/null)
rc=$?
set -e
[ "$rc" = 1 ]
echo "$json" | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert d["failed"] == 1 and d["error"]["code"] == 1, d
assert sorted(c["index"] for c in d["cameras"]) == [0, 1, 2], d
bad = [c for c in d["cameras"] if c["result"] != "ok"]
assert len(bad) == 1 and bad[0]["result"] == "failed" and "signature" in bad[0]["message"], d
for c in d["cameras"]:
    if c["result"] == "ok":
        assert c["bytes"] == 65536 and c["seconds"] >= 0 and "SETFILE" in c["image_version"], c
'

# An image larger than the ROM: refused before the erase, the ROM unchanged;
# the image sim image makes for the persona fits and goes in.
"$tool" --path "$eeprom" rom dump -o "$tmp/eeprom-before.bin" > /dev/null 2>&1
if "$tool" --path "$eeprom" upgrade "$tmp/fw.bin" > /dev/null 2> "$tmp/err"; then echo "64 KiB image accepted for 8 KiB"; exit 1; fi
grep -q "past the end of the ROM (8192 bytes); nothing was erased" "$tmp/err"
"$tool" --path "$eeprom" rom dump -o "$tmp/eeprom-after.bin" > /dev/null 2>&1
cmp "$tmp/eeprom-before.bin" "$tmp/eeprom-after.bin"
"$tool" sim image --persona eeprom-b --setfile SETFILE-0008 -o "$tmp/fw8k.bin" > /dev/null
[ "$(stat -c %s "$tmp/fw8k.bin")" = 8192 ]
"$tool" --path "$eeprom" upgrade "$tmp/fw8k.bin" > /dev/null 2>&1
"$tool" --path "$eeprom" rom dump -o "$tmp/eeprom-new.bin" > /dev/null 2>&1
cmp "$tmp/fw8k.bin" "$tmp/eeprom-new.bin"

# Ctrl-C during the write phase: exit 1, and the ROM holds what the message
# says (the image up to the bytes it names, 0xFF after them).
"$tool" --path "${cam[0]}" upgrade "$tmp/fw.bin" > /dev/null 2> "$tmp/int.log" &
up=$!
for _ in $(seq 200); do grep -q "^erase 1/1" "$tmp/int.log" && break; sleep 0.02; done
# The line comes as the chip erase starts; its 1.5 s later the writes run.
# Wherever the stop lands, the ROM must be what the message says.
sleep 1.8
kill -INT "$up"
set +e
wait "$up"
rc=$?
set -e
cat "$tmp/int.log"
[ "$rc" = 1 ]
grep -q "stopping at the next safe point" "$tmp/int.log"
line=$(grep "upgrade interrupted" "$tmp/int.log")
echo "$line" | grep -q "run kirotool upgrade -d [0-9]* .*fw.bin again"
"$tool" --path "${cam[0]}" rom dump -o "$tmp/int-dump.bin" > /dev/null 2>&1
image=$(bytes_of "$tmp/fw.bin")
rom=$(bytes_of "$tmp/int-dump.bin")
if n=$(echo "$line" | sed -n 's/.*holds \([0-9]*\) of [0-9]* bytes.*/\1/p') && [ -n "$n" ]; then
    [ "${rom:0:$((2 * n))}" = "${image:0:$((2 * n))}" ]
    [ -z "$(echo "${rom:$((2 * n))}" | tr -d f)" ]
    [ "$rom" != "$image" ]
elif echo "$line" | grep -q "ROM is erased"; then
    [ -z "$(echo "$rom" | tr -d f)" ]
else
    echo "$line" | grep -q "written but not verified"
    [ "$rom" = "$image" ]
fi

# Ctrl-C during a rom write stops between its pieces: the new bytes up to
# the address the message names, the old ones after it.
head -c 8192 /dev/urandom > "$tmp/new8k.bin"
"$tool" --path "$eeprom" rom write 0 "@$tmp/new8k.bin" > /dev/null 2> "$tmp/w.log" &
wr=$!
sleep 0.6
kill -INT "$wr"
set +e
wait "$wr"
rc=$?
set -e
cat "$tmp/w.log"
[ "$rc" = 1 ]
"$tool" --path "$eeprom" rom dump -o "$tmp/w-dump.bin" > /dev/null 2>&1
python3 - "$tmp/w.log" "$tmp/new8k.bin" "$tmp/fw8k.bin" "$tmp/w-dump.bin" <<'PY'
import re, sys
log = open(sys.argv[1]).read()
new, old, rom = (open(f, "rb").read() for f in sys.argv[2:5])
if "interrupted before the write: nothing was written" in log:
    n = 0
elif "write interrupted after all 8192 bytes were written, before the read-back" in log:
    n = 8192
elif "write interrupted during the read-back: all 8192 bytes were written but not verified" in log:
    n = 8192
else:
    m = re.search(r"write interrupted after (\d+) of 8192 bytes: the ROM holds the new bytes below 0x([0-9A-F]{8})", log)
    assert m, log
    n = int(m.group(1))
    assert int(m.group(2), 16) == n and 0 < n < 8192 and n % 4096 == 0, log
assert rom[:n] == new[:n] and rom[n:] == old[n:], n
PY

# Ctrl-C during an erase waits for it and says so; a second Ctrl-C forces
# the exit.
"$tool" --path "${cam[1]}" erase all > "$tmp/erase.out" 2> "$tmp/erase.log" &
er=$!
sleep 0.5
kill -INT "$er"
set +e
wait "$er"
rc=$?
set -e
[ "$rc" = 1 ]
"$tool" --path "${cam[1]}" rom read 0 16 -o "$tmp/erased.bin" > /dev/null 2>&1
if grep -q "interrupted before the erase: nothing was erased" "$tmp/erase.log"; then
    # A slow machine was still listing the cameras.
    [ "$(bytes_of "$tmp/erased.bin")" = "$(head -c 16 "$tmp/fw77.bin" | od -An -v -tx1 | tr -d ' \n')" ]
else
    grep -q "interrupted, after the erase had finished: all is erased" "$tmp/erase.log"
    [ "$(bytes_of "$tmp/erased.bin")" = "ffffffffffffffffffffffffffffffff" ]
fi
"$tool" --path "${cam[1]}" erase all > /dev/null 2> "$tmp/force.log" &
er=$!
sleep 0.5
kill -INT "$er"
sleep 0.1
kill -INT "$er"
set +e
wait "$er"
rc=$?
set -e
[ "$rc" = 1 ]
grep -q "forced exit during an erase" "$tmp/force.log"

# Ctrl-C during the checks before the erase (here on a 20 ms link, where
# they take over a second): the ROM is left as it was. The signal goes as
# soon as the tool has put its Ctrl-C handler in place.
sock3=$tmp/sim3.sock
KIRO_SIM_TIMING=link=20000 "$tool" sim serve --endpoint "unix:$sock3" > "$tmp/serve3.out" 2>&1 &
srv3=$!
srv2="$srv2 $srv3"
for _ in $(seq 100); do [ -S "$sock3" ] && break; sleep 0.05; done
[ -S "$sock3" ] || { cat "$tmp/serve3.out"; exit 1; }
head_of() { KIRO_SIM=unix:$sock3 "$tool" --json rom read "$1" 32; }
before="$(head_of 0) $(head_of 0x8000)"
KIRO_SIM=unix:$sock3 "$tool" upgrade "$tmp/fw77.bin" > /dev/null 2> "$tmp/early.log" &
up=$!
handler() {
    local m
    m=$(awk '/^SigCgt/{print $2}' "/proc/$up/status" 2> /dev/null) || return 1
    [ -n "$m" ] && [ $((0x$m & 2)) != 0 ]
}
for _ in $(seq 2000); do handler && break; sleep 0.005; done
kill -INT "$up"
set +e
wait "$up"
rc=$?
set -e
cat "$tmp/early.log"
[ "$rc" = 1 ]
grep -q "upgrade interrupted, stopped before the erase: nothing was erased and the ROM is as it was" "$tmp/early.log"
[ "$(head_of 0) $(head_of 0x8000)" = "$before" ]

# On a terminal: one bar style; a phase's first sample only starts the rate
# window (no rate shown for it), and a closing line with the total time and
# the mean rate. script(1) gives the tool a terminal.
KIRO_SIM=builtin KIRO_SIM_TIMING=on script -qc "'$tool' upgrade '$tmp/fw.bin'; '$tool' rom dump -o '$tmp/t.bin'; '$tool' erase all" \
    /dev/null > "$tmp/term.txt"
python3 - "$tmp/term.txt" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8", "replace")
# The erase to the line's end that follows each draw is not part of it.
draws = [d.strip() for d in re.split(r"[\r\n]+", text.replace("\x1b[K", "")) if d.strip()]
for phase in ("erase", "write", "verify", "dump"):
    bars = [d for d in draws if re.match(r"%s +\[[#.]{30}\] +\d+%%" % phase, d)]
    assert bars, (phase, draws)
    assert "/s" not in bars[0], (phase, bars[0])
    if phase != "erase":
        assert any(re.search(r"\d+\.\d+ [KM]iB/s$", b) for b in bars[1:]), (phase, bars)
assert any(re.fullmatch(r"upgrade: 57344 bytes in \d+\.\d\d s, \d+\.\d+ [KM]iB/s", d) for d in draws), draws
assert any(re.fullmatch(r"dump: 65536 bytes in \d+\.\d\d s, \d+\.\d+ [KM]iB/s", d) for d in draws), draws
# While an erase runs (one long call), its bar's time moves: under way at
# 0 % with a time past zero, in the upgrade and in erase all.
running = [float(m.group(1)) for d in draws for m in [re.match(r"erase +\[\.{30}\] +0%  (\d+\.\d\d) s", d)] if m]
assert sum(1 for t in running if t > 0) >= 2, draws
PY
echo "kirotool upgrade: ok"
