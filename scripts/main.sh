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
echo "--- decoded sample trace log (docs/samples/trace-sample.log)"
"$tool" trace decode "$root/docs/samples/trace-sample.log"
