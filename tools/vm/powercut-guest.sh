#!/bin/sh
# In the ARM guest, one boot of the power-cut table (tools/vm/powercut.py).
# The phone root lives on ext4 on the virtio disk /dev/vda; markers go to
# the serial console, where the host watches for them.
#
#   powercut-guest.sh measure BIN           every phase once, uncut, with
#                                           snapshots of the disk before and after
#   powercut-guest.sh cut PHASE BIN         PHASE, then idle until the host cuts
#   powercut-guest.sh check PHASE BIN       after a cut: replay the journal, check
#                                           the file system, snapshot, take up
#                                           PHASE again, snapshot
# Results go to /job (the job folder).
set -u
mode=$1
if [ "$mode" = measure ]; then phase=all bin=$2; else phase=$2 bin=$3; fi
pb="$bin/phonebase"
disk=/disk
root=$disk/root
console=/dev/ttyAMA0
export PHONEBASE_POWERCUT_CONSOLE=$console
mark() { echo "powercut: $*" >"$console"; }

# Harsh on purpose: only what is flushed reaches the disk within a phase.
# No periodic write-back, a long journal commit, and no flush that ext4
# would add on its own when a file is renamed over another.
opts=noauto_da_alloc,commit=60
echo 0 >/proc/sys/vm/dirty_writeback_centisecs
echo 60000 >/proc/sys/vm/dirty_expire_centisecs

mountDisk() {
    mkdir -p $disk
    mount -t ext4 -o $opts /dev/vda $disk || { mark "error: cannot mount /dev/vda"; exit 3; }
    # /tmp is RAM on the phone.
    mkdir -p $root/tmp
    mount -t tmpfs -o mode=1777 phonetmp $root/tmp
}

# Every file of the disk: "TYPE|SIZE|PATH|NAME -> TARGET" in OUT.list, the
# SHA-256 of each regular one in OUT.sums.
snapshot() { # OUT
    (cd $disk && find . -path ./lost+found -prune -o -path ./root/tmp -prune -o ! -type d -print0 |
        xargs -0 -r stat -c '%F|%s|%n|%N' | sort) >"$1.list"
    (cd $disk && find . -path ./lost+found -prune -o -path ./root/tmp -prune -o -type f -print0 |
        xargs -0 -r sha256sum | sort -k2) >"$1.sums"
    cp $root/mini-boot/version.xml "$1.version.xml" 2>/dev/null || true
    cp $root/mini-boot/scripts/upgrade-resume.sh "$1.resume.sh" 2>/dev/null || true
}

# The phases: what a phone does that a cut may interrupt.
install() {
    "$pb" --root $root rom install file:///image.rom
}
contacts() {
    "$pb" contacts convert $disk/src/contacts-new.xml $root/phone/data/contacts.xml || return 1
    mark "saved contacts.xml"
    "$pb" contacts convert $disk/src/contacts-new.xml $root/phone/data/contacts.bin
}
calls() {
    "$pb" calls convert $disk/src/calls-new.xml $root/phone/data/calls.xml || return 1
    mark "saved calls.xml"
    "$pb" calls convert $disk/src/calls-new.xml $root/phone/data/calls.bin
}
init() {
    "$pb" --root $disk/fresh init
}
font() {
    "$pb" font build --range 0020-04FF $disk/src/font.hex $root/mini-boot/resource/simpFont.dob
}
runPhase() { # PHASE
    mark "start $1"
    "$1" >/job/phase-$1.log 2>&1
    rc=$?
    mark "end $1 $rc"
    return $rc
}

case "$mode" in
measure)
    mountDisk
    echo "kernel disk: /dev/vda $(cat /sys/block/vda/size) sectors, cache $(cat /sys/block/vda/queue/write_cache)" >/job/disk
    snapshot /job/old
    failed=0
    for p in install contacts calls init font; do
        runPhase $p || failed=1
    done
    snapshot /job/new
    umount $root/tmp && umount $disk || failed=1
    mark "measured"
    exit $failed
    ;;
cut)
    mountDisk
    runPhase "$phase"
    mark idle
    # Nothing more is written: the host ends the machine.
    while :; do sleep 60; done
    ;;
check)
    # The mount replays the journal; the check is of what that left.
    mkdir -p $disk
    mount -t ext4 -o $opts /dev/vda $disk || { mark "error: cannot mount /dev/vda after the cut"; exit 3; }
    umount $disk
    e2fsck -fn /dev/vda >/job/fsck.log 2>&1
    echo $? >/job/fsck.rc
    mountDisk
    snapshot /job/before
    # A phone starts its programs in the same order at every boot, so the
    # process id of a writer that the cut stopped names a live process
    # now (often the same program, about to write again): each id in a
    # temporary's name is taken before the take-up.
    for pid in $(sed -n 's/^[^|]*|[^|]*|.*\/\.[^|]*\.\([0-9][0-9]*\)-[A-Za-z0-9]\{6\}|.*/\1/p' /job/before.list | sort -un); do
        echo $((pid - 1)) >/proc/sys/kernel/ns_last_pid
        sleep 3600 &
        echo "$pid $!" >>/job/pids
    done
    # The phone takes up what the cut interrupted: a resume script where
    # the installer left one (run as the boot shell would, the boot
    # program's phone path in the root), else the job once more.
    script=$root/mini-boot/scripts/upgrade-resume.sh
    if [ "$phase" = install ] && [ -f $script ]; then
        echo "resume script" >/job/takeup
        printf '%s%s\n' "$root" "$(cat $script)" >/tmp/resume.sh
        PHONEBASE_ROOT=$root sh /tmp/resume.sh >/job/takeup.log 2>&1
        echo $? >/job/takeup.rc
    else
        echo "$phase again" >/job/takeup
        "$phase" >/job/takeup.log 2>&1
        echo $? >/job/takeup.rc
    fi
    if [ "$phase" = install ]; then
        "$pb" --root $root expand 'readShareText(romTranStat)' >/job/takeup.status 2>&1
    fi
    snapshot /job/after
    umount $root/tmp && umount $disk
    ;;
esac
