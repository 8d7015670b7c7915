#!/bin/sh
# usage: signed_files_test.sh STUBTOOL WORKDIR SOURCEDIR
# Real files: builds a small PE32 and a small PE32+ program, signs them with a certificate
# made here, tags them with stubtool, reads the tags back and checks that osslsigncode
# still verifies the signatures (and finds the PE checksum right).
set -eu
stubtool=$1
work=$2
here=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

byte() { od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' \n'; }
le16() { echo $(($(byte "$1" "$2") + 256 * $(byte "$1" $(($2 + 1))))); }
le32() { echo $(($(le16 "$1" "$2") + 65536 * $(le16 "$1" $(($2 + 2))))); }
be16() { echo $((256 * $(byte "$1" "$2") + $(byte "$1" $(($2 + 1))))); }

# File offset of the certificate entry, read through the image's own layout.
entry_of() {
    pe=$(le32 "$1" 60)
    if [ "$(le16 "$1" $((pe + 24)))" = 523 ]; then # 0x20B: PE32+
        le32 "$1" $((pe + 168))
    else
        le32 "$1" $((pe + 152))
    fi
}

signature_length() { be16 "$1" $(($(entry_of "$1") + 10)); }

verify() {
    if ! osslsigncode verify -CAfile keys/cert.pem -in "$1" >verify.log 2>&1; then
        cat verify.log >&2
        fail "$1: the signature no longer verifies"
    elif grep -qi "invalid PE checksum" verify.log; then
        fail "$1: the PE checksum is wrong"
    fi
}

# expect_refusal WORDS... -- COMMAND: the command must exit 1 and say WORDS on stderr.
expect_refusal() {
    words=$1
    shift
    if "$@" >out.txt 2>err.txt; then
        fail "accepted: $*"
    elif [ $? -ne 1 ] || ! grep -q "$words" err.txt; then
        fail "$*: expected exit 1 and '$words', got: $(cat err.txt)"
    fi
}

expect_tag() {
    shown=$("$stubtool" tag show "$1") || { fail "$1: no tag shown"; return; }
    [ "$shown" = "$2" ] || fail "$1: shows '$shown', expected '$2'"
}

printf 'int main(void) { return 0; }\n' >hello.c

for arch in i686 x86_64; do
    "$arch-w64-mingw32-gcc-posix" -Os -s hello.c -o "plain-$arch.exe"
    expect_refusal "not signed" "$stubtool" tag set "plain-$arch.exe" abc -o out.exe

    # Descriptions of 1 to 8 characters give eight consecutive signature lengths L, so
    # every value of L mod 8 is met, 5 among them.
    refused=""
    description=""
    for n in 1 2 3 4 5 6 7 8; do
        description="${description}d"
        signed="signed-$arch-$n.exe"
        sh "$here/../../scripts/sign" keys "plain-$arch.exe" "$signed" "$description"
        length=$(signature_length "$signed")
        if [ $((length % 8)) = 5 ]; then
            refused=yes
            expect_refusal "L mod 8 = 5" "$stubtool" tag set "$signed" abc -o "tagged-$n.exe"
            [ ! -e "tagged-$n.exe" ] || fail "$signed: refused but still written"
            continue
        fi
        text="brand=ACME&lang=zh-CN%$n"
        "$stubtool" tag set "$signed" "$text" -o "tagged-$arch-$n.exe" || fail "$signed: not tagged"
        expect_tag "tagged-$arch-$n.exe" "$text"
        verify "tagged-$arch-$n.exe"
        entry=$(entry_of "$signed")
        at=$((entry + ((length + 18) & 0x0FFFFFF8)))
        magic=$(dd if="tagged-$arch-$n.exe" bs=1 skip="$at" count=4 2>/dev/null)
        [ "$magic" = Otag ] || fail "$signed: no Otag at entry + ((L + 18) AND ~7)"
        last=$n
    done
    [ -n "$refused" ] || fail "$arch: no signature had L mod 8 = 5; the refusal went untested"

    signed="signed-$arch-$last.exe"
    cp "$signed" work.exe
    "$stubtool" tag set work.exe first --in-place
    "$stubtool" tag set work.exe second --in-place
    expect_tag work.exe second
    verify work.exe

    "$stubtool" tag remove work.exe -o removed.exe
    expect_refusal "has no installer tag" "$stubtool" tag show removed.exe
    cmp -s removed.exe "$signed" || fail "$arch: removing the tag did not restore the signed file"
    "$stubtool" tag remove work.exe --in-place
    cmp -s work.exe "$signed" || fail "$arch: removing in place did not restore the signed file"

    # The longest tag every command line of the stub delivers whole, and one byte more.
    longest=$(head -c 32246 /dev/zero | tr '\0' 'x')
    "$stubtool" tag set "$signed" "$longest" -o long.exe 2>/dev/null
    [ "$("$stubtool" tag show long.exe)" = "$longest" ] || fail "$arch: the longest tag did not read back"
    verify long.exe
    expect_refusal "longer than 32246 bytes" "$stubtool" tag set "$signed" "${longest}x" -o out.exe
    [ ! -e out.exe ] || fail "$arch: a tag over 32246 bytes was refused but still written"

    # Older Windows refuses command lines over 2,048 characters: a warning from 1528 bytes.
    for length in 1527 1528; do
        text=$(head -c $length /dev/zero | tr '\0' 'w')
        if ! "$stubtool" tag set "$signed" "$text" -o warned.exe 2>err.txt; then
            fail "$arch: a tag of $length bytes was refused: $(cat err.txt)"
        elif [ "$("$stubtool" tag show warned.exe)" != "$text" ]; then
            fail "$arch: a tag of $length bytes did not read back"
        elif [ $length = 1527 ] && [ -s err.txt ]; then
            fail "$arch: a tag of 1527 bytes was warned about: $(cat err.txt)"
        elif [ $length = 1528 ] && ! grep -q "warning: .*older Windows" err.txt; then
            fail "$arch: no warning for a tag of 1528 bytes: $(cat err.txt)"
        fi
    done
    expect_refusal "space" "$stubtool" tag set "$signed" "a b" -o out.exe
    expect_refusal "double quote" "$stubtool" tag set "$signed" 'a"b' -o out.exe

    cat "$signed" hello.c >appended.exe
    expect_refusal "not the last thing" "$stubtool" tag set appended.exe abc -o out.exe
done

for usage in "set work.exe abc" "set work.exe abc -o a.exe --in-place" "remove work.exe" \
    "show work.exe --in-place" "rename work.exe"; do
    # shellcheck disable=SC2086
    if "$stubtool" tag $usage >/dev/null 2>&1; then
        fail "stubtool tag $usage: accepted"
    elif [ $? -ne 2 ]; then
        fail "stubtool tag $usage: not a usage error"
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "signed files: all checks passed"
