#!/usr/bin/env bash
# Where kirotool's trace log goes, as a user meets it: beside the program by
# default, in the folder XTRACE_LOGDIR names, and one line on standard error
# (and no log) when the log is asked for but its folder cannot be written:
# a missing folder, and, run as another user, the program's own folder.
set -euo pipefail
build=$(cd "$1" && pwd)
tool="$build/tools/kirotool/kirotool"
[ -x "$tool" ] || { echo "kirotool not built"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
unset XTRACE_LOGFILE XTRACE_LOGDIR
fail() { echo "FAIL: $*"; cat "$tmp/err" 2>/dev/null || true; exit 1; }
logs() { find "$1" -maxdepth 1 -name '*.log' | wc -l; }

echo "--- the user's folder"
mkdir "$tmp/logs"
XTRACE_LOGFILE=1 XTRACE_LOGDIR="$tmp/logs" "$tool" --sim list > /dev/null 2> "$tmp/err" || fail "list exited $?"
[ ! -s "$tmp/err" ] || fail "a message although the log was written"
[ "$(logs "$tmp/logs")" = 1 ] || fail "no log in XTRACE_LOGDIR"
# To a file first: grep -q leaving early would fail the pipe under pipefail.
"$tool" trace decode "$tmp"/logs/*.log > "$tmp/decoded" || fail "trace decode exited $?"
grep -q 'CKiroCtrl::EnumDevs ===>' "$tmp/decoded" || fail "the log does not decode"

echo "--- a folder that cannot be written"
XTRACE_LOGFILE=1 XTRACE_LOGDIR="$tmp/missing" "$tool" --sim list > "$tmp/out" 2> "$tmp/err" || fail "list exited $?"
grep -q KC9546 "$tmp/out" || fail "the command's output is missing"
[ "$(wc -l < "$tmp/err")" = 1 ] || fail "expected one line on standard error"
grep -q "^kirotool: no trace log: $tmp/missing/ cannot be written (XTRACE_LOGDIR" "$tmp/err" || fail "message"
# Not asked for: nothing to say.
XTRACE_LOGFILE=0 XTRACE_LOGDIR="$tmp/missing" "$tool" --sim list > /dev/null 2> "$tmp/err"
[ ! -s "$tmp/err" ] || fail "a message with the log switched off"

echo "--- another user, the program's folder"
if [ "$(id -u)" != 0 ] || ! command -v setpriv > /dev/null; then
    echo "SKIP: needs root and setpriv to run as another user"
    exit 0
fi
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
if ! as_nobody test -x "$tool" || as_nobody test -w "$(dirname "$tool")"; then
    echo "SKIP: the build folder is not readable, or is writable, for another user"
    exit 0
fi
(cd "$tmp" && XTRACE_LOGFILE=1 as_nobody "$tool" --sim list > /dev/null 2> "$tmp/err") || fail "list as another user"
grep -q "^kirotool: no trace log: $(dirname "$tool")/ cannot be written" "$tmp/err" || fail "message for the program's folder"
mkdir "$tmp/nobody" && chown 65534:65534 "$tmp/nobody"
(cd "$tmp" && XTRACE_LOGFILE=1 XTRACE_LOGDIR="$tmp/nobody" as_nobody "$tool" --sim list > /dev/null 2> "$tmp/err") \
    || fail "list as another user with XTRACE_LOGDIR"
[ ! -s "$tmp/err" ] || fail "a message although the user's folder can be written"
[ "$(logs "$tmp/nobody")" = 1 ] || fail "no log in the user's folder"
[ "$(stat -c %U "$tmp"/nobody/*.log)" = "$(getent passwd 65534 | cut -d: -f1)" ] || fail "the log is not the user's"
echo "trace log placement ok"
