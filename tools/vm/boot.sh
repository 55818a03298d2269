#!/bin/sh
# Boots the ARM guest (tools/vm/prepare.sh) on qemu-system-arm's vexpress-a9
# and runs JOB_DIR/job.sh in it; the guest writes JOB_DIR/status and
# JOB_DIR/console. Ends qemu after SECONDS whatever the guest does. The
# guest gets the host's entropy at once: without it a fresh guest's first
# getrandom waits seconds under TCG.
#
#   tools/vm/boot.sh GUEST_DIR JOB_DIR CPUS SECONDS [EXTRA QEMU ARGS...]
# Exit status: the job's, or 124 when the time ran out, 125 when the guest
# never reported one.
set -eu
guest=$1 job=$2 cpus=$3 seconds=$4
shift 4
[ -f "$guest/vmlinuz" ] || { echo "$0: no guest in $guest (tools/vm/prepare.sh)" >&2; exit 125; }
rm -f "$job/status"
rc=0
timeout -k 5 "$seconds" qemu-system-arm -M vexpress-a9 -m 1024 -smp "$cpus" -accel tcg,thread=multi \
    -kernel "$guest/vmlinuz" -dtb "$guest/vexpress-v2p-ca9.dtb" -initrd "$guest/initramfs.gz" \
    -append "console=ttyAMA0 rdinit=/init quiet loglevel=3 vt.global_cursor_default=0" \
    -display none -monitor none -audiodev none,id=snd0 -serial "file:$job/serial.log" -no-reboot \
    -fsdev local,id=fs0,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-device,fsdev=fs0,mount_tag=host \
    -fsdev local,id=fs1,path="$job",security_model=none,multidevs=remap \
    -device virtio-9p-device,fsdev=fs1,mount_tag=job \
    -object rng-random,filename=/dev/urandom,id=rng0 -device virtio-rng-device,rng=rng0 \
    "$@" </dev/null || rc=$?
[ "$rc" -eq 124 ] && exit 124
[ -s "$job/status" ] || exit 125
exit "$(cat "$job/status")"
