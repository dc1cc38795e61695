# SPDX-License-Identifier: Apache-2.0
"""The whole boot chain of the slot board on QEMU's virt machine: our U-Boot
in flash bank 0, the NOR chip of layout 14 in bank 1 (a file, so what is
written survives a reboot and a killed emulator as a chip would), the armmp
kernel and a root file system loaded by U-Boot from a slot, the kernel's
own CFI driver under the tool, and the power pulled by killing QEMU.

Usage:
  python3 target/chain.py OUT scenarios
  python3 target/chain.py OUT pulls N [--seed S] [--jobs J] [--table FILE]
  python3 target/chain.py OUT table [--table FILE]

OUT receives the firmware images, packages and one folder per session
(bank files and consoles). "scenarios" runs the fixed set (the first
update, a firmware that never comes up, a handful of cuts, one in every
phase of an update on the slot board and the same on the in-place board)
and prints a summary line per session; "pulls" runs N cuts at random
moments of an update on each board (seeded; the seed is printed) and prints
the table, written into FILE between its chain-table markers if given;
"table" makes the table again from the last pulls' OUT/pulls.json.

The boards (see docs/power-cut.md):
- slot: the slot build of board 14 (armhf-ab-nor), layout 14 cut into its
  partitions, fw_env.config on its two copies, U-Boot's boot script with its
  counts; a start-up that runs "update -mark-good".
- in-place: the default build of board 10 (armhf-nor), layout 10 cut into
  its partitions at the start of the bank; its firmware in one place behind
  them (layout 10's own kernel partition is too small for the armmp
  kernel), written in place through the whole chip as the board's writer
  does; U-Boot boots that place, no counts and no saves.

Builds used (repo-relative): build/arm-target (target/setup.sh), build/uboot
(target/uboot/build.sh), build/armhf-ab-nor, build/armhf-nor, build/armhf
(the rig's vrec-tool), build/host-ab (layout tables, mkpackage).
"""

import concurrent.futures
import gzip
import hashlib
import json
import os
import queue
import random
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "sim"))
import bootsim  # noqa: E402
import build_guest as bg  # noqa: E402
import pflash  # noqa: E402
import vreclib  # noqa: E402

KIB, MIB = 1024, 1 << 20
SECTOR = pflash.SECTOR
BANK = pflash.BANK
CACHE = os.path.join(TOP, "build", "arm-target")
UBOOT = os.path.join(TOP, "build", "uboot")
AB_BUILD = os.path.join(TOP, "build", "armhf-ab-nor")
NOR_BUILD = os.path.join(TOP, "build", "armhf-nor")
RIG_BUILD = os.path.join(TOP, "build", "armhf")
TABLES = os.path.join(TOP, "build", "host-ab")
MKPACKAGE = os.path.join(TABLES, "tools", "mkpackage")

BOARD_TYPE = "NVR-CHAIN-14"
TRAILER = 64 * KIB  # version bytes behind each kernel image
# Where each board keeps its firmware (bank offsets): the slot board's slot
# A and B (layout 14), the in-place board's one place (behind layout 10).
PLACES = {"slot": {"A": (0x500000, 0xd00000), "B": (0x2100000, 0x2900000)},
          "inplace": {"A": (0x2100000, 0x2900000)}}
ENV_COPIES = (0x80000, 0xc0000)
ENV_SIZE = 0x10000
PKG_POS = {"kernel": 3, "program": 4}
# Seconds: a run with no console output for HANG is a hung board; RUN_MAX
# bounds one run; RESETS bounds the resets of one power-on.
HANG, RUN_MAX, RESETS = 60, 240, 6


def pub(version):
    return "B0122P%d" % (20 + version)


def sha(blob):
    return hashlib.sha256(blob).hexdigest()


# Each worker of a pool runs its QEMUs on a core of its own: QEMU's threads
# hand each flash program to one another, which across cores costs about as
# much again as on one (U-Boot's save: some 14 s pinned, 25 s not).
_local = threading.local()


def pinned_pool(workers):
    cores = sorted(os.sched_getaffinity(0))[:max(1, workers)]
    free = queue.Queue()
    for c in cores:
        free.put(c)
    return concurrent.futures.ThreadPoolExecutor(max_workers=len(cores),
                                                 initializer=lambda: setattr(_local, "core", free.get()))


# ----- firmware images and packages ------------------------------------------
class Firmware:
    """What a build of the board's firmware is: kernel image and root image."""

    def __init__(self, kind, version, kernel, root, cpio):
        self.kind, self.version, self.kernel, self.root, self.cpio = kind, version, kernel, root, cpio


def kernel_image(vmlinuz, version):
    """The armmp zImage with version bytes behind it (bootz reads the
    image's own length from its header; the rest is ignored)."""
    trailer = ("chain kernel %d\n" % version).encode()
    return vmlinuz + trailer + random.Random("kernel%d" % version).randbytes(TRAILER - len(trailer))


def root_stage(stage, kind, version, kernels, tables, out):
    """The root file system of one firmware, staged as a folder."""
    cache = CACHE
    for d in ("/bin", "/sbin", "/usr/bin", "/usr/sbin", "/sim/bin", "/sim/proc", "/sim/driver", "/tmp", "/var",
              "/dev", "/proc", "/results", "/root", "/etc/chain", "/modules", "/srv/http"):
        os.makedirs(stage + d, exist_ok=True)
    bg.copy(stage, os.path.join(cache, "root", "busybox-static", "bin", "busybox"), "/sim/busybox")
    if kind == "bad":
        # Its kernel starts; its init ends at once, so the kernel panics and
        # the board resets: a firmware that never comes up.
        bg.put(stage, "/init", "#!/sim/busybox sh\necho 'chain: broken firmware %d'\nexit 1\n" % version, 0o755)
        return []
    bg.copy(stage, os.path.join(out, "update.%s" % kind), "/usr/bin/update")
    bg.copy(stage, os.path.join(RIG_BUILD, "sim", "vrec-tool"), "/sim/bin/vrec-tool")
    bg.copy(stage, os.path.join(out, "mtdpart"), "/sim/bin/mtdpart")
    for path, tool_name in bg.SIM_TOOLS.items():
        if path.startswith("/tmp/") or tool_name != "vrec-tool" or path == "/sbin/reboot":
            continue
        os.symlink("/sim/bin/" + tool_name, stage + path)
    bg.copy(stage, os.path.join(HERE, "chain_init.sh"), "/init")
    bg.copy(stage, os.path.join(HERE, "recorder_root.sh"), "/sim/recorder_root.sh", 0o644)
    kdir = os.path.join(cache, "root", open(os.path.join(cache, "kernel.name")).read().strip())
    kver = os.listdir(os.path.join(kdir, "lib", "modules"))[0]
    for m in bg.MODULES[:2]:  # virtio_mmio, virtio_blk: the job disk
        bg.copy(stage, os.path.join(kdir, "lib", "modules", kver, "kernel", m), "/modules/" + os.path.basename(m),
                0o644)
    for m in pflash.MODULES:
        bg.copy(stage, os.path.join(cache, "kmod", m + ".ko"), "/modules/%s.ko" % m, 0o644)
    places = PLACES["slot" if kind == "slot" else "inplace"]
    if kind == "slot":
        parts = pflash.mtdpart_args(tables)
        bg.put(stage, "/etc/fw_env.config", vreclib.fw_env_config(pflash.LAYOUT, tables))
    else:
        _, rows = vreclib.partitions(10, "nor", tables)
        parts = " ".join("%s:0x%x:0x%x" % (name, off, size) for idx, name, off, size in rows if idx > 0)
    bg.put(stage, "/etc/chain/mtdpart.args", parts + "\n")
    bg.put(stage, "/etc/chain/firmware", "kind=%s\nversion=%d\nkernel_a=%d\nkernel_b=%d\nkernel_len=%d\nmodules='%s'\n" % (
        kind, version, places["A"][0], places.get("B", places["A"])[0], len(kernels[1]), " ".join(pflash.MODULES)))
    bg.put(stage, "/etc/chain/kernels", "".join("%d %s\n" % (v, sha(k)) for v, k in sorted(kernels.items())))
    bg.put(stage, "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    bg.put(stage, "/etc/group", "root:x:0:\n")
    bg.put(stage, "/etc/hosts", "127.0.0.1 localhost\n")
    bg.put(stage, "/.version", "PUB:%s\nNEW:%s\nINN:NVR9-%s-L01\nBUILD:2026-12-21 10:20:30\n" % (
        pub(version), pub(version), pub(version)))
    bg.put(stage, "/sim/driver/board_type", BOARD_TYPE + "\n")
    bg.put(stage, "/sim/driver/uboot_rev", "U-Boot 2023.01\n")
    bg.put(stage, "/sim/driver/env", "")
    return ["/usr/bin/update", "/sim/bin/vrec-tool", "/sim/bin/mtdpart"]


def make_firmware(out, kind, version, kernels, tables):
    stage = os.path.join(out, "stage-%s-%d" % (kind, version))
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    progs = root_stage(stage, kind, version, kernels, tables, out)
    if progs:
        bg.copy_libs(stage, [stage + p for p in progs], CACHE)
    cpio = gzip.compress(bg.cpio_newc(stage, [("dev/console", 5, 1)]), compresslevel=6, mtime=0)
    shutil.rmtree(stage)
    gz = os.path.join(out, "root-%s-%d.cpio.gz" % (kind, version))
    img = os.path.join(out, "root-%s-%d.img" % (kind, version))
    with open(gz, "wb") as f:
        f.write(cpio)
    bg.sh("mkimage", "-A", "arm", "-O", "linux", "-T", "ramdisk", "-C", "none", "-n", "chain %s %d" % (kind, version),
          "-d", gz, img, capture_output=True)
    with open(img, "rb") as f:
        root = f.read()
    if len(root) > 20 * MIB:
        raise SystemExit("chain: root image %s is %d bytes, more than its 20 MiB place" % (img, len(root)))
    return Firmware(kind, version, kernels[version], root, cpio)


def make_package(out, fw, name):
    """The firmware as a package for the board: kernel and root image at
    their places (slot A's on the slot board)."""
    work = os.path.join(out, "pkg-" + name)
    os.makedirs(work, exist_ok=True)
    kind = "inplace" if fw.kind == "inplace" else "slot"
    places = PLACES[kind]["A"]
    argv = [MKPACKAGE, "build", "-o", os.path.join(work, "Program.bin"), "--inner", "NVR9-%s-L01" % pub(fw.version),
            "--pub", pub(fw.version), "--board", BOARD_TYPE]
    for what, blob, at in (("kernel", fw.kernel, places[0]), ("program", fw.root, places[1])):
        path = os.path.join(work, what + ".bin")
        with open(path, "wb") as f:
            f.write(blob)
        argv += ["--image", "%d:%d:%s" % (PKG_POS[what], at, path)]
    bg.sh(*argv, capture_output=True)
    with open(os.path.join(work, "Program.bin"), "rb") as f:
        return f.read()


def uboot_env():
    """U-Boot's built-in environment (name=value lines of build.sh)."""
    env = {}
    with open(os.path.join(UBOOT, "default.env")) as f:
        for line in f:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep:
                env[name] = value
    return env


def factory_bank(kind, fw):
    """Bank 1 as the factory leaves it: erased, the firmware in slot A (or
    the one place), the environment in both copies (the first current)."""
    bank = bytearray(b"\xff" * BANK)
    env = uboot_env()
    if kind == "slot":
        env.update({"BOOT_ORDER": "A B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3"})
    else:
        # No slots, no counts, no saves: start the one place.
        env["bootcmd"] = "run inplace_boot"
    for at, flag in zip(ENV_COPIES, (1, 0)):
        bank[at:at + ENV_SIZE] = bootsim.pack(env, ENV_SIZE, flag)
    k_at, r_at = PLACES[kind]["A"]
    bank[k_at:k_at + len(fw.kernel)] = fw.kernel
    bank[r_at:r_at + len(fw.root)] = fw.root
    return bytes(bank)


class Chain:
    """Every input of the sessions, made once in OUT."""

    def __init__(self, out):
        self.out = os.path.abspath(out)
        os.makedirs(self.out, exist_ok=True)
        self.tables = TABLES
        bg.sh("arm-linux-gnueabihf-gcc", "-std=gnu11", "-Os", "-Wall", "-Wextra", "-Werror",
              os.path.join(HERE, "mtdpart.c"), "-o", os.path.join(self.out, "mtdpart"))
        with open(os.path.join(CACHE, "guest", "vmlinuz"), "rb") as f:
            vmlinuz = f.read()
        self.vmlinuz = os.path.join(self.out, "vmlinuz")
        with open(self.vmlinuz, "wb") as f:
            f.write(vmlinuz)
        kernels = {v: kernel_image(vmlinuz, v) for v in (1, 2, 3)}
        for kind, build in (("slot", AB_BUILD), ("inplace", NOR_BUILD)):
            bg.sh("arm-linux-gnueabihf-strip", "-o", os.path.join(self.out, "update." + kind),
                  os.path.join(build, "src", "app", "update"))
        self.fw = {}
        jobs = [("slot", 1), ("slot", 2), ("bad", 3), ("inplace", 1), ("inplace", 2)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as ex:
            made = list(ex.map(lambda j: make_firmware(self.out, j[0], j[1], kernels, self.tables), jobs))
        for (kind, v), fw in zip(jobs, made):
            self.fw[(kind, v)] = fw
        self.packages = {"slot-2": make_package(self.out, self.fw[("slot", 2)], "slot-2"),
                         "bad-3": make_package(self.out, self.fw[("bad", 3)], "bad-3"),
                         "inplace-2": make_package(self.out, self.fw[("inplace", 2)], "inplace-2")}
        self.factory = {"slot": factory_bank("slot", self.fw[("slot", 1)]),
                        "inplace": factory_bank("inplace", self.fw[("inplace", 1)])}
        self.firmware_by = {}  # (kind, version) -> Firmware, for the checks
        for (kind, v), fw in self.fw.items():
            self.firmware_by[("slot" if kind == "bad" else kind, v)] = fw
        self.dtb = self.make_dtb()

    def make_dtb(self):
        """QEMU's own tree of this machine, its flash node cut to bank 1 (what
        U-Boot hands the kernel), for the boots started directly."""
        path = os.path.join(self.out, "qemu.dtb")
        bg.sh("qemu-system-arm", "-M", "virt,dumpdtb=" + path, "-cpu", "cortex-a15", "-smp", "1", "-m", "1024",
              "-nographic", "-nic", "none", capture_output=True)
        with open(path, "rb") as f:
            dtb = pflash.bank1_dtb(f.read())
        out = os.path.join(self.out, "bank1.dtb")
        with open(out, "wb") as f:
            f.write(dtb)
        return out


# ----- one board, booted again and again ------------------------------------
class Cut:
    """When to pull the power: at a console line (plus a delay), when a
    region of bank 1 holds given bytes, or at a time after the update's
    start. boot: which run of the session (1 = the first) it applies to."""

    def __init__(self, name, line=None, delay=0.0, region=None, want=None, changed=None, after_update=None,
                 boot=1):
        self.name, self.line, self.delay, self.boot = name, line, delay, boot
        self.region, self.want, self.changed, self.after_update = region, want, changed, after_update
        self.armed_at = self.snapshot = None


class Session:
    def __init__(self, chain, kind, name):
        self.chain, self.kind, self.name = chain, kind, name
        self.dir = os.path.join(chain.out, "run", name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.bank = os.path.join(self.dir, "bank1.img")
        with open(self.bank, "wb") as f:
            f.write(chain.factory[kind])
        self.job = os.path.join(self.dir, "job.img")
        self.runs = []  # dicts: kind of start, outcome, lines, slots started, up
        self.t0 = time.monotonic()
        self.update_start = None
        self.cut_done = None
        self.errors = []

    # -- the bank file
    def read_bank(self, at=0, n=BANK):
        with open(self.bank, "rb") as f:
            f.seek(at)
            return f.read(n)

    def env_copies(self):
        return [bootsim.unpack(self.read_bank(at, ENV_SIZE)) for at in ENV_COPIES]

    def current_env(self):
        copies = self.env_copies()
        idx = bootsim.current(copies, nor=True)
        return None if idx is None else copies[idx].vars

    # -- one run of QEMU
    def write_job(self, job, package=b""):
        with open(self.job, "wb") as f:
            head = ("%s %d\n" % (job, len(package))).encode()
            f.write(head.ljust(4096, b"\0") + package)
            f.truncate(-(-(4096 + len(package)) // 512) * 512)

    def argv(self, direct):
        base = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-smp", "1", "-m", "1024", "-nographic",
                "-no-reboot", "-nic", "none",
                "-drive", "if=pflash,unit=1,format=raw,file=%s" % self.bank,
                "-drive", "if=none,format=raw,file=%s,id=job" % self.job, "-device", "virtio-blk-device,drive=job"]
        if not direct:
            return base + ["-bios", os.path.join(UBOOT, "u-boot.bin")]
        fw = self.chain.firmware_by[(self.kind, 1)]
        initrd = os.path.join(self.dir, "direct.cpio.gz")
        with open(initrd, "wb") as f:
            f.write(fw.cpio)
        kernel = os.path.join(self.dir, "direct.zImage")
        with open(kernel, "wb") as f:
            f.write(fw.kernel)
        append = uboot_env()["slot_bootargs"] + (" update.slot=A" if self.kind == "slot" else "")
        return base + ["-kernel", kernel, "-initrd", initrd, "-append", append, "-dtb", self.chain.dtb]

    def run(self, job="off", package=b"", direct=False, cut=None):
        """One run of QEMU until it ends (poweroff, reset), hangs, stops at
        the boot loader's prompt or is killed by the cut."""
        self.write_job(job, package)
        env_before = None if direct or self.kind != "slot" else self.current_env()
        rec = {"n": len(self.runs) + 1, "direct": direct, "job": job, "lines": [], "started": [], "failed": [],
               "up": None, "outcome": None, "t": round(time.monotonic() - self.t0, 1)}
        self.runs.append(rec)
        console = open(os.path.join(self.dir, "console.txt"), "ab")
        console.write(("\n===== run %d (%s, job %s) at %.1f s\n" % (
            rec["n"], "direct" if direct else "u-boot", job, rec["t"])).encode())
        pin = ["taskset", "-c", str(_local.core)] if getattr(_local, "core", None) is not None else []
        proc = subprocess.Popen(pin + self.argv(direct), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        fd = proc.stdout.fileno()
        os.set_blocking(fd, False)
        buf, last_out, start = b"", time.monotonic(), time.monotonic()
        bank_cut = cut if cut is not None and cut.region is not None and cut.boot == rec["n"] else None
        before = self.read_bank(*bank_cut.region) if bank_cut and bank_cut.changed else None
        try:
            while True:
                wait = 0.005 if bank_cut or (cut and cut.armed_at) or (cut and cut.after_update is not None) else 0.5
                ready, _, _ = select.select([fd], [], [], wait)
                now = time.monotonic()
                if ready:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        break
                    console.write(chunk)
                    last_out = now
                    buf += chunk
                    *lines, buf = buf.split(b"\n")
                    for raw in lines:
                        self.line(rec, raw.decode("utf-8", "replace").rstrip("\r"), cut)
                    if buf.endswith(b"=> ") and rec["up"] is None:
                        rec["outcome"] = "prompt"  # U-Boot gave up: its prompt waits for a person
                        break
                    if any("System halted" in line for line in rec["lines"][-3:]):
                        rec["outcome"] = "halted"  # the kernel's decompressor found garbage
                        break
                if cut is not None and self.cut_due(cut, rec, bank_cut, before, now):
                    proc.send_signal(signal.SIGKILL)
                    self.cut_done = {"cut": cut.name, "run": rec["n"], "t": round(now - self.t0, 2),
                                     "phase": self.phase(rec)}
                    rec["outcome"] = "cut"
                    break
                if now - last_out > HANG or now - start > RUN_MAX:
                    rec["outcome"] = "hang"
                    break
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            console.close()
        if rec["outcome"] is None:
            text = "\n".join(rec["lines"])
            if "chain: off" in text:
                rec["outcome"] = "off"
            elif "chain: rebooting" in text or "chain: reboot requested" in text:
                rec["outcome"] = "reboot"
            else:
                rec["outcome"] = "reset"
        if env_before is not None and rec["started"]:
            self.compare_decision(rec, env_before)
        return rec

    def line(self, rec, text, cut):
        rec["lines"].append(text)
        now = round(time.monotonic() - self.t0, 2)
        rec.setdefault("events", []).append((now, text))
        if text.startswith("slot boot: starting "):
            rec["started"].append(text.split()[-1])
        elif text.startswith("slot boot: ") and text.endswith(" did not start"):
            rec["failed"].append(text.split()[2])
        elif text.startswith("chain: up "):
            rec["up"] = dict(w.split("=", 1) for w in text.split()[2:])
        elif text.startswith("chain: update start") and self.update_start is None:
            self.update_start = time.monotonic()
        if cut is not None and cut.line and cut.boot == rec["n"] and cut.line in text and cut.armed_at is None:
            cut.armed_at = time.monotonic()

    def event_time(self, run, text):
        """Session time of the first line of run (1-based) starting with text."""
        for t, line in self.runs[run - 1].get("events", []):
            if line.startswith(text):
                return t
        return None

    def cut_due(self, cut, rec, bank_cut, before, now):
        if cut.after_update is not None:
            return self.update_start is not None and now - self.update_start >= cut.after_update
        if cut.line and cut.armed_at is None:
            return False
        if bank_cut is None:
            return cut.line is not None and now - cut.armed_at >= cut.delay
        got = self.read_bank(*bank_cut.region)
        if bank_cut.want is not None:
            return got == bank_cut.want
        if cut.line and cut.snapshot is None:
            cut.snapshot = got  # the region as it was when the line came
            return False
        return got != (cut.snapshot if cut.line else before)

    def phase(self, rec):
        """The phase of the update the board was in (from what it said)."""
        said = "\n".join(rec["lines"])
        if rec["up"] is None:
            if rec["started"] or "Starting kernel" in said:
                return "kernel start"
            return "boot loader"
        if "chain: mark-good start" in said and "chain: mark-good rc=" not in said:
            return "mark-good"
        if "chain: update start" not in said:
            return "start-up"
        steps = [("boot order now", "after the switch"), ("read-back of /dev/mtd10", "switch"),
                 ("update program......", "program write and read-back"),
                 ("read-back of /dev/mtd9", "between the writes"), ("update uImage......", "kernel write and read-back")]
        if self.kind == "inplace":
            steps = [("done!", "after the writes"), ("update program......", "program write"),
                     ("update uImage......", "kernel write")]
        for mark, name in steps:
            if mark in said:
                return name
        return "download"

    def compare_decision(self, rec, env):
        """The slots U-Boot started against the model's decision for the
        environment it found."""
        loads = [s for s in bootsim.SLOTS if s not in rec["failed"]]
        want = bootsim.decide(env if env is not None else uboot_env(), loads)
        got = rec["started"]
        if got != want.tried[:len(got)] or (rec["up"] is not None and got[-1:] != [want.slot]):
            self.errors.append("run %d: U-Boot started %s, the model decides %s (environment %r)" % (
                rec["n"], got, want.tried, {k: v for k, v in (env or {}).items() if k.startswith("BOOT_")}))

    # -- power-ons and the checks of what came up
    def power_on(self, job="off"):
        """Runs and resets until the board is up and done, or dead; returns
        the last run (its "up" says what came up)."""
        for _ in range(RESETS):
            rec = self.run(job)
            if rec["outcome"] != "reset" or rec["up"] is not None:
                return rec
        return rec

    def complete(self, rec):
        """None when the run came up with a complete firmware, else why not."""
        up = rec["up"]
        if up is None:
            return "no firmware came up (%s)" % rec["outcome"]
        version = int(up["version"])
        if up["kernel"] != up["version"]:
            return "root file system %s with the kernel of %s" % (up["version"], up["kernel"])
        slot = up["slot"] if self.kind == "slot" else "A"
        fw = self.chain.firmware_by.get((self.kind, version))
        k_at, r_at = PLACES[self.kind][slot]
        if fw is None or self.read_bank(k_at, len(fw.kernel)) != fw.kernel or \
                self.read_bank(r_at, len(fw.root)) != fw.root:
            return "slot %s does not hold firmware %d byte for byte" % (slot, version)
        if self.kind == "slot" and not any(c.valid for c in self.env_copies()):
            return "no valid environment copy"
        return None

    def summary(self):
        parts = []
        for r in self.runs:
            what = r["outcome"]
            if r["up"]:
                what = "%s%s v%s" % ("direct " if r["direct"] else "", r["up"].get("slot", "-"), r["up"]["version"])
            elif r["started"]:
                what = "%s %s" % ("+".join(r["started"]), r["outcome"])
            parts.append(what)
        return ", ".join(parts)

    def save(self):
        with open(os.path.join(self.dir, "session.json"), "w") as f:
            json.dump({"kind": self.kind, "runs": [{k: v for k, v in r.items() if k != "lines"} for r in self.runs],
                       "cut": self.cut_done, "errors": self.errors}, f, indent=1)


# ----- what a pull is ---------------------------------------------------------
def pull(chain, kind, name, cut):
    """The board boots its factory firmware (started directly: the tree and
    command line U-Boot would pass), starts an update to version 2 and loses
    power at the cut; then it is powered on twice. Returns a result dict."""
    s = Session(chain, kind, name)
    pkg = chain.packages["slot-2" if kind == "slot" else "inplace-2"]
    rec = s.run("update", pkg, direct=True, cut=cut)
    while rec["outcome"] == "reboot" and s.cut_done is None:  # the cut falls into the new firmware's first start
        rec = s.run("off", cut=cut)
    if s.cut_done is None and rec["outcome"] == "off" and cut.after_update is not None:
        # The new firmware was up and done before the moment came: a cut
        # just after the update.
        s.cut_done = {"cut": cut.name, "run": rec["n"], "t": None, "phase": "after the update"}
    result = {"name": name, "kind": kind, "cut": s.cut_done, "boots": []}
    if s.cut_done is None:
        s.errors.append("the power was never cut (%s)" % rec["outcome"])
    for _ in range(2):
        rec = s.power_on()
        why = s.complete(rec)
        result["boots"].append({"up": rec["up"], "complete": why is None, "why": why})
    result["errors"] = s.errors
    result["summary"] = s.summary()
    s.save()
    return result


def slot_cuts(chain):
    """One cut in every phase of an update of the slot board."""
    fw = chain.firmware_by[("slot", 2)]
    kb, rb = PLACES["slot"]["B"]
    return [
        Cut("download", line="chain: update start", delay=0.3),
        Cut("kernel write", region=(kb, SECTOR), want=fw.kernel[:SECTOR]),
        Cut("program write", region=(rb, SECTOR), want=fw.root[:SECTOR]),
        Cut("read-back", region=(rb + len(fw.root) - 4 * KIB, 4 * KIB), want=fw.root[-4 * KIB:]),
        # The switch writes the copy that is not current: the second.
        Cut("switch", region=(ENV_COPIES[1], 4 * KIB), changed=True),
        # In the new slot's first start, once its start-up runs: U-Boot's
        # save has written the first copy and marked the second obsolete.
        Cut("mark-good", line="chain: mark-good start", region=(ENV_COPIES[1], 4 * KIB), changed=True, boot=2),
    ]


def inplace_cuts(chain):
    fw = chain.firmware_by[("inplace", 2)]
    k_at, r_at = PLACES["inplace"]["A"]
    return [
        Cut("download", line="chain: update start", delay=0.3),
        # The old and the new kernel begin alike: the cut comes with the erase.
        Cut("kernel write", region=(k_at, SECTOR), want=b"\xff" * SECTOR),
        Cut("program write", region=(r_at, SECTOR), want=fw.root[:SECTOR]),
    ]


# ----- the scenarios -----------------------------------------------------------
def first_update(chain):
    """Factory board: U-Boot starts A; update to 2 into B; U-Boot starts B,
    the start-up confirms it; a further reboot stays on B."""
    s = Session(chain, "slot", "first_update")
    fails = []
    rec = s.run("update", chain.packages["slot-2"])
    if not (rec["up"] and rec["up"]["slot"] == "A" and rec["up"]["version"] == "1"):
        fails.append("the first boot did not start firmware 1 from A: %s" % s.summary())
    if rec["outcome"] != "reboot":
        fails.append("the update did not end in the tool's reboot (%s)" % rec["outcome"])
    if s.read_bank(*PLACES["slot"]["A"][:1], len(chain.fw[("slot", 1)].kernel)) != chain.fw[("slot", 1)].kernel:
        fails.append("slot A's kernel changed")
    second = s.run("reboot")
    third = s.run("off")
    for r, n in ((second, 2), (third, 3)):
        why = s.complete(r)
        if why or r["up"]["slot"] != "B" or r["up"]["version"] != "2":
            fails.append("boot %d: not firmware 2 from B (%s)" % (n, why or r["up"]))
        if not any(line.startswith("chain: mark-good rc=0") and "slot B is good" in line for line in r["lines"]):
            fails.append("boot %d: the start-up did not confirm B" % n)
    env = s.current_env() or {}
    if (env.get("BOOT_ORDER"), env.get("BOOT_B_LEFT")) != ("B A", "3"):
        fails.append("environment after the confirmed boot: %r" % {k: v for k, v in env.items() if k.startswith("BOOT")})
    return s, fails


def never_comes_up(chain):
    """Firmware 3, whose init never comes up, into B: U-Boot tries it its
    three times, then starts A again, unchanged; -slots there says so."""
    s = Session(chain, "slot", "never_comes_up")
    fails = []
    a_before = [s.read_bank(at, n) for at, n in zip(PLACES["slot"]["A"], (8 * MIB, 20 * MIB))]
    rec = s.run("update", chain.packages["bad-3"], direct=True)
    if rec["outcome"] != "reboot":
        fails.append("the update of firmware 3 did not end in the tool's reboot (%s)" % rec["outcome"])
    rec = s.power_on("slots")
    tried = [x for r in s.runs[1:] for x in r["started"]]
    if tried != ["B", "B", "B", "A"]:
        fails.append("U-Boot started %s, not B three times and then A" % tried)
    if not (rec["up"] and rec["up"]["slot"] == "A" and rec["up"]["version"] == "1") or s.complete(rec):
        fails.append("the board did not come back to firmware 1 in A: %s" % s.summary())
    if [s.read_bank(at, n) for at, n in zip(PLACES["slot"]["A"], (8 * MIB, 20 * MIB))] != a_before:
        fails.append("slot A changed")
    report = [line[len("chain: slots: "):] for line in rec["lines"] if line.startswith("chain: slots: ")]
    said_a = any(line.startswith("slot A: ") and "booted" in line.split(", ") for line in report)
    said_b = any(line.startswith("slot B: 0 of 3 boot attempts left") for line in report)
    if not (said_a and said_b):
        fails.append("update -slots did not say that A runs and B has no attempts left: %r" % report)
    s.report = report
    return s, fails


def window(chain, kind):
    """Seconds from the update's start until the new firmware runs
    (confirmed, on the slot board), measured on an uncut session."""
    s = Session(chain, kind, "window-" + kind)
    s.run("update", chain.packages["slot-2" if kind == "slot" else "inplace-2"], direct=True)
    s.run("off")
    start = s.event_time(1, "chain: update start")
    end = s.event_time(2, "chain: mark-good rc=" if kind == "slot" else "chain: up ")
    s.save()
    if start is None or end is None:
        raise SystemExit("chain: the uncut update of the %s board did not run through; see %s" % (kind, s.dir))
    return end - start


PHASES = {
    "slot": ["download", "kernel write and read-back", "between the writes", "program write and read-back",
             "switch", "after the switch", "boot loader", "kernel start", "start-up", "mark-good",
             "after the update"],
    "inplace": ["download", "kernel write", "program write", "after the writes", "boot loader", "kernel start",
                "start-up", "after the update"],
}


def table(results, seed, n, windows):
    """The real-chain table (markdown) of the pulls."""
    lines = ["Pulls: %d a board at random moments (seed %d), uniform over the update's window: from its start until "
             "the new firmware runs (slot board: %.1f s, to its confirmation; in-place board: %.1f s). After "
             "each cut the board is powered on twice." % (n, seed, windows["slot"], windows["inplace"]), "",
             "| phase of the cut | slot board: cuts | slot: no complete firmware | in-place board: cuts | "
             "in-place: no complete firmware |", "|---|---|---|---|---|"]
    count = {}
    for r in results:
        phase = (r["cut"] or {}).get("phase", "not cut")
        bad = not all(b["complete"] for b in r["boots"]) or bool(r["errors"])
        c = count.setdefault(phase, {"slot": [0, 0], "inplace": [0, 0]})
        c[r["kind"]][0] += 1
        c[r["kind"]][1] += bad
    order = PHASES["slot"] + [p for p in PHASES["inplace"] if p not in PHASES["slot"]]
    order += sorted(p for p in count if p not in order)
    tot = {"slot": [0, 0], "inplace": [0, 0]}
    for phase in order:
        if phase not in count:
            continue
        c = count[phase]
        cells = []
        for kind in ("slot", "inplace"):
            cells += [str(c[kind][0]) if c[kind][0] else "-", str(c[kind][1]) if c[kind][0] else "-"]
            tot[kind][0] += c[kind][0]
            tot[kind][1] += c[kind][1]
        lines.append("| %s | %s |" % (phase, " | ".join(cells)))
    share = lambda k: "%d of %d (%.1f %%)" % (tot[k][1], tot[k][0], 100.0 * tot[k][1] / max(tot[k][0], 1))
    lines.append("| **all** | %d | **%s** | %d | **%s** |" % (tot["slot"][0], share("slot"), tot["inplace"][0],
                                                             share("inplace")))
    return "\n".join(lines) + "\n"


def run_pulls(chain, n, seed, jobs, table_file):
    print("chain: %d pulls a board, seed %d (repeat: scripts/power-pull.sh %d %d)" % (n, seed, n, seed))
    rnd = random.Random(seed)
    with pinned_pool(2) as ex:
        windows = dict(zip(("slot", "inplace"), ex.map(lambda k: window(chain, k), ("slot", "inplace"))))
    print("chain: update windows: slot board %.1f s, in-place board %.1f s" % (windows["slot"], windows["inplace"]))
    plan = [(kind, i, rnd.uniform(0, windows[kind] * 0.97)) for i in range(n) for kind in ("slot", "inplace")]
    results, failed = [], 0
    with pinned_pool(jobs) as ex:
        futs = {ex.submit(pull, chain, kind, "pull-%s-%03d" % (kind, i), Cut("random", after_update=at)): (kind, i, at)
                for kind, i, at in plan}
        for fut in concurrent.futures.as_completed(futs):
            kind, i, at = futs[fut]
            r = fut.result()
            r["at"] = round(at, 2)
            results.append(r)
            good = all(b["complete"] for b in r["boots"]) and not r["errors"]
            failed += kind == "slot" and not good
            print("chain: pull %s %03d at %.2f s (%s): %s; %s" % (
                kind, i, at, (r["cut"] or {}).get("phase", "not cut"), r["summary"],
                "complete firmware" if good else "NO complete firmware: %s" % (
                    r["errors"] or [b["why"] for b in r["boots"] if b["why"]])), flush=True)
    results.sort(key=lambda r: r["name"])
    with open(os.path.join(chain.out, "pulls.json"), "w") as f:
        json.dump({"seed": seed, "n": n, "windows": windows, "results": results}, f, indent=1)
    text = table(results, seed, n, windows)
    print(text)
    if table_file:
        write_table(table_file, text)
    return 0 if failed == 0 else 1


def write_table(path, text):
    """Puts the table between the chain-table markers of path."""
    with open(path) as f:
        doc = f.read()
    begin, end = "<!-- chain-table -->\n", "<!-- /chain-table -->"
    if begin not in doc or end not in doc:
        raise SystemExit("chain: %s has no %s ... %s markers" % (path, begin.strip(), end))
    head, rest = doc.split(begin, 1)
    with open(path, "w") as f:
        f.write(head + begin + text + end + rest.split(end, 1)[1])


def run_scenarios(chain, jobs):
    ok = True
    passed = failed = 0
    with pinned_pool(jobs) as ex:
        fut_first = ex.submit(first_update, chain)
        fut_bad = ex.submit(never_comes_up, chain)
        fut_slot = [ex.submit(pull, chain, "slot", "slot-" + c.name.replace(" ", "_"), c) for c in slot_cuts(chain)]
        fut_in = [ex.submit(pull, chain, "inplace", "inplace-" + c.name.replace(" ", "_"), c)
                  for c in inplace_cuts(chain)]
        for fut, label in ((fut_first, "first update"), (fut_bad, "firmware that never comes up")):
            s, fails = fut.result()
            s.save()
            fails += s.errors
            ok &= not fails
            passed, failed = passed + (not fails), failed + bool(fails)
            print("chain: %s: %s; %s" % (label, s.summary(), "passed" if not fails else "FAILED"))
            for f in fails:
                print("chain:   %s" % f)
            if getattr(s, "report", None):
                print("chain:   update -slots: %s" % " | ".join(s.report))
        for fut in fut_slot:
            r = fut.result()
            fails = list(r["errors"])
            for i, b in enumerate(r["boots"], 1):
                if not b["complete"]:
                    fails.append("power-on %d after the cut: %s" % (i, b["why"]))
            ok &= not fails
            passed, failed = passed + (not fails), failed + bool(fails)
            cut = r["cut"] or {}
            print("chain: slot board, cut at %s (in %s, run %s, %.1f s): %s; %s" % (
                r["name"][5:].replace("_", " "), cut.get("phase"), cut.get("run"), cut.get("t", 0), r["summary"],
                "passed" if not fails else "FAILED"))
            for f in fails:
                print("chain:   %s" % f)
        for fut in fut_in:
            r = fut.result()
            cut = r["cut"] or {}
            good = all(b["complete"] for b in r["boots"])
            # Measured, not required: except for a cut before the first write,
            # an in-place board is expected not to come up.
            fails = list(r["errors"])
            expect = r["name"].endswith("download")
            if good != expect:
                fails.append("expected %s firmware after this cut" % ("a complete" if expect else "no complete"))
            ok &= not fails
            passed, failed = passed + (not fails), failed + bool(fails)
            print("chain: in-place board, cut at %s (in %s, %.1f s): %s; %s; %s" % (
                r["name"][8:].replace("_", " "), cut.get("phase"), cut.get("t", 0), r["summary"],
                "boots a complete firmware" if good else "no complete firmware (%s)" % r["boots"][0]["why"],
                "passed" if not fails else "FAILED"))
            for f in fails:
                print("chain:   %s" % f)
    print("chain: %d passed, %d failed" % (passed, failed))
    return ok


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[1] not in ("scenarios", "pulls", "table"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    out, what = args[0], args[1]
    if what == "table":  # the table again from OUT/pulls.json
        with open(os.path.join(out, "pulls.json")) as f:
            saved = json.load(f)
        for r in saved["results"]:
            if r["errors"] == ["the power was never cut (off)"]:  # sweeps before the "after the update" phase
                r["errors"], r["cut"] = [], {"cut": "random", "run": None, "t": None, "phase": "after the update"}
        text = table(saved["results"], saved["seed"], saved["n"], saved["windows"])
        print(text)
        if len(args) > 3 and args[2] == "--table":
            write_table(args[3], text)
        return 0
    jobs = int(os.environ.get("CHAIN_JOBS", os.cpu_count() or 1))
    t0 = time.monotonic()
    chain = Chain(out)
    print("chain: images and packages made in %.0f s (root images %s)" % (
        time.monotonic() - t0, ", ".join("%s-%d %d KiB" % (k, v, len(f.root) // KIB) for (k, v), f in chain.fw.items())))
    if what == "scenarios":
        ok = run_scenarios(chain, jobs)
        print("chain: scenarios %s in %.0f s" % ("passed" if ok else "FAILED", time.monotonic() - t0))
        return 0 if ok else 1
    n = int(args[2]) if len(args) > 2 else 200
    opts = dict(zip(args[3::2], args[4::2]))
    seed = int(opts.get("--seed", int(time.time()) % 100000))
    jobs = int(opts.get("--jobs", jobs))
    return run_pulls(chain, n, seed, jobs, opts.get("--table"))


if __name__ == "__main__":
    sys.exit(main())
