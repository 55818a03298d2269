#!/bin/sh
# One entry point for a fresh Debian 12 machine: installs what is missing,
# builds, and runs the main job or the tests.
#
#   tools/dev.sh demo              the virtual phone runs the example boot script
#   tools/dev.sh test [PRESET...]  builds and runs every test (default preset if none)
#
# Presets: default (host), asan (AddressSanitizer + UBSan), armhf (cross
# build, tests under qemu-arm).
set -eu

cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

need_armhf=
for p in "$@"; do [ "$p" = armhf ] && need_armhf=armhf; done

build() {
    sh tools/setup-deps.sh $need_armhf
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
}

case "${1:-}" in
    demo)
        shift
        build default
        root="${PHONEBASE_DEMO_ROOT:-build/default/demo-phone}"
        ./build/default/bin/phonebase --root "$root" init
        ./build/default/bin/phonebase --root "$root" expand -f examples/boot.script
        ;;
    test)
        shift
        [ $# -gt 0 ] || set -- default
        for preset in "$@"; do
            echo "== $preset"
            build "$preset"
            ctest --preset "$preset" -j "$jobs"
        done
        ;;
    *)
        echo "usage: $0 demo | test [default|asan|armhf ...]" >&2
        exit 2
        ;;
esac
