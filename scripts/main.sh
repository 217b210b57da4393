#!/usr/bin/env bash
# Installs what is needed, builds, and runs kirotool: its version, the
# cameras of the built-in virtual camera, then a trace log written by the
# library decoded back into lines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
tool="$root/build/tools/kirotool/kirotool"
"$tool" --version
echo "--- cameras of the built-in virtual camera"
"$tool" --sim list
echo "--- its decoded identity"
"$tool" --sim info
echo "--- a firmware image generated for its chip, programmed and verified"
image="$root/build/sample-firmware.bin"
"$tool" sim image --setfile SETFILE-0002 -o "$image"
"$tool" fw-version "$image"
"$tool" --sim upgrade "$image"
echo "--- the same run with the trace log on, decoded (first lines)"
logdir=$(dirname "$tool")
before=$(ls "$logdir"/*.log 2>/dev/null || true)
XTRACE_LOGFILE=1 "$tool" --sim list > /dev/null
log=$(ls -t "$logdir"/*.log 2>/dev/null | head -1)
if [ -n "$log" ] && ! echo "$before" | grep -qxF "$log"; then
    "$tool" trace decode "$log" > "$log.txt"
    head -20 "$log.txt"
    rm -f "$log" "$log.txt"
else
    "$tool" trace decode "$root/docs/samples/trace-sample.log"
fi
