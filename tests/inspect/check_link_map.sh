#!/bin/sh
# usage: check_link_map.sh MAP
# A program linked without the C run-time library (the stub) has no start-up code to run
# initialiser lists, so a global that needs one would stay unset. Reads the linker's map
# of such a program and names every input section of those lists in it (.ctors, .dtors,
# .init_array, .fini_array, .CRT$X*, .tls); exits 1 if there is one.
set -eu
if [ $# -ne 1 ]; then
    echo "usage: check_link_map.sh MAP" >&2
    exit 2
fi
map=$1
[ -s "$map" ] || { echo "FAIL: no link map $map" >&2; exit 1; }
# Input sections stand one space in, with their name first; output sections at the margin
# and the script's patterns (" *(.ctors)") do not match.
found=$(grep -E '^ \.(ctors|ctor|dtors|dtor|init_array|fini_array|CRT\$X|tls)' "$map" | awk '{print $1}' | sort -u)
if [ -n "$found" ]; then
    for section in $found; do
        echo "FAIL: $map: initialiser list: $section"
    done
    exit 1
fi
echo "$map: no initialiser lists"
