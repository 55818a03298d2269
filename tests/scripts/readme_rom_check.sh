#!/bin/sh
# The README's ROM manifest and its firmware walk-through, as printed, on
# a fresh per-user phone (HOME is a scratch folder).
#   readme_rom_check.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The manifest is the block after "A manifest for `rom build`", the
# walk-through the sh block after "A fresh phone".
awk '/^A manifest for `rom build`/{on=1} on&&/^```$/{if(m)exit; m=1; next} m{print}' \
    "$src/README.md" > image.txt
awk '/^A fresh phone \(`phonebase init`\)/{on=1} on&&/^```sh$/{s=1; next} s&&/^```$/{exit} s{print}' \
    "$src/README.md" > walk.sh
grep -q '^module kernel' image.txt || { echo "README manifest not found"; exit 1; }
grep -q '^phonebase rom install file:///image.rom' walk.sh || { echo "README walk-through not found"; exit 1; }

# The pieces the manifest names: two scripts that leave a mark, a body.
printf '#!/bin/sh\necho pre >> "$PHONEBASE_ROOT/pieces.txt"\n' > kernel.pre
printf '#!/bin/sh\necho post >> "$PHONEBASE_ROOT/pieces.txt"\n' > kernel.post
head -c 5000 /dev/urandom > kernel.bin

mkdir home
env -u PHONEBASE_ROOT -u PHONEBASE_TRACE HOME="$work/home" PATH="$build/bin:$PATH" \
    sh -eu walk.sh > out.txt 2> err.txt < /dev/null ||
    { echo "README walk-through failed:"; cat out.txt err.txt; exit 1; }

phone="$work/home/.local/share/phonebase/phone"
grep -q '^1 *kernel *2.1 .* install$' out.txt || { echo "inspect did not plan the install:"; cat out.txt; exit 1; }
[ "$(grep -c '^finished' out.txt)" -eq 2 ] || { echo "install or progress did not say finished:"; cat out.txt; exit 1; }
grep -q 'version="2.1.0.7"' "$phone/mini-boot/version.xml" &&
    grep -q '<module name="kernel" version="2.1"' "$phone/mini-boot/version.xml" ||
    { echo "version file not updated:"; cat "$phone/mini-boot/version.xml"; exit 1; }
[ "$(cat "$phone/pieces.txt" 2>/dev/null)" = "pre
post" ] || { echo "the module's scripts did not run in order"; exit 1; }
echo "README walk-through passed"
