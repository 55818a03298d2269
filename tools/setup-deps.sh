#!/bin/sh
# Installs every Debian package the project needs to build and test.
#
#   tools/setup-deps.sh          host build (default and asan presets)
#   tools/setup-deps.sh armhf    also the cross build and qemu-user (armhf preset)
#   tools/setup-deps.sh vm       also qemu-system-arm and the ARM guest (armhf-vm
#                                preset): Debian's armhf kernel, busybox, mtd-utils
#                                and the tests' peers are downloaded and unpacked
#                                into build/vm (tools/vm/prepare.sh), never installed
#
# Idempotent and quick when everything is present: asks dpkg first, and only
# runs apt-get (update, then install) for what is missing.
set -eu

usage() { echo "usage: $0 [armhf] [vm]" >&2; exit 2; }

want_armhf=0
want_vm=0
for arg in "$@"; do
    case "$arg" in
        armhf) want_armhf=1 ;;
        vm) want_armhf=1; want_vm=1 ;;
        -h|--help) usage ;;
        *) echo "$0: unknown argument: $arg" >&2; usage ;;
    esac
done

HOST_PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
libbenchmark-dev libpugixml-dev libssl-dev libcrypt-dev
nginx apache2 apache2-utils tinyproxy curl openssl python3 time
tftpd-hpa tftp-hpa vsftpd python3-pyftpdlib libpng-dev unifont
clang libclang-rt-14-dev libxml2-utils locales strace python3-vobject"

# The -dev packages pull in libc6:armhf, whose loader and C library the
# tests use under qemu-arm; name it so a partial install is repaired too.
ARMHF_PACKAGES="crossbuild-essential-armhf qemu-user libc6:armhf
libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
libpugixml-dev:armhf libssl-dev:armhf libcrypt-dev:armhf libpng-dev:armhf"

# The ARM guest's host side; the guest's own files come from apt-get download.
VM_PACKAGES="qemu-system-arm device-tree-compiler kmod cpio e2fsprogs"

if [ "$(id -u)" -eq 0 ]; then
    SUDO=
elif command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
else
    echo "$0: needs root or sudo to install packages" >&2
    exit 1
fi

NATIVE_ARCH=$(dpkg --print-architecture)

# Prints the packages of "$@" that are not fully installed. dpkg-query
# answers "install ok installed" only for a package that is unpacked and
# configured; anything else (absent, half-installed, removed with config
# left) counts as missing. A name without ":arch" means the build
# machine's own architecture (or "all"): with multiarch, dpkg-query lists
# every installed architecture of such a name, so pick the right line.
missing_of() {
    for pkg in "$@"; do
        case "$pkg" in
            *:*) arch=${pkg#*:} ;;
            *) arch=$NATIVE_ARCH ;;
        esac
        dpkg-query -W -f='${Architecture} ${Status}\n' "$pkg" 2>/dev/null |
            grep -Eq "^($arch|all) install ok installed\$" || echo "$pkg"
    done
}

packages=$HOST_PACKAGES
if [ "$want_armhf" -eq 1 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        echo "Adding the armhf architecture to dpkg"
        $SUDO dpkg --add-architecture armhf
    fi
    packages="$packages $ARMHF_PACKAGES"
fi
[ "$want_vm" -eq 1 ] && packages="$packages $VM_PACKAGES"

# The guest's files, once the host's packages are there.
prepare_vm() {
    [ "$want_vm" -eq 1 ] || return 0
    sh "$(dirname "$0")/vm/prepare.sh"
}

# shellcheck disable=SC2086 # word splitting of the package lists is wanted
missing=$(missing_of $packages | tr '\n' ' ')
missing=${missing% }
if [ -z "$missing" ]; then
    echo "All build dependencies are installed."
    prepare_vm
    exit 0
fi

echo "Installing: $missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing

# shellcheck disable=SC2086
still=$(missing_of $missing | tr '\n' ' ')
if [ -n "$still" ]; then
    echo "$0: still not installed: $still" >&2
    exit 1
fi
echo "All build dependencies are installed."
prepare_vm
