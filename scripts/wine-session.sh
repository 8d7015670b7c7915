# Sourced by the scripts that run Windows programs: starts a private Xvfb and a private
# wine prefix under build/, and stops both when the calling script exits.
# Exports WINE64, WINEPREFIX, WINEDEBUG and DISPLAY.

WINE64=$(command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
WINEPREFIX=${STUB_WINEPREFIX:-$PWD/build/wineprefix}
WINEDEBUG=-all
export WINE64 WINEPREFIX WINEDEBUG

_stub_xvfb_pid=""

stop_wine_session() {
    "$WINESERVER" -k >/dev/null 2>&1 || true
    if [ -n "$_stub_xvfb_pid" ]; then
        kill "$_stub_xvfb_pid" 2>/dev/null || true
        wait "$_stub_xvfb_pid" 2>/dev/null || true
    fi
}

start_wine_session() {
    mkdir -p build
    # Xvfb picks a free display and writes its number to the given descriptor.
    displayfile=$(mktemp)
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$displayfile" >build/xvfb.log 2>&1 &
    _stub_xvfb_pid=$!
    trap stop_wine_session EXIT INT TERM
    i=0
    while [ ! -s "$displayfile" ]; do
        i=$((i + 1))
        if [ $i -gt 100 ]; then
            echo "wine-session: Xvfb did not start (see build/xvfb.log)" >&2
            return 1
        fi
        sleep 0.1
    done
    DISPLAY=:$(cat "$displayfile")
    export DISPLAY
    rm -f "$displayfile"
    # A persistent server, started with its output in a file: wine's server inherits the
    # descriptors of its starter and outlives it, so it must never hold a harness's pipe.
    mkdir -p "$WINEPREFIX"
    "$WINESERVER" -p >build/wineserver.log 2>&1 </dev/null
    "$WINE64" wineboot --init >build/wineboot.log 2>&1 </dev/null
    echo "wine-session: DISPLAY=$DISPLAY WINEPREFIX=$WINEPREFIX"
}
