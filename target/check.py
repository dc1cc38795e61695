# SPDX-License-Identifier: Apache-2.0
"""Host-side judge of one run of the emulated ARM recorder.

Usage: python3 target/check.py GUEST_DIR yaffs2|bare|nor|nor_fresh|squashfs|squashfs_fresh

Reads GUEST_DIR/RUN (results and the flash dump written by the guest booted
as a yaffs2 or a bare system on NAND, or the NOR boot) and
GUEST_DIR/expect (the scenario inputs) and checks every case's exit status and
message, what each job left behind, and the content of every partition, byte
for byte, against what the scenarios must have left there. Prints one line
per check that failed and a closing "N passed, N failed" line; exits 1 when
anything failed.
"""

import hashlib
import json
import os
import re
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import layout  # noqa: E402

ERASED = b"\xff"
KIB = 1024

# Case: (exit status, text that must be in its standard error, or None).
# The messages are the kernel's own answers to the applets' requests.
CASES = {
    "flashcp_ok": (0, None),
    "flashcp_offset_in_file": (0, None),
    # A copy the device cannot take is refused before anything is erased.
    "flashcp_partial_page": (1, "update: /dev/mtd11 is written in whole pages of 2048 bytes: 5000 bytes is not a "
                                "multiple, nothing erased"),
    "flashcp_unaligned": (1, "update: erase error at 0x800 on /dev/mtd11 (error Invalid argument)"),
    "flashcp_past_end": (1, "update: /dev/mtd11 holds 524288 bytes: 307200 bytes at 0x60000 do not fit, nothing erased"),
    "flashcp_bad_block": (1, "update: erase error at 0x20000 on /dev/mtd10 (error Input/output error)"),
    "flashcp_seek_past_end": (1, "update: lseek(1048576) (error Invalid argument)"),
    "flashcp_not_mtd": (1, "update: /scenarios/data/a_odd is not a MTD flash device"),
    "flashcp_usage": (1, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset"),
    "eraseall_bad_block": (0, None),
    "eraseall_worn_block": (1, "update: ioctl 0x40084d02 failed (error Input/output error)"),
    "eraseall_file": (1, "update: /scenarios/data/a_odd: not a char device"),
    "nandwrite_first": (0, None),
    "nandwrite_again": (1, "nandwrite: write at 0x0 on mtd11 failed: Input/output error"),
    "eraseall_mtd11": (0, None),
    "flashcp_len0": (0, None),
    "busybox_flashcp": (0, None),
    "job_local": (0, None),
    "job_tftp": (0, None),
    "sig_tampered": (252, None),
    "sig_signed": (0, None),
    "handover_cmdline": (255, None),
    "selfreplace_all": (0, None),
    "handover_fail": (252, None),
    "job_http": (0, None),
    "job_https": (0, None),
    "job_https_stall": (0, None),
    "job_ftp": (0, None),
    "env_preset_primary": (0, None),
    "env_preset_backup": (0, None),
    "job_uboot": (0, None),
    "unit": (0, None),
}
# Text that must be in a case's standard output.
OUTPUT = {
    "eraseall_bad_block": "update: \nSkipping bad block at 0x00020000\n",
    "flashcp_ok": "Verifying kb: 296/300 (98%) ",
    "job_local": "update all success!",
    "job_tftp": "update all success!",
    "job_ftp": "update all success!",
    "sig_tampered": "update check signature failed.\nsignature does not match the package\n",
    "sig_signed": "update all success!",
    "job_uboot": "Image need to update env",
}
ENV_SIZE = 512 * KIB  # the package of the uboot job has the old environment size


class Judge:
    def __init__(self):
        self.passed, self.failed = 0, 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL: " + what)


def read(path, default=None):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


def bad_blocks(mtd):
    return {blk for m, blk in layout.BAD_BLOCKS if m == mtd}


def nand_image(mtd, data, size=None):
    """A partition after an erase and a NAND write of data from its start:
    pages in good blocks, the last page padded, the rest erased. Bad blocks
    are left as None (not compared)."""
    size = size or layout.blocks()[mtd] * layout.ERASE
    out = bytearray(ERASED * size)
    pos, done = 0, 0
    while done < len(data):
        while pos % layout.ERASE == 0 and pos // layout.ERASE in bad_blocks(mtd):
            pos += layout.ERASE
        out[pos:pos + layout.PAGE] = data[done:done + layout.PAGE].ljust(layout.PAGE, ERASED)
        done += layout.PAGE
        pos += layout.PAGE
    return bytes(out)


def compare(judge, what, mtd, got, want):
    """Compares partition content block by block, skipping bad blocks."""
    if len(got) != len(want):
        judge.check(False, "%s: %d bytes read, %d expected" % (what, len(got), len(want)))
        return
    for blk in range(len(want) // layout.ERASE):
        if blk in bad_blocks(mtd):
            continue
        a, b = blk * layout.ERASE, (blk + 1) * layout.ERASE
        if got[a:b] != want[a:b]:
            first = next(i for i in range(a, b) if got[i] != want[i])
            judge.check(False, "%s: block %d differs first at 0x%x" % (what, blk, first))
            return
    judge.check(True, what)


def check_cases(judge, res):
    for name, (rc, err) in CASES.items():
        got = read(os.path.join(res, "cases", name + ".rc"))
        judge.check(got is not None and int(got) == rc, "case %s: status %r, expected %d" % (name, got, rc))
        if err:
            text = read(os.path.join(res, "cases", name + ".err"), b"").decode("utf-8", "replace")
            judge.check(err in text, "case %s: %r not in its errors %r" % (name, err, text[-300:]))
        if name in OUTPUT:
            text = read(os.path.join(res, "cases", name + ".out"), b"").decode("utf-8", "replace")
            judge.check(OUTPUT[name] in text.replace("\r", "\n") or OUTPUT[name] in text,
                        "case %s: %r not in its output" % (name, OUTPUT[name]))


def check_jobs(judge, res, exp):
    index = json.loads(read(os.path.join(exp, "index.json")))
    for job in ("job_local", "job_tftp"):
        judge.check(read(os.path.join(res, job, "update_rate.log")) == b"100", "%s: progress file is not 100" % job)
        record = read(os.path.join(res, job, "update_record.log"), b"").decode().split("\n")
        judge.check(record[:2] == ["Previous Verion: NVR9-B0122P14-L01", "Upgraded Verion: NVR9-B0122P15-L01"],
                    "%s: update record %r" % (job, record))
    judge.check(read(os.path.join(res, "job_tftp", "tmp_package")) is None, "job_tftp: /tmp/Program.bin left behind")
    check_handover(judge, res, exp, index)
    check_http(judge, res, exp, index)
    check_ftp(judge, res, exp, index)
    # Signed packages: the refused one left the local job's images, the
    # signed one (the TFTP job's images) was installed.
    judge.check(read(os.path.join(res, "sig_tampered", "update_rate.log")) == b"101",
                "sig_tampered: progress file is not 101")
    judge.check(read(os.path.join(res, "sig_signed", "update_rate.log")) == b"100",
                "sig_signed: progress file is not 100")
    for job, source in (("sig_tampered", "local"), ("sig_signed", "tftp")):
        for mtd in index["jobs"][source]:
            head = read(os.path.join(res, job, "mtd%s" % mtd), b"")
            want = nand_image(int(mtd), read(os.path.join(exp, "%s_mtd%s" % (source, mtd))))[:len(head)]
            judge.check(len(head) == 5 * layout.ERASE, "%s: mtd%s head missing" % (job, mtd))
            compare(judge, "%s: mtd%s holds the %s job's image" % (job, mtd, source), int(mtd), head, want)
    # Partition heads saved right after the local job.
    for mtd, length in index["jobs"]["local"].items():
        mtd = int(mtd)
        head = read(os.path.join(res, "job_local", "mtd%d" % mtd), b"")
        want = nand_image(mtd, read(os.path.join(exp, "local_mtd%d" % mtd)))[:len(head)]
        judge.check(len(head) >= min(length, 5 * layout.ERASE), "job_local: mtd%d head too short" % mtd)
        compare(judge, "job_local: mtd%d after the job" % mtd, mtd, head, want)


# Hand-over jobs: (texts their output holds in this order, the child was the
# package's tool, the child installed the TFTP job's images).
HANDOVER = {
    "handover_cmdline": (["Launch update cmd (/tmp/busybox update -local /scenarios/pkg_handover/ -w -newword -loop)",
                          "open pszUnpackFileName file:/tmp/busybox. fail", "RelocateUpdate failed.",
                          "Launch update cmd (/tmp/busybox update -local /scenarios/pkg_handover/ -w -newword -loop) failed"],
                         True, False),
    "selfreplace_all": (["after encode, szUpdatePara: all  -w",
                         "Launch update cmd (/tmp/busybox update -local /scenarios/pkg_handover/ all -w -loop)",
                         "Start update process: update -local /scenarios/pkg_handover/ all -w -loop ",
                         "update all success!"], True, True),
    "handover_fail": (["Launch update cmd (/tmp/busybox update -local /scenarios/pkg_handover_fail/ all -w -loop)",
                       "update check signature failed.", "package has no signature block",
                       "update All.bin failed! ulRet=252", "err:252!"], False, False),
}


def check_handover(judge, res, exp, index):
    for job, (texts, same, installed) in HANDOVER.items():
        out = read(os.path.join(res, "cases", job + ".out"), b"").decode("utf-8", "replace").replace("\r", "\n")
        at = 0
        for text in texts:
            found = out.find(text, at)
            judge.check(found >= 0, "%s: %r missing (or out of order)" % (job, text))
            at = found if found >= 0 else at
        judge.check((read(os.path.join(res, job, "busybox_cmp")) == b"same\n") == same,
                    "%s: /tmp/busybox %s the package's tool" % (job, "is not" if same else "is"))
        for mtd in index["jobs"]["tftp"]:
            head = read(os.path.join(res, job, "mtd%s" % mtd), b"")
            image = read(os.path.join(exp, "tftp_mtd%s" % mtd)) if installed else b""
            want = nand_image(int(mtd), image)[:len(head)]
            judge.check(len(head) == 5 * layout.ERASE, "%s: mtd%s head missing" % (job, mtd))
            compare(judge, "%s: mtd%s %s" % (job, mtd, "holds the child's images" if installed else "left erased"),
                    int(mtd), head, want)


# The guest nginx's requests (method path range status tls protocol), logged
# as they end: plain HTTP/1.1, HTTPS over HTTP/2, and the stalled download:
# the first request went to the stalling server (the head and 256 KiB), the
# resumed one asks for the rest.
HTTP_LOG = [
    "GET /Program.bin range=- 200 tls= HTTP/1.1",
    "GET /Program.bin range=- 200 tls=on HTTP/2.0",
    "GET /stall/Program.bin range=- 200 tls=on HTTP/2.0",
    "GET /stall/Program.bin range=bytes=262144- 206 tls=on HTTP/2.0",
]


def check_http(judge, res, exp, index):
    log = read(os.path.join(res, "http.log"), b"").decode().splitlines()
    judge.check(sorted(log) == sorted(HTTP_LOG), "nginx requests %r" % log)
    out = read(os.path.join(res, "cases", "job_https_stall.out"), b"").decode("utf-8", "replace")
    judge.check("Http breakpoint transmission fails. err is 28/200\n" in out, "job_https_stall: no low-speed end")
    for job in ("job_http", "job_https", "job_https_stall"):
        out = read(os.path.join(res, "cases", job + ".out"), b"").decode("utf-8", "replace")
        judge.check("update all success!" in out, "%s: no success" % job)
        judge.check(read(os.path.join(res, job, "update_rate.log")) == b"100", "%s: progress file is not 100" % job)
        for mtd in index["jobs"]["tftp"]:
            head = read(os.path.join(res, job, "mtd%s" % mtd), b"")
            want = nand_image(int(mtd), read(os.path.join(exp, "tftp_mtd%s" % mtd)))[:len(head)]
            judge.check(len(head) == 5 * layout.ERASE, "%s: mtd%s head missing" % (job, mtd))
            compare(judge, "%s: mtd%s holds the package's image" % (job, mtd), int(mtd), head, want)


def check_ftp(judge, res, exp, index):
    """The FTP job: vsftpd let the user in with the whole password and sent
    the package; the password ran nothing and was not shown or logged."""
    log = read(os.path.join(res, "vsftpd.log"), b"").decode("utf-8", "replace")
    size = len(read(os.path.join(exp, "ftp_package"), b""))
    judge.check(re.search(r'\[nvr\] OK LOGIN: Client "127\.0\.0\.1"', log) is not None, "job_ftp: no login in %r" % log)
    judge.check(re.search(r'\[nvr\] OK DOWNLOAD: Client "127\.0\.0\.1", "/srv/ftp/Program\.bin", %d bytes' % size,
                          log) is not None, "job_ftp: no whole download of %d bytes in %r" % (size, log))
    judge.check("FAIL LOGIN" not in log, "job_ftp: a failed login in %r" % log)
    judge.check(read(os.path.join(res, "job_ftp", "pwned")) is None, "job_ftp: the password ran a shell command")
    password = read(os.path.join(exp, "ftp_password"), b"")
    shown = read(os.path.join(res, "cases", "job_ftp.out"), b"") + read(os.path.join(res, "job_ftp", "update.log"), b"")
    judge.check(password and password not in shown, "job_ftp: the password is shown or logged")
    judge.check(read(os.path.join(res, "job_ftp", "update_rate.log")) == b"100", "job_ftp: progress file is not 100")
    for mtd in index["jobs"]["tftp"]:
        head = read(os.path.join(res, "job_ftp", "mtd%s" % mtd), b"")
        want = nand_image(int(mtd), read(os.path.join(exp, "tftp_mtd%s" % mtd)))[:len(head)]
        judge.check(len(head) == 5 * layout.ERASE, "job_ftp: mtd%s head missing" % mtd)
        compare(judge, "job_ftp: mtd%s holds the package's image" % mtd, int(mtd), head, want)


def expected_flash(exp):
    """The content every partition must hold at the end of the run."""
    f = lambda name: read(os.path.join(exp, "file_" + name))
    sizes = [n * layout.ERASE for n in layout.blocks()]
    want = {i: ERASED * sizes[i] for i in range(len(sizes))}
    a300k, a100k = f("a300k"), f("a100k")
    mtd9 = bytearray(want[9])
    mtd9[0:len(a300k)] = a300k
    mtd9[0x60000:0x60000 + 8192] = a300k[4096:4096 + 8192]
    want[9] = bytes(mtd9)
    mtd11 = bytearray(want[11])
    mtd11[0x20000:0x20000 + len(a100k)] = a100k
    mtd11[0x40000:0x40000 + len(a100k)] = a100k
    want[11] = bytes(mtd11)
    for mtd in (4, 5, 6):
        want[mtd] = nand_image(mtd, read(os.path.join(exp, "tftp_mtd%d" % mtd)))
    want[1] = nand_image(1, read(os.path.join(exp, "uboot_mtd1")))
    # Both environment copies re-sealed: a new CRC-32 word, the data kept.
    for mtd, name in ((2, "env_primary"), (7, "env_backup")):
        env = f(name)
        want[mtd] = struct.pack("<I", zlib.crc32(env[4:ENV_SIZE])) + env[4:]
    return want


def check_bare(judge, res):
    """The bare system: the config partition is cleared in the mounted file
    system only, the boot loader goes through nandwrite_mboot."""
    cases = os.path.join(res, "cases")
    for name, text in (("job_config", "rm -rf /var/runtime/*."), ("job_uboot_bare", "MTD_BOOTLOAD")):
        judge.check(read(os.path.join(cases, name + ".rc")) == b"0\n", "case %s: status" % name)
        out = read(os.path.join(cases, name + ".out"), b"").decode("utf-8", "replace")
        judge.check(text in out, "case %s: %r not in its output" % (name, text))
    judge.check(read(os.path.join(cases, "job_config.runtime")) == b"", "job_config: /var/runtime not cleared")
    calls = [json.loads(l) for l in read(os.path.join(cases, "job_config.calls"), b"").splitlines() if l.strip()]
    judge.check(all(c["tool"] not in ("nandwrite", "nandwrite_mboot") for c in calls), "job_config wrote flash")
    calls = [json.loads(l) for l in read(os.path.join(cases, "job_uboot_bare.calls"), b"").splitlines() if l.strip()]
    writes = [c["argv"] for c in calls if c["tool"].startswith("nandwrite")]
    judge.check(len(writes) == 1 and writes[0][0] == "/usr/sbin/nandwrite_mboot" and "/dev/mtd1" not in writes[0],
                "job_uboot_bare: writes %r" % writes)


def expected_flash_bare(exp):
    sizes = [n * layout.ERASE for n in layout.blocks()]
    want = {i: ERASED * sizes[i] for i in range(len(sizes))}
    want[1] = nand_image(1, read(os.path.join(exp, "uboot_bare_mtd1")))
    return want


def check_flash(judge, run, want_parts):
    dump = read(os.path.join(run, "flash.img"), b"")
    judge.check(len(dump) == layout.CHIP_BLOCKS * layout.ERASE, "flash dump of %d bytes" % len(dump))
    at = 0
    for mtd, want in want_parts.items():
        compare(judge, "mtd%d (%s) content" % (mtd, layout.names()[mtd]), mtd, dump[at:at + len(want)], want)
        at += len(want)


# The NOR boot's cases: (exit status, text in standard error or None, text in
# standard output or None). The probe cases print the kernel's answer.
NOR_CASES = {
    "nor_flashcp_chip": (0, None, "Verifying kb: 16376/16384 (99%) "),
    "nor_eraseall_chip": (0, None, "Erasing 64 Kibyte @ 1100000 - 100% complete.\n"),
    "nor_flashcp_ok": (0, None, "Verifying kb: 96/100 (96%) "),
    "nor_flashcp_odd": (0, None, "Verifying kb: 0/4 (0%) "),
    "nor_flashcp_unaligned": (1, "update: erase error at 0x800 on /dev/mtd10 (error Invalid argument)", None),
    "nor_flashcp_past_end": (1, "update: /dev/mtd10 holds 262144 bytes: 102400 bytes at 0x30000 do not fit, nothing "
                                "erased", None),
    "nor_flashcp_seek_past_end": (1, "update: lseek(1048576) (error Invalid argument)", None),
    "nor_eraseall": (0, None, "Erasing 64 Kibyte @ 30000 - 75% complete.\rErasing 64 Kibyte @ 40000 - 100% complete.\n"),
    "nor_info": (0, None, "size=262144 erasesize=65536 writesize=1 oobsize=0 chardev=1\n"),
    "nor_isbad": (0, None, "0\n"),
    "nor_isbad_unaligned": (0, None, "0\n"),
    "nor_isbad_at_end": (1, None, "error EINVAL\n"),
    "nor_erase_unaligned": (1, None, "error EINVAL\n"),
    "nor_erase_short": (1, None, "error EINVAL\n"),
    "nor_erase_past_end": (1, None, "error EINVAL\n"),
    "nor_erase_at_end": (1, None, "error EINVAL\n"),
    "nor_erase_ok": (0, None, "ok\n"),
    "nor_write_unaligned": (0, None, "5000\n"),
    "nor_write_across_end": (0, None, "4096\n"),
    "nor_write_at_end": (1, None, "error ENOSPC\n"),
    "nor_write_past_end": (1, None, "error EINVAL\n"),
    "nor_read_across_end": (0, None, "4096\n"),
    "nor_read_at_end": (0, None, "0\n"),
    "nor_read_past_end": (1, None, "error EINVAL\n"),
    "jffs2_make": (0, None, None), "jffs2_make_mount": (0, None, None), "jffs2_make_fill": (0, None, None),
    "jffs2_make_umount": (0, None, None), "jffs2_package": (0, None, None), "jffs2_old": (0, None, None),
    "jffs2_old_mount": (0, None, None), "jffs2_old_fill": (0, None, None),
    "job_nor": (0, None, "update all success!"),
    "jffs2_job_umount": (0, None, None), "jffs2_new_mount": (0, None, None), "jffs2_new_umount": (0, None, None),
    "config_preset": (0, None, None),
    "job_nor_config": (0, None, "/tmp/busybox flash_eraseall /dev/mtd3\n"),
}
NOR_JOB_COMMANDS = [  # the whole chip through /dev/mtd0 at the layout's offsets
    "/tmp/busybox flashcp -g 4096 -l 716813 -o 851968 /scenarios/pkg_nor/Program.bin /dev/mtd0\n",
    "/tmp/busybox flashcp -g 720909 -l 14024704 -o 2621440 /scenarios/pkg_nor/Program.bin /dev/mtd0\n",
]
NOR_ERASE = 0x10000
NOR_DUMP = 0x1100000
PROGRAM_AT, PROGRAM_SIZE = 0x280000, 0xd60000


def nor_part(mtd):
    _, _, parts = layout.nor_geometry()
    return parts[mtd][2]


def check_nor(judge, run, res, exp):
    f = lambda name: read(os.path.join(exp, "file_" + name))
    cases = os.path.join(res, "cases")
    for name, (rc, err, out) in NOR_CASES.items():
        got = read(os.path.join(cases, name + ".rc"))
        judge.check(got is not None and int(got) == rc, "case %s: status %r, expected %d" % (name, got, rc))
        for text, suffix in ((err, ".err"), (out, ".out")):
            if text:
                have = read(os.path.join(cases, name + suffix), b"").decode("utf-8", "replace")
                judge.check(text in have, "case %s: %r not in %r" % (name, text, have[-300:]))
    job_out = read(os.path.join(cases, "job_nor.out"), b"").decode("utf-8", "replace")
    for cmd in NOR_JOB_COMMANDS:
        judge.check(cmd in job_out, "job_nor: no %r" % cmd)
    judge.check(read(os.path.join(res, "job_nor", "update_rate.log")) == b"100", "job_nor: progress file is not 100")
    sha = lambda data: hashlib.sha256(data).hexdigest().encode() + b"\n"
    judge.check(read(os.path.join(cases, "nor_flashcp_chip.sum")) == sha(f("chip16m")),
                "nor_flashcp_chip: the chip does not hold the image")
    judge.check(read(os.path.join(cases, "nor_eraseall_chip.sum")) == sha(ERASED * len(f("chip16m"))),
                "nor_eraseall_chip: the chip is not erased")
    # jffs2: the collector ran before the job and not after it; the partition
    # holds the image and mounts with the new files.
    jdir = os.path.join(res, "jffs2")
    judge.check(read(os.path.join(jdir, "gc_before")) == b"jffs2_gcd_mtd5\n", "jffs2: no collector before the job")
    judge.check(read(os.path.join(jdir, "gc_after")) == b"", "jffs2: a collector is left after the job")
    image = read(os.path.join(jdir, "program.jffs2"), b"")
    nodes = [b for b in range(0, len(image), NOR_ERASE) if image[b:b + 2] == b"\x85\x19"]  # jffs2's node magic
    judge.check(len(image) == PROGRAM_SIZE and nodes, "jffs2: the image is not a jffs2 partition")
    for name in ("mtd5_after_job.sum", "mtd5_after_mount.sum"):
        judge.check(read(os.path.join(jdir, name)) == sha(image), "jffs2: %s differs from the image" % name)
    index = json.loads(read(os.path.join(exp, "index.json")))
    want = "".join("%s  ./%s\n" % (h, n) for n, h in sorted(index["jffs2"].items()))
    judge.check(read(os.path.join(jdir, "files_after"), b"").decode() == want, "jffs2: the mounted files differ")
    # The whole chip from the host side.
    dump = read(os.path.join(run, "flash.img"), b"")[:NOR_DUMP]
    chip = bytearray(ERASED * NOR_DUMP)
    put = lambda at, data: chip.__setitem__(slice(at, at + len(data)), data)
    put(0xd0000, f("nor_kernel"))
    put(PROGRAM_AT, image)
    a100k, a_odd = f("a100k"), f("a_odd")
    put(nor_part(9), a100k)
    put(nor_part(9) + 0x20000, a_odd[3:3 + 4097])
    put(nor_part(11) + 0x1001, a_odd)
    put(nor_part(11) + 0x3f000, a_odd[:4096])
    judge.check(len(dump) == NOR_DUMP, "NOR flash dump of %d bytes" % len(dump))
    bad = [b for b in range(NOR_DUMP // NOR_ERASE) if dump[b * NOR_ERASE:(b + 1) * NOR_ERASE] != chip[b * NOR_ERASE:(b + 1) * NOR_ERASE]]
    judge.check(not bad, "NOR chip: blocks %s differ" % ["0x%x" % (b * NOR_ERASE) for b in bad[:8]])
    for mtd in range(12):
        _, name, off, size = layout.nor_geometry()[2][mtd]
        judge.check(dump[off:off + size] == chip[off:off + size], "mtd%d (%s) content" % (mtd, name))


# The fresh boots: (cases, the file-system kind, its listing in the results).
FRESH = {"nor_fresh": (("fresh_restore", "fresh_mount", "fresh_umount"), "jffs2", "jffs2/files_fresh"),
         "squashfs_fresh": (("fresh_read", "fresh_restore", "fresh_mount", "fresh_umount"), "squashfs",
                            "squashfs/files_fresh")}


def check_fresh(judge, kind, res, exp):
    """A second boot on the flash an earlier boot left: the program partition
    restored from its dump mounts in a fresh kernel with the new image's files."""
    cases, fs, listing = FRESH[kind]
    for name in cases:
        judge.check(read(os.path.join(res, "cases", name + ".rc")) == b"0\n", "case %s: status" % name)
    index = json.loads(read(os.path.join(exp, "index.json")))
    want = "".join("%s  ./%s\n" % (h, n) for n, h in sorted(index[fs].items()))
    got = read(os.path.join(res, listing), b"").decode()
    judge.check(got == want, "%s: the mounted files differ: %r" % (kind, got))


def check_squashfs(judge, run, res, exp):
    """The squashfs boot: the complete job writes the program partition with
    "nandwrite -p", and the partition mounts with the image's files."""
    for name in ("job_squashfs", "squashfs_mount", "squashfs_umount"):
        judge.check(read(os.path.join(res, "cases", name + ".rc")) == b"0\n", "case %s: status" % name)
    out = read(os.path.join(res, "cases", "job_squashfs.out"), b"").decode("utf-8", "replace")
    judge.check("/usr/sbin/nandwrite -p /dev/mtd5 -g 106497 -l 106496 -m /scenarios/pkg_squashfs/Program.bin\n" in out
                and "MTD_PROGRAM" not in out and "update all success!" in out, "job_squashfs: output %r" % out[-400:])
    judge.check(read(os.path.join(res, "squashfs", "update_rate.log")) == b"100", "job_squashfs: progress file is not 100")
    index = json.loads(read(os.path.join(exp, "index.json")))
    want = "".join("%s  ./%s\n" % (h, n) for n, h in sorted(index["squashfs"].items()))
    got = read(os.path.join(res, "squashfs", "files"), b"").decode()
    judge.check(got == want, "squashfs: the mounted files differ: %r" % got)
    parts = {i: ERASED * n * layout.ERASE for i, n in enumerate(layout.blocks())}
    for mtd in (4, 5):
        parts[mtd] = nand_image(mtd, read(os.path.join(exp, "squashfs_mtd%d" % mtd)))
    check_flash(judge, run, parts)


def main():
    guest, kind = os.path.abspath(sys.argv[1]), sys.argv[2]
    run, exp = os.path.join(guest, kind), os.path.join(guest, "expect")
    res = os.path.join(run, "results")
    judge = Judge()
    proc_mtd = read(os.path.join(res, "proc_mtd"), b"").decode().splitlines()
    judge.check(len([l for l in proc_mtd if l.startswith("mtd")]) == len(layout.blocks()),
                "the kernel shows %d partitions" % (len(proc_mtd) - 1))
    if kind.startswith("nor"):  # the chip and the layout's partitions, at its offsets
        want = ['mtd%d: %08x %08x "%s"' % (i, size, NOR_ERASE, name) for i, name, _, size in layout.nor_geometry()[2]]
        judge.check(proc_mtd[2:] == want[1:] and proc_mtd[1].startswith("mtd0: 01100000 00010000 "),
                    "NOR partitions %r" % proc_mtd)
    if kind == "nor":
        check_nor(judge, run, res, exp)
    elif kind in FRESH:
        check_fresh(judge, kind, res, exp)
    elif kind == "squashfs":
        check_squashfs(judge, run, res, exp)
    elif kind == "bare":
        check_bare(judge, res)
        check_flash(judge, run, expected_flash_bare(exp))
    else:
        check_cases(judge, res)
        check_jobs(judge, res, exp)
        check_flash(judge, run, expected_flash(exp))
    print("%s: %d passed, %d failed" % (kind, judge.passed, judge.failed))
    return 1 if judge.failed else 0


if __name__ == "__main__":
    sys.exit(main())
