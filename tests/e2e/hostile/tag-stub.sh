#!/bin/sh
# usage: tag-stub.sh KEYDIR IN OUT KIND [LENGTH]
# Signs IN and puts a generated installer tag behind the signature, writing OUT (through
# scripts/sign-and-tag). KIND chooses the text:
#   repeat LENGTH   LENGTH bytes of "abcdefghijklmnopqrstuvwxyz0123456789" over and over
#   every-byte      each byte value from 0x01 to 0xFF but space and double quote, ascending
set -eu
here=$(cd "$(dirname "$0")/../../.." && pwd)
keys=$1
in=$2
out=$3
kind=$4
case $kind in
repeat)
    text=$(yes abcdefghijklmnopqrstuvwxyz0123456789 | tr -d '\n' | head -c "$5")
    ;;
every-byte)
    # The x keeps the command substitution from dropping a trailing line feed.
    text=$(
        i=1
        while [ $i -le 255 ]; do
            case $i in
            32 | 34) ;;
            *) printf "\\$(printf %03o $i)" ;;
            esac
            i=$((i + 1))
        done
        printf x
    )
    text=${text%x}
    ;;
*)
    echo "tag-stub.sh: unknown kind $kind" >&2
    exit 2
    ;;
esac
exec sh "$here/scripts/sign-and-tag" "$keys" "$in" "$out" "$text"
