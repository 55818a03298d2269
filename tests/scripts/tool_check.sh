#!/bin/sh
# The tool as a user at a shell meets it: exit codes, one-line failures,
# folders the user cannot enter (as nobody), outputs that cannot be
# written, the phone root from the environment, the progress bar on a
# terminal (through script), and the generated completion and manual page.
#   tool_check.sh BUILD_DIR
set -u
build=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
pb="$build/bin/phonebase"
tmp=$(mktemp -d)
trap '"$pb" --root "$tmp/r" net stop >/dev/null 2>&1; rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
failures=0
fail() { echo "tool_check: $*" >&2; failures=$((failures + 1)); }

# expect STATUS STDERR-LINE CMD...: the exit status and stderr exactly
# (one line), stdout to out.txt.
expect() {
    want_status=$1 want_err=$2
    shift 2
    "$@" > out.txt 2> err.txt < /dev/null
    got=$?
    [ "$got" -eq "$want_status" ] || fail "$*: exit $got, not $want_status ($(cat err.txt))"
    [ "$(cat err.txt)" = "$want_err" ] || fail "$*: stderr '$(cat err.txt)', not '$want_err'"
}

"$pb" --root "$tmp/r" init > /dev/null || { echo "init failed"; exit 1; }
chmod 755 "$tmp"
chmod -R a+rwX "$tmp/r"
r="--root $tmp/r"

# Usage errors exit 2, wherever they are.
expect 2 "phonebase: unknown command 'nosuch' (phonebase help lists them)" "$pb" $r nosuch
expect 2 "phonebase: no command 'nosuch' (phonebase help lists them)" "$pb" $r help nosuch
expect 2 "phonebase: --root needs a folder
usage: phonebase [--root DIR] [-v|-q] COMMAND [ARGS] (phonebase help lists them)" "$pb" --root
expect 2 "phonebase: unknown option --frob
usage: phonebase [--root DIR] [-v|-q] COMMAND [ARGS] (phonebase help lists them)" "$pb" --frob objects
expect 0 "" "$pb" help help
grep -q '^usage: phonebase help \[COMMAND\]$' out.txt || fail "help help: $(cat out.txt)"
expect 0 "" "$pb" --version
grep -q '^library 1.0.1.11 (.*libphonebase.so' out.txt || fail "--version: $(cat out.txt)"
grep -q '^runtime 1.0.0 (.*libkivrt.so' out.txt || fail "--version: $(cat out.txt)"
expect 0 "" "$pb" $r help
grep -q '^\$PHONEBASE_ROOT, else the per-user virtual phone, made on first use:$' out.txt || fail "help does not name PHONEBASE_ROOT"

# A file in a folder the user may not enter: the path and the reason.
mkdir -p locked/in
echo hi > locked/in/f.txt
chmod 700 locked
denied="Permission denied"
while read -r args; do
    # shellcheck disable=SC2086
    expect 1 "phonebase: cannot read locked/in/$(echo "$args" | sed 's|.*locked/in/||; s| .*||'): $denied" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups "$pb" $r $args
done <<'EOF'
md5 locked/in/f.txt
contacts list locked/in/f.xml
calls list locked/in/f.xml
certs install locked/in/c.pem
aes-decrypt 000102030405060708090a0b0c0d0e0f locked/in/f.txt out.bin
passwd --check locked/in/p u
expand -f locked/in/f.txt
EOF
expect 1 "phonebase: no phone root at $tmp/locked/r: $denied" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$pb" --root "$tmp/locked/r" objects
expect 1 "phonebase: cannot read $tmp: it is a folder" "$pb" $r expand -f "$tmp"

# A call with the wrong argument count: the rest is expanded, the failure
# said in words.
expect 1 "phonebase: a method call has the wrong number of arguments (it takes 1; phonebase methods lists them) and expanded to nothing" \
    "$pb" $r expand 'a netGetMACText(1, 2) b'
[ "$(cat out.txt)" = "a  b" ] || fail "expand with a wrong call: $(cat out.txt)"

# Output that cannot be written is a failure.
for cmd in methods objects help "certs list" "net status" "md5 locked/in/f.txt"; do
    # shellcheck disable=SC2086
    "$pb" $r $cmd > /dev/full 2> err.txt && fail "$cmd > /dev/full exited 0"
    grep -qx 'phonebase: cannot write the output: No space left on device' err.txt || fail "$cmd > /dev/full: $(cat err.txt)"
done

# net start checks what it is given before it says "running".
expect 1 "phonebase: cannot read missing.ini: No such file or directory" "$pb" $r net start --config missing.ini
printf '\211PNG\r\n\032\n\0\0' > pic.png
expect 1 "phonebase: the network service did not start: $tmp/pic.png:1: not a \"key = value\" line" \
    "$pb" $r net start --config pic.png
expect 2 "phonebase: net start: unknown key 'cabel' (keys: cable status type error ip netmask gateway dns1 dns2 mac conflict autoupgrade used resolver lookup-delay silent silent-tasks)" \
    "$pb" $r net start cabel=0
printf 'ip = 10.1.2.3  # the phone\n\n' > net.ini
expect 0 "" "$pb" $r net start --config net.ini cable=0
"$pb" $r net status > out.txt
grep -q '^ip: *10.1.2.3$' out.txt && grep -q '^cable: *unplugged$' out.txt || fail "net settings not used: $(cat out.txt)"
"$pb" $r net stop > /dev/null

# The phone root: --root, else PHONEBASE_ROOT, else the per-user phone.
PHONEBASE_ROOT="$tmp/r" HOME="$tmp/home" "$pb" expand 'iniSetString(/rundata/config/t.ini, s, k, "env")' > /dev/null
grep -q 'k *= *env' "$tmp/r/rundata/config/t.ini" || fail "PHONEBASE_ROOT not used"
[ -e "$tmp/home/.local/share/phonebase/phone" ] && fail "the per-user phone was made though PHONEBASE_ROOT was set"
PHONEBASE_ROOT="$tmp/elsewhere" "$pb" $r objects > /dev/null 2>&1 || fail "--root does not win over PHONEBASE_ROOT"
env -u PHONEBASE_ROOT HOME="$tmp/home" XDG_DATA_HOME= "$pb" objects > /dev/null 2>&1
[ -f "$tmp/home/.local/share/phonebase/phone/.virtual-phone" ] || fail "no per-user phone made"

# picture convert: the output's name picks the direction.
"$pb" $r screen png shot.png > /dev/null || fail "screen png"
expect 1 "phonebase: shot.png is a PNG already: name OUT without .png to make a pixel file" \
    "$pb" $r picture convert shot.png again.png
[ -e again.png ] && fail "picture convert wrote again.png"
expect 0 "" "$pb" $r picture convert shot.png shot.pix
grep -qx 'wrote shot.pix: pixel file of 480x234 pixels' out.txt || fail "picture: $(cat out.txt)"
expect 1 "phonebase: shot.pix is no PNG: to make a PNG of a pixel file, name OUT .png" \
    "$pb" $r picture convert shot.pix back.pix
expect 0 "" "$pb" $r picture convert shot.pix back.png
grep -qx 'wrote back.png: PNG of 480x234 pixels' out.txt || fail "picture: $(cat out.txt)"

# Traces: none by default, the checks with -v, never glued to the bar.
expect 1 "phonebase: cannot read $tmp: it is a folder" "$pb" $r -v expand -f "$tmp"
"$pb" $r expand 'fileCopy()' > /dev/null 2> err.txt
[ -s err.txt ] && fail "a trace without -v: $(cat err.txt)"

# The bar: on a terminal only; a trace clears its line first.
head -c 300000 /dev/urandom > "$tmp/r/blob.bin"
"$pb" $r rom install file:///blob.bin > /dev/null 2> err.txt
grep -q "$(printf '\r')" err.txt && fail "a bar drawn on a file"
script -qec "'$pb' $r -vv rom install file:///blob.bin" /dev/null > tty.txt 2>&1
grep -q '^.\[ *\] *0%' tty.txt || fail "no bar on a terminal: $(cat -v tty.txt)"
grep -q 'Unknow ROM protocal' tty.txt || fail "no trace with -vv: $(cat -v tty.txt)"
# The bar starts its line, so a trace never ends up in front of it.
tr '\r' '\n' < tty.txt | grep '%  ' | grep -qv '^\[' && fail "a trace glued to the bar: $(cat -v tty.txt)"

# A local image that is not there is named, not a server.
for case in "file:///nope.rom|/nope.rom|No such file or directory" "/dev|/dev|it is a folder"; do
    url=${case%%|*} rest=${case#*|}
    "$pb" $r rom install "$url" > /dev/null 2> err.txt
    [ $? -eq 1 ] || fail "rom install $url: not 1"
    grep -qx "phonebase: failed: cannot read the image ${rest%%|*} in the phone root: ${rest#*|}" err.txt ||
        fail "rom install $url: $(cat err.txt)"
done

# rom progress --json: one object per change, the outcome in the last.
"$pb" $r rom install file:///blob.bin > /dev/null 2>&1
"$pb" $r rom progress --json > progress.json 2> progress.err
[ $? -eq 1 ] || fail "rom progress --json: not 1 after a failed install ($(cat progress.err))"
python3 - progress.json <<'PY' || fail "rom progress --json: $(cat progress.json)"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines and lines[-1]["status"] == "failed", lines
assert lines[-1]["error"] == "invalid rom protocol version", lines
PY

# rom inspect --json: the head, the outcome and every module.
cp -r "$src/examples/rom" romsrc
head -c 1000 /dev/zero > romsrc/rootfs.img
"$pb" $r rom build romsrc/manifest.txt img.rom > /dev/null || fail "rom build"
"$pb" $r rom inspect --json img.rom > inspect.json || fail "rom inspect --json"
python3 - inspect.json <<'PY' || fail "rom inspect --json: $(cat inspect.json)"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["device"] == "VP480" and d["oem"] == "kivtel", d
assert [m["name"] for m in d["modules"]][1] == "bootloader", d
assert d["modules"][2]["body"] == 1000 and d["signature"] == ["signature none"], d
PY
head -c 300 img.rom > cut.rom
"$pb" $r rom inspect --json cut.rom > inspect.json 2> err.txt && fail "rom inspect --json of a cut image exited 0"
[ -s inspect.json ] && fail "rom inspect --json printed for a cut image: $(cat inspect.json)"

# fetch: a write error has its own status, on stdout too.
"$pb" $r fetch -o - file:///blob.bin > /dev/full 2> err.txt
[ $? -eq 23 ] || fail "fetch to /dev/full: not 23"
grep -qx 'phonebase: file:///blob.bin: cannot write stdout: No space left on device' err.txt || fail "fetch: $(cat err.txt)"
script -qec "'$pb' $r fetch file:///blob.bin -o got.bin" /dev/null > tty.txt 2>&1
grep -q 'fetch: 300000 bytes' tty.txt || fail "no fetch progress on a terminal: $(cat -v tty.txt)"
cmp -s got.bin "$tmp/r/blob.bin" || fail "fetch file:// got other bytes"

# --json where scripts parse, valid whatever the bytes; headers otherwise.
"$pb" $r expand 'writeShareText(j9tab, "a	b\\c", 32)' > /dev/null || fail "writeShareText"
for cmd in "objects --json" "certs list --json" "devices log --json"; do
    # shellcheck disable=SC2086
    "$pb" $r $cmd | python3 -c 'import json, sys; json.load(sys.stdin)' || fail "$cmd: not JSON"
done
"$pb" $r objects | head -n 1 | grep -q '^NAME  *SIZE  VALUE$' || fail "objects has no header"
"$pb" $r devices log | head -n 1 | grep -q '^PID  *DEVICE  *NUMBER  *REQUEST' || fail "devices log has no header"

# An OUT that is IN (by its name or through a link) is refused, IN kept.
head -c 4096 /dev/urandom > in.bin
printf 'BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John\r\nTEL;CELL:123\r\nEND:VCARD\r\n' > c.vcf
printf '0041:0000000018242442427E424242420000\n' > f.hex
ln -s in.bin in-link.bin; ln -s c.vcf c-link.xml; ln -s shot.png shot-link.pix; ln -s f.hex f-link.dob
for case in "in.bin|aes-decrypt 000102030405060708090a0b0c0d0e0f in.bin in.bin" \
            "in.bin|aes-decrypt 000102030405060708090a0b0c0d0e0f in.bin in-link.bin" \
            "c.vcf|contacts convert c.vcf c-link.xml" \
            "shot.png|picture convert shot.png shot-link.pix" \
            "f.hex|font build f.hex f-link.dob"; do
    in=${case%%|*} cmd=${case#*|}
    cp "$in" kept
    out=${cmd##* }
    # shellcheck disable=SC2086
    expect 1 "phonebase: cannot write $out: it is the input $in" "$pb" $r $cmd
    cmp -s "$in" kept || fail "$cmd changed $in"
done

# rom build never writes its image over its manifest or a piece.
printf 'device T46\noem acme\nversion 2.1\nmodule kernel\nversion 2.1\nbody in.bin\n' > m.txt
cp m.txt m.kept; cp in.bin kept
for out in m.txt in.bin in-link.bin; do
    expect 1 "phonebase: cannot write $out: it is the input $( [ $out = m.txt ] && echo m.txt || echo in.bin)" \
        "$pb" $r rom build m.txt $out
done
cmp -s m.txt m.kept && cmp -s in.bin kept || fail "rom build replaced its manifest or a piece"
# A manifest that cannot be read is no empty image.
mkdir mdir
expect 1 "phonebase: cannot read mdir: it is a folder" "$pb" $r rom build mdir none.rom
expect 1 "phonebase: cannot read /dev/zero: not a regular file" "$pb" $r rom build /dev/zero none.rom
[ -e none.rom ] && fail "rom build made an image of no manifest"

# passwd rewrites only a password file: a line it would drop is refused.
printf 'bob:ARjSZ6tcG/IEM\n# not a user\n' > notes.txt
cp notes.txt kept
echo 'x' | "$pb" $r passwd notes.txt alice > out.txt 2> err.txt
[ $? -eq 1 ] || fail "passwd over a file with other lines: not 1"
grep -qx "phonebase: notes.txt:2: not USER:PASSWORD, so not a password file (nothing written)" err.txt ||
    fail "passwd: $(cat err.txt)"
cmp -s notes.txt kept || fail "passwd dropped a line of notes.txt"
printf 'bob:ARjSZ6tcG/IEM' > pw.txt
echo 'x' | "$pb" $r passwd pw.txt alice > /dev/null 2>&1 || fail "passwd on a password file without a last line feed"
grep -qx 'bob:ARjSZ6tcG/IEM' pw.txt && grep -q '^alice:' pw.txt || fail "passwd: $(cat pw.txt)"

# A file too large for the memory the tool may use fails in a line, never
# an abort (the sanitizers reserve more address space than the limit).
if grep -q 'PHONEBASE_\(SANITIZE\|TSAN\):BOOL=ON' "$build/CMakeCache.txt"; then :; else
    truncate -s 1200M huge.txt
    for cmd in "expand -f huge.txt" "certs install huge.txt" "rom build huge.txt h.rom" "font build huge.txt h.dob"; do
        # shellcheck disable=SC2086
        (ulimit -v 900000; "$pb" $r $cmd > /dev/null 2> err.txt < /dev/null)
        got=$?
        [ $got -eq 1 ] && [ "$(wc -l < err.txt)" -eq 1 ] && grep -q '^phonebase: ' err.txt ||
            fail "$cmd on a huge file: exit $got, $(cat err.txt)"
    done
    rm -f huge.txt
fi

# A contacts file's texts reach the terminal without its control bytes
# (an escape sequence, or a tab or line feed that would shift the columns).
printf 'BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jo\033]0;x\007\033[2Jhn\r\nTEL;CELL:1\t23\r\nEND:VCARD\r\n' > esc.vcf
"$pb" $r contacts list esc.vcf > out.txt 2>&1 || fail "contacts list esc.vcf"
grep -q "$(printf '\033')" out.txt && fail "contacts list printed an escape: $(cat -v out.txt)"
grep -q "^contact	Jo?]0 x??\[2Jhn Doe					1?23	" out.txt || fail "contacts list: $(cat -v out.txt)"

# key pushes into the keypad's FIFO only: a recorded stream served in its
# place is the user's file and stays as it is.
"$pb" --root "$tmp/k" init > /dev/null
head -c 256 /dev/urandom > rec.bin; cp rec.bin kept
rm "$tmp/k/dev/input/event0"; ln -s "$tmp/rec.bin" "$tmp/k/dev/input/event0"
expect 1 "phonebase: the keypad /dev/input/event0 is no FIFO (a recorded event stream, say): a key cannot be pushed to it" \
    "$pb" --root "$tmp/k" key 13
cmp -s rec.bin kept || fail "key wrote into the recorded stream"

# The README's example of the tool, as printed, on a phone of its own.
awk '/^The phone root is `--root DIR`/{on=1} on&&/^```sh/{sh=1;next} sh&&/^```/{exit} sh{print}' \
    "$src/README.md" > readme.sh
grep -q '^phonebase net start' readme.sh || fail "README example not found"
PATH="$build/bin:$PATH" PHONEBASE_ROOT="$tmp/r" sh -e readme.sh > out.txt 2>&1 || fail "README example: $(cat out.txt)"
grep -qx '1 v' out.txt && grep -q '^networkInfo ' out.txt || fail "README example printed: $(cat out.txt)"

# Completion and manual page, generated from the command tables.
bash -c ". '$build/phonebase.bash'
COMP_WORDS=(phonebase ro); COMP_CWORD=1; _phonebase; echo \"\${COMPREPLY[*]}\"
COMP_WORDS=(phonebase rom ''); COMP_CWORD=2; _phonebase; echo \"\${COMPREPLY[*]}\"
COMP_WORDS=(phonebase --root /tmp rom progress --); COMP_CWORD=5; _phonebase; echo \"\${COMPREPLY[*]}\"" > out.txt
[ "$(sed -n 1p out.txt)" = "rom" ] || fail "completion of a command: $(cat out.txt)"
sed -n 2p out.txt | grep -q 'build inspect install progress' || fail "completion of a verb: $(cat out.txt)"
sed -n 3p out.txt | grep -q -- '--wait' || fail "completion of an option: $(cat out.txt)"
man -l "$build/phonebase.1" 2>/dev/null | grep -q 'rom progress' || fail "manual page lacks rom progress"
"$pb" help --man | cmp -s - "$build/phonebase.1" || fail "the built manual page is not the tool's"

[ "$failures" -eq 0 ] || exit 1
echo "tool check passed"
