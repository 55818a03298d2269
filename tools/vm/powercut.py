#!/usr/bin/env python3
"""The power-cut table: real power cuts in the ARM guest.

  powercut.py BUILD_DIR [N]      (tools/dev.sh powercut [N])

The phone root lives on ext4 on a virtio disk image. One uncut boot per
worker measures how long each phase takes under TCG; then each of N cuts
copies the pristine image, boots, starts its phase, and ends qemu with
SIGKILL at a seeded moment inside the phase: whatever the guest had not
written to its disk is gone (the disk honours flushes, so what the guest
flushed is on the image). A second boot on the same image replays the
journal, checks the file system with e2fsck, snapshots the disk, takes up
the interrupted work (the resume script, or the job once more) and
snapshots again; the host checks both snapshots.

Environment: PHONEBASE_POWERCUT_SEED (default: random, always printed),
PHONEBASE_POWERCUT_ONLY (cut numbers to run, e.g. "7,12", with the seed and
N of the run to replay), PHONEBASE_POWERCUT_JOBS (machines at once, default
half the host's CPUs, at most 4), PHONEBASE_POWERCUT_KEEP=1 (keep each
cut's folder).
"""
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
GUEST = os.path.join(SRC, "build", "vm")

# Phases in the order the cuts take them: half of the cuts go to the
# install, the rest to the four others.
CYCLE = ["install", "contacts", "install", "calls", "install", "init", "install", "font"]
PHASES = ["install", "contacts", "calls", "init", "font"]

DEVICE, OEM = "VP480", "kivtel"
OLD_ROM, NEW_ROM = "1.0.0", "2.0.0"
# name, old version, new version, body size
MODULES = [("bootloader", "1.0", "2.0", 128 * 1024),
           ("kernel", "1.0", "2.0", 384 * 1024),
           ("rootfs", "1.0", "2.0", 512 * 1024)]
URL = "file:///image.rom"
# The installer names the image as its URL record gives it.
RESUME_TEXT = "/mini-boot/bin/idleBox.exx 'installROMFile(\"file://127.0.0.1/image.rom\", 0)'"
DATA_FILES = {"contacts": ["root/phone/data/contacts.xml", "root/phone/data/contacts.bin"],
              "calls": ["root/phone/data/calls.xml", "root/phone/data/calls.bin"],
              "font": ["root/mini-boot/resource/simpFont.dob"]}
# A marker that says a file's save returned: the file must be new then.
SAVED_MARK = {"saved contacts.xml": "root/phone/data/contacts.xml", "saved calls.xml": "root/phone/data/calls.xml"}
# Temporaries of our writers: ".NAME.PID-XXXXXX" (the runtime) and
# ".NAME.XXXXXX" (the tool's own).
TEMP = re.compile(r"^\..+\.(\d+-)?[A-Za-z0-9]{6}$")

BOOT_SECONDS = 240      # any one boot, whatever the guest does
START_SECONDS = 180     # from qemu's start to the phase's start marker


def log(*a):
    print(*a, flush=True)


# ---------------------------------------------------------------------------
# The pristine disk

def pattern_bytes(tag, size):
    """Deterministic bytes that no two modules share."""
    out = bytearray()
    block = hashlib.sha256(tag.encode()).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block * 8
    return bytes(out[:size])


def contacts_xml(version, count):
    groups = ["Family", "Work", "Friends"]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<contactData>"]
    for g, name in enumerate(groups):
        lines.append('\t<group sGroupName="%s" sGroupRing="ring%d.wav" bCustomGroup="%d">' % (name, g, g > 0))
        for i in range(g, count, len(groups)):
            lines.append('\t\t<contact sLocalRename="%s %d v%s" sSIPName="sip%d" sDisplayName="Person %d"'
                         ' sServerName="pbx.example" sOfficeNumber="10%d" sMobilNumber="1380000%04d"'
                         ' sPrivateNumber="" sOtherNumber="" sRingFile="" sImagePath="" sE_mail="p%d@example.com" />'
                         % (name, i, version, i, i, i, i, i))
        lines.append("\t</group>")
    lines.append("</contactData>")
    return "\n".join(lines) + "\n"


def calls_xml(version, count):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<callData>"]
    for k, kind in enumerate(["missed", "outgoing", "incoming", "forward"]):
        lines.append("\t<%s>" % kind)
        for i in range(count):
            lines.append('\t\t<call sDisplayName="%s %d v%s" sSrcSIPName="src%d" sSrcServerName="pbx.example"'
                         ' sDstSIPName="dst%d" sDstServerName="pbx.example" timeBegin="2026-12-%02d 08:%02d:00"'
                         ' timeEnd="2026-12-%02d 08:%02d:30" />'
                         % (kind, i, version, i, i, 1 + k, i % 60, 1 + k, i % 60))
        lines.append("\t</%s>" % kind)
    lines.append("</callData>")
    return "\n".join(lines) + "\n"


def font_source(first, last):
    """The Unifont glyphs of code points first..last."""
    out = []
    with open("/usr/share/unifont/unifont.hex") as f:
        for line in f:
            cp = int(line.split(":", 1)[0], 16)
            if first <= cp <= last:
                out.append(line)
    return "".join(out)


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise SystemExit("powercut: %s failed (%d):\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r.stdout


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


def make_pristine(build, work):
    """The disk's tree, made on the host with the phone's own tool under
    qemu-arm, then an ext4 image of it."""
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    root = os.path.join(tree, "root")
    os.makedirs(root)
    pb = ["qemu-arm", "-L", "/", os.path.join(build, "bin", "phonebase")]
    run(pb + ["--root", root, "init"])
    write(os.path.join(root, "mini-boot/version.xml"),
          '<rom name="%s" OEM="%s" version="%s">%s</rom>' % (
              DEVICE, OEM, OLD_ROM, "".join('<module name="%s" version="%s"/>' % (m[0], m[1]) for m in MODULES)))
    # The boot program that the resume script names: it hands its call to
    # the interpreter, as the phone's would.
    write(os.path.join(root, "mini-boot/bin/idleBox.exx"),
          "#!/bin/sh\nexec '%s/bin/phonebase' --root \"$PHONEBASE_ROOT\" expand \"$1\"\n" % build, 0o755)
    # The image: three modules, each with pre- and post-install scripts;
    # the post script installs the body as firmware would, flushed.
    rom = os.path.join(work, "rom")
    shutil.rmtree(rom, ignore_errors=True)
    manifest = ["protocol 1.0.0.6", "device %s" % DEVICE, "oem %s" % OEM, "version %s" % NEW_ROM]
    for name, old, new, size in MODULES:
        write(os.path.join(root, "firmware", name + ".img"), pattern_bytes(name + old, size))
        write(os.path.join(rom, name + ".bin"), pattern_bytes(name + new, size))
        write(os.path.join(rom, name + ".pre"),
              "#!/bin/sh\necho \"powercut: pre %s\" >\"${PHONEBASE_POWERCUT_CONSOLE:-/dev/null}\"\n"
              "[ -d \"$PHONEBASE_ROOT/firmware\" ]\n" % name)
        write(os.path.join(rom, name + ".post"),
              "#!/bin/sh\nset -e\necho \"powercut: post %s\" >\"${PHONEBASE_POWERCUT_CONSOLE:-/dev/null}\"\n"
              "f=\"$PHONEBASE_ROOT/firmware/%s.img\"\n"
              "cp \"$PHONEBASE_ROOT/tmp/%s\" \"$f.new\"\nsync \"$f.new\"\nmv \"$f.new\" \"$f\"\n"
              "sync \"$PHONEBASE_ROOT/firmware\"\n" % (name, name, name))
        manifest += ["", "module %s" % name, "version %s" % new, "pre %s.pre" % name, "body %s.bin" % name,
                     "post %s.post" % name]
    write(os.path.join(rom, "manifest.txt"), "\n".join(manifest) + "\n")
    run(pb + ["--root", root, "rom", "build", os.path.join(rom, "manifest.txt"), os.path.join(root, "image.rom")])
    # The data files as they were, and the new texts the phases save.
    src = os.path.join(tree, "src")
    write(os.path.join(src, "contacts-old.xml"), contacts_xml(1, 120))
    write(os.path.join(src, "contacts-new.xml"), contacts_xml(2, 150))
    write(os.path.join(src, "calls-old.xml"), calls_xml(1, 40))
    write(os.path.join(src, "calls-new.xml"), calls_xml(2, 50))
    write(os.path.join(src, "font.hex"), font_source(0x20, 0x4FF))
    data = os.path.join(root, "phone", "data")
    os.makedirs(data)
    for kind in ("contacts", "calls"):
        for ext in ("xml", "bin"):
            run(pb + [kind, "convert", os.path.join(src, kind + "-old.xml"), os.path.join(data, kind + "." + ext)])
    # The boot font as a different build left it.
    run(pb + ["font", "build", "--ascii", os.path.join(src, "font.hex"),
              os.path.join(root, "mini-boot/resource/simpFont.dob")])
    image = os.path.join(work, "pristine.img")
    if os.path.exists(image):
        os.unlink(image)
    run(["mkfs.ext4", "-q", "-F", "-L", "phone", "-d", tree, image, "32M"])
    run(["e2fsck", "-fn", image])
    return image


# ---------------------------------------------------------------------------
# Booting, watching, cutting

class Boot:
    """One boot of the guest on a disk image, its console followed as it
    is written."""

    def __init__(self, build, job, image, script):
        self.job = job
        shutil.rmtree(job, ignore_errors=True)
        os.makedirs(job)
        with open(os.path.join(job, "usr-layer"), "w") as f:
            f.write(os.path.join(GUEST, "armhf-usr", "usr") + "\n")
        with open(os.path.join(job, "trees"), "w") as f:
            f.write(SRC + "\n" + build + "\n")
        with open(os.path.join(job, "job.sh"), "w") as f:
            f.write("export PATH=/usr/local/bin:/usr/bin:/usr/sbin:/bin:/sbin HOME=/tmp LANG=C.UTF-8\n"
                    "sh '%s/tools/vm/powercut-guest.sh' %s\n" % (SRC, script))
        self.serial = os.path.join(job, "serial.log")
        open(self.serial, "w").close()
        self.pidfile = os.path.join(job, "qemu.pid")
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(
            ["sh", os.path.join(SRC, "tools/vm/boot.sh"), GUEST, job, "1", str(BOOT_SECONDS),
             "-drive", "file=%s,if=none,format=raw,id=phone,cache=writeback,discard=ignore" % image,
             "-device", "virtio-blk-device,drive=phone",
             # Entropy at once: the runtime's first getrandom would wait
             # seconds for it under TCG.
             "-object", "rng-random,filename=/dev/urandom,id=rng0", "-device", "virtio-rng-device,rng=rng0",
             "-pidfile", self.pidfile],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pos = 0
        self.pending = ""
        self.marks = []  # (seconds since boot, text)

    def poll(self):
        """Reads what the console gained; the markers seen so far."""
        with open(self.serial, "rb") as f:
            f.seek(self.pos)
            chunk = f.read()
        self.pos += len(chunk)
        now = time.monotonic() - self.t0
        self.pending += chunk.decode("utf-8", "replace")
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            line = line.strip("\r")
            if line.startswith("powercut: "):
                self.marks.append((now, line[len("powercut: "):]))
        return self.marks

    def wait_mark(self, text, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            for t, m in self.poll():
                if m == text:
                    return t
            if self.proc.poll() is not None:
                self.poll()
                return None
            time.sleep(0.002)
        return None

    def cut(self):
        """SIGKILL to qemu itself: the guest's page cache is gone at once."""
        pid = None
        try:
            pid = int(open(self.pidfile).read().strip())
        except (OSError, ValueError):
            pass
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()

    def finish(self):
        rc = self.proc.wait()
        self.poll()
        return rc

    def read(self, name, default=""):
        try:
            with open(os.path.join(self.job, name), errors="replace") as f:
                return f.read()
        except OSError:
            return default


def measure(build, work, pristine, jobs):
    """Every phase uncut, once per worker at once (the load the cuts run
    under): each phase's duration, and the disk as it was and as it ends."""
    boots = []
    for w in range(jobs):
        image = os.path.join(work, "measure-%d.img" % w)
        shutil.copyfile(pristine, image)
        boots.append((image, Boot(build, os.path.join(work, "measure-%d" % w), image, "measure '%s/bin'" % build)))
    # The console is followed as it comes: a marker's time is its arrival.
    while any(b.proc.poll() is None for _, b in boots):
        for _, b in boots:
            b.poll()
        time.sleep(0.002)
    durations = {p: [] for p in PHASES}
    refs = []
    for image, b in boots:
        rc = b.finish()
        marks = b.marks
        starts = {m.split()[1]: t for t, m in marks if m.startswith("start ")}
        ends = {m.split()[1]: (t, m.split()[2]) for t, m in marks if m.startswith("end ")}
        for p in PHASES:
            if p not in starts or p not in ends or ends[p][1] != "0":
                raise SystemExit("powercut: the uncut run of %s failed (boot status %d); its log:\n%s\n%s" % (
                    p, rc, b.read("phase-%s.log" % p), b.read("console")[-3000:] + b.read("serial.log")[-3000:]))
            durations[p].append(ends[p][0] - starts[p])
        if rc != 0:
            raise SystemExit("powercut: the uncut run ended with status %d:\n%s" % (rc, b.read("console")[-3000:]))
        if "write back" not in b.read("disk"):
            raise SystemExit("powercut: the guest's disk sends no flushes: %s" % b.read("disk"))
        r = subprocess.run(["e2fsck", "-fn", image], capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("powercut: e2fsck after the uncut run:\n" + r.stdout + r.stderr)
        refs.append((read_snapshot(b.job, "old"), read_snapshot(b.job, "new")))
        os.unlink(image)
    for p in PHASES:
        durations[p].sort()
    # Files whose bytes differ between uncut runs (none expected) are only
    # checked for being there.
    old, new = refs[0]
    varying = set()
    for o, n in refs[1:]:
        varying |= {k for k in set(o) | set(n) if o.get(k) != old.get(k) or n.get(k) != new.get(k)}
    return {p: durations[p][len(durations[p]) // 2] for p in PHASES}, old, new, varying, boots[0][1].read("disk")


def read_snapshot(job, name):
    """{path: (type, size, sha256 or link target)} of a snapshot."""
    files = {}
    sums = {}
    try:
        for line in open(os.path.join(job, name + ".sums")):
            digest, path = line.rstrip("\n").split("  ", 1)
            sums[path] = digest
        for line in open(os.path.join(job, name + ".list")):
            kind, size, path, shown = line.rstrip("\n").split("|", 3)
            target = shown.partition(" -> ")[2]
            files[path[2:] if path.startswith("./") else path] = (kind, int(size), sums.get(path, target))
    except OSError:
        return None
    return files


# ---------------------------------------------------------------------------
# The checks after a cut

def check_version(text, problems, where):
    """The version file's modules: {name: version}, in order, or None."""
    try:
        rom = ET.fromstring(text)
    except ET.ParseError as e:
        problems.append("%s/mini-boot/version.xml does not parse: %s (%d bytes)" % (where, e, len(text)))
        return None
    if rom.tag != "rom":
        problems.append("%s/mini-boot/version.xml: root element <%s>, not <rom>" % (where, rom.tag))
        return None
    mods = [(m.get("name"), m.get("version")) for m in rom.findall("module")]
    names = [m[0] for m in MODULES]
    if [m[0] for m in mods] != names:
        problems.append("%s/mini-boot/version.xml lists modules %s, not %s" % (where, [m[0] for m in mods], names))
        return None
    versions = dict(mods)
    for name, old, new, _ in MODULES:
        if versions[name] not in (old, new):
            problems.append("%s/mini-boot/version.xml: module %s at version %s, of neither image (%s, %s)" % (
                where, name, versions[name], old, new))
    # Modules are installed in head order: a new one after an old one was
    # never recorded by the installer.
    flags = [versions[m[0]] == m[2] for m in MODULES]
    if flags != sorted(flags, reverse=True):
        problems.append("%s/mini-boot/version.xml: modules recorded out of order: %s" % (where, mods))
    head = (rom.get("name"), rom.get("OEM"), rom.get("version"))
    if head not in ((DEVICE, OEM, OLD_ROM), (DEVICE, OEM, NEW_ROM)):
        problems.append("%s/mini-boot/version.xml: rom %s, of neither image" % (where, head))
    elif head[2] == NEW_ROM and not all(flags):
        problems.append("%s/mini-boot/version.xml: rom version %s with modules not all installed: %s" % (
            where, NEW_ROM, mods))
    versions["rom"] = head[2]
    return versions


def temporaries(snap):
    return sorted(p for p in snap if TEMP.match(os.path.basename(p)))


def same(snap, ref, path):
    a, b = snap.get(path), ref.get(path)
    return a is not None and b is not None and a[0] == b[0] and a[2] == b[2]


def check_cut(cut, old, new, varying):
    """The problems found after a cut; empty when none."""
    phase, job = cut["phase"], cut["job"]
    seen = [m for _, m in cut["marks"]]
    problems = []
    fsck_rc = cut["boot2"].read("fsck.rc").strip()
    if fsck_rc != "0":
        problems.append("e2fsck -n after the journal's replay: status %s:\n%s" % (
            fsck_rc or "none", cut["boot2"].read("fsck.log").strip()[-2000:]))
    if cut["fsck_host"]:
        problems.append("e2fsck -n on the image after the second boot:\n" + cut["fsck_host"])
    before = read_snapshot(job, "before")
    after = read_snapshot(job, "after")
    if before is None or after is None:
        problems.append("the second boot left no snapshot (status %s); its console:\n%s" % (
            cut["boot2_rc"], (cut["boot2"].read("console") + cut["boot2"].read("serial.log"))[-3000:]))
        return problems
    takeup = cut["boot2"].read("takeup").strip()
    takeup_rc = cut["boot2"].read("takeup.rc").strip()
    ended = "end %s 0" % phase in seen

    if phase == "install":
        text = cut["boot2"].read("before.version.xml", None)
        resume = cut["boot2"].read("before.resume.sh", None)
        if text is None:
            problems.append("before the take-up: /mini-boot/version.xml is missing")
        else:
            v = check_version(text, problems, "before the take-up:")
            if v is not None:
                for name, oldv, newv, _ in MODULES:
                    img = "root/firmware/%s.img" % name
                    if v[name] == newv and not same(before, new, img):
                        problems.append("before the take-up: /mini-boot/version.xml names %s %s, but "
                                        "/firmware/%s.img is not its body (%s)" % (name, newv, name, before.get(img)))
                    elif not same(before, new, img) and not same(before, old, img):
                        problems.append("before the take-up: /firmware/%s.img is neither the old body nor the "
                                        "new one (%s)" % (name, before.get(img)))
                # What a marker shows was done must have lasted.
                for i, (name, _, _, _) in enumerate(MODULES):
                    if "pre %s" % name in seen or ended:
                        for done, _, newv, _ in MODULES[:i]:
                            if v[done] != newv:
                                problems.append("before the take-up: module %s was recorded before %s's pre-install "
                                                "script ran, but the version file says %s" % (done, name, v[done]))
                if ended and (v["rom"] != NEW_ROM or resume is not None):
                    problems.append("before the take-up: the install had ended, but the version file says rom %s "
                                    "and the resume script is %s" % (v["rom"], "there" if resume else "gone"))
                partial = any(v[m[0]] == m[2] for m in MODULES) and v["rom"] != NEW_ROM
                if partial and resume is None:
                    problems.append("before the take-up: modules are half installed (%s) and no resume script "
                                    "is left" % {k: v[k] for k in v})
        if resume is not None and resume != RESUME_TEXT:
            problems.append("before the take-up: the resume script holds %r, not %r" % (resume, RESUME_TEXT))
        status = cut["boot2"].read("takeup.status").strip()
        atext = cut["boot2"].read("after.version.xml", None)
        if atext is None:
            problems.append("after the take-up (%s): /mini-boot/version.xml is missing" % takeup)
        else:
            v = check_version(atext, problems, "after the take-up (%s):" % takeup)
            if v is not None and (v["rom"] != NEW_ROM or any(v[m[0]] != m[2] for m in MODULES)):
                problems.append("after the take-up (%s): the install did not finish: %s, status \"%s\"" % (
                    takeup, atext, status))
        for name, _, _, _ in MODULES:
            if not same(after, new, "root/firmware/%s.img" % name):
                problems.append("after the take-up: /firmware/%s.img is not the new body" % name)
        if "root/mini-boot/scripts/upgrade-resume.sh" in after:
            problems.append("after the take-up: the resume script is still there (status \"%s\")" % status)
        if status not in ("finished", "skipped") or (status == "skipped" and text is not None and
                                                       cut["boot2"].read("before.version.xml") != atext):
            problems.append("after the take-up (%s): status \"%s\", exit %s:\n%s" % (
                takeup, status, takeup_rc, cut["boot2"].read("takeup.log").strip()[-1500:]))
    elif phase in DATA_FILES:
        for path in DATA_FILES[phase]:
            if not same(before, old, path) and not same(before, new, path):
                problems.append("before the take-up: /%s is neither the old file nor the new one (%s)" % (
                    path[5:], before.get(path, "missing")))
            must = ended or any(SAVED_MARK.get(m) == path for m in seen)
            if must and not same(before, new, path):
                problems.append("before the take-up: /%s was saved before the cut but is the old file" % path[5:])
            if not same(after, new, path):
                problems.append("after the take-up: /%s is not the new file (%s)" % (path[5:], after.get(path)))
        if takeup_rc != "0":
            problems.append("the take-up (%s) failed with status %s:\n%s" % (
                takeup, takeup_rc, cut["boot2"].read("takeup.log").strip()[-1500:]))
    else:  # init of a fresh root
        made = {p for p in new if p.startswith("fresh/")}
        for path in sorted(p for p in before if p.startswith("fresh/")):
            if TEMP.match(os.path.basename(path)):
                continue
            if path not in made:
                problems.append("before the take-up: /%s is not a file that init makes" % path)
            elif path not in varying and not same(before, new, path):
                problems.append("before the take-up: /%s is not whole (%s; init writes %s)" % (
                    path, before[path], new[path]))
        if ended:
            for path in sorted(made - set(before)):
                problems.append("before the take-up: init had ended, but /%s is missing" % path)
        for path in sorted(made):
            if path not in after or (path not in varying and not same(after, new, path)):
                problems.append("after init again: /%s is %s, not what init writes" % (path, after.get(path)))
        for path in sorted(p for p in after if p.startswith("fresh/") and p not in made):
            problems.append("after init again: /%s is left, a file that init does not make" % path)
        if takeup_rc != "0":
            problems.append("init again failed with status %s:\n%s" % (
                takeup_rc, cut["boot2"].read("takeup.log").strip()[-1500:]))
    # Anywhere on the disk: the root's secret is made in any phase.
    left = temporaries(after)
    if left:
        problems.append("after the next write: temporaries left: %s" % ", ".join("/" + p for p in left))
    return problems


# ---------------------------------------------------------------------------

def run_cut(build, work, pristine, cut):
    job = cut["job"] = os.path.join(work, "cut-%02d" % cut["n"])
    image = os.path.join(work, "cut-%02d.img" % cut["n"])
    t0 = time.monotonic()
    subprocess.run(["cp", "--sparse=always", pristine, image], check=True)
    b1 = Boot(build, job + "-boot1", image, "cut %s '%s/bin'" % (cut["phase"], build))
    start = b1.wait_mark("start " + cut["phase"], START_SECONDS)
    if start is None:
        b1.cut()
        cut["problems"] = ["the guest never started %s; its console:\n%s" % (
            cut["phase"], (b1.read("console") + b1.read("serial.log"))[-3000:])]
        return
    # The moment is measured from the marker's arrival.
    while time.monotonic() - b1.t0 < start + cut["delay"]:
        b1.poll()
        time.sleep(0.001)
    b1.poll()
    b1.cut()
    cut["marks"] = [(t - start, m) for t, m in b1.marks if t >= start]
    b2 = Boot(build, job, image, "check %s '%s/bin'" % (cut["phase"], build))
    cut["boot2"] = b2
    cut["boot2_rc"] = b2.finish()
    r = subprocess.run(["e2fsck", "-fn", image], capture_output=True, text=True)
    cut["fsck_host"] = "" if r.returncode == 0 else (r.stdout + r.stderr).strip()[-2000:]
    cut["seconds"] = time.monotonic() - t0
    cut["problems"] = None
    if os.environ.get("PHONEBASE_POWERCUT_KEEP") != "1":
        os.unlink(image)
        shutil.rmtree(job + "-boot1", ignore_errors=True)


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) == 3 else 8
    seed = int(os.environ.get("PHONEBASE_POWERCUT_SEED") or random.SystemRandom().randrange(1, 1 << 31))
    only = {int(x) for x in os.environ.get("PHONEBASE_POWERCUT_ONLY", "").replace(",", " ").split()}
    jobs = int(os.environ.get("PHONEBASE_POWERCUT_JOBS") or max(1, min(4, len(os.sched_getaffinity(0)) // 2)))
    work = os.path.join(build, "powercut")
    os.makedirs(work, exist_ok=True)
    log("powercut: %d cuts, seed %d (replay: PHONEBASE_POWERCUT_SEED=%d sh tools/dev.sh powercut %d), "
        "%d machines at once" % (n, seed, seed, n, jobs))
    t0 = time.monotonic()
    pristine = make_pristine(build, work)
    durations, old, new, varying, disk = measure(build, work, pristine, jobs)
    log("powercut: %s; uncut phases under TCG: %s" % (disk.strip(), ", ".join(
        "%s %.2f s" % (p, durations[p]) for p in PHASES)))
    # Each phase's cuts spread over its duration: the k-th of m falls in
    # the k-th m-th of it.
    rng = random.Random(seed)
    phases = [CYCLE[i % len(CYCLE)] for i in range(n)]
    cuts = []
    for i, p in enumerate(phases):
        k, m = phases[:i].count(p), phases.count(p)
        cuts.append({"n": i + 1, "phase": p, "delay": durations[p] * (k + rng.random()) / m})
    todo = [c for c in cuts if not only or c["n"] in only]
    lock = threading.Lock()
    queue = list(todo)

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                cut = queue.pop(0)
            try:
                run_cut(build, work, pristine, cut)
                if cut.get("problems") is None:
                    cut["problems"] = check_cut(cut, old, new, varying)
            except Exception as e:  # a fault of the harness is a damaged cut, said as such
                cut["problems"] = ["the table itself failed: %r" % e]
            with lock:
                takeup = cut["boot2"].read("takeup").strip() if "boot2" in cut else "-"
                last = cut.get("marks", [])
                log("cut %d/%d: %s at %.2f s of %.2f s (last marker: %s), take-up: %s, %s%s" % (
                    cut["n"], n, cut["phase"], cut["delay"], durations[cut["phase"]],
                    last[-1][1] if last else "-", takeup, "DAMAGED" if cut["problems"] else "finished",
                    " (%.1f s)" % cut["seconds"] if "seconds" in cut else ""))
                for p in cut["problems"]:
                    log("  cut %d: %s" % (cut["n"], p.replace("\n", "\n    ")))

    threads = [threading.Thread(target=worker) for _ in range(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    damaged = sum(1 for c in todo if c["problems"])
    times = sorted(c["seconds"] for c in todo if "seconds" in c)
    per = {p: sum(1 for c in todo if c["phase"] == p) for p in PHASES}
    log("powercut: moments per phase: %s; one cut-and-boot %s; whole table %.0f s" % (
        ", ".join("%s %d" % (p, per[p]) for p in PHASES),
        "median %.1f s (%.1f-%.1f)" % (times[len(times) // 2], times[0], times[-1]) if times else "-",
        time.monotonic() - t0))
    takeups = {}
    for c in todo:
        t = c["boot2"].read("takeup").strip() if "boot2" in c else "none"
        takeups[t] = takeups.get(t, 0) + 1
    log("powercut: take-ups: %s" % ", ".join("%s %d" % kv for kv in sorted(takeups.items())))
    if damaged:
        log("powercut: replay a cut with PHONEBASE_POWERCUT_SEED=%d PHONEBASE_POWERCUT_ONLY=%s sh tools/dev.sh "
            "powercut %d" % (seed, ",".join(str(c["n"]) for c in todo if c["problems"]), n))
    log("%d cuts: %d resumed to finished, %d damaged" % (len(todo), len(todo) - damaged, damaged))
    return 0 if damaged == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
