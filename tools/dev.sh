#!/bin/sh
# One entry point for a fresh Debian 12 machine: installs what is missing,
# builds, and runs the main job or the tests.
#
#   tools/dev.sh demo              the virtual phone upgrades its firmware from a local
#                                  server, running the example boot script (tools/demo.sh)
#   tools/dev.sh test [PRESET...]  builds and runs every test (default preset if none)
#   tools/dev.sh test armhf-vm     the armhf tree's tests in an ARM guest of
#                                  qemu-system-arm, on Linux's own drivers (tools/vm)
#   tools/dev.sh fuzz [SECONDS]    builds the fuzz targets with clang and runs each
#                                  over its seeds (and SECONDS of fuzzing, default 0)
#   tools/dev.sh powercut [N]      N real power cuts (default 8) of the ARM guest in
#                                  an install, saves, init and font build, each
#                                  booted again and checked (tools/vm/powercut.py;
#                                  PHONEBASE_POWERCUT_SEED replays a run)
#
# Presets: default (host), asan (AddressSanitizer + UBSan), tsan
# (ThreadSanitizer, the suites that use threads), armhf (cross
# build, tests under qemu-arm).
set -eu

cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

need_armhf=
for p in "$@"; do
    case "$p" in
        armhf) [ -n "$need_armhf" ] || need_armhf=armhf ;;
        armhf-vm) need_armhf="armhf vm" ;;
    esac
done
[ "${1:-}" = powercut ] && need_armhf="armhf vm"

build() {
    # shellcheck disable=SC2086 # one word per argument
    sh tools/setup-deps.sh $need_armhf
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
}

case "${1:-}" in
    demo)
        shift
        build default
        sh tools/demo.sh
        ;;
    test)
        shift
        [ $# -gt 0 ] || set -- default
        for preset in "$@"; do
            echo "== $preset"
            build "$preset"
            if [ "$preset" = armhf-vm ]; then
                sh tools/vm/test.sh build/armhf
            else
                ctest --preset "$preset" -j "$jobs"
            fi
        done
        ;;
    fuzz)
        shift
        seconds=${1:-0}
        sh tools/setup-deps.sh
        cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPHONEBASE_FUZZ=ON \
            -DPHONEBASE_TESTS=OFF -DPHONEBASE_BENCH=OFF >/dev/null
        cmake --build build/fuzz -j "$jobs" --target fuzz_all
        failed=0
        passed=0
        for target in build/fuzz/fuzz/fuzz_*; do
            [ -x "$target" ] || continue
            name=$(basename "$target" | sed 's/^fuzz_//')
            # New inputs go to a scratch folder, never into the committed seeds.
            scratch=$(mktemp -d)
            if [ "$seconds" -gt 0 ]; then
                set -- -max_total_time="$seconds"
            else
                set -- -runs=0
            fi
            if "$target" "$@" -artifact_prefix="$scratch/" "$scratch" "fuzz/corpus/$name" >"$scratch.log" 2>&1; then
                echo "fuzz $name: ok"; passed=$((passed + 1))
            else
                echo "fuzz $name: FAILED"; tail -n 30 "$scratch.log"; failed=$((failed + 1))
            fi
            rm -rf "$scratch" "$scratch.log"
        done
        echo "fuzz: $passed passed, $failed failed"
        [ "$failed" -eq 0 ]
        ;;
    powercut)
        shift
        build armhf
        sh tools/vm/prepare.sh build/vm
        python3 tools/vm/powercut.py build/armhf "$@"
        ;;
    *)
        echo "usage: $0 demo | test [default|asan|tsan|armhf|armhf-vm ...] | fuzz [SECONDS] | powercut [N]" >&2
        exit 2
        ;;
esac
