#!/bin/sh
# Whole-process pair: "phonebase contacts convert" of an XML directory of
# N contacts (default 50,000) to the binary form, against a pugixml program
# that loads and saves the same file. Prints the median of 5 runs of each
# and their ratio.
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

median() {
    # five wall-clock runs of "$@", in milliseconds, the middle one printed
    for i in 1 2 3 4 5; do
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        echo $(((end - start) / 1000000))
    done | sort -n | sed -n 3p
}

ours=$(median "$tool" --root "$tmp/phone" contacts convert "$tmp/c.xml" "$tmp/c.bin")
theirs=$(median "$peer" "$tmp/c.xml" "$tmp/p.xml")
bytes=$(wc -c <"$tmp/c.xml")
echo "contacts convert XML -> bin, $n contacts ($bytes bytes): $ours ms; pugixml load+save: $theirs ms; ratio $(awk "BEGIN { printf \"%.2f\", $ours / $theirs }")"
