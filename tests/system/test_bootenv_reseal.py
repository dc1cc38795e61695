# SPDX-License-Identifier: Apache-2.0
"""The boot environment in the virtual recorder: the decision of a
boot-loader job (size rule, built-in identifiers, boot loader revision), the
re-sealing of "/dev/mtd2" and "/dev/mtd7" with CRC-32 words over the right
size and unchanged data, and the order that keeps one copy whole when a
device fails: each copy is erased and written before the other is touched,
and a copy whose write fails is written again from memory."""

import os
import struct
import zlib

import pytest

from conftest import lines

ENV, BAK = 2, 7
KIB = 1024
OLD, NEW = 512 * KIB, 128 * KIB
PREFIX = "NVR9-BOOTENV-01"  # the build's first inner-version prefix (src/bootenv/CMakeLists.txt)
EXCLUDED = "NVR-9-KEEPENV-A"  # the build's first excluded board type


def version_file(inner):
    return "PUB:B0122P10\nNEW:B0122P10\nINN:%s\nBUILD:2016-03-21 10:20:30\n" % inner


def sealed(data, size):
    """The copy as the re-sealing must leave it: a new CRC-32 word over bytes
    4..size-1, everything else as it was."""
    return struct.pack("<I", zlib.crc32(data[4:size])) + data[4:]


@pytest.fixture
def env_job(recorder, package):
    """env_job(pub=..., uboot_rev=..., inner=..., board=..., words=("uboot",),
    faults=(), pre="") runs a check-only local job on copies filled with
    random data; returns (rec, result, original primary, original backup)."""
    def run(pub="B0122P14", uboot_rev="U-Boot 2010.06-58", inner=PREFIX + "-B0122P10", board="NVR-9-TEST",
            words=("uboot",), faults=(), pre=""):
        rec = recorder(version=version_file(inner), uboot_rev=uboot_rev, board_type=board)
        pkg = package([(0, 0, "Uboot.bin", b"u" * 3000)], pub=pub, boards=(board,))
        rec.files = dict(rec.files, **{"/var/pkg/Program.bin": pkg})
        env, bak = os.urandom(OLD), os.urandom(OLD)
        rec.write_flash(ENV, env)
        rec.write_flash(BAK, bak)
        for fault in faults:
            rec.add_fault(*fault)
        res = rec.run(pre + "/usr/bin/update -local /var/pkg/ %s -check" % " ".join(words), timeout=60)
        return rec, res, env, bak
    return run


@pytest.mark.parametrize("name, kw, message, size", [
    ("package of the old size", {"pub": "B0122P14"}, "Image need to update env", OLD),
    ("new size, boot loader before 58", {"pub": "B0122P15", "uboot_rev": "U-57-2016"}, "Local need to update env", NEW),
    ("new size, boot loader 58", {"pub": "B0122P15", "uboot_rev": "U-58-2016"}, None, None),
    ("other product line", {"inner": "NVR9-B0122P10-L01"}, None, None),
    ("excluded board type", {"board": EXCLUDED}, None, None),
])
def test_decision_and_resealing(env_job, name, kw, message, size):
    rec, res, env, bak = env_job(**kw)
    assert res.returncode == 0, res
    out = lines(res.stdout)
    if message is None:
        assert "no need to update envcrc bakenvcrc. " in out, out
        assert rec.read_flash(ENV, 0, OLD) == env and rec.read_flash(BAK, 0, OLD) == bak
        return
    assert message in out and "success to update envcrc bakenvcrc. " in out, out
    # Each copy from its own contents; beyond the size nothing changes.
    assert rec.read_flash(ENV, 0, OLD) == sealed(env, size)
    assert rec.read_flash(BAK, 0, OLD) == sealed(bak, size)


def test_request_without_the_boot_loader_never_touches_the_copies(env_job):
    rec, res, env, bak = env_job(words=("program",))
    assert res.returncode == 0, res
    assert "envcrc" not in res.stdout and "need to update env" not in res.stdout
    assert rec.read_flash(ENV, 0, OLD) == env and rec.read_flash(BAK, 0, OLD) == bak


# The failing device and how it fails; what each copy holds afterwards:
# "sealed" (re-sealed), "old" (as before the job) or "erased".
@pytest.mark.parametrize("name, fault, message, env_after, bak_after", [
    ("primary write fails once", ("write", ENV, 0, 1), "Failed to wirte bakenv", "sealed", "old"),
    ("primary write keeps failing", ("write", ENV, 0), "Failed to wirte bakenv", "erased", "old"),
    ("backup write fails once", ("write", BAK, 0, 1), "Failed to wirte bakenv", "sealed", "sealed"),
    ("backup write keeps failing", ("write", BAK, 0), "Failed to wirte bakenv", "sealed", "erased"),
    ("primary erase fails", ("erase", ENV, 0), "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1",
     "old", "old"),
    ("backup erase fails", ("erase", BAK, 0), "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1",
     "sealed", "old"),
])
def test_a_failing_copy_leaves_the_other_whole(env_job, name, fault, message, env_after, bak_after):
    rec, res, env, bak = env_job(faults=[fault])
    assert res.returncode == 255, res
    out = lines(res.stdout)
    assert any(line.startswith(message) for line in out), out
    assert "failed to update back env iRet -1." in out and "load or update failed!err:-1" in out, out
    expect = {"sealed": lambda d: sealed(d, OLD), "old": lambda d: d, "erased": lambda d: b"\xff" * OLD}
    assert rec.read_flash(ENV, 0, OLD) == expect[env_after](env), "primary"
    assert rec.read_flash(BAK, 0, OLD) == expect[bak_after](bak), "backup"
    assert rec.reboot_requests() == []


def test_missing_backup_device_erases_nothing(env_job):
    rec, res, env, bak = env_job(pre="umount /dev/mtd7 && rm /dev/mtd7 && ")
    assert res.returncode == 255, res
    out = lines(res.stdout)
    assert "Failed to open /dev/mtd7" in out and "failed to update back env iRet -1." in out, out
    assert rec.read_flash(ENV, 0, OLD) == env and rec.read_flash(BAK, 0, OLD) == bak
