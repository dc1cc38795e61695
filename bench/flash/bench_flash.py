#!/usr/bin/python3
"""Benchmark of the flashcp applet in the virtual recorder (not a test).

In one recorder run:
  1. `update flashcp` of a 64 MiB image into a simulated NAND partition
     (erase, write and verify passes, O_SYNC), and the same bytes copied with
     GNU `dd bs=8192 oflag=sync` into a plain file on the file system that
     holds the simulated flash;
  2. the peak resident memory of `update flashcp` for an 8 MiB and a 256 MiB
     image (the copy goes through two fixed 8 KiB buffers, so it must not grow
     with the image).

Usage: bench/flash/bench_flash.py [BUILD_DIR]   (default: $UPDATE_BUILD_DIR or build/host)
Prints the figures and the flashcp/dd time ratio."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import vreclib  # noqa: E402

MIB = 1024 * 1024
BIG_MTD = 9          # a spare partition of layout 9, enlarged to hold the large image
BIG_SIZE = 272 * MIB


def enlarge_partition(rec, mtd, size):
    """Moves partition mtd past the end of the simulated chip and gives it
    `size` bytes; the chip grows with it (sparse, so it reads erased)."""
    path = os.path.join(rec.results, "sim", "geometry")
    lines = open(path).read().split("\n")
    geom = {ln.split()[0]: ln for ln in lines if ln and not ln.startswith("mtd ")}
    chip = int(geom["chip"].split()[1])
    out = []
    for ln in lines:
        words = ln.split()
        if words and words[0] == "chip":
            ln = "chip %d" % (chip + size)
        elif words[:2] == ["mtd", str(mtd)]:
            ln = "mtd %d %d %d" % (mtd, chip, size)
        out.append(ln)
    open(path, "w").write("\n".join(out))
    with open(os.path.join(rec.results, "flash", "chip.img"), "r+b") as f:
        f.truncate(chip + size)
    writesize = int(geom["writesize"].split()[1])
    pages = os.path.join(rec.results, "flash", "pages")
    if os.path.exists(pages):
        with open(pages, "r+b") as f:
            f.truncate((chip + size) // writesize)


SCRIPT = """
set -e
M=/tmp/measure; R=/results/bench.txt
dd if=/dev/urandom of=/tmp/img64 bs=1M count=64 2>/dev/null
$M -o $R flashcp-64MiB /usr/bin/update flashcp /tmp/img64 /dev/mtd5 >/dev/null
$M -o $R dd-64MiB /tmp/gnu-dd if=/tmp/img64 of=/results/dd.bin bs=8192 oflag=sync 2>/dev/null
rm -f /results/dd.bin /tmp/img64
dd if=/dev/urandom of=/tmp/img8 bs=1M count=8 2>/dev/null
$M -o $R flashcp-8MiB /usr/bin/update flashcp /tmp/img8 /dev/mtd5 >/dev/null
rm -f /tmp/img8
dd if=/dev/urandom of=/tmp/img256 bs=1M count=256 2>/dev/null
$M -o $R flashcp-256MiB /usr/bin/update flashcp /tmp/img256 /dev/mtd%d >/dev/null
""" % BIG_MTD


def main():
    build = vreclib.find_build(sys.argv[1] if len(sys.argv) > 1 else None)
    work = tempfile.mkdtemp(prefix="bench-flash-")
    measure = os.path.join(work, "measure")
    subprocess.run(["cc", "-O2", "-o", measure, os.path.join(HERE, "measure.c")], check=True)
    rec = vreclib.Recorder(build_dir=build, workdir=os.path.join(work, "rec"))
    try:
        enlarge_partition(rec, BIG_MTD, BIG_SIZE)
        rec.files = {"/tmp/measure": (open(measure, "rb").read(), 0o755),
                     "/tmp/gnu-dd": (open("/usr/bin/dd", "rb").read(), 0o755)}
        res = rec.run(["/bin/sh", "-c", SCRIPT], timeout=1800)
        if res.returncode != 0:
            sys.exit("benchmark run failed: %r" % res)
        rows = {}
        for line in open(os.path.join(rec.results, "bench.txt")):
            label, elapsed, rss, status = line.split()
            if status != "0":
                sys.exit("%s ended with status %s" % (label, status))
            rows[label] = (float(elapsed), int(rss))
    finally:
        rec.close()
    fc, dd = rows["flashcp-64MiB"][0], rows["dd-64MiB"][0]
    print("flashcp 64 MiB into /dev/mtd5 (erase, write, verify, O_SYNC): %.3f s" % fc)
    print("dd bs=8192 oflag=sync 64 MiB into a plain file:              %.3f s" % dd)
    print("ratio flashcp / dd:                                          %.2f" % (fc / dd))
    print("peak RSS of update flashcp, 8 MiB image:                     %d KiB" % rows["flashcp-8MiB"][1])
    print("peak RSS of update flashcp, 256 MiB image:                   %d KiB" % rows["flashcp-256MiB"][1])


if __name__ == "__main__":
    main()
