# SPDX-License-Identifier: Apache-2.0
"""The installation sequence in the virtual recorder (shipped profile 9,
NAND, kernel command line naming squashfs): the passes of a request, the
step order, the stop-on-failure rules, the checksum check and the progress
values published along the way."""

import os
import subprocess

import pytest

from conftest import variant_build
from flash_helpers import (CUSTOM, KERNEL, PROGRAM, UBOOT, WEB, build, exists, images, install, log_messages,
                           progress_trace, written_devices)

KIB = 1024


def erases(rec):
    """(progress seen, device) of each erase the writer started."""
    return [(value, words.split()[-1]) for value, words in progress_trace(rec)]


def test_all_uboot_config_runs_three_passes_in_order(recorder, package):
    rec = recorder()
    imgs = images(UBOOT, KERNEL, PROGRAM, WEB)
    rec.write_flash(3, b"\0" * 4096)  # the config partition is cleared, not written
    res = install(rec, build(package, imgs), ["all", "uboot", "config"], trace=True, answer="y")
    assert res.returncode == 0, res
    # "All.bin" (kernel, program, web), then "Uboot.bin", then "Config.bin".
    assert written_devices(rec) == ["/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd1", "/dev/mtd3"]
    # Each row publishes its value whether it ran or not, and every pass starts
    # again from 60: the tvconfig row (70) shows before the web write, the
    # uboot write of the second pass sees 80.
    assert erases(rec) == [("", "/dev/mtd4"), ("60", "/dev/mtd5"), ("70", "/dev/mtd6"), ("80", "/dev/mtd1"),
                           ("85", "/dev/mtd3")]
    assert rec.file("/tmp/update_rate.log") == b"100"
    for (_, mtd, name), data in imgs:
        assert rec.read_flash(mtd, 0, len(data)) == data, name
    assert rec.read_flash(3, 0, 4096) == b"\xff" * 4096
    msgs = log_messages(rec)
    # Every pass checks the package and clears "/tmp/oem" again.
    assert sum(m.startswith("Read head crc: ") for m in msgs) == 3
    assert msgs.count("rm oem ") == 3
    assert msgs.count("customization length: 0.") == 3
    # The config step remounts as the squashfs system wants, then clears.
    i = msgs.index("remount config mtd as read-only")
    assert msgs[i + 1:i + 3] == ["loading config....", "read FileName:, FileLength:0, FileOffset: 0, FlashOffset:0"]
    assert [c["argv"] for c in rec.calls("mount")] == [["mount", "-o", "remount,ro", "-t", "jffs2",
                                                        "/dev/mtdblock3", "/var/runtime"]]
    # Every pass writes a partition that may carry jffs2: each stops the
    # collectors of all twelve partitions once, before its first write.
    assert [c["argv"] for c in rec.calls("killall") if "-9" in c["argv"]] == [JFFS2_KILL] * 3
    passes = [i for i, m in enumerate(msgs) if m.startswith("Read head crc: ")] + [len(msgs)]
    for start, end in zip(passes, passes[1:]):
        part = msgs[start:end]
        kills = [i for i, m in enumerate(part) if m.startswith("kill cmd killall -9 jffs2_gcd_mtd")]
        first_write = next(i for i, m in enumerate(part) if m.startswith("Begin write flash"))
        assert len(kills) == 12 and kills[-1] < first_write, part


JFFS2_KILL = ["killall", "-9"] + ["jffs2_gcd_mtd%d" % i for i in range(12)]


@pytest.mark.parametrize("words,devices,seen,custom_loads", [
    (["uImage"], ["/dev/mtd4"], [""], 1),
    # The second pass installs the boot loader: no customization there.
    (["uImage", "uboot"], ["/dev/mtd4", "/dev/mtd1"], ["", "80"], 1),
])
def test_image_by_image_passes(recorder, package, words, devices, seen, custom_loads):
    rec = recorder()
    imgs = images(UBOOT, KERNEL, PROGRAM, WEB)
    custom = os.urandom(3000)  # no zip: unpacking it fails, which is only logged
    pkg = build(package, imgs + [(CUSTOM, custom)])
    res = install(rec, pkg, words, trace=True, answer="y" if "uboot" in words else None)
    assert res.returncode == 0, res
    assert written_devices(rec) == devices
    assert [v for v, _ in erases(rec)] == seen
    msgs = log_messages(rec)
    assert msgs.count("customization length: %d." % len(custom)) == len(words)
    assert msgs.count("update custom file.") == custom_loads
    assert msgs.count("load custom failed.") == custom_loads
    assert rec.read_flash(5, 0, 4096) == b"\xff" * 4096, "the program partition is not part of the request"


@pytest.mark.parametrize("name,files,expect_link", [
    ("copy of the running program", {}, None),
    ("link to the relocated copy", {"/tmp/update": None}, "/tmp/update"),
])
def test_busybox_is_made_this_program_and_oem_removed(recorder, package, build_dir, name, files, expect_link):
    tool = open(os.path.join(build_dir, "src", "app", "update"), "rb").read()
    rec = recorder()
    rec.files = {"/tmp/oem/old.txt": b"left over"}
    for path in files:
        rec.files[path] = (tool, 0o755)
    imgs = images(KERNEL)
    res = install(rec, build(package, imgs), ["uImage"])
    assert res.returncode == 0, (name, res)
    busybox = os.path.join(rec.results, "fs", "tmp", "busybox")
    if expect_link:
        assert os.readlink(busybox) == expect_link
    else:
        assert not os.path.islink(busybox) and open(busybox, "rb").read() == tool
    assert not exists(rec, "/tmp/oem/old.txt")
    assert rec.read_flash(4, 0, len(imgs[0][1])) == imgs[0][1]


# A failing write of a step that stops the sequence ends the installation:
# later steps and passes (the config pass after the boot loader's) never run.
@pytest.mark.parametrize("mtd, written, nandwrites, failed, not_run", [
    (4, ["/dev/mtd4"], 0, ["update uImage failed.", "update All.bin failed! ulRet=1"],
     ["update program......", "loading u-boot.bin....", "remount config mtd as read-only"]),
    (1, ["/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd1"], 3,
     ["update uboot failed.", "update Uboot.bin failed! ulRet=1"],
     ["remount config mtd as read-only", "loading config...."]),
], ids=["kernel", "boot loader"])
def test_failure_stops_everything_after_it(recorder, package, mtd, written, nandwrites, failed, not_run):
    rec = recorder()
    rec.write_flash(3, b"\0" * 4096)
    rec.add_fault("erase", mtd, 0)
    res = install(rec, build(package, images(UBOOT, KERNEL, PROGRAM, WEB)), ["all", "uboot", "config"],
                  answer="y")
    assert res.returncode != 0, res
    assert written_devices(rec) == written
    msgs = log_messages(rec)
    for text in failed:
        assert text in msgs, text
    for text in not_run:
        assert text not in msgs, text
    assert len(rec.calls("nandwrite")) == nandwrites
    assert rec.calls("mount") == []
    assert rec.read_flash(3, 0, 4096) == b"\0" * 4096, "the config partition is left alone"
    assert rec.file("/tmp/update_rate.log") == b"101"


def test_web_failure_does_not_stop_the_installation(recorder, package):
    rec = recorder()
    imgs = images(UBOOT, KERNEL, PROGRAM, WEB)
    rec.add_fault("erase", 6, 0)
    res = install(rec, build(package, imgs), ["all", "uboot", "config"], trace=True, answer="y")
    assert res.returncode == 0, res
    assert written_devices(rec) == ["/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd1", "/dev/mtd3"]
    assert log_messages(rec).count("Erase flash failed.") == 1
    assert rec.read_flash(1, 0, len(imgs[0][1])) == imgs[0][1], "the boot loader is written after it"
    assert [v for v, _ in erases(rec)][-2:] == ["80", "85"]
    assert rec.file("/tmp/update_rate.log") == b"100"


def test_force_skips_the_checksum(recorder, package):
    rec = recorder()
    imgs = images(KERNEL)
    res = install(rec, build(package, imgs, extra=["--crc-sum", "12345"]), ["uImage", "-force"])
    assert res.returncode == 0, res
    assert not any(m.startswith("Read head crc: ") for m in log_messages(rec))
    assert rec.read_flash(4, 0, len(imgs[0][1])) == imgs[0][1]


def test_checksum_mismatch_ends_with_minus_4_and_removes_the_temporary_files(recorder, package):
    rec = recorder()
    rec.files = {"/tmp/psResult": b"1 2\n"}
    # The package lies at the fixed download path, which the failure removes.
    res = install(rec, build(package, images(KERNEL), extra=["--crc-sum", "12345"]), ["uImage"], pkg_dir="/tmp/")
    assert res.returncode == 256 - 4, res
    msgs = log_messages(rec)
    assert any(m.startswith("Read head crc: 12345, count file crc: ") for m in msgs)
    assert "update check crc failed." in msgs
    assert "update uImage.bin failed! ulRet=-4" in msgs
    assert not exists(rec, "/tmp/Program.bin") and not exists(rec, "/tmp/psResult")
    assert written_devices(rec) == []
    assert rec.read_flash(4, 0, 4096) == b"\xff" * 4096
    # The job's failure signal publishes 101 after the removal.
    assert rec.file("/tmp/update_rate.log") == b"101"


def test_absent_image_is_not_written(recorder, package):
    rec = recorder()
    rec.write_flash(5, b"\0" * 4096)
    res = install(rec, build(package, images(KERNEL)), ["program"])  # nothing at position 4
    assert res.returncode == 255, res
    msgs = log_messages(rec)
    assert "no sub image at position 4, nothing written." in msgs
    assert "update program failed." in msgs and "update Program.bin failed! ulRet=-1" in msgs
    assert written_devices(rec) == []
    assert rec.read_flash(5, 0, 4096) == b"\0" * 4096


def test_package_path_beyond_a_command_word_keeps_the_partition(recorder, package):
    rec = recorder()
    rec.write_flash(4, b"\0" * 4096)
    long_dir = "/var/" + "d" * 60 + "/"  # the write command takes words of at most 63 characters
    res = install(rec, build(package, images(KERNEL)), ["uImage"], pkg_dir=long_dir)
    assert res.returncode == 255, res
    msgs = log_messages(rec)
    assert any(m.startswith("Write flash failed, command beyond the limits: /usr/sbin/nandwrite -p /dev/mtd4")
               for m in msgs), msgs
    assert "/tmp/busybox flash_eraseall /dev/mtd4" not in msgs
    assert rec.read_flash(4, 0, 4096) == b"\0" * 4096, "nothing erased"
    assert rec.calls("nandwrite") == []


# Notes every value written to the progress file, in order, in
# /results/progress.log: the file itself only keeps the last one.
PROGRESS_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>
static char g_progress[4096];
int open(const char *path, int flags, ...) {
    static int (*next)(const char *, int, ...);
    if (!next) next = dlsym(RTLD_NEXT, "open");
    va_list ap; va_start(ap, flags); int mode = va_arg(ap, int); va_end(ap);
    int fd = next(path, flags, mode);
    if (fd >= 0 && fd < 4096) g_progress[fd] = strcmp(path, "/tmp/update_rate.log") == 0;
    return fd;
}
ssize_t write(int fd, const void *buf, size_t len) {
    static ssize_t (*next)(int, const void *, size_t);
    if (!next) next = dlsym(RTLD_NEXT, "write");
    if (fd >= 0 && fd < 4096 && g_progress[fd]) {
        int log = open("/results/progress.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (log >= 0) { next(log, buf, len); next(log, " ", 1); close(log); }
    }
    return next(fd, buf, len);
}
"""


@pytest.fixture(scope="module")
def progress_shim(tmp_path_factory):
    out = tmp_path_factory.mktemp("shim")
    (out / "progress.c").write_text(PROGRESS_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(out / "progress.so"), str(out / "progress.c"),
                    "-ldl"], check=True)
    return (out / "progress.so").read_bytes()


@pytest.fixture(scope="session")
def slave_slots_tool(build_dir):
    """Profile 7: the shipped board's partitions plus slave ones (/dev/mtd9-11)."""
    return variant_build(build_dir, "p7")  # the preset host-p7


# The slave rows publish 90 and 95 after the main rows, whether they run or
# not; no flash layout has slave partitions, so they never write.
@pytest.mark.parametrize("slave_slots", [False, True], ids=["shipped profile", "profile with slave slots"])
def test_every_row_publishes_its_value_slave_rows_included(recorder, package, progress_shim, request,
                                                           slave_slots):
    tool = request.getfixturevalue("slave_slots_tool") if slave_slots else None
    rec = recorder(tool=tool)
    rec.files = {"/tmp/progress.so": progress_shim}
    imgs = images(KERNEL, PROGRAM)
    res = install(rec, build(package, imgs), ["uImage", "program"],
                  env='LD_PRELOAD="/tmp/progress.so $LD_PRELOAD" ')
    assert res.returncode == 0, res
    assert written_devices(rec) == ["/dev/mtd4", "/dev/mtd5"]
    one_pass = ["60", "65", "70", "80", "85", "90", "95"]
    published = open(os.path.join(rec.results, "progress.log")).read().split()
    assert published == one_pass + one_pass + ["99", "100"]
    assert not any("slave" in m for m in log_messages(rec))
