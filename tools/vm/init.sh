#!/bin/sh
# The ARM guest's /init (busybox). Mounts the host's file system read-only
# (9p tag "host") and the job folder read-write (tag "job"), loads the
# kernel drivers, builds a chroot of the host's /usr and /etc with our own
# /bin, runs the job's script in it and powers off. The job folder gets
# "status" (the script's exit status) and "console" markers on the way.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do
    case "$m" in
        snd-mixer-oss.ko|nandsim.ko) ;; # later, see below
        *) insmod "/modules/$m" ;;
    esac
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose host /host
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 job /results
ifconfig lo 127.0.0.1 up
# Name look-ups with AI_ADDRCONFIG want an IPv4 address besides 127.0.0.1,
# as a host's network gives; one more loopback address does.
ifconfig lo:1 127.0.0.2 netmask 255.0.0.0 up
echo "guest: up $(cut -d' ' -f1 /proc/uptime)s"

# The frame-buffer console would draw its cursor into fb0.
for c in /sys/class/vtconsole/vtcon*; do
    grep -q "frame buffer" "$c/name" 2>/dev/null && echo 0 >"$c/bind"
done

r=/newroot
mount -t tmpfs -o mode=755 root $r
mkdir -p $r/usr $r/etc $r/bin $r/sbin $r/dev $r/proc $r/sys $r/tmp $r/work $r/job $r/host-work-upper
# ARM builds of the tests' peers, when the job names them, over the host's /usr.
layer=$(cat /results/usr-layer 2>/dev/null)
if [ -n "$layer" ] && [ -d "/host$layer" ]; then
    mount -t overlay -o ro,lowerdir="/host$layer:/host/usr" usr $r/usr
else
    mount -o bind,ro /host/usr $r/usr
fi
mount -o bind,ro /host/etc $r/etc
for l in lib lib32 lib64 libx32; do [ -e /host/$l ] && ln -s usr/$l $r/$l; done
cp /bin/busybox $r/bin/busybox
/bin/busybox --install -s $r/bin
for t in /mtd/usr/sbin/*; do [ -e "$t" ] && cp "$t" $r/sbin/; done
# The work tree: the host's, with the guest's writes kept in memory.
mount -t tmpfs -o mode=755 upper $r/host-work-upper
mkdir -p $r/host-work-upper/up $r/host-work-upper/wk
mount -t overlay -o lowerdir=/host/work,upperdir=$r/host-work-upper/up,workdir=$r/host-work-upper/wk work $r/work
# The host's /var, /run, /srv and /home, writable in memory (the servers'
# users, spool and run folders are there).
for d in var run srv home root opt; do
    [ -d /host/$d ] || continue
    mkdir -p $r/$d $r/host-work-upper/$d.up $r/host-work-upper/$d.wk
    mount -t overlay -o lowerdir=/host/$d,upperdir=$r/host-work-upper/$d.up,workdir=$r/host-work-upper/$d.wk $d $r/$d
done
mount -o bind /dev $r/dev
mkdir -p $r/dev/shm $r/dev/pts
[ -e $r/dev/fd ] || ln -s /proc/self/fd $r/dev/fd
mount -t tmpfs -o mode=1777 shm $r/dev/shm
mount -t devpts devpts $r/dev/pts
mount -t proc proc $r/proc
mount -t sysfs sys $r/sys
mount -t tmpfs -o mode=1777,size=768m tmp $r/tmp
mount -o bind /results $r/job
# The source and build trees at the host's paths, where the mounts above
# do not show them (a clone below /tmp, which the guest's own /tmp hides,
# or in a folder the chroot lacks); the guest's writes stay in memory.
i=0
for t in $(cat /results/trees 2>/dev/null); do
    i=$((i + 1))
    [ -d "/host$t" ] && [ ! -d "$r$t" ] || continue
    mkdir -p "$r$t" $r/host-work-upper/tree$i.up $r/host-work-upper/tree$i.wk
    mount -t overlay -o lowerdir="/host$t",upperdir=$r/host-work-upper/tree$i.up,workdir=$r/host-work-upper/tree$i.wk tree$i "$r$t"
done
cp /modules/snd-mixer-oss.ko /modules/nandsim.ko $r/tmp/ 2>/dev/null

chroot $r /bin/sh /job/job.sh >/results/console 2>&1
echo $? >/results/status
sync
poweroff -f
