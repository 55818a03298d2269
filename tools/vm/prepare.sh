#!/bin/sh
# Prepares the ARM guest in a build folder (default build/vm): Debian's
# armhf kernel, busybox and mtd-utils fetched with apt-get download and
# unpacked with dpkg -x (never installed on the host), the board's device
# tree with a frame buffer, and the initramfs. Quick when all is there.
#
#   tools/vm/prepare.sh [OUT]
set -eu

cd "$(dirname "$0")/../.."
src=$(pwd)
out=${1:-build/vm}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The kernel the metapackage names today; kept once fetched.
kernel_package() {
    apt-cache depends linux-image-armmp:armhf 2>/dev/null | awk '/Depends: linux-image-6/{print $2; exit}'
}
kpkg=$(kernel_package)
if [ -z "$kpkg" ]; then
    apt-get update -q >/dev/null || true
    kpkg=$(kernel_package)
fi
[ -n "$kpkg" ] || { echo "$0: no armhf kernel package known to apt (apt-get update?)" >&2; exit 1; }
kver=${kpkg#linux-image-}
kver=${kver%:armhf}

stamp="$out/.prepared-$kver-$(cat tools/vm/prepare.sh tools/vm/init.sh | cksum | cut -d' ' -f1)"
[ -f "$stamp" ] && exit 0

debs="$out/debs"
mkdir -p "$debs"
fetch() { # package:arch...
    missing=
    for p in "$@"; do
        ls "$debs/${p%:*}"_*.deb >/dev/null 2>&1 || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    # shellcheck disable=SC2086
    (cd "$debs" && apt-get download -q $missing >/dev/null) ||
        { echo "$0: cannot download:$missing" >&2; exit 1; }
}
fetch "$kpkg" busybox-static:armhf mtd-utils:armhf

# The tests' peers (servers, openssl, perl, python3, nm) as ARM programs:
# every armhf package of their closure that the host lacks, unpacked into
# one tree that the guest lays over the host's /usr.
PEERS="nginx apache2 apache2-utils tinyproxy-bin curl openssl python3 tftpd-hpa
tftp-hpa vsftpd perl binutils libxml2-utils strace time coreutils bash sed grep findutils diffutils gzip tar procps psmisc
e2fsprogs"
peers=
for p in $(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances $(for p in $PEERS; do echo "$p:armhf"; done) 2>/dev/null |
        grep -E '^[a-z0-9][^ <]*:armhf$' | sort -u); do
    # An armhf package the host has (a foreign one answers for amd64: not that).
    dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null |
        grep -q '^armhf install ok installed$' && continue
    name=${p%:armhf}
    case "$name" in dpkg|debconf|cdebconf|install-info|init-system-helpers|adduser|libc6|libc-bin) continue ;; esac
    peers="$peers $p"
done
# shellcheck disable=SC2086
fetch $peers

rm -rf "$out/kernel" "$out/busybox" "$out/mtd" "$out/initramfs" "$out/armhf-usr"
mkdir -p "$out/kernel" "$out/busybox" "$out/mtd"
dpkg -x "$debs/linux-image-${kver}"_*.deb "$out/kernel"
dpkg -x "$debs"/busybox-static_*.deb "$out/busybox"
dpkg -x "$debs"/mtd-utils_*.deb "$out/mtd"
for p in $peers; do dpkg -x "$debs/${p%:armhf}"_*_armhf.deb "$out/armhf-usr"; done
for d in bin sbin lib; do
    if [ -d "$out/armhf-usr/$d" ] && [ ! -L "$out/armhf-usr/$d" ]; then
        mkdir -p "$out/armhf-usr/usr/$d"
        cp -a "$out/armhf-usr/$d/." "$out/armhf-usr/usr/$d/"
    fi
done
depmod -b "$out/kernel" "$kver"
cp "$out/kernel/boot/vmlinuz-$kver" "$out/vmlinuz"

# The board's tree gives the motherboard CLCD a DVI bridge, which the
# kernel's CLCD driver does not take: make the bridge a DPI panel of the
# phone's size class and turn off the second CLCD.
dtb="$out/vexpress-v2p-ca9.dtb"
cp "$out/kernel/usr/lib/linux-image-$kver/vexpress-v2p-ca9.dtb" "$dtb"
panel=/bus@40000000/motherboard-bus@40000000/iofpga@7,00000000/i2c@16000/dvi-transmitter@39
fdtput -t s "$dtb" "$panel" compatible panel-dpi
fdtput -c "$dtb" "$panel/panel-timing"
fdtput -t u "$dtb" "$panel/panel-timing" clock-frequency 9000000
fdtput -t u "$dtb" "$panel/panel-timing" hactive 480
fdtput -t u "$dtb" "$panel/panel-timing" vactive 272
fdtput -t u "$dtb" "$panel/panel-timing" hfront-porch 2
fdtput -t u "$dtb" "$panel/panel-timing" hback-porch 2
fdtput -t u "$dtb" "$panel/panel-timing" hsync-len 41
fdtput -t u "$dtb" "$panel/panel-timing" vfront-porch 2
fdtput -t u "$dtb" "$panel/panel-timing" vback-porch 2
fdtput -t u "$dtb" "$panel/panel-timing" vsync-len 10
fdtput -t s "$dtb" /clcd@10020000 status disabled
# The driver takes the deepest pixels the bandwidth allows at the panel's
# clock: 25 MB/s at 9 MHz gives the phone's 16 bits.
fdtput -t u "$dtb" /bus@40000000/motherboard-bus@40000000/iofpga@7,00000000/clcd@1f000 max-memory-bandwidth 25000000

# The initramfs: busybox, the modules the guest loads (with what they
# need), the mtd tools, and /init.
ir="$out/initramfs"
mkdir -p "$ir/bin" "$ir/modules" "$ir/mtd" "$ir/dev" "$ir/proc" "$ir/sys" "$ir/host" "$ir/results" "$ir/newroot"
cp "$out/busybox/bin/busybox" "$ir/bin/busybox"
for app in sh mount mkdir insmod ln cat echo sleep poweroff; do ln -sf busybox "$ir/bin/$app"; done
# unix_diag and the inet ones: a Debian system loads them on first use.
# crc32c: ext4's checksums; virtio-rng: random bytes at once, where a
# machine gives the device (tools/vm/powercut.py).
mods="virtio_mmio 9pnet_virtio 9p overlay virtio_blk crc32c_generic ext4 virtio-rng evdev uinput snd-aloop snd-mixer-oss nandsim mtdblock
unix_diag inet_diag tcp_diag udp_diag"
dep="$out/kernel/lib/modules/$kver/modules.dep"
: >"$ir/modules/order"
add_module() { # module name
    local path base d
    path=$(grep -E "(^|/)$1\.ko:" "$dep" | head -n1 | cut -d: -f1)
    [ -n "$path" ] || { echo "$0: module $1 not in $kver" >&2; exit 1; }
    for d in $(grep -E "^$path:" "$dep" | cut -d: -f2-); do
        add_module "$(basename "$d" .ko)"
    done
    base=$(basename "$path")
    grep -qx "$base" "$ir/modules/order" && return 0
    cp "$out/kernel/lib/modules/$kver/$path" "$ir/modules/$base"
    echo "$base" >>"$ir/modules/order"
}
for m in $mods; do add_module "$m"; done
mkdir -p "$ir/mtd/usr/sbin"
for t in flash_erase flash_eraseall nandwrite nanddump mtdinfo; do
    cp "$out/mtd/usr/sbin/$t" "$ir/mtd/usr/sbin/"
done
cp "$src/tools/vm/init.sh" "$ir/init"
chmod 755 "$ir/init"
(cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$out/initramfs.gz"

rm -f "$out"/.prepared-*
touch "$stamp"
echo "guest ready in $out (kernel $kver)"
