#!/bin/sh
# The README's main job end to end on a temporary phone: the first run
# installs, the second finds nothing to do.
#   demo_check.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root="$tmp/phone"
export PHONEBASE_BUILD="$build" PHONEBASE_DEMO_ROOT="$root" PHONEBASE_DEMO_PNG="$tmp/screen.png"
# The demo's scratch folder (nginx's configuration) lives here too, so every
# process it starts names $tmp on its command line.
export TMPDIR="$tmp"

fail() { echo "demo_check: $*" >&2; exit 1; }

# nginx and the progress process stop with the demo.
no_leftovers() {
    for f in /proc/[0-9]*/cmdline; do
        tr '\0' ' ' 2>/dev/null < "$f" | grep -qF "$tmp/" && fail "left running: $(tr '\0' ' ' < "$f")"
    done
    return 0
}

# The first run on a terminal, as a user sees it: the bar, and no trace
# of the install process in the middle of it.
script -qec "sh '$src/tools/demo.sh'" /dev/null > "$tmp/first.tty" 2>&1 < /dev/null ||
    { cat "$tmp/first.tty"; fail "the first run failed"; }
tr '\r' '\n' < "$tmp/first.tty" > "$tmp/first.log"
grep -q '^\[##############################\] 100%  finished' "$tmp/first.log" || fail "no full bar on the terminal"
grep -q 'Open URL\|Excuting\|check failed' "$tmp/first.log" && { cat -v "$tmp/first.tty"; fail "traces among the bar"; }
grep -qx 'status: finished' "$tmp/first.log" || { cat "$tmp/first.log"; fail "the first run did not finish"; }
grep -q "cannot open" "$tmp/first.log" && { cat "$tmp/first.log"; fail "the first run printed a shell error"; }
grep -q "screen saved as $tmp/screen.png" "$tmp/first.log" || fail "no screen path printed"
[ -s "$tmp/screen.png" ] || fail "no screenshot"
no_leftovers

# The version file records the new firmware, the skipped module unchanged.
v="$root/mini-boot/version.xml"
grep -q '<rom name="VP480" OEM="kivtel" version="2.0.0">' "$v" || fail "device version not recorded: $(cat "$v")"
grep -q '<module name="rootfs" version="2.0.0" />' "$v" || fail "rootfs not recorded"
grep -q '<module name="bootloader" version="1.2.0" />' "$v" || fail "bootloader changed"
grep -q 'preinstall\|postinstall' "$v" && fail "a script module was recorded"

# What the modules' scripts installed, and their log.
[ "$(wc -c < "$root/firmware/rootfs.img")" -eq 4194304 ] || fail "rootfs.img is not the 4 MiB body"
yes "phonebase demo root file system" | head -c 4194304 | cmp -s "$root/firmware/rootfs.img" - ||
    fail "rootfs.img differs from the image's body"
[ ! -e "$root/tmp/rootfs" ] || fail "the body stayed in /tmp"
[ -s "$root/firmware/upgraded" ] || fail "the post-install module did not run"
for line in 'upgrading to 2.0.0 ....' 'preinstall: free space on the firmware partition checked' \
            'rootfs: installed 4194304 bytes'; do
    grep -qxF "$line" "$root/firmware/.rom.log" || fail "log lacks: $line"
done
[ ! -e "$root/mini-boot/scripts/upgrade-resume.sh" ] || fail "the resume script stayed"

# The progress bar on the screen is full: every pixel of its rows red.
/usr/bin/python3 - "$root/dev/fb/0" <<'PY' || fail "the progress bar is not full"
import struct, sys
data = open(sys.argv[1], "rb").read()
width = 480
for y in range(190, 204):
    for x in range(40, 440):
        (p,) = struct.unpack_from("<H", data, (y * width + x) * 2)
        if p != 0xF800:
            sys.exit("pixel (%d, %d) is %#06x" % (x, y, p))
PY

sh "$src/tools/demo.sh" > "$tmp/second.log" 2>&1 || { cat "$tmp/second.log"; fail "the second run failed"; }
grep -qx 'status: skipped' "$tmp/second.log" || { cat "$tmp/second.log"; fail "the second run did not skip"; }
# Its log section is its own: the first run's lines are not shown again.
sed -n '/^== upgrade log/,/^== /p' "$tmp/second.log" | grep -q 'rootfs: installed' &&
    fail "the second run shows the first run's upgrade log"
grep -qx '(nothing new)' "$tmp/second.log" || fail "the second run's log section is not empty"
no_leftovers

# Killed during the install, the demo stops at once, the install and its
# server with it, without going on to an outcome.
PHONEBASE_DEMO_ROOT="$tmp/killed" sh "$src/tools/demo.sh" > "$tmp/killed.log" 2>&1 &
demo=$!
i=0
until grep -q '^== boot script' "$tmp/killed.log"; do
    i=$((i + 1))
    [ $i -le 300 ] || { kill $demo; fail "the demo did not reach the boot script"; }
    sleep 0.1
done
sleep 0.2
kill -TERM $demo
rc=0
wait $demo || rc=$?
[ $rc -eq 130 ] || { cat "$tmp/killed.log"; fail "killed demo: exit $rc, not 130"; }
grep -q '^status:' "$tmp/killed.log" && { cat "$tmp/killed.log"; fail "the killed demo went on to an outcome"; }
# The image comes at 3 MB/s: an install that ran on would have recorded 2.0.0.
grep -q 'version="1.0.0"' "$tmp/killed/mini-boot/version.xml" || fail "the install ran on after the kill"
no_leftovers

# Without a build the demo says so and starts nothing.
PHONEBASE_BUILD="$tmp/none" sh "$src/tools/demo.sh" > "$tmp/nobuild.log" 2>&1 && fail "the demo ran without a build"
grep -q 'no phonebase tool' "$tmp/nobuild.log" || { cat "$tmp/nobuild.log"; fail "no build: unclear message"; }
echo "demo: finished, then skipped"
