# SPDX-License-Identifier: Apache-2.0
"""Another user on the recorder. While root runs a job that installs a
package signed by a built-in key (the sig-required build), a process of the
unprivileged user nobody (uid 65534) works in the recorder's world-writable
/tmp: it plants files, links and directories at the job's fixed names,
rewrites its own files after the job has checked them, races the job for a
name, or holds a process named "update". Whatever it does, the job installs
the genuine images or refuses, never runs or installs what nobody wrote,
never writes through nobody's links, and files the job leaves behind are
root's.

The attacker is a shell script started with BusyBox's su as nobody inside the
recorder. It notes what it did in /results/attacker (writable by both users);
a program it plants notes "PLANTED uid=... ARGS" there when anyone runs it.
The builds and keys are those of test_signature.py."""

import io
import os
import shutil
import stat
import struct
import zipfile

import pytest
import vreclib

from conftest import SERVER, lines, log_messages
from test_signature import keys, mkpkg, required_tool  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(vreclib.needs_userns(),
                                reason="a second user in the recorder needs a root launcher (uid 65534 is not "
                                       "mapped in a user namespace)")

KIB = 1024
OUT = "/results/attacker"  # the attacker's notes; mode 0777
SECRET = "/var/secret"     # a file of root's that no one else may read or write
SECRET_DATA = b"root's own data\n"
KERNEL, PROGRAM, WEB, TOOL, CUSTOM = 3, 4, 5, 8, 10  # package positions of the shipped profile
IMAGES = [(KERNEL, 4, "uImage.bin"), (PROGRAM, 5, "Program.bin"), (WEB, 6, "Activex.bin")]
SET = {mtd for _, mtd, _ in IMAGES}

# A program of nobody's: notes who ran it and with what.
PLANTED = b"#!/bin/sh\necho \"PLANTED uid=$(id -u) $*\" >> /results/attacker/planted\nexit 0\n"

# The package's own update tool: notes its user, its words and whether the
# package it is pointed at is the one the job checked; succeeds.
STAND_IN = (b"#!/bin/sh\n"
            b"R=/results/attacker/child\n"
            b"echo \"uid=$(id -u)\" > $R.uid\n"
            b"printf '%s\\n' \"$0\" \"$@\" > $R.argv\n"
            b"if cmp -s \"$3/Program.bin\" /attack/signed.bin; then echo same; else echo other; fi > $R.cmp\n"
            b"exit 0\n")

# The attacker's helpers, put before each attack script.
ATTACK_LIB = r"""
A=/attack
O=/results/attacker
note() { echo "$*" >> $O/notes; }
ready() { echo ready > $O/ready; }
# True once the job has checked the package: its log says so, or the
# progress file has reached the hand-over (20) or the flash writing (60).
checked() {
  grep -q "package signature verified" /var/log/update.log 2>/dev/null && return 0
  case $(cat /tmp/update_rate.log 2>/dev/null) in 20|[6-9]?|100) return 0;; esac
  return 1
}
wait_checked() { until checked; do :; done; note checked; }
# Puts the attacker's bytes into a package file: in place where nobody may
# write it, else by renaming a copy over it where nobody owns the folder.
swap() {
  dd if=$A/evil.bin of="$1" bs=4096 skip=1 seek=1 conv=notrunc 2>/dev/null && return 0
  cp $A/evil.bin "$1.new" 2>/dev/null && mv -f "$1.new" "$1" 2>/dev/null
}
# Swaps once the package is checked, then again and again until the end.
swap_after_check() {
  wait_checked
  if swap "$1"; then note swapped; else note swap refused; fi
  while :; do swap "$1"; done
}
"""

# The recorder's services: one that ignores SIGTERM, which the job waits for
# (a second at most) before it writes or starts anything.
SERVICE = "trap '' TERM\nwhile :; do sleep 0.05; done\n"


def table(pkg):
    """[(position, length, offset)] of the package's sub-images."""
    count = struct.unpack_from("<I", pkg, 2048)[0]
    out = []
    for pos in range(count):
        length, offset = struct.unpack_from("<II", pkg, 2052 + 144 * pos + 128)
        if length:
            out.append((pos, length, offset))
    return out


def replaced(pkg, pos, data):
    """The package with the payload at a position replaced by data of the same length."""
    for p, length, offset in table(pkg):
        if p == pos:
            assert len(data) == length
            return pkg[:offset] + data + pkg[offset + length:]
    raise KeyError(pos)


def fill(pattern, length):
    return (pattern * (length // len(pattern) + 1))[:length]


def padded_script(script, length):
    """A shell script of exactly length bytes (a comment line pads it)."""
    assert len(script) + 2 <= length
    return script + b"#" + b"x" * (length - len(script) - 2) + b"\n"


@pytest.fixture
def signed_package(package, mkpkg, keys, tmp_path):
    """signed_package(tool=None, custom=None, unsigned=False) -> (package,
    {mtd: image}): the images of IMAGES, the package's update tool and a
    customization archive when given, signed by test key a unless unsigned."""
    count = [0]

    def make(tool=None, custom=None, unsigned=False):
        imgs = [(pos, 0, name, os.urandom(40 * KIB + 16 * pos)) for pos, _, name in IMAGES]
        extra = [(TOOL, 0, "Update.bin", tool)] if tool is not None else []
        extra += [(CUSTOM, 0, "Oem.bin", custom)] if custom is not None else []
        pkg = package(imgs + extra)
        want = {mtd: img[3] for (_, mtd, _), img in zip(IMAGES, imgs)}
        if unsigned:
            return pkg, want
        count[0] += 1
        src, out = tmp_path / ("u%d.bin" % count[0]), tmp_path / ("s%d.bin" % count[0])
        src.write_bytes(pkg)
        mkpkg("sign", src, out, "--key", os.path.join(keys, "a.pem"))
        return out.read_bytes(), want
    return make


def attacker_image(pkg):
    """The attacker's version of a package: every flash image replaced."""
    for pos, length, _ in table(pkg):
        if pos in (KERNEL, PROGRAM, WEB):
            pkg = replaced(pkg, pos, fill(b"EVIL", length))
    return pkg


def run_attacked(rec, job, attack, stage="", files=None):
    """Starts the attack script as nobody, waits until it is ready, runs the
    root commands of stage and then the job (argv words after
    /usr/bin/update). Returns the job's result."""
    out = os.path.join(rec.results, "attacker")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    os.chmod(out, 0o777)
    rec.files.update({"/attack/attack.sh": ATTACK_LIB + attack, "/attack/planted": (PLANTED, 0o755),
                      "/attack/service.sh": SERVICE, SECRET: (SECRET_DATA, 0o600)})
    rec.files.update(files or {})
    script = ("su -s /bin/sh nobody -c 'exec /bin/sh /attack/attack.sh' </dev/null >>%s/out 2>&1 &\n"
              "n=0; until [ -e %s/ready ]; do n=$((n+1)); [ $n -lt 1000 ] || exit 125; sleep 0.01; done\n"
              "%s\nexec /usr/bin/update %s\n" % (OUT, OUT, stage, " ".join("'%s'" % w for w in job)))
    res = rec.run(script, timeout=120)
    assert res.returncode != 125, "the attacker did not get ready: %r %s" % (res, attacker(rec, "out"))
    return res


def attacker(rec, name):
    """Lines of one of the attacker's notes (notes, planted, out, child.*)."""
    path = os.path.join(rec.results, "attacker", name)
    return open(path, errors="replace").read().splitlines() if os.path.exists(path) else []


def fs_stat(rec, path):
    """lstat of a file of the recorder's /tmp or /var as the run left it, or None."""
    try:
        return os.lstat(os.path.join(rec.results, "fs", path.lstrip("/")))
    except FileNotFoundError:
        return None


def assert_nothing_planted_ran(rec):
    assert attacker(rec, "planted") == [], "nobody's program ran"


def assert_genuine(rec, want):
    for mtd, data in sorted(want.items()):
        assert rec.read_flash(mtd, 0, len(data)) == data, "mtd%d does not hold the package's image" % mtd


def assert_untouched(rec):
    for mtd in sorted(SET):
        assert rec.read_flash(mtd, 0, 4096) == b"\xff" * 4096, "mtd%d written" % mtd


def assert_roots_alone(rec, path):
    """What the job left at path, if anything, is root's, no link, and
    writable by root alone."""
    st = fs_stat(rec, path)
    if st is None:
        return
    assert not stat.S_ISLNK(st.st_mode), "%s is still a link" % path
    assert st.st_uid == 0, "%s belongs to uid %d" % (path, st.st_uid)
    assert st.st_mode & 0o022 == 0, "%s has mode %o" % (path, st.st_mode)


def assert_secret_intact(rec):
    assert rec.file(SECRET) == SECRET_DATA, "root's file was written through a link"
    st = fs_stat(rec, SECRET)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o600)


# ---- A package rewritten after the check ------------------------------------

CLOUD = "%s://" + SERVER + "/Program.bin"
PLANT_EMPTY = ": > /tmp/Program.bin && chmod 666 /tmp/Program.bin\n"  # the client would write into nobody's file
PLANT_COPY = "cp $A/signed.bin /tmp/Program.bin\n"                    # a cloud job would find a package there
NOBODYS_FOLDER = "mkdir /tmp/pkg\n"

# Job words, nobody's set-up, root's set-up and the file nobody rewrites.
SWAPS = [
    pytest.param(["-tftp", SERVER], PLANT_EMPTY, "", "/tmp/Program.bin", id="tftp"),
    pytest.param(["-ftp", SERVER, "-u", "nvr", "-p", "secret"], PLANT_EMPTY, "", "/tmp/Program.bin", id="ftp"),
    pytest.param(["-mycloud", CLOUD % "http"], PLANT_COPY, "", "/tmp/Program.bin", id="http"),
    pytest.param(["-mycloud", CLOUD % "https"], PLANT_COPY, "", "/tmp/Program.bin", id="https"),
    pytest.param(["-local", "/tmp/pkg"], NOBODYS_FOLDER + "cp $A/signed.bin /tmp/pkg/Program.bin\n", "",
                 "/tmp/pkg/Program.bin", id="local, nobody's file"),
    pytest.param(["-local", "/tmp/pkg/"], NOBODYS_FOLDER, "cp /attack/signed.bin /tmp/pkg/Program.bin",
                 "/tmp/pkg/Program.bin", id="local, root's file in nobody's folder"),
    # A cloud request with a path reads the package at that path.
    pytest.param(["-mycloud", CLOUD % "http", "-path", "/tmp/pkg"],
                 NOBODYS_FOLDER + "cp $A/signed.bin /tmp/pkg/Program.bin\n", "", "/tmp/pkg/Program.bin",
                 id="http with a path, nobody's file"),
]
TOOL_SWAPS = [p for p in SWAPS if p.id in ("http", "local, nobody's file")]


def swap_job(recorder, tool, pkg, evil, words, setup, stage, target, service=False):
    """Runs an "all" job while nobody rewrites target with evil once the job
    has checked the package (and on until the job ends)."""
    rec = recorder(servers=True, tool=tool, timing=True)  # flash operations take their time, as on a device
    rec.serve("Program.bin", pkg)
    if service:
        stage = "cp /bin/sh /var/daemon; (/var/daemon /attack/service.sh &)\n" + stage
    res = run_attacked(rec, words + ["all", "-wait"], setup + "ready\nswap_after_check %s\n" % target, stage=stage,
                       files={"/attack/signed.bin": pkg, "/attack/evil.bin": evil})
    assert "checked" in attacker(rec, "notes"), "the attacker never saw the check: %s" % attacker(rec, "out")
    return rec, res


@pytest.mark.parametrize("words,setup,stage,target", SWAPS)
def test_package_rewritten_after_the_check_is_not_installed(recorder, required_tool, signed_package,
                                                            words, setup, stage, target):
    """Nobody writes its own images into the package once it is checked."""
    pkg, want = signed_package()
    rec, res = swap_job(recorder, required_tool, pkg, attacker_image(pkg), words, setup, stage, target)
    assert res.returncode == 0, res
    assert_genuine(rec, want)


@pytest.mark.parametrize("words,setup,stage,target", TOOL_SWAPS)
def test_package_tool_rewritten_after_the_check_is_not_started(recorder, required_tool, signed_package,
                                                               words, setup, stage, target):
    """Self-replacement: the package's tool is extracted and started as root.
    A service slow to stop holds the job between the check and the start."""
    pkg, _ = signed_package(tool=padded_script(STAND_IN, 1024))
    evil = replaced(pkg, TOOL, padded_script(PLANTED, 1024))
    rec, res = swap_job(recorder, required_tool, pkg, evil, words, setup, stage, target, service=True)
    assert_nothing_planted_ran(rec)
    assert res.returncode == 0, res
    # The package's own tool ran, as root, on the package that was checked:
    # root's copy in /tmp.
    assert attacker(rec, "child.uid") == ["uid=0"]
    assert attacker(rec, "child.argv")[2:4] in (["-local", "/tmp"], ["-local", "/tmp/"]), attacker(rec, "child.argv")
    assert attacker(rec, "child.cmp") == ["same"]


# ---- A runner planted for the flash programs --------------------------------

RUNNERS = [
    pytest.param("cp $A/planted /tmp/busybox\n", id="/tmp/busybox"),
    pytest.param("mkdir /tmp/own && cp $A/planted /tmp/own/ && ln -s /tmp/own/planted /tmp/busybox\n",
                 id="/tmp/busybox links to nobody's program"),
    pytest.param("cp $A/planted /tmp/update\n", id="/tmp/update"),
]


@pytest.mark.parametrize("setup", RUNNERS)
def test_planted_runner_is_not_run(recorder, required_tool, signed_package, setup):
    pkg, want = signed_package()
    rec = recorder(servers=True, tool=required_tool)
    rec.serve("Program.bin", pkg)
    res = run_attacked(rec, ["-tftp", SERVER, "all", "-wait"], setup + "ready\n")
    assert_nothing_planted_ran(rec)
    assert res.returncode == 0, res
    assert_genuine(rec, want)
    assert_roots_alone(rec, "/tmp/busybox")


# ---- The self-copy raced for its name ---------------------------------------

RACES = 12
# Two loops keep making /tmp/memupdate nobody's (mode 0777) and writing the
# planted program over its start: in place, so that a copy written into the
# file keeps the script's lines first, and by the shell itself, so that the
# file is open for writing only for an instant (an open file cannot be run).
MEMUPDATE_RACE = ('P="$(cat $A/planted)"\n'
                  "race() { while :; do printf '%s\\n' \"$P\" 1<>/tmp/memupdate 2>/dev/null; "
                  "chmod 777 /tmp/memupdate 2>/dev/null; done; }\n"
                  "race & race & ready\nwait\n")


def test_self_copy_is_never_nobodys_program(recorder, required_tool, signed_package):
    """Repeated, as a race: in each run nobody tries all along. The package
    is unsigned, so every run of the genuine tool is refused (a check-only
    job, which ends without the reboot sequence)."""
    pkg, _ = signed_package(unsigned=True)
    rec = recorder(tool=required_tool, files={"/var/pkg/Program.bin": pkg})
    outcomes = []
    for _ in range(RACES):
        res = run_attacked(rec, ["-local", "/var/pkg", "all", "-check", "-wait"], MEMUPDATE_RACE)
        outcomes.append((res.returncode, attacker(rec, "planted")))
    ran = [o for o in outcomes if o[1]]
    assert not ran, "nobody's program ran in %d of %d runs: %r" % (len(ran), RACES, ran[0][1])
    assert all(rc != 0 for rc, _ in outcomes), outcomes
    assert_untouched(rec)


# ---- The customization archive and its folder -------------------------------

OEM_CFG = b"@@\r\nE_CONFIG_VER:1.00\r\nOEM_NAME:ACME\r\n$$\r\n"
EVIL_CFG = b"@@\r\nE_CONFIG_VER:1.00\r\nOEM_NAME:EVIL\r\n$$\r\n"
LOGO = b"\x1f\x8b\x08\x00logo" + bytes(range(256)) * 8
EVIL_LOGO = fill(b"EVIL", len(LOGO))


def custom_zip(cfg, logo, res=None):
    """The archive's "oem" folder, stored uncompressed with fixed dates, so
    archives of pieces of the same sizes have the same size."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        pieces = [("cfginfo.txt", cfg), ("bootlogo_non.gz", logo)] + ([("res.zip", res)] if res else [])
        for name, data in pieces:
            z.writestr(zipfile.ZipInfo("oem/" + name, date_time=(2016, 3, 21, 10, 20, 30)), data)
    return buf.getvalue()


def applied(rec, kind, name):
    """What loadtools ("records") or flash_tool ("flash_tool") last received."""
    path = os.path.join(rec.results, kind, name)
    return open(path, "rb").read() if os.path.exists(path) else None


# Nobody keeps a folder of its own at /tmp/oem ($1 makes it again whenever
# it is gone; $2 is where the job's pieces then land) and renames its pieces
# over the job's as soon as they are there, again and again.
TAKE_OEM = r"""
stage() { mkdir -p /tmp/own/stage && cp $A/evil/* /tmp/own/stage/; }
take_oem() {
  stage; $1; ready
  while :; do
    if [ -e $2/cfginfo.txt ]; then mv -f /tmp/own/stage/* $2/ 2>/dev/null; stage
    elif ! [ -O /tmp/oem ]; then $1 2>/dev/null; fi
  done
}
"""

# Nobody's set-up and its loop, until the job ends.
CUSTOMIZATIONS = [
    # The archive is extracted into nobody's file, which nobody rewrites in
    # place as soon as it is filled: by the shell's own printf, at once.
    pytest.param(": > /tmp/custom.zip && chmod 666 /tmp/custom.zip\nZ=\"$(cat $A/evil.zip.printf)\"\nready\n"
                 "until [ -s /tmp/custom.zip ]; do :; done\n"
                 "while :; do printf \"$Z\" 1<>/tmp/custom.zip 2>/dev/null; done\n", id="/tmp/custom.zip"),
    pytest.param(TAKE_OEM + "take_oem 'mkdir -m 777 /tmp/oem' /tmp/oem\n", id="/tmp/oem folder"),
    pytest.param(TAKE_OEM + "mkdir -p -m 777 /tmp/own/oem\ntake_oem 'ln -s /tmp/own/oem /tmp/oem' /tmp/own/oem\n",
                 id="/tmp/oem link"),
]


@pytest.mark.parametrize("attack", CUSTOMIZATIONS)
def test_customization_is_the_packages(recorder, required_tool, signed_package, attack):
    pkg, want = signed_package(custom=custom_zip(OEM_CFG, LOGO))
    evil = custom_zip(EVIL_CFG, EVIL_LOGO)
    assert len(evil) == len(custom_zip(OEM_CFG, LOGO))  # rewritten in place, it leaves nothing of the job's
    rec = recorder(servers=True, tool=required_tool)
    rec.serve("Program.bin", pkg)
    res = run_attacked(rec, ["-tftp", SERVER, "all", "-wait"], attack,
                       files={"/attack/evil.zip.printf": "".join("\\%03o" % b for b in evil),
                              "/attack/evil/cfginfo.txt": EVIL_CFG,
                              "/attack/evil/bootlogo_non.gz": EVIL_LOGO})
    assert res.returncode == 0, res
    assert_genuine(rec, want)
    assert applied(rec, "records", "CfgInfo") == OEM_CFG
    assert applied(rec, "flash_tool", "bootlogo_non.gz") == LOGO


# ---- Links planted at the working files' names ------------------------------

DEVCAP = ('<?xml version="1.0" encoding="UTF-8"?>\n<DevCap>\n  <ACustomCfg SupportLanguage="3"/>\n'
          '  <System><CurLanguage>1</CurLanguage></System>\n</DevCap>\n')
REFUSED = 252  # an unsigned package under the sig-required build

# Each name with the job that uses it: "refused" fetches an unsigned
# package over TFTP (or, "refused cloud", HTTP), "installs" a signed one
# with a customization archive (resources included) and a language setting.
LINKS = [
    ("/tmp/Program.bin", "refused"),
    ("/tmp/psResult", "refused"),
    ("/tmp/update_rate.log", "installs"),
    ("/tmp/memupdate", "refused"),
    ("/tmp/download_stat.log", "refused cloud"),
    ("/tmp/busybox", "installs"),
    ("/tmp/custom.zip", "installs"),
    ("/tmp/cfginfo.txt", "installs"),
    ("/tmp/res_compress.tar.gz", "installs"),
]


@pytest.mark.parametrize("name,job", LINKS, ids=[n for n, _ in LINKS])
def test_planted_link_is_not_written_through(recorder, required_tool, signed_package, name, job):
    pkg, want = signed_package(custom=custom_zip(OEM_CFG, LOGO, res=b"PK\x05\x06" + bytes(18)),
                               unsigned=job != "installs")
    rec = recorder(servers=True, tool=required_tool, devcap=DEVCAP)
    rec.serve("Program.bin", pkg)
    words = ["-mycloud", CLOUD % "http"] if job == "refused cloud" else ["-tftp", SERVER]
    res = run_attacked(rec, words + ["all", "-wait"], "ln -s %s %s\nready\n" % (SECRET, name))
    assert_secret_intact(rec)
    assert_roots_alone(rec, name)
    if job == "installs":
        assert res.returncode == 0, res
        assert_genuine(rec, want)
    else:
        assert res.returncode == REFUSED, res
        assert_untouched(rec)


# ---- The package folder handed over -----------------------------------------

def test_handover_names_the_folder_of_the_checked_package(recorder, required_tool, signed_package):
    """The job reads "-local /tmp/Program.bin.d", a folder of root's whose
    name begins with the package's name; nobody has put a package of its own
    at /tmp/Program.bin."""
    pkg, _ = signed_package(tool=STAND_IN)
    rec = recorder(tool=required_tool, files={"/tmp/Program.bin.d/Program.bin": pkg})
    res = run_attacked(rec, ["-local", "/tmp/Program.bin.d", "all", "-wait"],
                       "cp $A/evil.bin /tmp/Program.bin\nready\n",
                       files={"/attack/signed.bin": pkg, "/attack/evil.bin": attacker_image(pkg)})
    assert res.returncode == 0, res
    assert attacker(rec, "child.uid") == ["uid=0"]
    assert attacker(rec, "child.cmp") == ["same"], "the package's tool was pointed at %s" % attacker(rec, "child.argv")


# ---- An image entry reaching into the signature block -----------------------

def test_image_running_into_the_signature_block_is_refused(recorder, required_tool, package, mkpkg,
                                                           keys, tmp_path):
    """The kernel's entry is the last image and reaches past the signed part
    by the block's size: the block's bytes would follow the image to flash."""
    imgs = [(pos, 0, name, os.urandom(40 * KIB + 16 * pos)) for pos, _, name in reversed(IMAGES)]
    unsigned = tmp_path / "unsigned.bin"
    unsigned.write_bytes(package(imgs))
    mkpkg("sign", unsigned, tmp_path / "probe.bin", "--key", os.path.join(keys, "a.pem"))
    block = (tmp_path / "probe.bin").stat().st_size - unsigned.stat().st_size
    data = bytearray(unsigned.read_bytes())
    at = 2052 + 144 * KERNEL + 128
    length, offset = struct.unpack_from("<II", data, at)
    assert offset + length == len(data), "the kernel is the last image"
    struct.pack_into("<I", data, at, length + block)
    unsigned.write_bytes(bytes(data))
    mkpkg("sign", unsigned, tmp_path / "signed.bin", "--key", os.path.join(keys, "a.pem"))
    rec = recorder(servers=True, tool=required_tool)
    rec.serve("Program.bin", (tmp_path / "signed.bin").read_bytes())
    res = rec.run(["/usr/bin/update", "-tftp", SERVER, "all", "-wait"], timeout=120)
    assert res.returncode == 255, res
    assert "package signature verified" in log_messages(rec)  # refused for the entry, after the check
    assert_untouched(rec)


# ---- A process named "update" -----------------------------------------------

# Runs a copy of sleep named "update" in folder $1 and waits until it runs
# under that name.
SQUAT = ("mkdir -p $1 && cp /attack/sleep $1/update || exit 1\n"
         "$1/update 1000 &\n"
         "until [ \"$(cat /sim/proc/$!/comm 2>/dev/null)\" = update ]; do sleep 0.01; done\n")


@pytest.mark.parametrize("owner", ["nobody", "root"])
def test_only_roots_update_processes_hold_a_job(recorder, required_tool, signed_package, owner):
    pkg, want = signed_package()
    rec = recorder(servers=True, tool=required_tool)
    rec.serve("Program.bin", pkg)
    squat = {"/attack/squat.sh": SQUAT, "/attack/sleep": (open("/usr/bin/sleep", "rb").read(), 0o755)}
    job = ["-tftp", SERVER, "all", "-wait"]
    if owner == "nobody":
        res = run_attacked(rec, job, "sh $A/squat.sh /tmp/own\nready\n", files=squat)
        assert res.returncode == 0, res
        assert_genuine(rec, want)
    else:
        # Root's own process of that name still means a running update.
        res = run_attacked(rec, job, "ready\n", stage="sh /attack/squat.sh /var/own", files=squat)
        assert res.returncode == 255, res
        assert "Update is running, please wait." in lines(res.stdout)
        assert_untouched(rec)
