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

# A host that unloads the DLL (FreeLibrary) or ends its process while it
# listens for device changes (a window registered once, registered twice and
# unregistered twice, or a callback) gets FreeLibrary back and its process
# ends: the library's delivery thread holds up neither the loader lock nor
# the exit. The time-out only stops a hung run.
if [ -x "$bin/unload_probe.exe" ]; then
    echo "=== unload and exit under Wine"
    for mode in free free-twice free-callback exit exit-callback; do
        if out=$(cd "$bin" && KIRO_SIM=builtin timeout 120 "$WINE" unload_probe.exe "$mode" 2>&1 | tr -d '\r'); then
            rc=0
        else
            rc=$?
        fi
        if [ "$rc" = 0 ] && printf '%s\n' "$out" | grep -qx 'exiting' \
            && { [ "${mode#free}" = "$mode" ] || printf '%s\n' "$out" | grep -qx 'freed'; }; then
            echo "unload_probe $mode ok"
        else
            echo "FAILED: unload_probe $mode (exit $rc)"
            printf '%s\n' "$out"
            fail=1
        fi
    done
    # Unloading leaves nothing of the library running or registered: after
    # the XU interrupt wait was opened and closed, after a callback removed
    # itself from inside its call, and after an enumeration whose worker
    # outlived the wait (the module goes once the worker ends; the host's
    # own C++ exception afterwards meets no handler of the library).
    slow="$prefix/slow-identification.json"
    printf '%s\n' '{"base": "default", "faults": "hang,sel=0x0D,req=get,nth=1,count=3"}' > "$slow"
    for mode in free-xuint free-self late-worker; do
        sim=builtin
        [ "$mode" = late-worker ] && sim="builtin:$(winepath -w "$slow" 2>/dev/null)"
        if out=$(cd "$bin" && KIRO_SIM="$sim" timeout 120 "$WINE" unload_probe.exe "$mode" 2>&1 | tr -d '\r'); then
            rc=0
        else
            rc=$?
        fi
        if [ "$rc" = 0 ] && printf '%s\n' "$out" | grep -qx 'unloaded' \
            && { [ "$mode" != late-worker ] || printf '%s\n' "$out" | grep -qx "caught the host's own"; }; then
            echo "unload_probe $mode ok"
        else
            echo "FAILED: unload_probe $mode (exit $rc)"
            printf '%s\n' "$out"
            fail=1
        fi
    done
    # Loading and unloading keeps nothing: open handles stay where they were
    # and committed memory grows by less than 2 KiB a cycle.
    if out=$(cd "$bin" && timeout 300 "$WINE" unload_probe.exe cycles 1000 2>&1 | tr -d '\r') \
        && printf '%s\n' "$out" | awk '
            /^handles / { hb = $2; ha = $4 }
            /^committed KiB / { mb = $3; ma = $5 }
            END { exit !(hb != "" && mb != "" && ha - hb <= 4 && ma - mb <= 2000) }'; then
        echo "unload_probe cycles ok: $(printf '%s' "$out" | grep -E '^(handles|committed)' | tr '\n' ' ')"
    else
        echo "FAILED: unload_probe cycles"
        printf '%s\n' "$out"
        fail=1
    fi
fi

# The history's database comes from the system's winsqlite3.dll, which Wine
# lacks: kirotool says so in words, and a stamping still runs.
if [ -x "$bin/kirotool.exe" ]; then
    echo "=== kirotool history without winsqlite3.dll under Wine"
    out=$( (cd "$bin" && timeout 120 "$WINE" kirotool.exe history) 2>&1 | tr -d '\r' || true)
    if printf '%s\n' "$out" | grep -q 'the history needs winsqlite3.dll, which Windows 10 and later have'; then
        echo "kirotool history: the missing DLL is named"
    else
        echo "FAILED: kirotool history without winsqlite3.dll: $out"; fail=1
    fi
fi

# A station over three in-process cameras, the INI named without a folder
# (Windows' profile functions would look for it in the Windows folder): each
# camera is stamped with a serial of its own.
if [ -x "$bin/kirotool.exe" ]; then
    echo "=== kirotool station under Wine"
    st=$(mktemp -d)
    cp "$bin/kirotool.exe" "$bin/KiroSDK.dll" "$st/"
    out=$( (cd "$st" && timeout 120 "$WINE" kirotool.exe sim image -o fw.bin > /dev/null && : > line.ini &&
            timeout 120 "$WINE" kirotool.exe --json --sim default,default,default station fw.bin --mfi line.ini \
                --count 3 --reset-confirm) 2>/dev/null | tr -d '\r' || true)
    serials=$(printf '%s\n' "$out" | grep '"event":"result"' | grep '"result":"passed"' |
              grep -o '"serial":"[0-9]*"' | sort -u | wc -l)
    if [ "$serials" = 3 ] && grep -q 'MFiSerialNumber=000000000004' "$st/line.ini"; then
        echo "kirotool station: three cameras, three serials"
    else
        echo "FAILED: kirotool station under Wine: $out"; cat "$st/line.ini"; fail=1
    fi
    rm -rf "$st"
fi

# The Windows build has no operator page: --http says so before any camera
# is touched.
if [ -x "$bin/kirotool.exe" ]; then
    echo "=== kirotool station --http under Wine"
    st=$(mktemp -d)
    cp "$bin/kirotool.exe" "$bin/KiroSDK.dll" "$st/"
    rc=0
    out=$( (cd "$st" && timeout 120 "$WINE" kirotool.exe sim image -o fw.bin > /dev/null &&
            timeout 120 "$WINE" kirotool.exe --json --sim default station fw.bin --http 127.0.0.1:0) 2>/dev/null |
          tr -d '\r') || rc=$?
    if [ "$rc" = 2 ] && printf '%s\n' "$out" | grep -q 'the operator page is not in this build' &&
       ! printf '%s\n' "$out" | grep -q '"event"'; then
        echo "kirotool station --http: refused in words"
    else
        echo "FAILED: kirotool station --http under Wine: exit $rc, $out"; fail=1
    fi
    rm -rf "$st"
fi

# Two stampings with the INI named without a folder take two serials: the
# library's profile calls read the same file its lock and rewrite use.
if [ -x "$bin/kirotool.exe" ]; then
    echo "=== kirotool mfi build, bare INI name, under Wine"
    st=$(mktemp -d)
    cp "$bin/kirotool.exe" "$bin/KiroSDK.dll" "$st/"
    out=$( (cd "$st" && timeout 120 "$WINE" kirotool.exe sim image -o fw.bin > /dev/null && : > line.ini &&
            timeout 120 "$WINE" kirotool.exe mfi build fw.bin line.ini -o a.bin &&
            timeout 120 "$WINE" kirotool.exe mfi build fw.bin line.ini -o b.bin) 2>/dev/null | tr -d '\r' || true)
    if printf '%s\n' "$out" | grep -q 'serial number stamped: 000000000001' &&
       printf '%s\n' "$out" | grep -q 'serial number stamped: 000000000002' &&
       grep -q 'MFiSerialNumber=000000000003' "$st/line.ini"; then
        echo "kirotool mfi build: a bare INI name, two serials"
    else
        echo "FAILED: kirotool mfi build with a bare INI name under Wine: $out"; cat "$st/line.ini"; fail=1
    fi
    rm -rf "$st"
fi

# The C examples, built by the cross build, against the virtual camera: the
# built-in one, and one served by kirotool.exe over TCP that is stopped and
# started again while watch_devices.exe looks on.
if [ -x "$bin/list_cameras.exe" ] && [ -x "$bin/kirotool.exe" ]; then
    echo "=== examples under Wine"
    ex=$(mktemp -d "$prefix/examples.XXXXXX")
    srv=
    stop_server() {
        # Killed outright: for the watchers the camera goes away as if unplugged.
        if [ -n "$srv" ]; then kill -KILL "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; fi
        srv=
    }
    example_fail() { echo "FAILED: $*"; cat "$ex/out" 2>/dev/null || true; fail=1; }
    wine_ex() { (cd "$bin" && timeout 120 "$WINE" "$@"); }
    wait_for() {  # file text
        for _ in $(seq 150); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
        echo "timed out waiting for '$2' in $1"; cat "$1"; return 1
    }
    if KIRO_SIM=builtin wine_ex list_cameras.exe > "$ex/out" 2>&1 \
        && grep -q '^camera 0: 1209:0001 chip KC9546' "$ex/out"; then :; else example_fail list_cameras.exe; fi
    if KIRO_SIM=builtin wine_ex register_rw.exe 1000 A5 > "$ex/out" 2>&1 \
        && tail -1 "$ex/out" | tr -d '\r' | grep -qx 'register 0x1000 = 0xA5'; then :; else example_fail register_rw.exe; fi
    wine_ex kirotool.exe sim image -o "$(winepath -w "$ex/fw.bin" 2>/dev/null || echo fw.bin)" > /dev/null 2>&1 || true
    [ -f "$ex/fw.bin" ] || cp "$bin/fw.bin" "$ex/fw.bin" 2>/dev/null || true
    if [ -f "$ex/fw.bin" ] && KIRO_SIM=builtin wine_ex upgrade_firmware.exe "$(winepath -w "$ex/fw.bin")" > "$ex/out" 2>&1 \
        && tr -d '\r' < "$ex/out" | grep -qx 'upgrade done, read-back matches the image'; then :
    else example_fail upgrade_firmware.exe; fi
    port=$((20000 + RANDOM % 20000))
    "$WINE" "$bin/kirotool.exe" sim serve --endpoint "tcp:127.0.0.1:$port" > "$ex/serve.out" 2>&1 & srv=$!
    if wait_for "$ex/serve.out" "use: KIRO_SIM"; then
        KIRO_SIM="tcp:127.0.0.1:$port" "$WINE" "$bin/watch_devices.exe" 12 > "$ex/out" 2>&1 & w=$!
        wait_for "$ex/out" "watching for 12 s" || true
        sleep 1
        stop_server
        wait_for "$ex/out" '^removal ' || true
        "$WINE" "$bin/kirotool.exe" sim serve --endpoint "tcp:127.0.0.1:$port" > "$ex/serve2.out" 2>&1 &
        srv=$!
        wait_for "$ex/out" '^arrival ' || true
        wait_for "$ex/out" 'change(s) seen' || true
        stop_server
        if tr -d '\r' < "$ex/out" | grep -qx '2 change(s) seen'; then :; else example_fail watch_devices.exe; fi
        # A host that stopped listening leaves no delivery thread behind, so
        # it exits at once after its last line.
        for _ in $(seq 50); do kill -0 "$w" 2>/dev/null || break; sleep 0.1; done
        if kill -0 "$w" 2>/dev/null; then
            kill -KILL "$w" 2>/dev/null || true
            example_fail "watch_devices.exe (printed its result but did not exit)"
        fi
        wait "$w" 2>/dev/null || true
    else
        stop_server
        example_fail "kirotool.exe sim serve"
    fi
    [ "$fail" = 0 ] && echo "examples under Wine ok"
fi
exit $fail
