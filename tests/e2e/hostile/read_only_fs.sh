#!/bin/sh
# read_only_fs.sh mount|unmount DIR
# An empty filesystem mounted read-only, for the run whose temporary folder cannot be
# written. A directory's permission bits would not do: the tests run as root.
set -eu
dir=$2
case $1 in
mount)
    mkdir -p "$dir"
    if mountpoint -q "$dir"; then umount "$dir"; fi
    mount -t tmpfs -o ro,size=64k tmpfs "$dir"
    ;;
unmount)
    umount "$dir"
    ;;
*)
    echo "usage: $0 mount|unmount DIR" >&2
    exit 2
    ;;
esac
