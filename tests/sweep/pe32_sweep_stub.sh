#!/bin/sh
# usage: pe32_sweep_stub.sh STUBTOOL TEMPLATE LIST KEYDIR OUT SEARCH_DIR...
# A stub the PE32 sweep runs: the PE32 template with an end-to-end payload list, signed and
# tagged. The search directories give the 64-bit stand-ins: under emulation a 32-bit
# program starts in about a minute and a 64-bit one in a tenth of a second, and the sweep
# starts hundreds of them; what is swept is the stub's own calls.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
stubtool=$1
template=$2
list=$3
keys=$4
out=$5
shift 5
search=
for dir in "$@"; do
    search="$search --search $dir"
done
# shellcheck disable=SC2086 # one word per search option
"$stubtool" build --template "$template" --list "$list" $search \
    -o "$out.unsigned"
STUBTOOL=$stubtool sh "$here/scripts/sign-and-tag" "$keys" "$out.unsigned" "$out" \
    "brand=SWEEP&ap=x86"
rm -f "$out.unsigned"
