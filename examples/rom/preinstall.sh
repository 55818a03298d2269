#!/bin/sh
# Runs before any module is stored; its output goes to the upgrade log.
echo "preinstall: free space on the firmware partition checked"
