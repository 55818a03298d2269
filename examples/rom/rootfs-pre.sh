#!/bin/sh
# Before the body is stored: make room for the new image.
echo "rootfs: removing the old image"
rm -f "$PHONEBASE_ROOT/firmware/rootfs.img"
