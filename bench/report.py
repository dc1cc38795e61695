#!/usr/bin/python3
"""One benchmark report (not a test): runs every benchmark side by side in
one run and writes docs/benchmarks.md, each figure as a ratio to its
baseline, with the machine it ran on.

  scripts/bench.sh        package checksum against a plain read, a byte-wise
                          table and Boost.CRC; extraction against dd
  scripts/bench-flash.sh  flashcp against dd oflag=sync; its peak memory
  scripts/bench-http.sh   the cloud download against curl -o
  scripts/bench-rig.sh    the virtual recorder's start-up against its goals
  (here)                  a complete local update of a 64 MiB package against
                          dd of the same images, and the peak memory of a
                          complete update of an 8 MiB and a 512 MiB package

Usage: bench/report.py [--build DIR] [--out FILE] [--only update]
"""

import argparse
import datetime
import os
import platform
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import vreclib  # noqa: E402

MIB = 1024 * 1024
# Images of the complete set in a 64 MiB package (package position, size):
# kernel, program, web plug-in, each within its partition of layout 9.
UPDATE_SET = [(3, 6 * MIB), (4, 52 * MIB), (5, 6 * MIB)]
FILLER_POS = 13  # a position no job writes: it only makes the package larger

# Runs inside the recorder: builds the packages with the packaging tool,
# times the complete update and dd of the same images (the flashcp
# benchmark's baseline: bs=8192, oflag=sync, into a plain file beside the
# simulated flash), and takes the peak memory of complete updates.
SCRIPT = r"""
set -e
M=/tmp/measure; R=/results/bench.txt; P=/tmp/mkpackage
mkdir -p /tmp/img /tmp/pkg
build() {  # OUT FILLER_MIB SIZES...
  out=$1; filler=$2; shift 2; args=""; pos=3
  for mib in "$@"; do
    dd if=/dev/urandom of=/tmp/img/$pos bs=1M count=$mib 2>/dev/null; args="$args --image $pos:0:/tmp/img/$pos"
    pos=$((pos + 1))
  done
  if [ "$filler" -gt 0 ]; then
    dd if=/dev/urandom of=/tmp/img/f bs=1M count=$filler 2>/dev/null; args="$args --image %(filler)d:0:/tmp/img/f"
  fi
  $P build -o $out --inner NVR-9-A0102 --pub A0102 --board NVR-9-TEST $args >/dev/null
  rm -f /tmp/img/*
}
build /tmp/pkg/Program.bin 0 %(sizes)s
$M -o $R update-64MiB /usr/bin/update -local /tmp/pkg/ all -wait -loop >/dev/null
off=4096; n=0
for mib in %(sizes)s; do
  n=$((n + 1))
  $M -o $R dd-image$n /tmp/gnu-dd if=/tmp/pkg/Program.bin of=/results/dd.bin bs=8192 oflag=sync \
     iflag=skip_bytes,count_bytes skip=$off count=$((mib * 1048576)) 2>/dev/null
  off=$((off + mib * 1048576)); rm -f /results/dd.bin
done
rm -f /tmp/pkg/Program.bin
own_peak() {  # LABEL: the update process's own high-water mark, sampled from the real procfs
  /usr/bin/update -local /tmp/pkg/ all -wait -loop >/dev/null & pid=$!
  hwm=0
  while [ -e /sim/proc/$pid/status ]; do
    v=$(sed -n 's/^VmHWM:[^0-9]*\([0-9]*\).*/\1/p' /sim/proc/$pid/status 2>/dev/null || true)
    [ -n "$v" ] && hwm=$v
    sleep 0.02
  done
  wait $pid
  echo "$1 $hwm" >> /results/own.txt
}
build /tmp/pkg/Program.bin 0 2 4 2
$M -o $R update-8MiB /usr/bin/update -local /tmp/pkg/ all -wait -loop >/dev/null
own_peak update-8MiB
rm -f /tmp/pkg/Program.bin
build /tmp/pkg/Program.bin 448 6 52 6
$M -o $R update-512MiB /usr/bin/update -local /tmp/pkg/ all -wait -loop >/dev/null
own_peak update-512MiB
"""


def measure_update(build):
    """{label: (seconds, peak KiB)} of the whole-update measurement."""
    work = tempfile.mkdtemp(prefix="bench-update-")
    measure = os.path.join(work, "measure")
    subprocess.run(["cc", "-O2", "-o", measure, os.path.join(HERE, "flash", "measure.c")], check=True)
    installed = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"  # older than the packages
    rec = vreclib.Recorder(build_dir=build, version=installed, workdir=os.path.join(work, "rec"))
    try:
        rec.files = {"/tmp/measure": (open(measure, "rb").read(), 0o755),
                     "/tmp/gnu-dd": (open("/usr/bin/dd", "rb").read(), 0o755),
                     "/tmp/mkpackage": (open(os.path.join(build, "tools", "mkpackage"), "rb").read(), 0o755)}
        sizes = " ".join(str(size // MIB) for _, size in UPDATE_SET)
        res = rec.run(["/bin/sh", "-c", SCRIPT % {"sizes": sizes, "filler": FILLER_POS}], timeout=3600)
        if res.returncode != 0:
            sys.exit("update benchmark failed: %r" % res)
        rows = {}
        for line in open(os.path.join(rec.results, "bench.txt")):
            label, elapsed, rss, status = line.split()
            if status != "0":
                sys.exit("%s ended with status %s" % (label, status))
            rows[label] = (float(elapsed), int(rss))
        own = dict(line.split() for line in open(os.path.join(rec.results, "own.txt")))
        return rows, {k: int(v) for k, v in own.items()}
    finally:
        rec.close()
        subprocess.run(["rm", "-rf", work])


def run(cmd):
    """Output of one benchmark command (it fails the report if it fails)."""
    print("running %s ..." % " ".join(cmd), file=sys.stderr, flush=True)
    proc = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit("%s failed (%d):\n%s\n%s" % (" ".join(cmd), proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:]))
    return proc.stdout


def grab(pattern, text, cast=float):
    m = re.search(pattern, text, re.M)
    return cast(m.group(1)) if m else None


def machine():
    cpu = grab(r"^model name\s*:\s*(.+)$", open("/proc/cpuinfo").read(), str) or platform.processor()
    mem = grab(r"^MemTotal:\s*(\d+) kB", open("/proc/meminfo").read(), int)
    return ["- CPU: %s, %d logical processors" % (cpu, os.cpu_count()),
            "- memory: %.1f GiB" % (mem / 1024 / 1024 if mem else 0),
            "- kernel: %s %s (%s)" % (platform.system(), platform.release(), platform.machine()),
            "- run: %s UTC, commit %s" % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"),
                                        subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT,
                                                       capture_output=True, text=True).stdout.strip())]


def fmt(value, pattern="%.2f"):
    return "-" if value is None else pattern % value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("UPDATE_BUILD_DIR") or os.path.join(ROOT, "build", "host"))
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    ap.add_argument("--only", choices=["update"])
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    raw = {}
    if a.only != "update":
        raw["scripts/bench.sh"] = run(["scripts/bench.sh"])
        raw["scripts/bench-flash.sh"] = run(["env", "UPDATE_BUILD_DIR=" + build, "scripts/bench-flash.sh"])
        raw["scripts/bench-http.sh"] = run(["scripts/bench-http.sh"])
        raw["scripts/bench-rig.sh"] = run(["scripts/bench-rig.sh"])
    print("running the complete-update measurement ...", file=sys.stderr, flush=True)
    upd, own = measure_update(build)

    rows = []  # (benchmark, measured, baseline, ratio, reading)
    pkg = raw.get("scripts/bench.sh", "")
    if pkg:
        rows.append(("package checksum (256 MiB)", "UPDATE_CountFileCrc", "Boost.CRC crc_optimal",
                     fmt(grab(r"package checksum / Boost.CRC\s+([\d.]+)", pkg)) + " x faster", "goal >= 5"))
        rows.append(("package checksum (256 MiB)", "UPDATE_CountFileCrc", "plain read",
                     fmt(grab(r"package checksum / plain read\s+([\d.]+)", pkg)) + " of its speed", "goal >= 0.5"))
        rows.append(("portable checksum (256 MiB)", "slicing-by-16", "Boost.CRC crc_optimal",
                     fmt(grab(r"portable / Boost.CRC\s+([\d.]+)", pkg)) + " x faster", "goal >= 5"))
        rows.append(("extraction (256 MiB)", "UPDATE_UnpackFile", "dd bs=256K",
                     fmt(grab(r"dd time / UPDATE_UnpackFile time\s+([\d.]+)", pkg)) + " x (dd time / its time)",
                     "goal >= 1.0"))
    fl = raw.get("scripts/bench-flash.sh", "")
    if fl:
        rows.append(("flashcp (64 MiB, NAND)", "update flashcp: erase, write, verify, O_SYNC",
                     "dd bs=8192 oflag=sync to a file", fmt(grab(r"ratio flashcp / dd:\s+([\d.]+)", fl)) +
                     " x its time", "peak %s KiB (8 MiB) / %s KiB (256 MiB)" % (
                         grab(r"8 MiB image:\s+(\d+)", fl, int), grab(r"256 MiB image:\s+(\d+)", fl, int))))
    ht = raw.get("scripts/bench-http.sh", "")
    if ht:
        rows.append(("cloud download (256 MiB, loopback)", "update -mycloud", "curl -o",
                     fmt(grab(r"ratio update/curl:\s+([\d.]+)", ht), "%.1f") + " x its time",
                     "libcurl's 16 KiB chunks and the 1 ms pause per chunk set the ceiling"))
    rg = raw.get("scripts/bench-rig.sh", "")
    for label, goal in (("start+stop, without servers", 150), ("start+stop, with servers", 500)):
        med = grab(r"^%s\s+([\d.]+)" % re.escape(label), rg)
        if med is not None:
            rows.append(("virtual recorder " + label, "median start-up and tear-down", "goal %d ms" % goal,
                         fmt(med / goal) + " of the goal", "%.0f ms" % med))
    t_update = upd["update-64MiB"][0]
    t_dd = sum(v[0] for k, v in upd.items() if k.startswith("dd-"))
    rows.append(("complete local update (64 MiB package)", "update -local ... all: checksum, 3 erases, 3 writes",
                 "dd bs=8192 oflag=sync of the same 3 images", fmt(t_update / t_dd) + " x its time",
                 "%.2f s against %.2f s" % (t_update, t_dd)))
    rows.append(("complete update, peak memory of the tool", "512 MiB package", "8 MiB package",
                 fmt(own["update-512MiB"] / own["update-8MiB"]) + " x",
                 "%d KiB against %d KiB" % (own["update-512MiB"], own["update-8MiB"])))
    rows.append(("complete update, peak memory with its children", "512 MiB package", "8 MiB package",
                 fmt(upd["update-512MiB"][1] / upd["update-8MiB"][1]) + " x",
                 "%d KiB against %d KiB; the rig's nandwrite stand-in holds a whole image" % (
                     upd["update-512MiB"][1], upd["update-8MiB"][1])))

    out = ["# Benchmarks", "",
           "Produced by `scripts/bench-report.sh` (bench/report.py) in one run; every figure beside its baseline, "
           "measured in the same run on the same machine. Timings are benchmarks, never test conditions.", "",
           "## Machine", ""] + machine() + ["", "## Ratios", "",
                                             "| benchmark | measured | baseline | ratio | reading |",
                                             "|---|---|---|---|---|"]
    out += ["| %s |" % " | ".join(r) for r in rows]
    out += ["", "## Reading", "",
            "- The flash figures run on the simulated flash, whose chip image lives in the host's page cache: a "
            "write there is not synchronous, while the dd baseline (bs=8192, oflag=sync) waits for the host's "
            "disk on every block. A ratio below 1 means the tool's own work (erase, write, verify, the job around "
            "them) costs less than one synchronous copy of the same bytes; the baseline varies with the disk from "
            "run to run, so read these ratios as an upper bound of the tool's overhead, not as flash speed.",
            "- The complete update's time includes the job's watch, which looks at the job once a second, so it "
            "moves in whole seconds; the 64 MiB and the 512 MiB package differ only by the checksum over 448 MiB "
            "more, which the same second absorbs.",
            "- The tool's own peak memory does not grow with the package (8 MiB against 512 MiB): it reads, "
            "checks and hands on the package in fixed chunks. The peak with its children is set by the rig's "
            "stand-in for the device's nandwrite, which reads a whole image into memory; the device's own tool "
            "is not part of this measurement.",
            "- The cloud download's ratio to curl is the contract of the download (at most 16 KiB a chunk from "
            "libcurl, a pause of 1 ms per chunk), not a fault."]
    out += ["", "## Complete update in the virtual recorder", "",
            "The package lies in the recorder's /tmp (RAM); the update runs the whole job (self-copy, checksum, "
            "validity check, the writer's erase and write of kernel, program and web plug-in on the simulated "
            "NAND) with `-wait`. The 512 MiB package carries 448 MiB at a position no job writes, so the checksum "
            "covers it and the flash work stays that of the 64 MiB set. Peak memory is the largest resident set "
            "of the job or any of its children (wait4), and the update process's own high-water mark (VmHWM, sampled "
            "every 20 ms until it ends).", "",
            "| run | seconds | peak KiB with children | peak KiB of the tool |", "|---|---|---|---|"]
    out += ["| %s | %.3f | %d | %s |" % (k, v[0], v[1], own.get(k, "-")) for k, v in sorted(upd.items())]
    for name, text in raw.items():
        out += ["", "## %s" % name, "", "```", text.rstrip(), "```"]
    os.makedirs(os.path.dirname(a.out), exist_ok=True)
    with open(a.out, "w") as f:
        f.write("\n".join(out) + "\n")
    print("wrote %s" % a.out, file=sys.stderr)


if __name__ == "__main__":
    main()
