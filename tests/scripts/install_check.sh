#!/bin/sh
# Installs the build into a scratch prefix and builds a phone program
# against it the way a phone program would: pkg-config and one include.
#   install_check.sh BUILD_DIR CXX [EXTRA_FLAGS]
set -eu
build=$1
cxx=$2
extra=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name phonebase.pc | head -n 1)
[ -n "$pc" ] || { echo "phonebase.pc not installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
libdir=$(pkg-config --variable=libdir phonebase)

cat > "$work/app.cpp" <<'CPP'
#include <phonebase.h>
#include <cstdio>
#include <cstring>

int main() {
    chStringA out = call_text_method("unknown(\"x\")");
    std::printf("%s %s\n", _szVersion_VER_QM_LIB, static_cast<const char*>(out));
    return std::strcmp(_szVersion_VER_QM_LIB, "1.0.1.11") == 0 ? 0 : 1;
}
CPP
# shellcheck disable=SC2046
"$cxx" -std=c++17 $extra "$work/app.cpp" $(pkg-config --cflags --libs phonebase) -Wl,-rpath,"$libdir" -o "$work/app"
"$work/app" | grep -qx '1.0.1.11 unknown("x")'

# Only what the interface names leaves the shared objects.
lib="$libdir/libphonebase.so"
if nm -D --defined-only "$lib" | grep -E ' (fillRoutineTable|_Z.*fillRoutineTable|_ZN12_GLOBAL__N)' ; then
    echo "internal symbols are exported from $lib"
    exit 1
fi
nm -D --defined-only "$lib" | grep -q ' _szVersion_VER_QM_LIB$'
nm -D --defined-only "$lib" | grep -q ' s_RoutineTable$'
echo "install check passed"
