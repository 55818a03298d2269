#!/bin/sh
# The main job on the virtual phone: a boot-time firmware upgrade.
#
# Makes a virtual phone (once) with an installed version file, builds a ROM
# image from examples/rom, serves it from a local nginx on a free loopback
# port, and runs examples/boot.script through the interpreter while a second
# process follows the transfer (the tool's bar on the terminal, drawProgress
# on the phone's screen). Prints the outcome and saves the screen as a PNG.
# A second run on the same phone finds nothing to install: "skipped".
#
# Settings (environment): PHONEBASE_BUILD (build tree, default
# build/default), PHONEBASE_DEMO_ROOT (the phone, default
# $PHONEBASE_BUILD/demo-phone), PHONEBASE_DEMO_PNG (the screenshot, default
# $PHONEBASE_BUILD/demo-screen.png). A run that installs also refreshes the
# README's picture, docs/demo-screen.png, unless PHONEBASE_DEMO_PNG is set.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${PHONEBASE_BUILD:-$top/build/default}
pb="$build/bin/phonebase"
root=${PHONEBASE_DEMO_ROOT:-$build/demo-phone}
png=${PHONEBASE_DEMO_PNG:-$build/demo-screen.png}
work=$(mktemp -d "${TMPDIR:-/tmp}/phonebase-demo.XXXXXX")

nginx_pid=
progress_pid=
boot_pid=
stop() {
    if [ -n "$1" ]; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop "$boot_pid"
    stop "$progress_pid"
    stop "$nginx_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }

if [ ! -x "$pb" ]; then
    echo "demo: no phonebase tool at $pb; build first (sh tools/dev.sh demo does)" >&2
    exit 1
fi
phone() { "$pb" --root "$root" "$@"; }

# 1. The phone: made once, so that a second run finds the upgrade installed.
if [ ! -f "$root/.virtual-phone" ]; then
    say "a fresh virtual phone at $root"
    phone init
    cat > "$root/mini-boot/version.xml" <<'EOF'
<rom name="VP480" OEM="kivtel" version="1.0.0"><module name="bootloader" version="1.2.0"/><module name="rootfs" version="1.0.0"/></rom>
EOF
fi
phone picture convert "$top/examples/splash.png" "$root/mini-boot/resource/splash.pix" >/dev/null

# 2. The image: the manifest's pieces and a 4 MiB root file system.
say "ROM image"
mkdir -p "$work/rom" "$work/www"
cp "$top"/examples/rom/* "$work/rom/"
yes "phonebase demo root file system" | head -c 4194304 > "$work/rom/rootfs.img"
phone rom build "$work/rom/manifest.txt" "$work/www/image.rom"
phone rom inspect "$work/www/image.rom"

# 3. The provisioning server: nginx on a loopback port chosen now.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
        # A provisioning server over a slow link, so the progress is seen.
        limit_rate 3m;
    }
}
EOF
# Under timeout: a demo killed outright (no cleanup) leaves no server for ever.
timeout 600 /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
nginx_pid=$!
url="http://127.0.0.1:$port/image.rom"
i=0
until curl -sfI "$url" >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$nginx_pid" 2>/dev/null; then
        echo "demo: nginx did not start:" >&2
        cat "$work/nginx/stderr" "$work/nginx/error.log" >&2 2>/dev/null || true
        exit 1
    fi
    sleep 0.05
done
echo "serving $url"

# 4. The boot script, with what the interpreter cannot compute for itself.
name=$(phone expand 'devGetDeviceName()')
[ -n "$name" ] || name="VP480"
before=$(phone expand 'xmlGetAttribute(/mini-boot/version.xml, rom, version)')
sed -e '/^#/d' -e "s|@ROM_URL@|$url|" -e "s|@NAME@|$name|" -e "s|@VERSION@|$before|" \
    "$top/examples/boot.script" > "$work/boot.script"

say "installed versions before"
cat "$root/mini-boot/version.xml"; echo

# The log is kept across runs: show only what this one adds.
log="$root/firmware/.rom.log"
log_before=0
if [ -f "$log" ]; then log_before=$(wc -c < "$log"); fi

say "boot script (a second process shows the progress)"
# Both in the background, the tool itself (so $! is the process to stop):
# the shell runs its traps only between commands, and a Ctrl-C or kill
# must stop the demo at once, not after the install.
"$pb" --root "$root" rom progress --wait --draw 40,190,400,14 &
progress_pid=$!
# The drawing calls expand to nothing: their empty lines would only break
# up the progress bar, so the text goes to a file and what is left is shown.
"$pb" --root "$root" expand -f "$work/boot.script" > "$work/boot.out" &
boot_pid=$!
wait "$boot_pid"
boot_pid=
wait "$progress_pid" || true
grep -v '^[[:space:]]*$' "$work/boot.out" || true
progress_pid=

# 5. The outcome.
status=$(phone expand 'readShareText(romTranStat)')
error=$(phone expand 'readShareText(romTranInfo)')
say "outcome"
echo "status: $status${error:+ ($error)}"
say "installed versions after"
cat "$root/mini-boot/version.xml"; echo
# The screen shows the version the phone now runs.
if [ "$status" = finished ]; then
    after=$(phone expand 'xmlGetAttribute(/mini-boot/version.xml, rom, version)')
    phone expand "drawRect(40, 100, 400, 20, 8, 12, 24)drawText(40, 100, \"$name  firmware $after\")drawRect(40, 130, 400, 20, 8, 12, 24)drawText(40, 130, \"Upgrade finished\")" >/dev/null
fi
say "upgrade log of this run (/firmware/.rom.log)"
added=$(tail -c +"$((log_before + 1))" "$log" 2>/dev/null || true)
if [ -n "$added" ]; then printf '%s\n' "$added"; else echo "(nothing new)"; fi
mkdir -p "$(dirname "$png")"
phone screen png "$png"
say "screen saved as $png"
if [ "$status" = finished ] && [ -z "${PHONEBASE_DEMO_PNG:-}" ]; then
    cp "$png" "$top/docs/demo-screen.png"
fi
case "$status" in
    finished|skipped) exit 0 ;;
    *) exit 1 ;;
esac
