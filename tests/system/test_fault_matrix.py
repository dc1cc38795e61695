# SPDX-License-Identifier: Apache-2.0
"""The fault matrix: one row a fault, each run in its own virtual recorder
against a one-image job (the kernel, "uImage", into /dev/mtd4 that holds an
old image), each naming its expected exit value, console messages and
progress file. Every row also checks that nothing is reported as success
that did not happen: a failed job prints no success line, and the kernel
partition holds the new image only when the job says it succeeded.

docs/fault-matrix.md lists the rows and their outcomes. Probe the outcomes
of the rows (without asserting) with:
    python3 tests/system/test_fault_matrix.py [BUILD_DIR] [ROW-SUBSTRING]
"""

import os
import re
import shutil
import sys
from dataclasses import dataclass, field

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "sim"))
import vreclib  # noqa: E402
from conftest import lines, missing_build  # noqa: E402

SERVER = vreclib.SERVER_ADDR
KIB = 1024
INSTALLED = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"
NEWER = {"inner": "NVR-9-A0102", "pub": "A0102"}
KERNEL_POS, KERNEL_MTD = 3, 4
IMAGE_SIZE = 64 * KIB + 7
OLD = b"\x5a" * 4096  # what /dev/mtd4 holds before the job
COUNT_AT = 2048  # the package's sub-image count
KERNEL_ENTRY = 2052 + KERNEL_POS * 144  # the kernel's table entry
PWNED = "/tmp/pwned"  # made only if an operand reached a shell
META = "a b;touch %s;`touch %s`$(touch %s)" % (PWNED, PWNED, PWNED)
# Records each argument of a device tool on a line of its own, then fails.
ARGS_TOOL = ("#!/bin/sh\n: > /tmp/args.$$\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> /tmp/args.$$; done\n"
             "cat /tmp/args.$$ >> /tmp/args; echo --- >> /tmp/args; exit 1\n")


def local(words="uImage", where="/tmp/pkg/", extra=""):
    return "/usr/bin/update -local %s %s -wait%s" % (where, words, extra)


def small_tmp(copies, extra_kib):
    """A small tmpfs over /tmp, sized in copies of the tool under test plus
    some KiB, so a row means the same for a release and a sanitizer build."""
    return "/bin/busybox mount -t tmpfs -o size=@TMP(%s,%d)@ tmpfs /tmp && " % (copies, extra_kib)


def sized_tmp(cmd, tool):
    kib = os.path.getsize(tool) // 1024
    return re.sub(r"@TMP\(([\d.]+),(\d+)\)@", lambda m: "%dk" % (float(m.group(1)) * kib + int(m.group(2))), cmd)

TFTP = "/usr/bin/update -tftp %s uImage -wait" % SERVER
CLOUD = "/usr/bin/update -mycloud http://%s/%%s uImage -wait" % SERVER
FETCH_FAILED = ["Get remote bin file failed.", "compare version failed.", "err:-1!",
                "Update failed. System reboot soon..."]
CLOUD_FAILED = ["Get remote bin file failed.", "compare version failed.", "Update failed. System reboot soon..."]
VALIDITY = ["check update valid failed.", "Update failed. System reboot soon..."]
INSTALL_FAILED = ["update uImage.bin failed! ulRet=-1", "err:-1!", "Update failed. System reboot soon..."]
DONE = ["Write flash over.", "done!"]
SHORT_META = "/tmp/p k;id`id`$(id)/"  # fits the writer's 63-character word
SIG_REFUSED = "update check signature failed."
SIG_FAILED = ["err:-4!", "Update failed. System reboot soon..."]
ROOT = os.path.join(HERE, "..", "..")
SIG_BUILDS = {"required": ("UPDATE_SIG_REQUIRED_DIR", "sig-required"), "accept": ("UPDATE_SIG_ACCEPT_DIR", "sig-accept")}


def sig_keys():
    return os.environ.get("UPDATE_SIG_KEYS") or os.path.join(ROOT, "build", "sig-keys")


def sig_tool(mode):
    env, name = SIG_BUILDS[mode]
    tool = os.path.join(os.environ.get(env) or os.path.join(ROOT, "build", name), "src", "app", "update")
    if not os.path.exists(tool) or not os.path.exists(os.path.join(sig_keys(), "a.pem")):
        missing_build("%s or the test keys missing (scripts/sig-keys.sh; cmake --preset %s)" % (tool, name))
    return tool


@dataclass
class Setup:
    """How one row builds its package and recorder; a misspelled field is a TypeError."""
    cmd: str | None  # the command line run; None: the local job on pkg_at
    servers: bool = True  # start the servers when the command fetches
    serve: bool = True  # the servers offer the package
    image_size: int = IMAGE_SIZE
    custom_size: int = 0  # a customization archive of this size; 0: none
    pkg: dict = field(default_factory=lambda: dict(NEWER))  # the package's versions
    boards: tuple = ("NVR-9-TEST",)
    pkg_extra: list = field(default_factory=list)  # further mkpackage arguments
    patch: list = field(default_factory=list)  # (offset, 32-bit value) written into the package
    truncate: int = 0  # the package cut to this many bytes; 0: whole
    sig: str | None = None  # the sig-required or sig-accept build runs instead
    sign: list = field(default_factory=list)  # test keys signing the package
    flip: list = field(default_factory=list)  # offsets of bytes flipped after signing
    cut: int = 0  # bytes cut off the end after signing
    untrusted: bool = False  # the recorder trusts another authority than the server's
    pkg_at: str = "/tmp/pkg/"  # the directory holding Program.bin
    tool_script: dict = field(default_factory=dict)  # device tools replaced by these scripts
    version: str = INSTALLED  # the installed version file
    http: dict | None = None  # rules of the HTTP server
    faults: list = field(default_factory=list)  # flash faults of the simulator
    status: dict = field(default_factory=dict)  # exit statuses of simulated tools, in turn
    force: bool = False  # the command gets -force
    image_at: int = 0  # where the new image should start in the kernel partition
    secret: str | None = None  # text never shown or logged
    word: tuple | None = None  # (tool, word) every call of the tool must get as one word


def sign(build_dir, work, package, names):
    """The package signed by the test keys `names`."""
    import subprocess
    path, out = os.path.join(work, "unsigned.bin"), os.path.join(work, "signed.bin")
    with open(path, "wb") as f:
        f.write(package)
    keys = []
    for n in names:
        keys += ["--key", os.path.join(sig_keys(), n + ".pem")]
    subprocess.run([os.path.join(build_dir, "tools", "mkpackage"), "sign", path, out] + keys, check=True,
                   capture_output=True)
    with open(out, "rb") as f:
        return f.read()

ROWS = [
    # --- server faults
    ("tftp server refused", Setup(servers=False, cmd=TFTP),
     255, ["load bin file failed! please try again!"] + FETCH_FAILED, "101", "old"),
    ("ftp server refused", Setup(servers=False, cmd="/usr/bin/update -ftp %s uImage -wait" % SERVER),
     255, FETCH_FAILED, "101", "old"),
    ("tftp file missing", Setup(serve=False, cmd=TFTP), 255, FETCH_FAILED, "101", "old"),
    ("ftp wrong password", Setup(cmd="/usr/bin/update -ftp %s uImage -username nvr -password wrongpw -wait" % SERVER,
                                secret="wrongpw"),
     255, FETCH_FAILED, "101", "old"),
    ("http refused", Setup(cmd="/usr/bin/update -mycloud http://%s:81/Program.bin uImage -wait" % SERVER),
     4, ["Http breakpoint transmission fails. err is 7/0", "err:4!"] + CLOUD_FAILED, "101", "old"),
    # The server goes silent past the 30-second low-speed window (these two
    # rows take that long; they run beside the others).
    ("http stalled before data", Setup(http={"/Program.bin": {"stall_after": 0, "stall_seconds": 35}},
                                      cmd=CLOUD % "Program.bin"),
     4, ["Http breakpoint transmission fails. err is 28/200", "err:4!"] + CLOUD_FAILED, "101", "old"),
    # The resumed request stalls again; what came is too small for a package.
    ("http stalled after data", Setup(http={"/Program.bin": {"stall_after": 20000, "stall_seconds": 60}},
                                     cmd=CLOUD % "Program.bin"),
     2, ["Http breakpoint transmission fails. err is 28/206", "err:2!"] + CLOUD_FAILED, "101", "old"),
    ("http dropped mid-transfer", Setup(http={"/Program.bin": {"stall_after": 20000, "stall_seconds": 0}},
                                       cmd=CLOUD % "Program.bin"),
     4, ["Http breakpoint transmission fails. err is 18/200", "err:4!"] + CLOUD_FAILED, "101", "old"),
    ("http 404", Setup(http={"/Program.bin": {"status": 404, "body": "<html>no</html>"}}, cmd=CLOUD % "Program.bin"),
     2, ["Http breakpoint transmission fails. err is 0/404", "err:2!"] + CLOUD_FAILED, "101", "old"),
    ("http redirect loop", Setup(http={"/loop": {"redirect": "/loop"}}, cmd=CLOUD % "loop"),
     4, ["Http breakpoint transmission fails. err is 47/302", "err:4!"] + CLOUD_FAILED, "101", "old"),
    ("https untrusted certificate", Setup(untrusted=True, cmd="/usr/bin/update -mycloud https://%s/Program.bin uImage "
                                                             "-wait" % vreclib.SERVER_NAME),
     4, ["Http breakpoint transmission fails. err is 60/0", "err:4!"] + CLOUD_FAILED, "101", "old"),
    # --- the recorder's own faults
    ("/tmp full during fetch", Setup(cmd=small_tmp(1, 400) + TFTP, image_size=1024 * KIB),
     255, FETCH_FAILED, "101", "old"),
    # The copy into "/tmp/memupdate" fails: the reboot sequence, no message.
    ("/tmp full during self-copy", Setup(cmd=small_tmp(0.5, 0) + TFTP), 255, [], None, "old"),
    # Room for the running copy only: the applet runner "/tmp/busybox" cannot
    # be made, and the failed progress write leaves the file empty.
    # The partial runner is removed (a later job must not start it), which
    # leaves room for the failure value.
    ("/tmp full for the applet runner", Setup(cmd=small_tmp(1, 200) + local(where="/var/pkg/"), pkg_at="/var/pkg/"),
     1, ["exec cmd /bin/cp -f /tmp/memupdate /tmp/busybox failed", "update uImage.bin failed! ulRet=1", "err:1!"],
     "101", "old"),
    # Room for both copies of the program, not for the customization archive.
    ("/tmp full during extraction", Setup(cmd=small_tmp(2, 300) + local(where="/var/pkg/"), custom_size=400 * KIB,
                                         pkg_at="/var/pkg/"),
     255, ["write new file fail"] + INSTALL_FAILED, "", "old"),
    ("update log unwritable", Setup(cmd="mkdir -p /var/log/update.log && " + local()),
     0, ["Open log file /var/log/update.log failed"] + DONE, "100", "new"),
    ("second instance", Setup(cmd="/usr/bin/update -tftp 203.0.113.9 uImage -wait >/dev/null 2>&1 & sleep 0.5; "
                                 + local()),
     255, ["Update is running, please wait."], None, "old"),
    # --- package faults
    ("count 0", Setup(patch=[(COUNT_AT, 0)], cmd=local()),
     255, ["Read image file failed. BinFile:/tmp/pkg//Program.bin", "err:-1!"], "101", "old"),
    # Entries past the head area are read from the payload; the kernel's is
    # in the head area, so the job succeeds.
    ("count beyond the table", Setup(patch=[(COUNT_AT, 1000)], cmd=local()), 0, DONE, "100", "new"),
    ("truncated table", Setup(truncate=3000, cmd=local()), 252, ["update check crc failed.", "err:-4!"], "101", "old"),
    ("truncated payload", Setup(truncate=4096 + IMAGE_SIZE // 2, cmd=local()),
     252, ["update check crc failed.", "err:-4!"], "101", "old"),
    # The kernel entry's length runs past the end; the checksum (over the
    # file from 4096 on) still matches.
    ("payload past the end", Setup(patch=[(KERNEL_ENTRY + 128, 1 << 30)], cmd=local()),
     255, ["sub image at position 3 runs past the end of /tmp/pkg//Program.bin, nothing written."] + INSTALL_FAILED,
     "101", "old"),
    ("wrong checksum", Setup(pkg_extra=["--crc-sum", "12345"], cmd=local()),
     252, ["update check crc failed.", "err:-4!"], "101", "old"),
    ("wrong board", Setup(boards=("NVR-7-OTHER",), cmd=local()),
     253, ["Board type is not compatible.", "err:-3!"] + VALIDITY, "101", "old"),
    ("older version", Setup(pkg={"inner": "NVR-9-A0100", "pub": "A0100"}, cmd=local()),
     254, ["Local version bigger than or equal as update version, not need update!", "err:-2!"] + VALIDITY, "101",
     "old"),
    ("equal version", Setup(pkg={"inner": "NVR-9-A0101", "pub": "A0101"}, cmd=local()),
     254, ["Local version bigger than or equal as update version, not need update!", "err:-2!"] + VALIDITY, "101",
     "old"),
    ("malformed package version", Setup(pkg={"inner": "NVR-9-XYZ", "pub": "XYZ"}, cmd=local()),
     254, ["Invalid img version XYZ", "err:-2!"] + VALIDITY, "101", "old"),
    ("malformed installed version", Setup(version="PUB:??\nNEW:??\nINN:garbage\nBUILD:x\n", cmd=local()),
     254, ["Invalid board version ??", "err:-2!"] + VALIDITY, "101", "old"),
    # An unknown word hands the request over; the package carries no tool.
    ("no update tool for a hand-over", Setup(cmd=local(extra=" -newword")),
     255, ["RelocateUpdate failed."], "101", "old"),
    # --- flash faults
    ("erase failure", Setup(faults=[("erase", KERNEL_MTD, 0)], cmd=local()),
     1, ["Erase flash failed.", "update uImage.bin failed! ulRet=1", "err:1!"], "101", "old"),
] + [
    ("write failure on attempts 1..%d" % n, Setup(status={"nandwrite": [1] * n + [0]}, cmd=local()),
     0 if n < 10 else 255,
     ["NAND flash write failed[%d]." % i for i in range(n)] + (
         DONE if n < 10 else ["NAND flash write final failed."] + INSTALL_FAILED),
     "100" if n < 10 else "101", "new" if n < 10 else "erased")
    for n in range(1, 11)
] + [
    # The writer's tool skips the bad first block: the image starts in the second.
    ("bad block in the partition", Setup(faults=[("bad", KERNEL_MTD, 0)], image_at=128 * KIB, cmd=local()),
     0, DONE, "100", "new"),
    ("device missing", Setup(cmd="umount /dev/mtd4 2>/dev/null; rm -f /dev/mtd4 && " + local()),
     1, ["Erase flash failed.", "update uImage.bin failed! ulRet=1", "err:1!"], "101", "old"),
    ("device tool killed by a signal", Setup(tool_script={"/usr/sbin/nandwrite": "#!/bin/sh\nkill -KILL $$\n"},
                                            cmd=local()),
     255, ["NAND flash write failed[9].", "NAND flash write final failed."] + INSTALL_FAILED, "101", "erased"),
    # --- outside operands with shell metacharacters and overlong words
    ("metacharacters in the package directory", Setup(pkg_at=SHORT_META, cmd=None, word=("nandwrite", SHORT_META +
                                                                                        "/Program.bin")),
     0, DONE, "100", "new"),
    ("package directory beyond a command word", Setup(pkg_at="/tmp/" + META.replace("/", "_") + "/", cmd=None),
     255, ["Write flash failed, command beyond the limits: /usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 65543 -m "
           "/tmp/%s//Program.bin" % META.replace("/", "_")] + INSTALL_FAILED, "101", "old"),
    ("metacharacters in the tftp server", Setup(tool_script={"/usr/bin/tftp": ARGS_TOOL},
                                               cmd="/usr/bin/update -tftp '%s' uImage -wait" % META),
     255, ["invalid remote address: " + META[:31]], None, "old"),
    ("metacharacters in the password", Setup(tool_script={"/usr/bin/ftpget": ARGS_TOOL},
                                                 cmd="/usr/bin/update -ftp %s uImage -username '%s' -password '%s'"
                                                     " -wait" % (SERVER, "nvr", META), word=("ftpget", META[:31]),
                                                 secret=META[:31]),
     255, FETCH_FAILED, "101", "old"),
    ("metacharacters in the server path", Setup(tool_script={"/usr/bin/tftp": ARGS_TOOL},
                                               cmd="/usr/bin/update -tftp %s uImage -path '%s' -wait" % (SERVER, META),
                                               word=("tftp", META + "/Program.bin")),
     255, FETCH_FAILED, "101", "old"),
    # The blank makes the URL malformed for libcurl; no shell sees it.
    ("metacharacters in the URL", Setup(cmd="/usr/bin/update -mycloud 'http://%s/Program.bin;touch %s' uImage -wait"
                                           % (SERVER, PWNED)),
     4, ["Http breakpoint transmission fails. err is 3/0", "err:4!"] + CLOUD_FAILED, "101", "old"),
    ("overlong tftp server", Setup(cmd="/usr/bin/update -tftp %s uImage -wait" % ("9" * 300)),
     255, ["ip address  error(i)", "invalid remote address: " + "9" * 31], None, "old"),
    # User and password are cut to their 31-character fields.
    ("overlong user and password", Setup(tool_script={"/usr/bin/ftpget": ARGS_TOOL},
                                        cmd="/usr/bin/update -ftp %s uImage -username %s -password %s -wait"
                                            % (SERVER, "u" * 300, "p" * 300), word=("ftpget", "p" * 31),
                                        secret="p" * 31),
     255, FETCH_FAILED, "101", "old"),
    ("overlong package directory", Setup(cmd="/usr/bin/update -local /tmp/%s/ uImage -wait" % ("d" * 600)),
     255, ["Get version failed (error File name too long)", "compare version failed.", "err:-1!"], "101", "old"),
    # The URL is cut to its 255-character field: the server has no such file.
    ("overlong URL", Setup(cmd="/usr/bin/update -mycloud http://%s/%s uImage -wait" % (SERVER, "x" * 400)),
     2, ["Http breakpoint transmission fails. err is 0/404", "err:2!"] + CLOUD_FAILED, "101", "old"),
    # --- signed packages: "sig" runs the sig-required or sig-accept build
    # (scripts/sig-keys.sh and their presets), "sign" signs with the test keys.
    ("unsigned package, required build", Setup(sig="required", cmd=local()),
     252, [SIG_REFUSED, "package has no signature block"] + SIG_FAILED, "101", "old"),
    ("tampered payload, required build", Setup(sig="required", sign=["a"], flip=[4096 + 10], cmd=local()),
     252, [SIG_REFUSED, "signature does not match the package"] + SIG_FAILED, "101", "old"),
    ("tampered head text, required build", Setup(sig="required", sign=["a"], flip=[2], cmd=local()),
     252, [SIG_REFUSED, "signature does not match the package"] + SIG_FAILED, "101", "old"),
    ("signature block cut short, required build", Setup(sig="required", sign=["a"], cut=5, cmd=local()),
     252, [SIG_REFUSED, "signature block malformed: truncated (its magic is not at the end of the file)"]
     + SIG_FAILED, "101", "old"),
    ("signed by a key the build lacks", Setup(sig="accept", sign=["b"], cmd=local()),
     252, [SIG_REFUSED] + SIG_FAILED, "101", "old"),
    ("signed package, required build", Setup(sig="required", sign=["b"], cmd=local()), 0, DONE, "100", "new"),
    ("unsigned package, accept-unsigned build", Setup(sig="accept", cmd=local()),
     0, ["package is not signed"] + DONE, "100", "new"),
    ("signed package, default build", Setup(sign=["a", "b"], cmd=local()), 0, DONE, "100", "new"),
]


class Case:
    """Builds the recorder and package of one row and runs it."""

    def __init__(self, build_dir, ca_dir, work, name, setup):
        self.name, self.setup, self.work = name, setup, work
        self.image = os.urandom(setup.image_size)
        images = [(KERNEL_POS, "uImage.bin", self.image)]
        if setup.custom_size:
            images.append((10, "custom.zip", os.urandom(setup.custom_size)))
        self.package = make_package(build_dir, work, images, setup.pkg, setup.boards, setup.pkg_extra)
        for at, value in setup.patch:
            self.package = self.package[:at] + value.to_bytes(4, "little") + self.package[at + 4:]
        if setup.truncate:
            self.package = self.package[:setup.truncate]
        under_test = sig_tool(setup.sig) if setup.sig else None
        if setup.sign:
            self.package = sign(build_dir, work, self.package, setup.sign)
        for at in setup.flip:
            self.package = self.package[:at] + bytes([self.package[at] ^ 1]) + self.package[at + 1:]
        if setup.cut:
            self.package = self.package[:-setup.cut]
        if setup.untrusted:
            ca_dir = untrusted_ca(ca_dir, work)
        needs_servers = setup.servers and ("-tftp" in (setup.cmd or "") or "-ftp" in (
            setup.cmd or "") or "-mycloud" in (setup.cmd or ""))
        files = {}
        pkg_at = setup.pkg_at
        files[pkg_at + "Program.bin"] = self.package
        for path, text in setup.tool_script.items():
            files[path] = (text.encode(), 0o755)
        self.rec = vreclib.Recorder(build_dir=build_dir, ca_dir=ca_dir, version=setup.version,
                                    servers=needs_servers, files=files, workdir=os.path.join(work, "rec"),
                                    tool=under_test)
        self.rec.write_flash(KERNEL_MTD, OLD)
        if needs_servers and setup.serve:
            self.rec.serve("Program.bin", self.package)
        if setup.http:
            self.rec.http_rules(setup.http)
        for fault in setup.faults:
            self.rec.add_fault(*fault)
        for tool, statuses in setup.status.items():
            self.rec.set_status(tool, *statuses)
        cmd = setup.cmd or local(where="'%s'" % pkg_at)  # the rows' directories hold no "'"
        if setup.force:
            cmd += " -force"
        self.cmd = sized_tmp(cmd, under_test or os.path.join(build_dir, "src", "app", "update"))

    def run(self):
        res = self.rec.run(["/bin/sh", "-c", self.cmd], timeout=150)
        rec = self.rec
        out = {"exit": res.returncode, "console": lines(res.stdout), "stderr": res.stderr}
        out["progress"] = read(rec, "/tmp/update_rate.log")
        held = rec.read_flash(KERNEL_MTD, self.setup.image_at, len(self.image))
        out["flash"] = ("new" if held == self.image else "old" if rec.read_flash(KERNEL_MTD, 0, len(OLD)) == OLD
                        else "erased" if held == b"\xff" * len(held) else "torn")
        out["pwned"] = read(rec, PWNED) is not None
        args = read(rec, "/tmp/args")
        out["args"] = args.decode("utf-8", "replace").split("---\n")[:-1] if args else []
        # Every word each device tool got: recorded by the simulators, or by
        # a recording script standing in for a tool.
        out["words"] = {}
        for call in rec.calls():
            out["words"].setdefault(call["tool"], []).append(call["argv"])
        if self.setup.tool_script:
            tool = os.path.basename(next(iter(self.setup.tool_script)))
            out["words"].setdefault(tool, []).extend(a.rstrip("\n").split("\n") for a in out["args"])
        out["log"] = (read(rec, "/var/log/update.log") or b"").decode("utf-8", "replace")
        out["reboots"] = len(rec.reboot_requests())
        out["reboot_said"] = any("reboot" in line for line in out["console"]) or not any(out["console"])
        return out

    def close(self):
        self.rec.close()


def read(rec, path):
    try:
        return rec.file(path)
    except (FileNotFoundError, IsADirectoryError):
        return None


def make_package(build_dir, work, images, version, boards, extra):
    import subprocess
    tool = os.path.join(build_dir, "tools", "mkpackage")
    argv = [tool, "build", "-o", os.path.join(work, "Program.bin"), "--inner", version["inner"], "--pub",
            version["pub"]]
    for b in boards:
        argv += ["--board", b]
    for pos, name, data in images:
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        argv += ["--image", "%d:0:%s" % (pos, os.path.join(work, name))]
    subprocess.run(argv + list(extra), check=True, capture_output=True)
    with open(os.path.join(work, "Program.bin"), "rb") as f:
        return f.read()


def untrusted_ca(ca_dir, work):
    """Server keys of the session CA, trust in another authority only."""
    other = vreclib.make_ca(os.path.join(work, "other"))
    mixed = os.path.join(work, "mixed")
    os.makedirs(mixed)
    shutil.copy(os.path.join(other, "ca.crt"), os.path.join(mixed, "ca.crt"))
    for name in ("server.crt", "server.key"):
        shutil.copy(os.path.join(ca_dir, name), os.path.join(mixed, name))
    return mixed


SUCCESS_WORDS = ("success!", "Update success")


@pytest.mark.parametrize("name, setup, exit_value, messages, progress, flash", ROWS, ids=[r[0] for r in ROWS])
def test_fault(build_dir, ca_dir, tmp_path, name, setup, exit_value, messages, progress, flash):
    case = Case(build_dir, ca_dir, str(tmp_path), name, setup)
    try:
        out = case.run()
    finally:
        case.close()
    assert out["exit"] == exit_value, out
    # A message is a line of its own, or ends a progress line that had no
    # line break.
    for message in messages:
        assert any(line == message or line.endswith("." + message) for line in out["console"]), (message, out)
    assert out["progress"] == (None if progress is None else progress.encode()), out
    assert out["flash"] == flash, out
    # Nothing reported as success that did not happen.
    if exit_value != 0:
        assert not any(any(w in line for w in SUCCESS_WORDS) for line in out["console"]), out
    else:
        assert out["flash"] == "new" and out["progress"] == b"100", out
    # Every row runs with "-wait": only a failure asks for the reboot, and
    # says so.
    assert (out["reboots"] > 0) == (exit_value != 0 and out["reboot_said"]), out
    # Outside operands never reach a shell, and reach tools as single words.
    assert not out["pwned"], out
    if setup.secret:  # a password is never shown or logged
        assert not any(setup.secret in line for line in out["console"]) and setup.secret not in out["log"]
    if setup.word:
        tool, word = setup.word
        assert out["words"].get(tool) and all(word in argv for argv in out["words"][tool]), out["words"]


if __name__ == "__main__":
    import tempfile
    build = vreclib.find_build(sys.argv[1] if len(sys.argv) > 1 else None)
    pick = sys.argv[2] if len(sys.argv) > 2 else ""
    ca = vreclib.make_ca(tempfile.mkdtemp(prefix="ca-"))
    for row in ROWS:
        if pick not in row[0]:
            continue
        work = tempfile.mkdtemp(prefix="fm-")
        case = Case(build, ca, work, row[0], row[1])
        try:
            o = case.run()
        finally:
            case.close()
            shutil.rmtree(work, ignore_errors=True)
        print("== %s: exit %s progress %r flash %s reboots %d pwned %s" % (
            row[0], o["exit"], o["progress"], o["flash"], o["reboots"], o["pwned"]))
        print("   console: %r" % [ln for ln in o["console"] if ln][-8:])
        if o["args"]:
            print("   args: %r" % o["args"][:2])
        if o["stderr"].strip():
            print("   stderr: %r" % o["stderr"][-300:])
