#!/bin/sh
# usage: tests/repro/reproducible_build.sh PRESET TARGET
# Builds TARGET of PRESET twice, each time in a fresh build directory, with
# SOURCE_DATE_EPOCH set, and fails unless the two executables are byte-identical.
set -eu
cd "$(dirname "$0")/../.."
preset=$1
target=$2
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1767225600}
export SOURCE_DATE_EPOCH

for copy in a b; do
    dir=build/repro-$copy
    rm -rf "$dir"
    cmake --preset "$preset" -B "$dir" >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
    cmake --build "$dir" --target "$target" >>"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
done
if cmp "build/repro-a/$target.exe" "build/repro-b/$target.exe"; then
    echo "reproducible: two clean builds of $target ($preset) are byte-identical" \
        "($(wc -c <"build/repro-a/$target.exe") bytes)"
    rm -rf build/repro-a build/repro-b build/repro-a.log build/repro-b.log
    exit 0
fi
echo "reproducible: $target differs between two clean builds ($preset)" >&2
exit 1
