#!/bin/sh
# The README's install and phone program, as printed, into a scratch
# prefix; then the installed tool on its own.
#   install_check.sh BUILD_DIR CXX [EXTRA_FLAGS]
set -eu
build=$1
cxx=$2
extra=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

src=$(cd "$(dirname "$0")/../.." && pwd)
prefix="$work/prefix"

# The README's steps as printed, with the scratch prefix for /opt/phonebase:
# the shell block and the program of "Linking a phone program".
awk '/^## Linking a phone program/{on=1} on&&/^```sh/{sh=1;next} on&&/^```cpp/{cpp=1;next}
     /^```/{if(sh)sh=0; if(cpp){cpp=0;on=0}; next} sh{print > "'"$work"'/steps.sh"} cpp{print > "'"$work"'/app.cpp"}' \
    "$src/README.md"
grep -q 'cmake --install build/default --prefix /opt/phonebase' "$work/steps.sh" || { echo "README steps not found"; exit 1; }
sed -e "s|build/default|$build|g" -e "s|/opt/phonebase|$prefix|g" -e "s|CXXFLAGS_EXTRA|$extra|" \
    -e "s|^g++ |$cxx $extra |" "$work/steps.sh" > "$work/run.sh"
(cd "$work" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH sh -eu run.sh) >/dev/null || { echo "README steps failed"; exit 1; }

# Everything went under the prefix.
while read -r f; do
    case $f in "$prefix"/*) ;; *) echo "installed outside the prefix: $f"; exit 1 ;; esac
done < "$build/install_manifest.txt"

# The program runs as built, with no library path set.
out=$(cd "$work" && env -u LD_LIBRARY_PATH ./app) || { echo "the README's app does not run"; exit 1; }
[ "$out" = "1.0.1.11" ] || { echo "the README's app printed: $out"; exit 1; }

# The installed tool runs on its own: its libraries through its run path,
# the resources from the prefix, the virtual drivers beside the runtime.
tool="$prefix/bin/phonebase"
env -u LD_LIBRARY_PATH "$tool" --version | grep -q "^library 1.0.1.11 ($prefix/lib.*/libphonebase.so" ||
    { echo "the installed tool does not run from the prefix: $("$tool" --version 2>&1)"; exit 1; }
env -u LD_LIBRARY_PATH "$tool" --root "$work/phone" init >/dev/null || { echo "installed init failed"; exit 1; }
cmp -s "$work/phone/mini-boot/resource/simpFont.dob" "$prefix/share/phonebase/resource/simpFont.dob" ||
    { echo "init did not take the installed font"; exit 1; }
env -u LD_LIBRARY_PATH "$tool" --root "$work/phone" expand 'drawRect(0, 0, 4, 4, 255, 0, 0)' >/dev/null
env -u LD_LIBRARY_PATH "$tool" --root "$work/phone" devices log | grep -q 'fb' ||
    { echo "the installed tool did not reach the virtual drivers"; exit 1; }
[ -f "$prefix/share/man/man1/phonebase.1" ] || { echo "no manual page installed"; exit 1; }
[ -f "$prefix/share/bash-completion/completions/phonebase" ] || { echo "no bash completion installed"; exit 1; }

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir=$(pkg-config --variable=libdir phonebase)

# Only what the interface names leaves the shared objects.
lib="$libdir/libphonebase.so"
if nm -D --defined-only "$lib" | grep -E ' (fillRoutineTable|_Z.*fillRoutineTable|_ZN12_GLOBAL__N)' ; then
    echo "internal symbols are exported from $lib"
    exit 1
fi
nm -D --defined-only "$lib" | grep -q ' _szVersion_VER_QM_LIB$'
nm -D --defined-only "$lib" | grep -q ' s_RoutineTable$'
echo "install check passed"
