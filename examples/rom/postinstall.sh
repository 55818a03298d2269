#!/bin/sh
# Last module: leave a mark for the next boot.
date -u +"postinstall: upgraded at %Y-%m-%d %H:%M:%S UTC" | tee "$PHONEBASE_ROOT/firmware/upgraded"
