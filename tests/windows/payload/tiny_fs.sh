#!/bin/sh
# tiny_fs.sh mount|unmount DIR
# A tmpfs for the disk-full test, filled up but for one page. wine reports a write that
# runs out of space half-way as a short success, so the test needs a write that finds no
# room at all: the first small file takes the last page and the next write fails at once.
set -eu
dir=$2
case $1 in
mount)
    mkdir -p "$dir"
    if mountpoint -q "$dir"; then umount "$dir"; fi
    mount -t tmpfs -o size=256k tmpfs "$dir"
    dd if=/dev/zero of="$dir/filler" bs=4096 2>/dev/null || true
    truncate -s -4096 "$dir/filler"
    ;;
unmount)
    umount "$dir"
    ;;
*)
    echo "usage: $0 mount|unmount DIR" >&2
    exit 2
    ;;
esac
