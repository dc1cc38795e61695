#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Complete local update jobs in the virtual recorder (a benchmark, not a test).

Each job is `update -local DIR all -wait` of a package in the recorder's /tmp,
measured by jobmeasure (wall time, CPU of the tool and of its process tree,
peak memory split into anonymous and file-backed parts, processes started).
Runs of the configurations alternate, rep by rep, so that a change of the
host's load meets all of them alike.

With the simulated flash's timing model on, every flash operation takes the
time of a typical part and the recorder reports the device time the job used:
the ratio wall / (device time + fixed waits) is then how close the job comes
to what the flash allows.

Usage: bench/job/bench_job.py [--build DIR] [--before TOOL] [--nor-tool TOOL]
                              [--reps N] [--json FILE]
  --before TOOL   an older build's update binary, measured side by side
  --nor-tool TOOL the tool built for a NOR profile (10, layout 10)
"""

import argparse
import json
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
INSTALLED = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"  # older than the packages
# Complete sets: (package position, flash offset, MiB) per image.
# NAND profile 9: kernel, program, web plug-in. NOR profile 10: kernel and
# program at their offsets in the 16 MiB chip of layout 10, which holds at most
# about 15 MiB of them: the NOR "large" package is the largest that fits.
SETS = {
    ("nand", "8MiB"): [(3, 0, 2), (4, 0, 4), (5, 0, 2)],
    ("nand", "64MiB"): [(3, 0, 6), (4, 0, 52), (5, 0, 6)],
    ("nor", "8MiB"): [(3, 0xd0000, 1.5), (4, 0x280000, 6.5)],
    ("nor", "14.5MiB"): [(3, 0xd0000, 1.5), (4, 0x280000, 13)],
    ("nand", "512MiB"): [(3, 0, 6), (4, 0, 52), (5, 0, 6), (13, 0, 448)],  # 448 MiB no job writes
}
# The waits the tool keeps in these jobs: none. No process named "daemon" or
# "core" runs in the recorder, so the services' stop waits for nothing; the
# watch ends at the job's end; no write fails, so no pause between attempts.
FIXED_WAITS_S = 0.0


def make_package(mkpackage, out_dir, images):
    os.makedirs(out_dir, exist_ok=True)
    args = []
    for pos, flash_off, mib in images:
        path = os.path.join(out_dir, "img%d" % pos)
        with open(path, "wb") as f:
            f.write(os.urandom(int(mib * MIB)))
        args += ["--image", "%d:%d:%s" % (pos, flash_off, path)]
    out = os.path.join(out_dir, "Program.bin")
    subprocess.run([mkpackage, "build", "-o", out, "--inner", "NVR-9-A0102", "--pub", "A0102",
                    "--board", "NVR-9-TEST"] + args, check=True, stdout=subprocess.DEVNULL)
    for pos, _, _ in images:
        os.remove(os.path.join(out_dir, "img%d" % pos))
    return out


class Config:
    """One recorder with one tool, flash type and timing, and its packages."""

    def __init__(self, name, build, tool, flash, timing, packages, work):
        self.name, self.flash, self.timing = name, flash, timing
        layout = 9 if flash == "nand" else 10
        self.rec = vreclib.Recorder(build_dir=build, tool=tool, layout=layout, flash=flash, timing=timing,
                                    version=INSTALLED, workdir=os.path.join(work, name))
        self.rec.files = {"/tmp/jobmeasure": (open(os.path.join(work, "jobmeasure"), "rb").read(), 0o755)}
        # The packages lie in the recorder's /results (the host's page cache
        # once read), linked, not copied: the recorder's root is made anew for
        # every run.
        for size, path in packages.items():
            os.makedirs(os.path.join(self.rec.results, "p" + size))
            os.link(path, os.path.join(self.rec.results, "p" + size, "Program.bin"))

    def run(self, size, trace=False):
        """One job: a dict of its figures."""
        self.rec.reset_device_time()
        trace_args = "-t /results/trace.txt " if trace else ""
        script = ("rm -f /results/m.txt; /tmp/jobmeasure -o /results/m.txt -p /sim/proc %sjob /usr/bin/update "
                  "-local /results/p%s/ all -wait -loop >/dev/null 2>&1" % (trace_args, size))
        res = self.rec.run(["/bin/sh", "-c", script], timeout=3600)
        words = open(os.path.join(self.rec.results, "m.txt")).read().split()
        if res.returncode != 0 or words[2] != "0":
            sys.exit("%s %s: the job failed (%s): %r" % (self.name, size, " ".join(words), res))
        out = {"wall": float(words[1]), "own_cpu": float(words[3]), "tree_cpu": float(words[4]),
               "hwm": int(words[5]), "anon": int(words[6]), "file": int(words[7]), "tasks": int(words[8])}
        out["device"] = self.rec.device_time()["total"] if self.timing else 0.0
        if trace:
            out["trace"] = open(os.path.join(self.rec.results, "trace.txt")).read()
        return out

    def close(self):
        self.rec.close()


def spread(values):
    """(median, min, max)."""
    return statistics.median(values), min(values), max(values)


def measure(build, before=None, nor_tool=None, reps=5, log=sys.stderr):
    """Runs every configuration; returns {"runs": {config: {size: [run...]}}, "packages": {...}}."""
    work = tempfile.mkdtemp(prefix="bench-job-")
    subprocess.run(["cc", "-O2", "-o", os.path.join(work, "jobmeasure"), os.path.join(HERE, "jobmeasure.c")],
                   check=True)
    mkpackage = os.path.join(build, "tools", "mkpackage")
    pkgs = {}
    for (flash, size), images in SETS.items():
        pkgs[(flash, size)] = make_package(mkpackage, os.path.join(work, "pkg-%s-%s" % (flash, size)), images)
    tool = os.path.join(build, "src", "app", "update")
    # (name, tool, flash, timing, sizes)
    plan = [("after", tool, "nand", False, ["8MiB", "64MiB"])]
    if before:
        plan.append(("before", before, "nand", False, ["8MiB", "64MiB"]))
    plan.append(("after-timed", tool, "nand", True, ["8MiB", "64MiB"]))
    if before:
        plan.append(("before-timed", before, "nand", True, ["8MiB", "64MiB"]))
    if nor_tool:
        plan.append(("after-timed-nor", nor_tool, "nor", True, ["8MiB", "14.5MiB"]))
    configs = []
    runs = {}
    try:
        for name, t, flash, timing, sizes in plan:
            cfg = Config(name, build, t, flash, timing, {s: pkgs[(flash, s)] for s in sizes}, work)
            configs.append((cfg, sizes))
            runs[name] = {s: [] for s in sizes}
        for rep in range(reps):
            for cfg, sizes in configs:
                for size in sizes:
                    print("job %s %s, run %d of %d" % (cfg.name, size, rep + 1, reps), file=log, flush=True)
                    runs[cfg.name][size].append(cfg.run(size, trace=(rep == reps - 1)))
        # Peak memory of the tool for a small and a large package (untimed flash).
        mem = {}
        cfg = Config("memory", build, tool, "nand", False, {"8MiB": pkgs[("nand", "8MiB")],
                                                            "512MiB": pkgs[("nand", "512MiB")]}, work)
        try:
            for size in ("8MiB", "512MiB"):
                print("job memory %s" % size, file=log, flush=True)
                mem[size] = [cfg.run(size) for _ in range(reps)]
        finally:
            cfg.close()
        runs["memory"] = mem
    finally:
        for cfg, _ in configs:
            cfg.close()
        subprocess.run(["rm", "-rf", work])
    return {"runs": runs, "sets": {"%s %s" % k: v for k, v in SETS.items()}, "reps": reps,
            "fixed_waits": FIXED_WAITS_S}


def summary_lines(data):
    lines = []
    for name, sizes in data["runs"].items():
        for size, runs in sizes.items():
            w = spread([r["wall"] for r in runs])
            d = statistics.median([r["device"] for r in runs])
            line = "%-16s %-8s wall %.3f s (min %.3f, max %.3f)" % (name, size, *w)
            if d:
                line += ", device %.3f s, ratio %.3f" % (d, w[0] / (d + data["fixed_waits"]))
            line += ", own CPU %.3f s, tasks %d" % (statistics.median([r["own_cpu"] for r in runs]),
                                                   statistics.median([r["tasks"] for r in runs]))
            lines.append(line)
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("UPDATE_BUILD_DIR") or os.path.join(ROOT, "build", "host"))
    ap.add_argument("--before")
    ap.add_argument("--nor-tool")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--json")
    a = ap.parse_args()
    data = measure(os.path.abspath(a.build), a.before, a.nor_tool, a.reps)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(data, f, indent=1)
    print("\n".join(summary_lines(data)))


if __name__ == "__main__":
    main()
