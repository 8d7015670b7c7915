#!/bin/sh
# usage: check_stub.sh [--pe32] STUBTOOL STUB MAP
# Inspects the product's built stub without running it: `stubtool inspect --check
# --product` must pass, the report must show the stub's programs, strings, manifest and
# icon, and copies cut in half or with a file alignment the loader refuses must fail the
# check. The headers and the link map of the template the stub was made from (MAP) must
# show how it is linked: imports, no C run-time library, ASLR and DEP, the resource
# section's place in the file. With --pe32 the stub must also be the shipped
# kind, a 32-bit GUI program for Intel 386 both to the inspector and to file(1).
set -eu
pe32=""
if [ "${1:-}" = --pe32 ]; then
    pe32=yes
    shift
fi
if [ $# -ne 3 ]; then
    echo "usage: check_stub.sh [--pe32] STUBTOOL STUB MAP" >&2
    exit 2
fi
stubtool=$1
stub=$2
map=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/pe_fields.sh"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if ! "$stubtool" inspect "$stub" --check --product >"$work/check.txt" 2>&1; then
    cat "$work/check.txt" >&2
    fail "$stub breaks the rules of a stub"
fi
grep -qx "check: ok" "$work/check.txt" || fail "--check did not say 'check: ok'"

"$stubtool" inspect "$stub" >"$work/report.txt" || fail "$stub: no report"
expect() {
    grep -qF -- "$1" "$work/report.txt" || fail "the report lacks: $1"
}
if [ -n "$pe32" ]; then
    expect "kind:       PE32, machine 0x014c (Intel 386)"
    description=$(file -b "$stub")
    case $description in
    "PE32 executable (GUI) Intel 80386"*) ;;
    *) fail "file(1) calls $stub '$description', not a PE32 GUI program for Intel 80386" ;;
    esac
fi
expect "subsystem:  2 (Windows GUI)"
expect "  1001  record  OstrelUpdater.exe "
expect "  1038  record  OstrelUpdaterSetup.exe "
expect "  7330  \"Ostrel 更新器\" (10 characters)"
expect "  7331  \"安装无法继续进行（错误码 = 0x%1!x!）。您可以返回网站并重新尝试。\" (37 characters)"
expect 'name="Microsoft.Windows.Common-Controls"'
expect '<requestedExecutionLevel level="asInvoker"/>'
expect "  RT_ICON 1  48 x 48 at 8 bits   DIB 48 x 48 at 8 bits"
expect "  RT_ICON 6  16 x 16 at 32 bits  DIB 16 x 16 at 32 bits"

# The payload fills the end of the file: half a stub must fail, naming what is missing.
size=$(wc -c <"$stub")
head -c $((size / 2)) "$stub" >"$work/half.exe"
if "$stubtool" inspect --check "$work/half.exe" >"$work/half.txt" 2>&1; then
    fail "half a stub passes the check"
elif ! grep -q "^violation: " "$work/half.txt"; then
    cat "$work/half.txt" >&2
    fail "half a stub fails the check without naming a violation"
fi

# FileAlignment 0x300, the checksum left as it was: the loader takes only a power of two, so
# the check names that rule and the checksum.
cp "$stub" "$work/file-alignment.exe"
patch_field "$work/file-alignment.exe" 36 768
check_fails "$work/file-alignment.exe" \
    "violation: the file alignment 768 and section alignment $(read_field "$stub" 32) are not ones the loader takes" \
    "$(checksum_violation "$work/file-alignment.exe")"

# Only these libraries are bound at load time; anything else (shell32 above all) would have
# its own imports resolved before the stub restricts the DLL search path, and msvcrt would
# mean the C run-time library came back.
x86_64-w64-mingw32-objdump -p "$stub" >"$work/headers.txt" || fail "$stub: objdump cannot read it"
grep -E "^[[:space:]]*DLL Name:" "$work/headers.txt" | sed 's/.*DLL Name: //' | sort -f >"$work/imports.txt"
for dll in $(cat "$work/imports.txt"); do
    case $dll in
    KERNEL32.dll | USER32.dll) ;;
    *) fail "$stub imports $dll at load time" ;;
    esac
done
grep -qE "^Entry d 0+ 0+ Delay Import Directory" "$work/headers.txt" ||
    fail "$stub has a delay-import table"

# Linked without the C run-time library: no unwind tables, no start-up sections, and no
# initialiser lists in the link map beside the stub, since nothing would run them.
x86_64-w64-mingw32-objdump -h "$stub" >"$work/sections.txt"
for section in .eh_fram .pdata .xdata .CRT .tls; do
    grep -qE "^ +[0-9]+ \\$section " "$work/sections.txt" && fail "$stub has a $section section"
done
sh "$(dirname "$0")/check_link_map.sh" "$map" >"$work/map.txt" 2>&1 ||
    fail "$(cat "$work/map.txt")"

# Address-space layout randomisation (high-entropy for PE32+) and DEP, with relocations.
flags="DYNAMIC_BASE NX_COMPAT"
grep -qE "^Magic[[:space:]]+020b" "$work/headers.txt" && flags="$flags HIGH_ENTROPY_VA"
for flag in $flags; do
    grep -qE "^[[:space:]]+$flag\$" "$work/headers.txt" || fail "$stub lacks $flag"
done
grep -qE "^ +[0-9]+ \\.reloc " "$work/sections.txt" || fail "$stub has no relocations"

# The resource section, payload and all, at a page multiple in the file, so wine maps it
# from the file instead of copying it into private memory.
offset=$(awk '$2 == ".rsrc" { print $6 }' "$work/sections.txt")
[ -n "$offset" ] && [ $((0x$offset % 4096)) -eq 0 ] ||
    fail "$stub has its resource section at file offset 0x$offset, not a page multiple"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "$stub: inspected, check ok"
