#!/bin/sh
# usage: signed_stub_test.sh STUBTOOL STUB WORKDIR
# Signs and tags a copy of a built stub, as a release engineer does, and inspects it: the
# inspector must see the signature and the tag, the signed stub must still pass the check
# and its signature must verify, and a copy with SizeOfImage patched must fail the check.
# The unsigned stub shows neither signature nor tag.
set -eu
stubtool=$1
stub=$2
work=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
tag="brand=INSPECT&lang=zh-CN"
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_line() {
    grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"
}
. "$here/tests/inspect/pe_fields.sh"

"$stubtool" inspect "$stub" >"$work/unsigned.txt"
expect_line "$work/unsigned.txt" "signature:  none (no certificate table)"
expect_line "$work/unsigned.txt" "tag:        none"

STUBTOOL=$stubtool sh "$here/scripts/sign-and-tag" "$work/keys" "$stub" "$work/tagged.exe" "$tag"
"$stubtool" inspect "$work/tagged.exe" >"$work/tagged.txt"
grep -q "^signature:  present (certificate table of [0-9]* bytes at file offset 0x" \
    "$work/tagged.txt" || fail "the signature is not shown: $(grep signature: "$work/tagged.txt")"
expect_line "$work/tagged.txt" "tag:        \"$tag\""
"$stubtool" inspect --check "$work/tagged.exe" >"$work/check.txt" ||
    fail "the signed stub fails the check: $(cat "$work/check.txt")"

# The tag leaves the signature valid, and the digest it signs is also the one computed
# section by section, as Windows does: the stub's layout leaves no byte outside the headers
# and the sections' raw data.
if ! osslsigncode verify -CAfile "$work/keys/cert.pem" -in "$work/tagged.exe" \
    >"$work/verify.txt" 2>&1; then
    fail "the signed and tagged stub does not verify: $(cat "$work/verify.txt")"
elif grep -qi "invalid PE checksum" "$work/verify.txt"; then
    fail "the signed and tagged stub has a wrong PE checksum"
fi
signed=$(sed -n 's/^Current message digest *: *\([0-9A-F]*\).*/\1/p' "$work/verify.txt")
sections=$(python3 "$here/tests/inspect/section_digest.py" "$work/tagged.exe")
[ -n "$signed" ] && [ "$signed" = "$sections" ] ||
    fail "the signed digest '$signed' is not the section-wise digest '$sections'"

# SizeOfImage patched to one page, the checksum left as it was: the loader refuses the file
# (wine: "Bad EXE format"), so the check names that rule and the checksum.
cp "$work/tagged.exe" "$work/image-size.exe"
patch_field "$work/image-size.exe" 56 4096
check_fails "$work/image-size.exe" \
    "violation: SizeOfImage is 4096 where the sections end at $(read_field "$work/tagged.exe" 56)" \
    "$(checksum_violation "$work/image-size.exe")"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "signed stub: signature and tag inspected"
