#!/bin/sh
# Runs a Windows program under wine64, or under the loader that STUB_WINE names (the 32-bit
# one for PE32 programs). wine's server inherits the pipes of the process that starts it
# and outlives it, so wine's output goes to a file and is copied out afterwards; a harness
# reading a pipe would otherwise wait forever.
WINE64=${WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
WINE=${STUB_WINE:-$WINE64}
: "${WINEDEBUG:=-all}"
export WINEDEBUG
out=$(mktemp)
"$WINE" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
