# SPDX-License-Identifier: Apache-2.0
"""The virtual recorder: a sandbox in which the unmodified `update` binary
finds the device it expects at the device's absolute paths.

A Recorder owns a private work directory (removed by close()):
  results/   bound to /results inside; the simulated flash and every record
             (see sim/flashsim.h and sim/record.h), and after each run a copy
             of the recorder's /tmp and /var under results/fs/
  root/      the mount point of the recorder's root (a tmpfs built inside the
             sandbox's mount namespace by sim/stage2.py; empty on the host)
  srv/       files served by the sandbox's servers (tftp/, ftp/, http/)
Each run() starts a fresh sandbox (private mount, PID and network namespaces,
children killed with the launcher) on the same flash and results, runs one
command under the recorder's init and returns its exit status and output.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

import bootsim

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_ADDR = "198.51.100.1"  # the servers' fixed address inside every sandbox
SERVER_NAME = "server.test"
# Sanitizer settings of the host's environment reach the processes of the
# recorder, so a sanitizer build of the tool runs there with its reports on
# its standard error.
SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
DEBIAN_PYTHON = "/usr/bin/python3"

# The simulated flash is the tool's own flash layout: the build writes the
# C++ tables of board profiles and flash layouts to <build>/sim/boards.json
# (tools/boardtables.cpp). /dev/mtdN is the layout entry the table gives that
# device; an mtd of 0..11 the layout has no entry for is a spare partition of
# four erase blocks placed past the chip.
NAND_OOB = 64  # spare bytes of a simulated NAND page (the tool never sees them)
MTD_COUNT = 12
_TABLES = {}


def board_tables(build_dir=None):
    """The tool's board profiles and flash layouts as the build wrote them:
    {"profiles": [...], "layouts": [...]} (see tools/boardtables.cpp)."""
    path = os.path.join(find_build(build_dir), "sim", "boards.json")
    if path not in _TABLES:
        if not os.path.exists(path):
            raise FileNotFoundError("missing build output %s (build the project first)" % path)
        with open(path) as f:
            _TABLES[path] = json.load(f)
    return _TABLES[path]


def layout_table(layout, build_dir=None):
    """The row of one flash layout id."""
    for row in board_tables(build_dir)["layouts"]:
        if row["id"] == layout:
            return row
    raise ValueError("no flash layout %r in the tool's tables" % layout)


# The simulated flash's timing model (Recorder(timing=True), off by default):
# typical datasheet figures of the parts such recorders carry; docs/benchmarks.md
# names them. t_unit is the program unit in bytes, t_read_ns and t_program_ns
# the time per unit, t_erase_ns per erase block, t_byte_ps the bus transfer
# per byte in picoseconds.
TIMING = {
    # 1 Gbit SLC NAND, 2 KiB pages, 128 KiB blocks, 8-bit bus (Micron
    # MT29F1G08ABAEA class): tR 25 us, tPROG 200 us, tBERS 700 us, tRC 25 ns.
    "nand": {"t_unit": 2048, "t_read_ns": 25000, "t_program_ns": 200000, "t_erase_ns": 700000,
             "t_byte_ps": 25000},
    # 128 Mbit SPI NOR, 256-byte program pages, 64 KiB erase blocks, read at
    # 50 MHz on one data line (Winbond W25Q128JV class): tPP 0.4 ms, 64 KiB
    # block erase 150 ms, 160 ns a byte on the bus.
    "nor": {"t_unit": 256, "t_read_ns": 0, "t_program_ns": 400000, "t_erase_ns": 150000000,
            "t_byte_ps": 160000},
}

DEFAULT_VERSION = "PUB:B0122P14\nNEW:B0122P14\nINN:NVR9-B0122P14-L01\nBUILD:2016-03-21 10:20:30\n"
DEFAULT_CMDLINE = "console=ttyS0,115200 mem=256M root=/dev/mtdblock5 rootfstype=squashfs"


def partitions(layout, flash=None, build_dir=None):
    """(geometry dict, [(index, name, chip offset, size)]) of a flash layout,
    on the layout's own kind of chip unless flash ("nand" or "nor") says
    otherwise. Offsets are relative to the chip's first byte."""
    row = layout_table(layout, build_dir)
    flash = flash or row["flash"]
    if flash == "nand" and row["page_size"] <= 1:
        raise ValueError("layout %d is a NOR map: it has no NAND page" % layout)
    erase = row["erase_size"]
    chip_entry = row["entries"][0]
    base, chip = chip_entry["offset"], chip_entry["size"]
    # A slot layout's slot B partitions have devices of their own.
    slot_b = row["slots"]["b_entries"] if row.get("slots") else []
    by_mtd = {e["mtd"]: e for e in row["entries"] + slot_b if e["mtd"] >= 0}
    parts, spare_at = [], chip
    for idx in range(MTD_COUNT):
        entry = by_mtd.get(idx)
        if entry is None:
            name, off, size = "spare%d" % idx, base + spare_at, 4 * erase
            spare_at += 4 * erase
        else:
            name, off, size = entry["name"], entry["offset"], entry["size"]
        parts.append((idx, name, off - base, size))
    nand = flash == "nand"
    # MEMGETBADBLOCK: today's kernels answer it on every MTD device, NOR
    # included (0: good; EINVAL at or past the end); kernels before 3.4 said
    # EOPNOTSUPP on a device without a bad-block table (badblock_ioctl=False).
    geom = {"type": 4 if nand else 3, "erasesize": erase, "writesize": row["page_size"] if nand else 1,
            "oobsize": NAND_OOB if nand else 0, "chip": spare_at, "badblock_ioctl": 1}
    return geom, parts


def proc_mtd(parts, erase):
    lines = ["dev:    size   erasesize  name"]
    lines += ['mtd%d: %08x %08x "%s"' % (i, size, erase, name) for i, name, _, size in parts]
    return "\n".join(lines) + "\n"


def fw_env_config(layout, build_dir=None):
    """/etc/fw_env.config of a slot layout (libubootenv's format: DEVICE
    OFFSET ENVSIZE SECTORSIZE SECTORS), or None for a layout without slots."""
    slots = layout_table(layout, build_dir).get("slots")
    if not slots:
        return None
    return "".join("%s 0x0 0x%x 0x%x %d\n" % (e["device"], e["env_size"], e["sector_size"], e["sectors"])
                   for e in slots["env"])


def make_ca(directory):
    """Creates a test certificate authority and a server certificate for the
    sandbox servers' address and name (keys are made here, never kept)."""
    os.makedirs(directory, exist_ok=True)
    ca_key, ca_crt = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.crt")
    key, csr, crt = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s,IP:%s\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n" % (SERVER_NAME, SERVER_ADDR))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_crt, "-days", "3", "-subj", "/CN=vrec test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + SERVER_NAME)
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
        "-days", "3", "-extfile", ext)
    os.chmod(key, 0o600)
    return directory


def find_build(build_dir=None):
    """The build directory holding src/app/update and sim/ (UPDATE_BUILD_DIR,
    else build/host of the source tree)."""
    build_dir = build_dir or os.environ.get("UPDATE_BUILD_DIR") or os.path.join(HERE, "..", "build", "host")
    return os.path.abspath(build_dir)


_USERNS = []


def needs_userns():
    """True when the sandboxes need a user namespace of their own: without
    root, or as a root that may not make namespaces (a confined container)."""
    if not _USERNS:
        if os.geteuid() != 0:
            _USERNS.append(True)
        else:
            probe = subprocess.run(["unshare", "--mount", "--pid", "--net", "--fork", "true"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _USERNS.append(probe.returncode != 0)
    return _USERNS[0]


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr

    def __repr__(self):
        return "Result(rc=%r, stdout=%r, stderr=%r)" % (self.returncode, self.stdout[-2000:], self.stderr[-2000:])


class Recorder:
    """One virtual recorder (see the module text). Settings are keyword
    arguments; files for the recorder's root go in `files` ({path: data} or
    {path: (data, mode)}), placed before each run."""

    def __init__(self, layout=9, flash=None, board_type="NVR-9-TEST", uboot_rev="U-Boot 2010.06-58",
                 cmdline=DEFAULT_CMDLINE,
                 version=DEFAULT_VERSION, env="", devcap=None, rmc=True, servers=False,
                 ftp_user="nvr", ftp_password="secret", http_server="own", ftp_server="own",
                 nginx_server="", ca_dir=None, build_dir=None, workdir=None,
                 files=None, tool=None, badblock_ioctl=None, timing=False, slot=None):
        self.build = find_build(build_dir)
        self.tool = tool or os.path.join(self.build, "src", "app", "update")
        self.simbin = os.path.join(self.build, "sim", "vrec-tool")
        self.simlib = os.path.join(self.build, "sim", "libvrecsim.so")
        for path in (self.tool, self.simbin, self.simlib):
            if not os.path.exists(path):
                raise FileNotFoundError("missing build output %s (build the project first)" % path)
        self.flash = flash or layout_table(layout, self.build)["flash"]
        self.layout = layout
        self.geom, self.parts = partitions(layout, self.flash, self.build)
        if badblock_ioctl is not None:  # False: MEMGETBADBLOCK says EOPNOTSUPP
            self.geom["badblock_ioctl"] = 1 if badblock_ioctl else 0
        # True: the flash type's typical figures; a dict: figures of one's own.
        self.timing = dict(TIMING[self.flash]) if timing is True else dict(timing or {})
        self.board_type, self.uboot_rev, self.cmdline = board_type, uboot_rev, cmdline
        self.version, self.env, self.devcap, self.rmc = version, env, devcap, rmc
        self.ftp_user, self.ftp_password = ftp_user, ftp_password
        if http_server not in ("own", "nginx") or ftp_server not in ("own", "vsftpd"):
            raise ValueError("unknown server %r / %r" % (http_server, ftp_server))
        self.http_server, self.ftp_server, self.nginx_server = http_server, ftp_server, nginx_server
        self.files = dict(files or {})
        self.want_servers = servers
        self.dir = workdir or tempfile.mkdtemp(prefix="vrec-")
        self.results = os.path.join(self.dir, "results")
        self.srv = os.path.join(self.dir, "srv")
        self.ca_dir = ca_dir
        self._servers = None
        self._make_state()
        self._make_slots(slot)

    # ----- state on the host --------------------------------------------
    def _make_state(self):
        for sub in ("results/flash", "results/sim/status", "results/sim/count", "root"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        g = self.geom
        lines = ["%s %d" % (k, g[k]) for k in ("type", "erasesize", "writesize", "oobsize", "chip", "badblock_ioctl")]
        lines += ["mtd %d %d %d" % (i, off, size) for i, _, off, size in self.parts]
        lines += ["%s %d" % (k, v) for k, v in sorted(self.timing.items())]
        self._write(os.path.join(self.results, "sim", "geometry"), "\n".join(lines) + "\n")
        self._write(os.path.join(self.results, "sim", "faults"), "")
        with open(os.path.join(self.results, "flash", "chip.img"), "wb") as f:
            f.truncate(g["chip"])  # sparse: reads as erased (stored inverted)
        if g["type"] == 4:
            with open(os.path.join(self.results, "flash", "pages"), "wb") as f:
                f.truncate(g["chip"] // g["writesize"])
        self._write(os.path.join(self.results, "rmc_test"), "")

    def _make_slots(self, slot):
        """A layout with slots gets /etc/fw_env.config. Booted from `slot`
        ("A" or "B"), the board has the factory's environment in both copies
        (that slot first, full counts) and the slot on its kernel command
        line; without, blank copies and no slot until reboot()."""
        self.booted, self.boots = None, []
        slots = layout_table(self.layout, self.build).get("slots")
        self.env_rows = slots["env"] if slots else None
        if slots:
            self.files.setdefault("/etc/fw_env.config", fw_env_config(self.layout, self.build))
        if slot is None:
            return
        if slot not in bootsim.SLOTS or not slots:
            raise ValueError("slot %r: layout %d has slots %s" % (slot, self.layout, "A, B" if slots else "none"))
        env = {"BOOT_ORDER": " ".join([slot] + [s for s in bootsim.SLOTS if s != slot])}
        env.update({"BOOT_%s_LEFT" % s: str(bootsim.FULL) for s in bootsim.SLOTS})
        bootsim.store_both(self, self.env_rows, env)
        self.booted = slot

    @staticmethod
    def _write(path, data):
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)

    def set_status(self, tool, *statuses):
        """Exit statuses of the simulator `tool` for its next calls (the last
        repeats; 0 means act normally). Counting restarts."""
        self._write(os.path.join(self.results, "sim", "status", tool), " ".join(str(s) for s in statuses) + "\n")
        count = os.path.join(self.results, "sim", "count", tool)
        if os.path.exists(count):
            os.unlink(count)

    def add_fault(self, kind, mtd, block, count=None):
        """Injects a fault: kind "bad" (a bad block), "erase", "write" or
        "read" (EIO at that erase block of /dev/mtdN), or "nvram" (set request
        fails). A count limits how many accesses fail."""
        line = "%s %s %s" % (kind, mtd, block) + ("" if count is None else " %d" % count)
        with open(os.path.join(self.results, "sim", "faults"), "a") as f:
            f.write(line + "\n")

    def power_cut(self, k):
        """Cuts the power at the k-th write or erase that reaches the flash
        (k 0: only count them): the operation is not performed and every
        process of the recorder is killed at once. Counting restarts."""
        self._write(os.path.join(self.results, "sim", "cut"), "%d 0\n" % k)
        at = os.path.join(self.results, "sim", "cut_at")
        if os.path.exists(at):
            os.unlink(at)

    def flash_ops(self):
        """(writes and erases counted since power_cut(), the cut operation's
        words or None)."""
        words = open(os.path.join(self.results, "sim", "cut")).read().split()
        at = os.path.join(self.results, "sim", "cut_at")
        cut = open(at).read().split() if os.path.exists(at) else None
        return int(words[1]), cut

    # ----- reading the results ------------------------------------------
    def device_time(self):
        """With the timing model: the flash's device time used so far, in
        seconds, in all and per kind, and the operation counts; zeros without."""
        path = os.path.join(self.results, "sim", "device_ns")
        words = open(path).read().split() if os.path.exists(path) else []
        a = [int(w) for w in words] + [0] * (7 - len(words))
        return {"total": a[0] / 1e9, "read": a[1] / 1e9, "program": a[2] / 1e9, "erase": a[3] / 1e9,
                "reads": a[4], "programs": a[5], "erases": a[6]}

    def reset_device_time(self):
        path = os.path.join(self.results, "sim", "device_ns")
        if os.path.exists(path):
            os.remove(path)

    def calls(self, tool=None):
        """Recorded calls, oldest first: dicts with tool, argv and status."""
        path = os.path.join(self.results, "calls.log")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            out = [json.loads(line.decode("utf-8", "surrogateescape")) for line in f if line.strip()]
        return [c for c in out if tool is None or c["tool"] == tool]

    def read_flash(self, mtd, offset=0, length=None):
        """Bytes of /dev/mtdN as the device holds them."""
        _, _, off, size = self.parts[mtd]
        length = size - offset if length is None else length
        with open(os.path.join(self.results, "flash", "chip.img"), "rb") as f:
            f.seek(off + offset)
            data = f.read(length)
        data += b"\0" * (length - len(data))
        return data.translate(_INVERT)

    def write_flash(self, mtd, data, offset=0):
        """Presets flash content (as if programmed at the factory)."""
        _, _, off, _ = self.parts[mtd]
        with open(os.path.join(self.results, "flash", "chip.img"), "r+b") as f:
            f.seek(off + offset)
            f.write(bytes(data).translate(_INVERT))
        if self.geom["type"] == 4:
            ws = self.geom["writesize"]
            first, last = (off + offset) // ws, (off + offset + len(data) - 1) // ws
            with open(os.path.join(self.results, "flash", "pages"), "r+b") as f:
                f.seek(first)
                f.write(b"\1" * (last - first + 1))

    def erase_flash(self, mtd, offset, length):
        """Erases a range of /dev/mtdN (whole erase blocks) as the device would."""
        _, _, off, _ = self.parts[mtd]
        with open(os.path.join(self.results, "flash", "chip.img"), "r+b") as f:
            f.seek(off + offset)
            f.write(bytes(length))  # stored inverted: zero is erased
        if self.geom["type"] == 4:
            ws = self.geom["writesize"]
            with open(os.path.join(self.results, "flash", "pages"), "r+b") as f:
                f.seek((off + offset) // ws)
                f.write(bytes(length // ws))

    def is_bad(self, mtd, block):
        """True when erase block `block` of /dev/mtdN is bad (a "bad" fault of
        any partition covering that chip block; NAND only)."""
        if self.geom["type"] != 4:
            return False
        erase = self.geom["erasesize"]
        chip_block = self.parts[mtd][2] // erase + block
        with open(os.path.join(self.results, "sim", "faults")) as f:
            for words in (line.split() for line in f):
                if len(words) >= 3 and words[0] == "bad" and words[1].isdigit() and int(words[1]) < len(self.parts):
                    if self.parts[int(words[1])][2] // erase + int(words[2], 0) == chip_block:
                        return True
        return False

    # ----- the boot loader of a slot board (sim/bootsim.py) --------------
    def boot_env(self):
        """The boot loader's current environment as a dict (None: no valid copy)."""
        return bootsim.load(self, self.env_rows)

    def boot_env_copies(self):
        """[bootsim.Copy(valid, flag, vars)] of both environment copies."""
        return bootsim.read_copies(self, self.env_rows)

    def reboot(self, loads=None):
        """Boots the board again: the boot decision (bootsim.decide) on the
        flash's environment, saved as the boot loader would; the next run()
        has the started slot's command line. loads: the slots whose kernel
        starts (default all). Returns the slot started, or None."""
        if self.env_rows is None:
            raise ValueError("layout %d has no slots" % self.layout)
        decision = bootsim.decide(self.boot_env() or {}, loads)  # no valid copy: U-Boot's empty default
        for env in decision.saved:
            bootsim.store(self, self.env_rows, env)
        self.booted = decision.slot
        self.boots.append(decision)
        return decision.slot

    def nvram(self):
        """[(name, value)] of every nvram set request, oldest first."""
        path = os.path.join(self.results, "nvram.bin")
        if not os.path.exists(path):
            return []
        data = open(path, "rb").read()
        recs = [data[i:i + 1088] for i in range(0, len(data), 1088)]
        cut = lambda b: b.split(b"\0", 1)[0].decode("latin-1")
        return [(cut(r[:64]), cut(r[64:])) for r in recs]

    def file(self, path):
        """Content of a file of the recorder's /tmp or /var as the last run left it."""
        with open(os.path.join(self.results, "fs", path.lstrip("/")), "rb") as f:
            return f.read()

    def rmc_test(self):
        return open(os.path.join(self.results, "rmc_test"), "rb").read()

    def reboot_requests(self):
        return [c for c in self.calls("init") if c["argv"][:1] == ["SIGTERM"]]

    # ----- servers --------------------------------------------------------
    def serve(self, name, data, where=("tftp", "ftp", "http")):
        """Puts a file on the servers (readable by the TFTP server's user)."""
        for kind in ([where] if isinstance(where, str) else where):
            path = os.path.join(self.srv, kind, name.lstrip("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            self._write(path, data)
            os.chmod(path, 0o644)

    def http_rules(self, rules):
        """Per-path behaviour of the HTTP(S) server: {path: {"status": 404,
        "body": text, "redirect": location, "chunked": True, "stall_after": N,
        "stall_seconds": S, "no_range": True, "drop_after": N (close),
        "reset_after": N (reset), "empty": True (no reply), "headers":
        [[name, value]], "serve": other path}}, or {path: {"sequence": [rule,
        ...]}}: one rule for each request of the path in turn, the last for
        every later one. Read on every request."""
        self._write(os.path.join(self.srv, "http_rules.json"), json.dumps(rules))

    def http_log(self):
        """Requests the HTTP(S) server saw: dicts with method, path, range
        (None without one), status and tls; nginx adds proto ("HTTP/2.0")."""
        path = os.path.join(self.srv, "http.log")
        out = [json.loads(l) for l in open(path)] if os.path.exists(path) else []
        for e in out:
            if "proto" in e:  # nginx's log holds texts only
                e.update(range=e["range"] or None, status=int(e["status"]), tls=e["tls"] == "on")
        return out

    def nft(self, script):
        """Runs an nftables script in the servers' network (to drop or delay
        their packets)."""
        return self.servers_exec(["nft", "-f", "-"], input=script.encode(), capture_output=True, check=True)

    def start_servers(self):
        if self._servers:
            return
        if self.ftp_server == "vsftpd" and needs_userns():
            # Its unprivileged half runs as "nobody", whom a user namespace does not map.
            raise RuntimeError("vsftpd needs a root launcher that may make namespaces")
        if self.ca_dir is None:
            self.ca_dir = make_ca(os.path.join(self.dir, "ca"))
        for kind in ("tftp", "ftp", "http"):
            os.makedirs(os.path.join(self.srv, kind), exist_ok=True)
        os.chmod(self.srv, 0o755)
        os.chmod(os.path.join(self.srv, "tftp"), 0o755)
        if not os.path.exists(os.path.join(self.srv, "http_rules.json")):
            self.http_rules({})
        conf = {"address": SERVER_ADDR, "srv": self.srv, "ftp_user": self.ftp_user,
                "ftp_password": self.ftp_password, "cert": os.path.join(self.ca_dir, "server.crt"),
                "key": os.path.join(self.ca_dir, "server.key"), "name": SERVER_NAME,
                "http": self.http_server, "ftp": self.ftp_server, "nginx_server": self.nginx_server,
                "run": os.path.join(self.dir, "run"),
                "nogroups": os.path.join(self.build, "sim", "libvrecnogroups.so") if needs_userns() else None}
        conf_path = os.path.join(self.dir, "servers.json")
        self._write(conf_path, json.dumps(conf))
        ns = ["--user", "--map-root-user"] if needs_userns() else []
        cmd = ["setpriv", "--pdeathsig", "KILL", "unshare", *ns, "--mount", "--net", "--pid", "--fork", "--kill-child",
               DEBIAN_PYTHON, "-I", os.path.join(HERE, "servers.py"), conf_path]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = proc.stdout.readline()
        if line.strip() != b"ready":
            proc.kill()
            proc.wait()
            raise RuntimeError("the sandbox servers did not start (%r)" % line)
        self._servers = proc

    def stop_servers(self):
        if self._servers:
            self._servers.kill()
            self._servers.wait()
            self._servers = None

    def servers_exec(self, argv, **kw):
        """Runs a host program in the sandbox network (to probe the servers
        from outside the recorder)."""
        self.start_servers()
        ns = ["--user", "--preserve-credentials"] if needs_userns() else []
        return subprocess.run(["nsenter", "--target", str(self._servers.pid), *ns, "--net", *argv], **kw)

    # ----- running --------------------------------------------------------
    def _plan(self, argv, session):
        erase = self.geom["erasesize"]
        plan = {
            "root": os.path.join(self.dir, "root"), "results": self.results, "tool": self.tool,
            "simbin": self.simbin, "simlib": self.simlib, "argv": list(argv),
            "proc": {"board_type": self.board_type + "\n", "uboot_rev": self.uboot_rev + "\n",
                     "cmdline": self.cmdline + (" update.slot=" + self.booted if self.booted else "") + "\n",
                     "mtd": proc_mtd(self.parts, erase), "env": self.env},
            "rmc": self.rmc, "version": self.version, "devcap": self.devcap, "mtd_count": MTD_COUNT,
            "ca": os.path.join(self.ca_dir, "ca.crt") if self.ca_dir else None,
            "files": {p: _encode(d) for p, d in self.files.items()},
            "session": session, "server_addr": SERVER_ADDR, "server_name": SERVER_NAME, "term": os.environ.get("TERM", "dumb"),
            "sanitizer_env": {k: os.environ[k] for k in SANITIZER_VARS if k in os.environ},
        }
        path = os.path.join(self.dir, "plan.json")
        self._write(path, json.dumps(plan))
        return path

    def command(self, argv, session=False):
        """The host command line that runs argv inside a fresh sandbox. With
        session, argv gets a session of its own with its standard input, a
        terminal that is no session's yet, as controlling terminal."""
        if self.want_servers:
            self.start_servers()  # first: it makes the test CA the plan gives the recorder to trust
        plan = self._plan(argv, session)
        for name in ("fs", "exit_status"):
            path = os.path.join(self.results, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.unlink(path)
        user = ["--user", "--map-root-user"] if needs_userns() else []
        stage2 = [DEBIAN_PYTHON, "-I", "-S", os.path.join(HERE, "stage2.py"), plan]
        if self.want_servers:
            self.start_servers()
            join = ["nsenter", "--target", str(self._servers.pid), "--net"]
            if user:
                join[3:3] = ["--user", "--preserve-credentials"]
                user = []
            return ["setpriv", "--pdeathsig", "KILL", *join, "unshare", *user, "--mount", "--pid", "--fork",
                    "--kill-child", *stage2]
        return ["setpriv", "--pdeathsig", "KILL", "unshare", *user, "--mount", "--pid", "--net", "--fork",
                "--kill-child", *stage2]

    def run(self, argv, input=None, timeout=120, tty=False, check=False):
        """Runs argv (a list, or a text for the recorder's /bin/sh) in a fresh
        sandbox; returns a Result with text output."""
        if isinstance(argv, str):
            argv = ["/bin/sh", "-c", argv]
        if tty:
            return self._run_tty(self.command(argv, session=True), input, timeout)
        cmd = self.command(argv)
        proc = subprocess.run(cmd, input=input, capture_output=True, timeout=timeout,
                              stdin=None if input is not None else subprocess.DEVNULL)
        res = Result(proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace"))
        if check and res.returncode != 0:
            raise AssertionError("command failed in the recorder: %r" % res)
        return res

    def _run_tty(self, cmd, data, timeout):
        """Runs with a pseudo-terminal on the standard streams, typing `data`."""
        import pty
        master, slave = pty.openpty()
        proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        out = bytearray()
        if data:
            time.sleep(0.05)
            os.write(master, data)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        proc.wait(timeout=max(1, end - time.monotonic()))
        os.close(master)
        text = out.decode("utf-8", "replace")
        return Result(proc.returncode, text, "")

    def close(self):
        self.stop_servers()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


_INVERT = bytes(255 - i for i in range(256))


def _encode(data):
    """A file for the root as [hex, mode]; data is bytes, text, or a
    (data, mode) pair. Without a mode, files under /usr and shell scripts are
    executable."""
    data, mode = data if isinstance(data, tuple) else (data, None)
    if isinstance(data, str):
        data = data.encode()
    return [data.hex(), mode]
