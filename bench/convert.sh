#!/bin/sh
# Whole-process pair: "phonebase contacts convert" of an XML directory of
# N contacts (default 50,000) to the binary form, against a pugixml program
# that loads and saves the same file as durably (fsync, rename). Prints the
# medians and ranges of 7 alternating runs of each and their ratio.
#
#   sh bench/convert.sh [BUILD_DIR] [N]
set -eu
build=${1:-build/default}
n=${2:-50000}
tool="$build/bin/phonebase"
peer="$build/bench/pugi_load_save"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$tool" --root "$tmp/phone" init >/dev/null

python3 - "$tmp/c.xml" "$n" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w", encoding="utf-8") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<contactData>\n')
    for g in range((n + 199) // 200):
        f.write('\t<group sGroupName="group %d" sGroupRing="/phone/ring/group.wav" bCustomGroup="1">\n' % g)
        for i in range(g * 200, min(n, g * 200 + 200)):
            f.write('\t\t<contact sLocalRename="\u5f20%06d" sSIPName="%d" sDisplayName="Contact %d" '
                    'sServerName="pbx.example.com" sOfficeNumber="0105555%04d" sMobilNumber="1380000%04d" '
                    'sPrivateNumber="0106666%04d" sOtherNumber="" sRingFile="/phone/ring/default.wav" '
                    'sImagePath="" sE_mail="user%d@example.com" />\n'
                    % (i, 100000 + i, i, i % 10000, i % 10000, i % 10000, i))
        f.write('\t</group>\n')
    f.write('</contactData>\n')
PY

# Alternating runs, ours then the peer's, so the machine's load falls on
# both alike; the medians and ranges of 7 of each, and the median ratio.
ms() {
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}
: >"$tmp/runs"
for i in 1 2 3 4 5 6 7; do
    o=$(ms "$tool" --root "$tmp/phone" contacts convert "$tmp/c.xml" "$tmp/c.bin")
    p=$(ms "$peer" "$tmp/c.xml" "$tmp/p.xml")
    echo "$o $p" >>"$tmp/runs"
done
bytes=$(wc -c <"$tmp/c.xml")
awk -v n="$n" -v bytes="$bytes" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
    { o[NR] = $1; p[NR] = $2; r[NR] = $1 / $2 }
    function med(a, k,   i, j, t) {
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return a[int((k + 1) / 2)]
    }
    END {
        k = NR; mo = med(o, k); lo = o[1]; ho = o[k]; mp = med(p, k); lp = p[1]; hp = p[k]; mr = med(r, k)
        printf "contacts convert XML -> bin, %d contacts (%d bytes), load %s: ours %d ms (%d-%d), pugixml load+save+fsync+rename %d ms (%d-%d), ratio %.2f (%.2f-%.2f)\n", n, bytes, load, mo, lo, ho, mp, lp, hp, mr, r[1], r[k]
    }' "$tmp/runs"
