#!/bin/sh
# In the ARM guest, before the tests: the kernel devices the phone's paths
# reach. Leaves the keyboard helper running; prints what it made.
#   guest-setup.sh BIN_DIR
set -eu
bin=$1
# OSS mixer: the loopback card has no volume control of its own; give it a
# "Master" for the OSS emulation to map before that loads.
"$bin/pb-vm-guest" alsa-control /dev/snd/controlC0 "Master Playback Volume"
insmod /tmp/snd-mixer-oss.ko
# A uinput keyboard: its event node stands for the keypad.
rm -f /tmp/keyboard.ready
"$bin/pb-vm-guest" keyboard "Corvane Keyboard (uinput)" /tmp/keyboard.ready &
n=0
while [ ! -e /tmp/keyboard.ready ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
[ -e /tmp/keyboard.ready ] || { echo "guest-setup: no uinput keyboard" >&2; exit 1; }
n=0
while [ -z "$(ls /dev/input/ | grep event)" ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
keypad=
for e in /dev/input/event*; do
    name=$(cat "/sys/class/input/$(basename "$e")/device/name")
    case "$name" in Corvane*) keypad=$e ;; esac
    echo "kernel keyboard: $e \"$name\""
done
[ -n "$keypad" ] || { echo "guest-setup: the keyboard has no event node" >&2; exit 1; }
# A simulated NAND chip (16 MiB, 512-byte pages, 16 KiB blocks) in three
# partitions: the second, two blocks, is the phone's MAC partition mtd1.
insmod /tmp/nandsim.ko first_id_byte=0xec second_id_byte=0x73 parts=2,2
[ -c /dev/mtd1 ] && [ -b /dev/mtdblock1 ] || { echo "guest-setup: no /dev/mtd1" >&2; exit 1; }
echo "kernel flash: /dev/mtd1 \"$(cat /sys/class/mtd/mtd1/name)\" $(cat /sys/class/mtd/mtd1/size) bytes, blocks of $(cat /sys/class/mtd/mtd1/erasesize), pages of $(cat /sys/class/mtd/mtd1/writesize)"
# For the suite of the kernel's drivers (tests/test_kernel_devices.cpp).
echo "export PHONEBASE_VM_FB=/dev/fb0 PHONEBASE_VM_KEYPAD=$keypad PHONEBASE_VM_MIXER=/dev/mixer PHONEBASE_VM_MTD=/dev/mtd1" >/tmp/vm-devices
echo "kernel frame buffer: /dev/fb0 \"$(cat /sys/class/graphics/fb0/name)\" $(cat /sys/class/graphics/fb0/virtual_size) $(cat /sys/class/graphics/fb0/bits_per_pixel) bpp stride $(cat /sys/class/graphics/fb0/stride)"
echo "kernel mixer: /dev/mixer \"$(cat /proc/asound/card0/id)\""
