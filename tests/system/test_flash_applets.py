# SPDX-License-Identifier: Apache-2.0
"""The flash applets on the virtual recorder's simulated MTD partitions:
`update flashcp` (erase, copy, read-back verification, progress lines, its
failures) and `update flash_eraseall` (bad blocks, devices without bad-block
information, refusals), NAND layout 9 unless a case says NOR."""

import os
import subprocess

import pytest

KIB = 1024
BLOCK = 128 * KIB  # erase block of layout 9
MTD_KERNEL = 4     # 8 MiB partition, 64 blocks


def run(rec, argv, **kw):
    return rec.run(["/usr/bin/update"] + argv, **kw)


def set_geometry(rec, key, value):
    """Changes one line of the simulated chip's geometry before a run."""
    path = os.path.join(rec.results, "sim", "geometry")
    lines = open(path).read().splitlines()
    lines = ["%s %d" % (key, value) if ln.split()[0] == key else ln for ln in lines]
    open(path, "w").write("\n".join(lines) + "\n")


# ----- flashcp ---------------------------------------------------------------

def test_flashcp_copies_verifies_and_erases_whole_blocks(recorder):
    rec = recorder()
    # Preset the partition so the erased range shows: 0x00 wherever the
    # applet does not erase.
    rec.write_flash(MTD_KERNEL, b"\0" * (8 * BLOCK))
    # Whole pages: the kernel's NAND layer refuses a write of part of a page.
    prefix, data = os.urandom(1000), os.urandom(2 * BLOCK + 100 * KIB)
    rec.files = {"/tmp/src.bin": prefix + data}
    res = run(rec, ["flashcp", "-g", str(len(prefix)), "-l", hex(len(data)), "-o", "0x%x" % BLOCK,
                    "/tmp/src.bin", "/dev/mtd4"])
    assert res.returncode == 0, res
    assert res.stderr == ""
    # 2 blocks + 100 KiB need 3 erase blocks.
    assert res.stdout.startswith("\rErasing block: 1/3 (33%) \rErasing block: 2/3 (66%) "
                                 "\rErasing block: 3/3 (100%) \n")
    flash = rec.read_flash(MTD_KERNEL, 0, 8 * BLOCK)
    assert flash[:BLOCK] == b"\0" * BLOCK, "the block before the offset is kept"
    assert flash[BLOCK:BLOCK + len(data)] == data
    assert flash[BLOCK + len(data):4 * BLOCK] == b"\xff" * (3 * BLOCK - len(data)), "rest of the last block erased"
    assert flash[4 * BLOCK:] == b"\0" * (4 * BLOCK), "blocks after the range are kept"


@pytest.mark.parametrize("length", ["", "-l 0 ", "-l 0x0 -g 0 "], ids=["no -l", "-l 0", "-l 0x0"])
def test_flashcp_progress_of_20_kib_never_shows_the_end(recorder, length):
    rec = recorder()
    data = os.urandom(20 * KIB)
    rec.files = {"/tmp/img": data}
    # Without -l, or with a length of 0, the length is the source file's size;
    # through /tmp/busybox as the writer starts it.
    res = rec.run("cp /usr/bin/update /tmp/busybox && /tmp/busybox flashcp %s/tmp/img /dev/mtd4" % length)
    assert res.returncode == 0, res
    assert res.stdout == ("\rErasing block: 1/1 (100%) \n"
                          "\rWriting kb: 0/20 (0%) \rWriting kb: 8/20 (40%) \rWriting kb: 16/20 (80%) \n"
                          "\rVerifying kb: 0/20 (0%) \rVerifying kb: 8/20 (40%) \rVerifying kb: 16/20 (80%) \n")
    assert rec.read_flash(MTD_KERNEL, 0, len(data)) == data


# Corrupts one read of an MTD device: the Nth read() of a descriptor opened on
# /dev/mtd* gets its first byte inverted (VREC_FLIP_READ=N). Loaded in front of
# the recorder's device simulation, so the data path stays the simulated one.
FLIP_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static char g_mtd[4096];
static int g_reads;
int open(const char *path, int flags, ...) {
    static int (*next)(const char *, int, ...);
    if (!next) next = dlsym(RTLD_NEXT, "open");
    va_list ap; va_start(ap, flags); int mode = va_arg(ap, int); va_end(ap);
    int fd = next(path, flags, mode);
    if (fd >= 0 && fd < 4096) g_mtd[fd] = strncmp(path, "/dev/mtd", 8) == 0;
    return fd;
}
ssize_t read(int fd, void *buf, size_t len) {
    static ssize_t (*next)(int, void *, size_t);
    if (!next) next = dlsym(RTLD_NEXT, "read");
    ssize_t n = next(fd, buf, len);
    const char *at = getenv("VREC_FLIP_READ");
    if (n > 0 && fd >= 0 && fd < 4096 && g_mtd[fd] && at && ++g_reads == atoi(at)) ((unsigned char *)buf)[0] ^= 0xff;
    return n;
}
"""


@pytest.fixture(scope="module")
def flip_shim(tmp_path_factory):
    out = tmp_path_factory.mktemp("shim")
    src = out / "flip.c"
    src.write_text(FLIP_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(out / "flip.so"), str(src), "-ldl"], check=True)
    return (out / "flip.so").read_bytes()


def test_flashcp_reports_a_verification_mismatch(recorder, flip_shim):
    rec = recorder()
    data = os.urandom(40 * KIB)
    rec.files = {"/tmp/img": data, "/tmp/flip.so": flip_shim}
    # The device is read in the verify pass only; its second chunk starts at 8 KiB.
    res = rec.run('VREC_FLIP_READ=2 LD_PRELOAD="/tmp/flip.so $LD_PRELOAD" /usr/bin/update flashcp /tmp/img /dev/mtd4')
    assert res.returncode == 1, res
    assert res.stderr == "update: verification mismatch at 0x2000\n"
    assert res.stdout.endswith("\rVerifying kb: 8/40 (20%) ")
    assert rec.read_flash(MTD_KERNEL, 0, len(data)) == data, "the flash itself holds the image"


@pytest.mark.parametrize("name,argv,fault,stderr,stdout_end", [
    ("unaligned flash offset fails at the first erase",
     ["flashcp", "-o", "0x1000", "/tmp/img", "/dev/mtd4"], None,
     "update: erase error at 0x1000 on /dev/mtd4 (error Invalid argument)\n", "\rErasing block: 1/2 (50%) "),
    ("erase fault at the second block",
     ["flashcp", "/tmp/img", "/dev/mtd4"], ("erase", 4, 1),
     "update: erase error at 0x20000 on /dev/mtd4 (error Input/output error)\n", "\rErasing block: 2/2 (100%) "),
    ("write fault at the second block",
     ["flashcp", "/tmp/img", "/dev/mtd4"], ("write", 4, 1),
     "update: write error at 0x20000 on /dev/mtd4, write returned -1 (error Input/output error)\n",
     "\rWriting kb: 128/200 (64%) "),
    ("read fault in the verify pass",
     ["flashcp", "/tmp/img", "/dev/mtd4"], ("read", 4, 0),
     "update: short read\n", "\rVerifying kb: 0/200 (0%) "),
    ("target that is no MTD device",
     ["flashcp", "/tmp/img", "/tmp/plain"], None,
     "update: /tmp/plain is not a MTD flash device\n", None),
    ("missing source",
     ["flashcp", "/tmp/none", "/dev/mtd4"], None,
     "update: can't open '/tmp/none' (error No such file or directory)\n", None),
])
def test_flashcp_failures(recorder, name, argv, fault, stderr, stdout_end):
    rec = recorder()
    rec.files = {"/tmp/img": os.urandom(200 * KIB), "/tmp/plain": b"plain file\n"}
    if fault:
        rec.add_fault(*fault)
    res = run(rec, argv)
    assert res.returncode == 1, (name, res)
    assert res.stderr == stderr, name
    if stdout_end is None:
        assert res.stdout == "", name
    else:
        assert res.stdout.endswith(stdout_end), (name, res.stdout[-200:])
    assert rec.file("/tmp/plain") == b"plain file\n", name


# A copy that cannot complete is refused before anything is erased: the range
# must lie within the partition, NAND takes whole pages only (the kernel
# refuses part of one), and the source must hold the range. (layout, device,
# source size, options, stderr; None: the copy completes.)
MIB = 1024 * KIB
CANNOT_COMPLETE = [
    ("NAND, 1,000,000 bytes: a partial last page", 9, 4, 1000000, [],
     "update: /dev/mtd4 is written in whole pages of 2048 bytes: 1000000 bytes is not a multiple, nothing erased\n"),
    ("NAND, one byte more than whole pages", 9, 4, 300 * KIB, ["-g", "3", "-l", "4097"],
     "update: /dev/mtd4 is written in whole pages of 2048 bytes: 4097 bytes is not a multiple, nothing erased\n"),
    ("NAND, past the end of the partition", 9, 4, 256 * KIB, ["-o", "0x7e0000"],
     "update: /dev/mtd4 holds 8388608 bytes: 262144 bytes at 0x7e0000 do not fit, nothing erased\n"),
    ("NAND, source shorter than the length", 9, 4, 200 * KIB, ["-l", str(300 * KIB)],
     "update: /tmp/img holds 204800 bytes: 307200 bytes from offset 0 are not there, nothing erased\n"),
    ("NAND, the range past the source's end", 9, 4, 200 * KIB, ["-g", "4096", "-l", str(200 * KIB)],
     "update: /tmp/img holds 204800 bytes: 204800 bytes from offset 4096 are not there, nothing erased\n"),
    ("NAND, 1,001,472 bytes: whole pages", 9, 4, 1001472, [], None),
    ("NAND, up to the last byte of the partition", 9, 4, 256 * KIB, ["-o", "0x7c0000"], None),
    ("NOR, past the end of the partition", 10, 3, 100 * KIB, ["-o", "0x50000"],
     "update: /dev/mtd3 holds 393216 bytes: 102400 bytes at 0x50000 do not fit, nothing erased\n"),
    ("NOR, source shorter than the length", 10, 3, 100 * KIB, ["-l", str(128 * KIB)],
     "update: /tmp/img holds 102400 bytes: 131072 bytes from offset 0 are not there, nothing erased\n"),
    ("NOR, 1,000,000 bytes: NOR takes single bytes", 10, 4, 1000000, [], None),
]


@pytest.mark.parametrize("name,layout,mtd,size,options,stderr", CANNOT_COMPLETE, ids=[c[0] for c in CANNOT_COMPLETE])
def test_flashcp_that_cannot_complete_leaves_the_partition_as_it_was(recorder, name, layout, mtd, size, options,
                                                                     stderr):
    rec = recorder(layout=layout)
    part = rec.parts[mtd][3]
    old = os.urandom(part)  # the firmware the partition holds
    rec.write_flash(mtd, old)
    data = os.urandom(size)
    rec.files = {"/tmp/img": data}
    res = run(rec, ["flashcp"] + options + ["/tmp/img", "/dev/mtd%d" % mtd])
    flash = rec.read_flash(mtd)
    if stderr is not None:
        assert (res.returncode, res.stderr, res.stdout) == (1, stderr, ""), res
        assert flash == old, "the partition is left as it was"
        return
    assert res.returncode == 0 and res.stderr == "", res
    words = dict(zip(options[::2], options[1::2]))
    at, skip = int(words.get("-o", "0"), 0), int(words.get("-g", "0"), 0)
    length = int(words.get("-l", str(size - skip)), 0)
    assert flash[at:at + length] == data[skip:skip + length]


# ----- flash_eraseall ----------------------------------------------------------

def test_eraseall_skips_bad_blocks_without_a_progress_line(recorder):
    rec = recorder()
    rec.write_flash(MTD_KERNEL, b"\0" * (8 * 1024 * KIB))
    rec.add_fault("bad", MTD_KERNEL, 2)
    res = run(rec, ["flash_eraseall", "/dev/mtd4"])
    assert res.returncode == 0, res
    assert res.stderr == ""
    out = res.stdout
    assert "update: \nSkipping bad block at 0x00040000\n" in out
    assert "@ 40000 -" not in out
    assert out.count("\rErasing 128 Kibyte @ ") == 64, "63 good blocks and the final line"
    assert out.startswith("\rErasing 128 Kibyte @ 0 -  0% complete.\rErasing 128 Kibyte @ 20000 -  1% complete."
                          "update: \nSkipping")
    assert out.endswith("\rErasing 128 Kibyte @ 7e0000 - 98% complete.\rErasing 128 Kibyte @ 800000 - 100% complete.\n")
    flash = rec.read_flash(MTD_KERNEL, 0, 8 * 1024 * KIB)
    assert flash[2 * BLOCK:3 * BLOCK] == b"\0" * BLOCK, "the bad block is not erased"
    assert flash[:2 * BLOCK] + flash[3 * BLOCK:] == b"\xff" * (63 * BLOCK)


def test_eraseall_without_bad_block_information(recorder):
    # NOR on a kernel without the request: the first EOPNOTSUPP turns the
    # check off and every block is erased.
    nor = recorder(layout=10, badblock_ioctl=False)
    nor.write_flash(3, b"\0" * (6 * 64 * KIB))
    res = run(nor, ["flash_eraseall", "/dev/mtd3"])
    assert res.returncode == 0, res
    assert res.stdout.count("\rErasing 64 Kibyte @ ") == 7
    assert res.stdout.endswith("\rErasing 64 Kibyte @ 60000 - 100% complete.\n")
    assert nor.read_flash(3, 0, 6 * 64 * KIB) == b"\xff" * (6 * 64 * KIB)

    # NAND without it: the run ends before anything is erased.
    nand = recorder()
    set_geometry(nand, "badblock_ioctl", 0)
    nand.write_flash(MTD_KERNEL, b"\0" * BLOCK)
    res = run(nand, ["flash_eraseall", "/dev/mtd4"])
    assert res.returncode == 1, res
    assert res.stderr == "update: bad block check not available\n"
    assert res.stdout == ""
    assert nand.read_flash(MTD_KERNEL, 0, BLOCK) == b"\0" * BLOCK


@pytest.mark.parametrize("name,argv,fault,stderr", [
    ("regular file", ["flash_eraseall", "/tmp/plain"], None, "update: /tmp/plain: not a char device\n"),
    ("erase fault", ["flash_eraseall", "/dev/mtd4"], ("erase", 4, 3),
     "update: ioctl 0x40084d02 failed (error Input/output error)\n"),
    ("missing device", ["flash_eraseall", "/dev/mtd99"], None,
     "update: can't open '/dev/mtd99' (error No such file or directory)\n"),
])
def test_eraseall_failures(recorder, name, argv, fault, stderr):
    rec = recorder()
    rec.files = {"/tmp/plain": b"plain file\n"}
    if fault:
        rec.add_fault(*fault)
    res = run(rec, argv)
    assert res.returncode == 1, (name, res)
    assert res.stderr == stderr, name
    assert rec.file("/tmp/plain") == b"plain file\n"
