#!/bin/sh
# The installer only stores the body under /tmp; installing it is ours.
set -e
cp "$PHONEBASE_ROOT/tmp/rootfs" "$PHONEBASE_ROOT/firmware/rootfs.img"
echo "rootfs: installed $(wc -c < "$PHONEBASE_ROOT/firmware/rootfs.img") bytes"
