# SPDX-License-Identifier: Apache-2.0
"""The partition writer in the virtual recorder, reached through local
installations: the command it chooses for each root file system and target
(shipped NAND profile 9), its write attempts, the erase that is not retried;
the NOR paths with a second build whose profile is NOR (profile 10, layout
10, on a recorder with that NOR geometry); and the TV config volume with a
third build of a NAND board that has one (profile 6, layout 8)."""

import os
import time

import pytest
import vreclib

from conftest import variant_build
from flash_helpers import KERNEL, PROGRAM, UBOOT, WEB, build, exists, images, install, log_messages, written_devices

PKG = "/tmp/pkg//Program.bin"  # the package path as the job names it
CMDLINES = {
    "bare": "console=ttyS0,115200 mem=256M",
    "yaffs2": "console=ttyS0,115200 mem=256M root=/dev/mtdblock5 rootfstype=yaffs2",
    "squashfs": "console=ttyS0,115200 mem=256M root=/dev/mtdblock5 rootfstype=squashfs",
    "jffs2": "console=ttyS0,115200 mem=256M root=/dev/mtdblock5 rootfstype=jffs2",
}


def tool_calls(rec):
    return [c["argv"] for c in rec.calls() if c["tool"] in ("nandwrite", "nandwrite_mboot", "mount")]


@pytest.mark.parametrize("system", sorted(CMDLINES))
def test_command_choice_per_system_and_target(recorder, package, system):
    rec = recorder(cmdline=CMDLINES[system])
    rec.files = {"/var/runtime/keep.txt": b"settings"}
    rec.write_flash(3, b"\0" * 4096)
    imgs = images(UBOOT, KERNEL, PROGRAM, WEB)
    res = install(rec, build(package, imgs), ["all", "uboot", "config"], answer="y")
    assert res.returncode == 0, res
    # Payloads follow each other from offset 4096 in the order given.
    where, at = {}, 4096
    for (_, _, name), data in imgs:
        where[name] = ["-g", str(at), "-l", str(len(data))]
        at += len(data)

    def nand(opt, dev, name):
        return ["/usr/sbin/nandwrite", opt, dev] + where[name] + ["-m", PKG]

    program_opt = "-o" if system == "yaffs2" else "-p"
    expect = [nand("-p", "/dev/mtd4", "uImage.bin"), nand(program_opt, "/dev/mtd5", "Program.bin"),
              nand(program_opt, "/dev/mtd6", "Activex.bin")]
    if system == "bare":
        expect.append(["/usr/sbin/nandwrite_mboot"] + where["Uboot.bin"] + ["-m", PKG])
    else:
        expect.append(nand("-p", "/dev/mtd1", "Uboot.bin"))
    remount = {"yaffs2": "yaffs2", "squashfs": "jffs2", "jffs2": "jffs2"}.get(system)
    if remount:
        expect.append(["mount", "-o", "remount,ro", "-t", remount, "/dev/mtdblock3", "/var/runtime"])
    assert tool_calls(rec) == expect
    for (_, mtd, name), data in imgs:
        assert rec.read_flash(mtd, 0, len(data)) == data, name

    out = res.stdout.replace("\r", "\n").split("\n")
    msgs = log_messages(rec)
    assert out.count("MTD_PROGRAM") == (2 if system == "yaffs2" else 0)
    assert out.count("MTD_BOOTLOAD") == (1 if system == "bare" else 0)
    assert "MTD_PROGRAM" not in msgs and "MTD_BOOTLOAD" not in msgs, "console markers only"
    if system == "bare":
        # The configuration is cleared in the mounted file system; the
        # partition is neither erased nor written.
        assert "remount nothing" in msgs and "rm -rf /var/runtime/*." in msgs
        assert "/tmp/busybox flash_eraseall /dev/mtd3" not in msgs
        assert msgs[msgs.index("rm -rf /var/runtime/*.") + 1] != "Write flash over."
        assert not exists(rec, "/var/runtime/keep.txt")
        assert rec.read_flash(3, 0, 4096) == b"\0" * 4096
    else:
        # Erased only (NAND, yaffs2 root too): the step still ends as a write does.
        i = msgs.index("/tmp/busybox flash_eraseall /dev/mtd3")
        assert msgs[i + 1] == "Write flash over.", msgs[i:]
        assert exists(rec, "/var/runtime/keep.txt")
        assert rec.read_flash(3, 0, 4096) == b"\xff" * 4096


# The shipped kFlashWriteAttempts and kFlashWritePauseMs (src/flash/writer.h).
WRITE_ATTEMPTS, WRITE_PAUSE_S = 10, 1


def test_every_attempt_fails_then_failure(recorder, package):
    rec = recorder()
    rec.set_status("nandwrite", 1)
    imgs = images(KERNEL)
    started = time.monotonic()
    res = install(rec, build(package, imgs), ["uImage"])
    elapsed = time.monotonic() - started
    assert res.returncode == 255, res
    assert len(rec.calls("nandwrite")) == WRITE_ATTEMPTS
    assert elapsed >= (WRITE_ATTEMPTS - 1) * WRITE_PAUSE_S, "a pause between two attempts"
    msgs = log_messages(rec)
    attempts = [m for m in msgs if m.startswith("NAND flash write failed[")]
    assert attempts == ["NAND flash write failed[%d]." % n for n in range(WRITE_ATTEMPTS)]
    command = "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l %d -m %s" % (len(imgs[0][1]), PKG)
    assert msgs.count(command) == 1, "the command is logged once, before its first attempt"
    i = msgs.index("NAND flash write failed[%d]." % (WRITE_ATTEMPTS - 1))
    assert msgs[i + 1:i + 3] == ["NAND flash write final failed.", "update uImage failed."]
    assert "update uImage.bin failed! ulRet=-1" in msgs
    assert "/tmp/busybox flash_eraseall /dev/mtd4" in msgs and msgs.count("Erase flash failed.") == 0


def test_write_succeeding_on_the_third_attempt(recorder, package):
    rec = recorder()
    rec.set_status("nandwrite", 1, 1, 0)
    imgs = images(KERNEL)
    res = install(rec, build(package, imgs), ["uImage"])
    assert res.returncode == 0, res
    assert len(rec.calls("nandwrite")) == 3
    msgs = log_messages(rec)
    assert [m for m in msgs if m.startswith("NAND flash write failed")] == \
        ["NAND flash write failed[0].", "NAND flash write failed[1]."]
    assert "Write flash over." in msgs
    assert rec.read_flash(4, 0, len(imgs[0][1])) == imgs[0][1]


def test_failing_erase_is_not_retried(recorder, package):
    rec = recorder()
    rec.add_fault("erase", 4, 3)
    res = install(rec, build(package, images(KERNEL)), ["uImage"])
    assert res.returncode == 1, res
    msgs = log_messages(rec)
    assert msgs.count("/tmp/busybox flash_eraseall /dev/mtd4") == 1
    assert "Erase flash failed, err=1" in msgs and "Erase flash failed." in msgs
    assert "update uImage.bin failed! ulRet=1" in msgs
    assert rec.calls("nandwrite") == []
    assert "update: ioctl 0x40084d02 failed (error Input/output error)" in res.stderr


# ----- NOR --------------------------------------------------------------------

NOR_PROFILE, NOR_LAYOUT = 10, 10
KERNEL_ENTRY, PROGRAM_ENTRY = 4, 5  # the layout entries kEntryKernel and kEntryProgram


def nor_offsets():
    """Chip offsets of the kernel and program partitions in the tool's layout
    table, where a whole-chip package puts them."""
    entries = vreclib.layout_table(NOR_LAYOUT)["entries"]
    return entries[KERNEL_ENTRY]["offset"], entries[PROGRAM_ENTRY]["offset"]


@pytest.fixture(scope="session")
def nor_tool(build_dir):
    return variant_build(build_dir, "nor")  # the preset host-nor: NOR_PROFILE on NOR_LAYOUT


def nor_images():
    return images(KERNEL, PROGRAM)


def nor_package(package, imgs):
    kernel_at, program_at = nor_offsets()
    return build(package, imgs, flash_offsets={"uImage.bin": kernel_at, "Program.bin": program_at})


def test_nor_writes_the_whole_chip_and_only_erases_config(recorder, package, nor_tool):
    rec = recorder(layout=NOR_LAYOUT, tool=nor_tool)
    rec.write_flash(3, b"\0" * 4096)
    imgs = nor_images()
    res = install(rec, nor_package(package, imgs), ["all", "config"])
    assert res.returncode == 0, res
    # Profile 10's complete set is kernel and program ("All.bin"), then config.
    assert written_devices(rec) == ["/dev/mtd4", "/dev/mtd5", "/dev/mtd3"]
    msgs = log_messages(rec)
    (_, kernel), (_, program) = imgs
    kernel_at, program_at = nor_offsets()
    assert "/tmp/busybox flashcp -g 4096 -l %d -o %d %s /dev/mtd0" % (len(kernel), kernel_at, PKG) in msgs
    assert "/tmp/busybox flashcp -g %d -l %d -o %d %s /dev/mtd0" % (4096 + len(kernel), len(program),
                                                                   program_at, PKG) in msgs
    i = msgs.index("/tmp/busybox flash_eraseall /dev/mtd3")
    assert "Write flash over." in msgs[i + 1:i + 3]
    assert rec.read_flash(4, 0, len(kernel)) == kernel
    assert rec.read_flash(5, 0, len(program)) == program
    assert rec.read_flash(3, 0, 4096) == b"\xff" * 4096
    assert rec.calls("nandwrite") == [] and rec.calls("nandwrite_mboot") == []
    assert sum(m.startswith("NOR flash write failed") for m in msgs) == 0


def test_nor_every_attempt_fails_then_failure(recorder, package, nor_tool):
    rec = recorder(layout=NOR_LAYOUT, tool=nor_tool)
    rec.add_fault("write", 4, 0)  # met through /dev/mtd0, which covers the kernel partition
    res = install(rec, nor_package(package, nor_images()), ["uImage"])
    assert res.returncode == 255, res
    msgs = log_messages(rec)
    attempts = [m for m in msgs if m.startswith("NOR flash write failed[")]
    assert attempts == ["NOR flash write failed[%d] error [1]" % n for n in range(WRITE_ATTEMPTS)]
    i = msgs.index("NOR flash write failed[%d] error [1]" % (WRITE_ATTEMPTS - 1))
    assert msgs[i + 1:i + 3] == ["NOR flash write final failed.", "update uImage failed."]
    assert res.stderr.count("update: write error at 0x0 on /dev/mtd0") == WRITE_ATTEMPTS


# ----- TV config volume -----------------------------------------------------------

TV_PROFILE, TV_LAYOUT = 6, 8
TVCONFIG = (11, 9, "TvConfig.bin")  # package position and partition of profile 6


@pytest.fixture(scope="session")
def tv_tool(build_dir):
    return variant_build(build_dir, "tv")  # the preset host-tv: TV_PROFILE on TV_LAYOUT


@pytest.mark.parametrize("nvram_fails", [False, True])
def test_tvconfig_alone_on_a_bare_system(recorder, package, tv_tool, nvram_fails):
    rec = recorder(layout=TV_LAYOUT, tool=tv_tool, cmdline=CMDLINES["bare"])
    if nvram_fails:
        rec.add_fault("nvram", "-", "-")
    imgs = images(TVCONFIG)
    res = install(rec, build(package, imgs), ["tvconfig"])
    # TvConfig requested on its own gets a pass of its own and is written.
    assert res.returncode == 0, res
    (_, data), = imgs
    assert written_devices(rec) == ["/dev/mtd9"]
    assert [c["argv"] for c in rec.calls("ubiupdatevol")] == [
        ["/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "4096", "-s", str(len(data)), PKG]]
    assert open(os.path.join(rec.results, "ubi0_0.img"), "rb").read() == data
    assert "MTD_BOOTLOAD" in res.stdout.split("\n")
    msgs = log_messages(rec)
    assert "/tmp/busybox flash_eraseall /dev/mtd9" in msgs and "Write flash over." in msgs
    # The TV config carries no jffs2: this pass leaves the collectors alone.
    assert not any(m.startswith("kill cmd ") for m in msgs)
    assert [c for c in rec.calls("killall") if "-9" in c["argv"]] == []
    if nvram_fails:
        assert rec.nvram() == []
        assert any(m.startswith("Failed to set nvram value(1) of sync_mmap, errno(") for m in msgs), msgs
    else:
        assert rec.nvram() == [("sync_mmap", "1")]


def test_complete_set_of_a_tv_board_writes_tvconfig_third(recorder, package, tv_tool):
    rec = recorder(layout=TV_LAYOUT, tool=tv_tool)  # squashfs: the TV config is a plain NAND write
    imgs = images(KERNEL, PROGRAM, WEB, TVCONFIG)
    res = install(rec, build(package, imgs), ["all"])
    assert res.returncode == 0, res
    assert written_devices(rec) == ["/dev/mtd4", "/dev/mtd5", "/dev/mtd9", "/dev/mtd6"]
    for (_, mtd, name), data in imgs:
        assert rec.read_flash(mtd, 0, len(data)) == data, name
    assert rec.calls("ubiupdatevol") == [] and rec.nvram() == []
