#!/usr/bin/env bash
# The Python package's tests (python/tests, pytest) against a build's library
# and kirotool, with the built-in virtual camera.
#   tests/scripts/python_package.sh [build dir] [source dir]
set -euo pipefail
root=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
build=$(cd "${1:-$root/build}" && pwd)
py=""
for cand in /usr/bin/python3 python3; do
    if "$cand" -c 'import pytest' 2> /dev/null; then py=$cand; break; fi
done
[ -n "$py" ] || { echo "python tests: no python3 with pytest (scripts/setup.sh installs python3-pytest)" >&2; exit 1; }
export KIROSDK_LIBRARY="$build/src/libKiroSDK.so.1"
export KIROTOOL="$build/tools/kirotool/kirotool"
export KIROSDK_INCLUDE="$root/include"
export KIRO_SIM=builtin
cd "$root/python"
exec "$py" -m pytest -q -p no:cacheprovider tests
