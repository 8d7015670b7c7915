#!/bin/sh
# usage: sign.sh KEYDIR IN OUT [DESCRIPTION]
# Signs the PE file IN into OUT with a throwaway self-signed code-signing certificate that
# lives in KEYDIR (made there on first use). A description changes the signature's length
# byte by byte.
set -eu
keys=$1
in=$2
out=$3
description=${4:-}

mkdir -p "$keys"
if [ ! -f "$keys/cert.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Installer tag test" \
        -keyout "$keys/key.pem" -out "$keys/cert.pem.new" >"$keys/openssl.log" 2>&1 ||
        { cat "$keys/openssl.log" >&2; exit 1; }
    mv "$keys/cert.pem.new" "$keys/cert.pem"
fi

rm -f "$out"
if [ -n "$description" ]; then
    set -- -n "$description"
else
    set --
fi
log=$out.sign.log
if ! osslsigncode sign -certs "$keys/cert.pem" -key "$keys/key.pem" -h sha256 "$@" \
    -in "$in" -out "$out" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
rm -f "$log"
