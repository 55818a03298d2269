#!/bin/sh
# phonebase aes-decrypt against `openssl enc -d -aes-128-ecb -nopad` on the
# same file in the same run: median wall time of several runs each, the
# ratio, and the peak RSS of each. OpenSSL runs with AES-NI off
# (OPENSSL_ia32cap), as the library's table cipher has no such instructions.
#
# usage: sh bench/aes_decrypt.sh [BUILD_DIR] [MIB] [RUNS]
set -eu
BUILD=${1:-build/default}
MIB=${2:-256}
RUNS=${3:-5}
TOOL=$BUILD/bin/phonebase
KEY=000102030405060708090a0b0c0d0e0f
[ -x "$TOOL" ] || { echo "no $TOOL: build the default preset first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (Debian package time)" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/root"
"$TOOL" --root "$WORK/root" init >/dev/null
head -c $((MIB * 1048576)) /dev/urandom >"$WORK/in.bin"

# Prints "seconds peak-KiB" of one run of the command.
measure() {
    /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null
    cat "$WORK/time"
}

# Runs a command RUNS times; prints the median seconds and the largest RSS.
series() {
    i=0
    : >"$WORK/series"
    while [ $i -lt "$RUNS" ]; do
        measure "$@" >>"$WORK/series"
        i=$((i + 1))
    done
    sort -n "$WORK/series" | awk '{ t[NR] = $1; if ($2 > m) m = $2 }
        END { n = NR; med = (n % 2) ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2; print med, m }'
}

OURS=$(series "$TOOL" --root "$WORK/root" aes-decrypt "$KEY" "$WORK/in.bin" "$WORK/ours.bin")
PEER=$(OPENSSL_ia32cap="~0x200000200000000" series \
    openssl enc -d -aes-128-ecb -nopad -K "$KEY" -in "$WORK/in.bin" -out "$WORK/peer.bin")
# A whole number of blocks is not padded, so both must agree byte for byte.
cmp -s "$WORK/ours.bin" "$WORK/peer.bin" || { echo "outputs differ" >&2; exit 1; }

echo "$OURS $PEER" | awk -v mib="$MIB" -v runs="$RUNS" '{
    printf "aes-decrypt %d MiB, median of %d runs\n", mib, runs
    printf "  phonebase   %6.2f s  peak RSS %6.1f MiB\n", $1, $2 / 1024
    printf "  openssl enc %6.2f s  peak RSS %6.1f MiB\n", $3, $4 / 1024
    printf "  ratio (phonebase / openssl) %.2f\n", ($3 > 0 ? $1 / $3 : 0)
}'
