#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The slot build's update against the in-place update of the same package
(a benchmark, not a test), with the simulated flash's timing model on.

For NAND (in place: layout 9; slots: layout 13) and NOR (layout 10; slots:
layout 14), each run is `update -local DIR all -wait` in a fresh virtual
recorder, measured by bench/job/jobmeasure.c; in-place and slot runs take
turns round by round (the first of a pair swaps every round), so a change of
the host's load meets both alike. Both recorders use the same simulator; only
the tool and the board's layout differ. The package content is the same for
both builds; NOR images carry each layout's own kernel and program offsets
(slot A's on layout 14, so that the slot build places them in slot B).

Layout 14's erase blocks are 256 KiB, layout 10's 64 KiB; the typical NOR
figures give 150 ms per erase block, so the slot board gets 4 x 150 ms per
block: the same time per erased byte, the same class of part.

Beside the wall and device times the console trace gives the slot update's
phases: the read-back of each image (from its "Write flash over." to its
"read-back of" line) and the environment store (from the last read-back to
"boot order now").

Usage: bench/slots/bench_slots.py --build DIR --ab-build DIR --nor-tool TOOL
                                  --ab-nor-tool TOOL [--rounds N] [--json FILE]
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
GOAL = 1.10
# (package position, MiB, partition name in place, in slot A). The NAND set
# is the complete update's 8 MiB set of bench/job; the NOR set is 4 MiB, which
# keeps a NOR run near 18 s.
SETS = {
    "nand": [(3, 2, "kernel", "kernel_a"), (4, 4, "program", "program_a"), (5, 2, "ActiveX", "ActiveX_a")],
    "nor": [(3, 1, "kernel", "kernel_a"), (4, 3, "program", "program_a")],
}
LAYOUTS = {("nand", "in-place"): 9, ("nand", "slot"): 13, ("nor", "in-place"): 10, ("nor", "slot"): 14}
MEASURE = ("rm -f /results/m.txt; /tmp/jobmeasure -o /results/m.txt -p /sim/proc -t /results/trace.txt job "
           "/usr/bin/update -local /results/p/ all -wait -loop >/dev/null 2>&1")


def timing_of(flash, layout, build):
    """The typical part's figures, erase time scaled to the layout's erase
    block (the figures are per 64 KiB block on NOR)."""
    t = dict(vreclib.TIMING[flash])
    if flash == "nor":
        t["t_erase_ns"] = t["t_erase_ns"] * vreclib.layout_table(layout, build)["erase_size"] // 65536
    return t


def entries(layout, build):
    """{partition name: (offset, mtd)}, slot B partitions included."""
    row = vreclib.layout_table(layout, build)
    rows = row["entries"] + (row["slots"]["b_entries"] if row.get("slots") else [])
    return {e["name"]: (e["offset"], e["mtd"]) for e in rows if e["mtd"] >= 0}


def make_package(mkpackage, out, imgs, offsets):
    args = []
    for pos, path in imgs.items():
        args += ["--image", "%d:%d:%s" % (pos, offsets.get(pos, 0), path)]
    subprocess.run([mkpackage, "build", "-o", out, "--inner", "NVR9-B0122P15-L01", "--pub", "B0122P15",
                    "--board", "NVR-9-TEST"] + args, check=True, stdout=subprocess.DEVNULL)
    return out


def phases(trace):
    """(read-back seconds, environment store seconds) from a console trace."""
    readback, last_write, last_readback, env = 0.0, None, None, 0.0
    for line in trace.splitlines():
        t, kind, text = (line.split(" ", 2) + ["", ""])[:3]
        if kind != "line":
            continue
        if text.startswith("Write flash over."):
            last_write = float(t)
        elif text.startswith("read-back of") and last_write is not None:
            readback += float(t) - last_write
            last_readback = float(t)
        elif text.startswith("boot order now") and last_readback is not None:
            env = float(t) - last_readback
    return readback, env


class Case:
    """One flash type: its packages, images and the recorders' settings."""

    def __init__(self, flash, a, work):
        self.flash = flash
        self.tools = {"in-place": os.path.join(a.build, "src", "app", "update") if flash == "nand" else a.nor_tool,
                      "slot": os.path.join(a.ab_build, "src", "app", "update") if flash == "nand" else a.ab_nor_tool}
        # Both kinds run on the slot build's simulator and tables (the
        # in-place build's tables and layouts 13 and 14).
        self.sim_build = a.ab_build
        self.imgs, self.data = {}, {}
        for pos, mib, _, _ in SETS[flash]:
            path = os.path.join(work, "%s-img%d" % (flash, pos))
            self.data[pos] = os.urandom(mib * MIB)
            with open(path, "wb") as f:
                f.write(self.data[pos])
            self.imgs[pos] = path
        mkpackage = os.path.join(a.ab_build, "tools", "mkpackage")
        self.pkgs, self.targets = {}, {}
        for kind in ("in-place", "slot"):
            layout = LAYOUTS[(flash, kind)]
            parts = entries(layout, a.ab_build)
            offsets = {}
            targets = {}
            for pos, _, inplace_name, slot_name in SETS[flash]:
                name = inplace_name if kind == "in-place" else slot_name
                if flash == "nor":
                    offsets[pos] = parts[name][0]
                # Where the image must be after the update: in place, or in slot B.
                targets[pos] = parts[name if kind == "in-place" else name[:-1] + "b"][1]
            self.pkgs[kind] = make_package(mkpackage, os.path.join(work, "%s-%s.bin" % (flash, kind)), self.imgs,
                                           offsets)
            self.targets[kind] = targets
        self.work = work

    def run(self, kind, n, jobmeasure):
        layout = LAYOUTS[(self.flash, kind)]
        rec = vreclib.Recorder(build_dir=self.sim_build, tool=self.tools[kind], layout=layout,
                               timing=timing_of(self.flash, layout, self.sim_build),
                               slot="A" if kind == "slot" else None,
                               workdir=os.path.join(self.work, "rec-%s-%s-%d" % (self.flash, kind, n)))
        try:
            rec.files["/tmp/jobmeasure"] = (jobmeasure, 0o755)  # beside the slot board's fw_env.config
            os.makedirs(os.path.join(rec.results, "p"))
            os.link(self.pkgs[kind], os.path.join(rec.results, "p", "Program.bin"))
            rec.reset_device_time()
            res = rec.run(["/bin/sh", "-c", MEASURE], timeout=1800)
            words = open(os.path.join(rec.results, "m.txt")).read().split()
            trace = open(os.path.join(rec.results, "trace.txt")).read()
            if res.returncode != 0 or words[2] != "0" or "update all success!" not in trace:
                sys.exit("%s %s: the update failed (%s):\n%s" % (self.flash, kind, " ".join(words), trace[-3000:]))
            if kind == "slot" and "boot order now B A" not in trace:
                sys.exit("%s slot: no switch to slot B:\n%s" % (self.flash, trace[-3000:]))
            for pos, mtd in self.targets[kind].items():
                if rec.read_flash(mtd, 0, len(self.data[pos])) != self.data[pos]:
                    sys.exit("%s %s: image %d is not in /dev/mtd%d" % (self.flash, kind, pos, mtd))
            dev = rec.device_time()
            readback, env = phases(trace)
            return {"wall": float(words[1]), "device": dev["total"], "read": dev["read"],
                    "program": dev["program"], "erase": dev["erase"], "erases": dev["erases"],
                    "readback_wall": readback, "env_wall": env}
        finally:
            rec.close()


def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt(values, pattern="%.3f"):
    return (pattern + " (" + pattern + " to " + pattern + ")") % spread(values)


def readback_model(flash, sizes):
    """Device time of reading back `sizes` bytes (each from offset 0) under the
    typical part's figures: the bus time of every byte and each unit's read."""
    t = vreclib.TIMING[flash]
    return sum(n * t["t_byte_ps"] / 1e12 + -(-n // t["t_unit"]) * t["t_read_ns"] / 1e9 for n in sizes)


def env_erase_s(flash, build):
    """Device time of erasing one copy of the slot board's environment: the
    sectors it spans."""
    layout = LAYOUTS[(flash, "slot")]
    env = vreclib.layout_table(layout, build)["slots"]["env"][0]
    erase_size = vreclib.layout_table(layout, build)["erase_size"]
    blocks = -(-env["env_size"] // max(env["sector_size"], erase_size))
    return blocks * timing_of(flash, layout, build)["t_erase_ns"] / 1e9


def report(runs, rounds, env_erase):
    out = ["Slot update against in-place update of the same package, timing model on, %d rounds, runs "
           "alternating; seconds: median (min to max)." % rounds, "",
           "| flash | package | update | wall s | device s | read s | program s | erase s (blocks) |",
           "|---|---|---|---|---|---|---|---|"]
    for flash in ("nand", "nor"):
        mib = sum(m for _, m, _, _ in SETS[flash])
        for kind in ("in-place", "slot"):
            rs = runs[flash][kind]
            out.append("| %s | %d MiB | %s (layout %d) | %s | %s | %.3f | %.3f | %.3f (%d) |" % (
                flash.upper(), mib, kind, LAYOUTS[(flash, kind)], fmt([r["wall"] for r in rs]),
                fmt([r["device"] for r in rs]), statistics.median([r["read"] for r in rs]),
                statistics.median([r["program"] for r in rs]), statistics.median([r["erase"] for r in rs]),
                statistics.median([r["erases"] for r in rs])))
    out += ["", "| flash | slot / in-place, wall: ratio of medians | per round (min to max) | device | goal |",
            "|---|---|---|---|---|"]
    for flash in ("nand", "nor"):
        ip, sl = runs[flash]["in-place"], runs[flash]["slot"]
        ratio = statistics.median([r["wall"] for r in sl]) / statistics.median([r["wall"] for r in ip])
        paired = sorted(s["wall"] / i["wall"] for s, i in zip(sl, ip))
        dev = statistics.median([r["device"] for r in sl]) / statistics.median([r["device"] for r in ip])
        verdict = "met" if ratio <= GOAL else "missed by %.1f%%" % ((ratio / GOAL - 1) * 100)
        out.append("| %s | %.3f | %.3f to %.3f | %.3f | <= %.2f: %s |" % (flash.upper(), ratio, paired[0], paired[-1],
                                                                          dev, GOAL, verdict))
    out += ["", "The slot board's partitions differ in size from the in-place board's, and a NAND update erases "
            "its partitions whole: with the in-place board's erased area (the erase time the slot board's smaller "
            "partitions save added back to the slot's wall time; the environment's sector stays), the ratio "
            "would be:", "",
            "| flash | erase saved by the smaller partitions s | slot / in-place, wall, same erased area | goal |",
            "|---|---|---|---|"]
    for flash in ("nand", "nor"):
        ip, sl = runs[flash]["in-place"], runs[flash]["slot"]
        saved = (statistics.median([r["erase"] for r in ip]) + env_erase[flash]
                 - statistics.median([r["erase"] for r in sl]))
        ratio = (statistics.median([r["wall"] for r in sl]) + saved) / statistics.median([r["wall"] for r in ip])
        verdict = "met" if ratio <= GOAL else "missed by %.1f%%" % ((ratio / GOAL - 1) * 100)
        out.append("| %s | %.3f | %.3f | <= %.2f: %s |" % (flash.upper(), saved, ratio, GOAL, verdict))
    out += ["", "Where the slot update's time differs (medians; device: slot minus in-place per kind; wall: the "
            "slot update's phases in its console trace):", "",
            "| flash | read-back, wall s | read-back, device s (model) | environment store, wall s | "
            "read delta s | program delta s | erase delta s |", "|---|---|---|---|---|---|---|"]
    for flash in ("nand", "nor"):
        ip, sl = runs[flash]["in-place"], runs[flash]["slot"]

        def delta(key):
            return statistics.median([r[key] for r in sl]) - statistics.median([r[key] for r in ip])
        model = readback_model(flash, [m * MIB for _, m, _, _ in SETS[flash]])
        out.append("| %s | %.3f | %.3f | %.3f | %+.3f | %+.3f | %+.3f |" % (
            flash.upper(), statistics.median([r["readback_wall"] for r in sl]), model,
            statistics.median([r["env_wall"] for r in sl]), delta("read"), delta("program"), delta("erase")))
    out += ["", "Reading: " + " ".join(reading(runs, flash, env_erase[flash]) for flash in ("nand", "nor"))]
    return out


def reading(runs, flash, env_erase):
    """One paragraph's part per flash type: the causes, with their shares of
    the in-place update's wall time."""
    ip, sl = runs[flash]["in-place"], runs[flash]["slot"]
    wall = statistics.median([r["wall"] for r in ip])
    rb = statistics.median([r["readback_wall"] for r in sl])
    env = statistics.median([r["env_wall"] for r in sl])
    saved = statistics.median([r["erase"] for r in ip]) + env_erase - statistics.median([r["erase"] for r in sl])
    in_place_read = statistics.median([r["read"] for r in ip])
    text = ("%s: the read-back costs %.3f s, %.1f%% of the in-place update's wall time (%s), the environment "
            "store %.3f s, %.1f%% (one environment copy: its sector erased, %.3f s, and written)" % (
                flash.upper(), rb, 100 * rb / wall,
                "which reads nothing back" if in_place_read == 0 else
                "whose own verify pass already reads each image once", env, 100 * env / wall, env_erase))
    if saved > 0.001:
        text += ("; the slot board's smaller partitions save %.3f s of erase (%.1f%%), which is what brings the "
                 "ratio under the goal." % (saved, 100 * saved / wall))
    else:
        text += "; both boards erase the same area."
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the in-place build (preset host)")
    ap.add_argument("--ab-build", required=True, help="the slot build (preset host-ab)")
    ap.add_argument("--nor-tool", required=True, help="the in-place NOR tool (preset host-nor)")
    ap.add_argument("--ab-nor-tool", required=True, help="the slot NOR tool (preset host-ab-nor)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--json")
    a = ap.parse_args()
    a.build, a.ab_build = os.path.abspath(a.build), os.path.abspath(a.ab_build)
    work = tempfile.mkdtemp(prefix="bench-slots-")
    try:
        subprocess.run(["cc", "-O2", "-o", os.path.join(work, "jobmeasure"),
                        os.path.join(ROOT, "bench", "job", "jobmeasure.c")], check=True)
        jobmeasure = open(os.path.join(work, "jobmeasure"), "rb").read()
        cases = {}
        for flash in ("nand", "nor"):
            cases[flash] = Case(flash, a, work)
        runs = {flash: {"in-place": [], "slot": []} for flash in cases}
        for n in range(a.rounds):
            order = ("in-place", "slot") if n % 2 == 0 else ("slot", "in-place")
            for flash, case in cases.items():
                for kind in order:
                    print("%s %s, round %d of %d" % (flash, kind, n + 1, a.rounds), file=sys.stderr, flush=True)
                    runs[flash][kind].append(case.run(kind, n, jobmeasure))
    finally:
        subprocess.run(["rm", "-rf", work])
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rounds": a.rounds, "sets": SETS, "runs": runs}, f, indent=1)
    env_erase = {flash: env_erase_s(flash, a.ab_build) for flash in cases}
    print("\n".join(report(runs, a.rounds, env_erase)))


if __name__ == "__main__":
    main()
