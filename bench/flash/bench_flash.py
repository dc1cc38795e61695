#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Benchmark of the flashcp applet in the virtual recorder (not a test).

  1. `update flashcp` of a 16 MiB image into a simulated NAND partition
     (erase, write and verify passes, O_SYNC) with the simulated flash's
     timing model on, 5 runs: the wall time against the device time the same
     run used (the flash's own limit; no host disk is involved);
  2. the peak resident memory of `update flashcp` for an 8 MiB and a 256 MiB
     image (the copy goes through two fixed 8 KiB buffers, so it must not grow
     with the image).

Usage: bench/flash/bench_flash.py [BUILD_DIR] [REPS]  (default: $UPDATE_BUILD_DIR or build/host, 5)
Prints the figures and the ratio wall / device time."""

import os
import statistics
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


MEMORY = """
set -e
M=/tmp/measure; R=/results/bench.txt
dd if=/dev/urandom of=/tmp/img8 bs=1M count=8 2>/dev/null
$M -o $R flashcp-8MiB /usr/bin/update flashcp /tmp/img8 /dev/mtd5 >/dev/null
rm -f /tmp/img8
dd if=/dev/urandom of=/tmp/img256 bs=1M count=256 2>/dev/null
$M -o $R flashcp-256MiB /usr/bin/update flashcp /tmp/img256 /dev/mtd%d >/dev/null
""" % BIG_MTD


def rows_of(rec):
    rows = {}
    for line in open(os.path.join(rec.results, "bench.txt")):
        label, elapsed, rss, status = line.split()
        if status != "0":
            sys.exit("%s ended with status %s" % (label, status))
        rows.setdefault(label, []).append((float(elapsed), int(rss)))
    return rows


def main():
    build = vreclib.find_build(sys.argv[1] if len(sys.argv) > 1 else None)
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    work = tempfile.mkdtemp(prefix="bench-flash-")
    measure = os.path.join(work, "measure")
    subprocess.run(["cc", "-O2", "-o", measure, os.path.join(HERE, "measure.c")], check=True)
    files = {"/tmp/measure": (open(measure, "rb").read(), 0o755)}
    walls, devices = [], []
    rec = vreclib.Recorder(build_dir=build, workdir=os.path.join(work, "timed"), timing=True)
    try:
        rec.files = files
        with open(os.path.join(rec.results, "img16"), "wb") as f:
            f.write(os.urandom(16 * MIB))
        for _ in range(reps):
            rec.reset_device_time()
            res = rec.run(["/bin/sh", "-c", "rm -f /results/bench.txt; /tmp/measure -o /results/bench.txt "
                           "flashcp-16MiB /usr/bin/update flashcp /results/img16 /dev/mtd5 >/dev/null"], timeout=600)
            if res.returncode != 0:
                sys.exit("benchmark run failed: %r" % res)
            walls.append(rows_of(rec)["flashcp-16MiB"][0][0])
            devices.append(rec.device_time()["total"])
    finally:
        rec.close()
    rec = vreclib.Recorder(build_dir=build, workdir=os.path.join(work, "memory"))
    try:
        enlarge_partition(rec, BIG_MTD, BIG_SIZE)
        rec.files = files
        res = rec.run(["/bin/sh", "-c", MEMORY], timeout=1800)
        if res.returncode != 0:
            sys.exit("benchmark run failed: %r" % res)
        rows = rows_of(rec)
    finally:
        rec.close()
        subprocess.run(["rm", "-rf", work])
    ratios = sorted(w / d for w, d in zip(walls, devices))
    print("flashcp 16 MiB into /dev/mtd5 (erase, write, verify, O_SYNC), timing model on, %d runs" % reps)
    print("wall time:         median %.3f s (min %.3f, max %.3f)" % (statistics.median(walls), min(walls), max(walls)))
    print("device time:       median %.3f s (min %.3f, max %.3f)" % (statistics.median(devices), min(devices),
                                                                     max(devices)))
    print("ratio wall/device: median %.3f (min %.3f, max %.3f)" % (statistics.median(ratios), ratios[0], ratios[-1]))
    print("peak RSS of update flashcp, 8 MiB image:    %d KiB" % rows["flashcp-8MiB"][0][1])
    print("peak RSS of update flashcp, 256 MiB image:  %d KiB" % rows["flashcp-256MiB"][0][1])


if __name__ == "__main__":
    main()
