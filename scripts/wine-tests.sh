#!/usr/bin/env bash
# Runs the Windows test programs of a cross build under Wine, headless, in a
# fresh Wine prefix that is thrown away afterwards.
set -euo pipefail
win=${1:?usage: wine-tests.sh BUILD_WIN_DIR}
bin=$(cd "$win/bin" && pwd)
prefix=$(mktemp -d /tmp/kiro-wine.XXXXXX)
export WINEPREFIX="$prefix/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$prefix"; }
trap cleanup EXIT
WINE=$(command -v wine64 || command -v wine)
[ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64
"$WINE" wineboot -i >/dev/null 2>&1 || true
fail=0
for t in "$bin"/*_tests.exe; do
    echo "=== $(basename "$t") under Wine"
    # Tests find their fixtures beside themselves.
    if (cd "$bin" && timeout 1200 "$WINE" "$t"); then :; else echo "FAILED: $(basename "$t")"; fail=1; fi
done
exit $fail
