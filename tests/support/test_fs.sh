#!/bin/sh
# test_fs.sh mount full|read-only DIR  |  test_fs.sh unmount DIR
# Small tmpfs filesystems for the Windows tests, which wine reaches through drive Z:.
# Mounting needs root, as the test runs do.
#   full       filled up but for one page. wine reports a write that runs out of space
#              half-way as a short success, so a test needs a write that finds no room at
#              all: the first small file takes the last page and the next write fails.
#   read-only  empty and mounted read-only: a directory's permission bits would not stop
#              root from writing.
set -eu
usage() {
    echo "usage: $0 mount full|read-only DIR | unmount DIR" >&2
    exit 2
}
case ${1:-} in
mount)
    [ $# -eq 3 ] || usage
    dir=$3
    mkdir -p "$dir"
    if mountpoint -q "$dir"; then umount "$dir"; fi
    case $2 in
    full)
        mount -t tmpfs -o size=256k tmpfs "$dir"
        dd if=/dev/zero of="$dir/filler" bs=4096 2>/dev/null || true
        truncate -s -4096 "$dir/filler"
        ;;
    read-only)
        mount -t tmpfs -o ro,size=64k tmpfs "$dir"
        ;;
    *) usage ;;
    esac
    ;;
unmount)
    [ $# -eq 2 ] || usage
    umount "$2"
    ;;
*) usage ;;
esac
