# Sourced by the inspector's tests: a 32-bit field of a PE file's optional header, read and
# patched in place by its offset there (the same in PE32 and PE32+), and what `stubtool
# inspect --check` must say of a broken copy. The caller sets $stubtool and defines fail.

optional_header() {
    echo $(($(od -An -tu4 -j60 -N4 "$1") + 24))
}

# usage: read_field FILE OFFSET
read_field() {
    echo $(($(od -An -tu4 -j$(($(optional_header "$1") + $2)) -N4 "$1")))
}

# usage: patch_field FILE OFFSET VALUE
patch_field() {
    bytes=$(printf '\\%03o\\%03o\\%03o\\%03o' $(($3 & 255)) $(($3 >> 8 & 255)) \
        $(($3 >> 16 & 255)) $(($3 >> 24 & 255)))
    # shellcheck disable=SC2059 # the octal escapes are the format
    printf "$bytes" | dd of="$1" bs=1 seek=$(($(optional_header "$1") + $2)) conv=notrunc \
        2>/dev/null
}

# usage: checksum_violation FILE: the violation a wrong checksum in FILE is, with the values
# osslsigncode reads and computes (it gives both whether or not the file is signed).
checksum_violation() {
    osslsigncode verify -in "$1" >"$1.verify" 2>&1 || true
    current=$(sed -n 's/^Current PE checksum *: *\([0-9A-F]*\)$/\1/p' "$1.verify" | tr A-F a-f)
    computed=$(sed -n 's/^Calculated PE checksum *: *\([0-9A-F]*\)$/\1/p' "$1.verify" | tr A-F a-f)
    echo "violation: CheckSum is 0x$current where the file's checksum is 0x$computed"
}

# usage: check_fails FILE LINE...: `stubtool inspect --check FILE` exits 1 and prints
# exactly the LINEs, then "check: failed".
check_fails() {
    file=$1
    shift
    code=0
    "$stubtool" inspect --check "$file" >"$file.check" 2>&1 || code=$?
    printf '%s\n' "$@" "check: failed" >"$file.expected"
    if [ "$code" -ne 1 ] || ! cmp -s "$file.expected" "$file.check"; then
        fail "inspect --check $file: exit $code, printing
$(cat "$file.check")
not exit 1, printing
$(cat "$file.expected")"
    fi
}
