#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The benchmark report (not a test): runs every benchmark in one run and
writes docs/benchmarks.md with its plots beside it (docs/benchmarks-*.png).

Rules the figures follow: medians with min and max of at least 5 runs; both
sides of a ratio the same kind of process doing the same work; no baseline
bound by the host's disk; the commit named is the one checked out (with a
note when the working tree differs from it); the figures that matter on the
recorder come first.

The report is a list of sections, SECTIONS below: each producer runs its
benchmark and returns a Section (headline rows, markdown text, plots). A
benchmark of another area appends its producer to that list (or to EXTRA,
from a module of its own); nothing else needs to change.

Usage: bench/report.py [--build DIR] [--before TOOL] [--nor-tool TOOL]
                       [--out FILE] [--reps N] [--only NAME...]
"""

import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
sys.path.insert(0, os.path.join(HERE, "job"))

MIB = 1024 * 1024
GOALS = {"8MiB": 1.15, "64MiB": 1.05, "14.5MiB": 1.05}


class Section:
    """What a producer gives: headline rows (benchmark, measured, baseline,
    ratio, goal, reading), the section's markdown lines, and plots
    ({file name: function(path)})."""

    def __init__(self, title, rows=None, text=None, plots=None, data=None):
        self.title, self.rows, self.text = title, rows or [], text or []
        self.plots, self.data = plots or {}, data or {}


def run(cmd, env=None):
    """Output of one benchmark command (it fails the report if it fails)."""
    print("running %s ..." % " ".join(cmd), file=sys.stderr, flush=True)
    proc = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        sys.exit("%s failed (%d):\n%s\n%s" % (" ".join(cmd), proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:]))
    return proc.stdout


def grab(pattern, text, cast=float):
    m = re.search(pattern, text, re.M)
    return cast(m.group(1)) if m else None


def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt_spread(values, pattern="%.3f"):
    med, lo, hi = spread(values)
    return (pattern + " (" + pattern + " to " + pattern + ")") % (med, lo, hi)


def git(*args):
    return subprocess.run(["git"] + list(args), cwd=ROOT, capture_output=True, text=True).stdout.strip()


def machine():
    cpu = grab(r"^model name\s*:\s*(.+)$", open("/proc/cpuinfo").read(), str) or platform.processor()
    mem = grab(r"^MemTotal:\s*(\d+) kB", open("/proc/meminfo").read(), int)
    dirty = git("status", "--porcelain", "--untracked-files=no", "--", "src", "sim", "bench", "tools", "CMakeLists.txt")
    return ["- CPU: %s, %d logical processors (shared: other work ran beside the benchmarks)" % (cpu, os.cpu_count()),
            "- memory: %.1f GiB" % (mem / 1024 / 1024 if mem else 0),
            "- kernel: %s %s (%s)" % (platform.system(), platform.release(), platform.machine()),
            "- run: %s UTC, commit %s%s" % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"),
                                           git("rev-parse", "--short", "HEAD"),
                                           " with uncommitted changes to the measured sources" if dirty else "")]


# ---- Sections ------------------------------------------------------------------

def section_update(a):
    """Complete local jobs: the device-bound ratio, CPU, processes, memory, before/after."""
    import bench_job
    data = bench_job.measure(a.build, a.before, a.nor_tool, a.reps)
    runs = data["runs"]
    rows, text = [], []
    ratio_points = []  # (label, median, min, max, goal)
    for cfg, flash in (("after-timed", "NAND"), ("after-timed-nor", "NOR")):
        for size, rs in runs.get(cfg, {}).items():
            ratios = [r["wall"] / (r["device"] + data["fixed_waits"]) for r in rs]
            med, lo, hi = spread(ratios)
            goal = GOALS[size]
            met = "met" if med <= goal else "missed by %.1f%%" % ((med / goal - 1) * 100)
            rows.append(("complete update, %s, %s package" % (flash, size.replace("MiB", " MiB")),
                         "wall %.2f s" % statistics.median([r["wall"] for r in rs]),
                         "device %.2f s + fixed waits %.1f s" % (statistics.median([r["device"] for r in rs]),
                                                                 data["fixed_waits"]),
                         "%.3f (%.3f to %.3f)" % (med, lo, hi), "<= %.2f: %s" % (goal, met), ""))
            ratio_points.append(("%s %s" % (flash, size), med, lo, hi, goal))
    after = runs["after-timed"]
    mib = {s: sum(m for _, _, m in bench_job.SETS[("nand", s)]) for s in after}
    for size, rs in after.items():
        per_mib = [r["own_cpu"] / mib[size] * 1000 for r in rs]
        tree = [r["tree_cpu"] / mib[size] * 1000 for r in rs]
        rows.append(("tool's own CPU per MiB installed, NAND %s" % size.replace("MiB", " MiB"),
                     "%.2f ms/MiB" % statistics.median(per_mib), "with its children %.1f ms/MiB" % statistics.median(tree),
                     "-", "-", "the children include the rig's stand-ins for the device's NAND tools"))
    tasks = {s: statistics.median([r["tasks"] for r in rs]) for s, rs in runs["after"].items()}
    tasks_before = {s: statistics.median([r["tasks"] for r in rs]) for s, rs in runs.get("before", {}).items()}
    rows.append(("processes and threads started per job", "%d" % tasks["8MiB"],
                 "before: %s" % (", ".join("%d" % v for v in tasks_before.values()) or "-"), "-", "-",
                 "the same for 8 and 64 MiB; one of them is the worker thread"))

    text += ["Each job is `update -local DIR all -wait` of a package in the recorder, measured by "
             "bench/job/jobmeasure.c; the configurations take turns run by run. **Timing model on** means the "
             "simulated flash waits, per operation, the time of a typical part (table below) and counts it: the "
             "*device time*. The ratio is wall time / (device time + the fixed waits the tool must keep). In these "
             "jobs the tool keeps no fixed wait: no process named \"daemon\" or \"core\" runs, so the services' stop "
             "waits for nothing, the watch ends when the job state says so, and no write is retried.", ""]
    text += ["| configuration | package | runs | wall s, median (min to max) | device s | ratio | tool's own CPU s | "
             "with children s | processes+threads |", "|---|---|---|---|---|---|---|---|---|"]
    for cfg, sizes in runs.items():
        if cfg == "memory":
            continue
        for size, rs in sizes.items():
            dev = statistics.median([r["device"] for r in rs])
            text.append("| %s | %s | %d | %s | %s | %s | %.3f | %.3f | %d |" % (
                cfg, size, len(rs), fmt_spread([r["wall"] for r in rs]), "%.3f" % dev if dev else "model off",
                "%.3f" % statistics.median([r["wall"] / dev for r in rs]) if dev else "-",
                statistics.median([r["own_cpu"] for r in rs]), statistics.median([r["tree_cpu"] for r in rs]),
                statistics.median([r["tasks"] for r in rs])))
    if "before" in runs:
        text += ["", "**Before and after, side by side in this run** (\"before\" is commit fdd956e, the last one "
                 "before these changes; same recorder, same packages, runs alternating):", "",
                 "| package | timing model | before s | after s | saved s |", "|---|---|---|---|---|"]
        for model, b, af in (("off", "before", "after"), ("on", "before-timed", "after-timed")):
            for size in ("8MiB", "64MiB"):
                tb = statistics.median([r["wall"] for r in runs[b][size]])
                ta = statistics.median([r["wall"] for r in runs[af][size]])
                text.append("| %s | %s | %.3f | %.3f | %.3f |" % (size, model, tb, ta, tb - ta))
    # Where the time above the device's goes, per job (medians).
    text += ["", "**Where the time above the device time goes** (timing model on; medians): the tool's own CPU "
             "is its process's user and system time; the rest is the children it starts (its own flash applets, "
             "the rig's stand-ins for the device's NAND tools, the shells), starting processes, and the host's "
             "scheduling of a shared machine.", "",
             "| configuration | package | wall - device s | tool's own CPU s | children's CPU s |", "|---|---|---|---|---|"]
    for cfg in ("after-timed", "after-timed-nor"):
        for size, rs in runs.get(cfg, {}).items():
            text.append("| %s | %s | %.3f | %.3f | %.3f |" % (
                cfg, size, statistics.median([r["wall"] - r["device"] for r in rs]),
                statistics.median([r["own_cpu"] for r in rs]),
                statistics.median([r["tree_cpu"] - r["own_cpu"] for r in rs])))
    mem = runs["memory"]
    text += ["", "**Peak memory of the tool** (its own process, sampled every 2 ms: the high-water mark VmHWM, "
             "and the largest anonymous part (heap, buffers, stacks) and file-backed part (the program and its "
             "shared libraries) seen):", "",
             "| package | VmHWM KiB | anonymous KiB | file-backed KiB |", "|---|---|---|---|"]
    for size, rs in mem.items():
        text.append("| %s | %d | %d | %d |" % (size, max(r["hwm"] for r in rs), max(r["anon"] for r in rs),
                                               max(r["file"] for r in rs)))
        rows.append(("peak memory of the tool, %s package" % size.replace("MiB", " MiB"),
                     "%d KiB own" % max(r["anon"] for r in rs), "%d KiB libraries and program" %
                     max(r["file"] for r in rs), "-", "-", "VmHWM %d KiB" % max(r["hwm"] for r in rs)))
    trace = after["64MiB"][-1].get("trace", "")
    plots = {"benchmarks-timeline.png": lambda path: plot_timeline(trace, path),
             "benchmarks-ratios.png": lambda path: plot_ratios(ratio_points, path)}
    return Section("Complete update on the simulated recorder", rows, text, plots, data)


def section_arm_checksum(a):
    """The portable checksum as the recorder runs it."""
    out = run(["/usr/bin/python3", os.path.join(HERE, "crc_arm", "count_arm.py")])
    emu = ""
    armbuild = os.path.join(ROOT, "build", "bench-armhf")
    if subprocess.run(["sh", "-c", "command -v arm-linux-gnueabihf-g++ && command -v qemu-arm-static"],
                      capture_output=True).returncode == 0:
        if not os.path.exists(os.path.join(armbuild, "build.ninja")):
            run(["cmake", "-S", ROOT, "-B", armbuild, "-G", "Ninja", "--toolchain",
                 os.path.join(ROOT, "cmake", "toolchain-armhf.cmake"), "-DCMAKE_BUILD_TYPE=MinSizeRel",
                 "-DUPDATE_BUILD_BENCH=ON", "-DUPDATE_BUILD_TESTS=OFF"])
        run(["cmake", "--build", armbuild, "--target", "pkg_bench", "-j", "6"])
        emu = run(["qemu-arm-static", os.path.join(armbuild, "bench", "pkg_bench"), "--size", "32", "--reps",
                   str(a.reps)])
    rows = []
    counts = {}
    for line in out.splitlines():
        m = re.match(r"^(.+?)\s+(-Os|-O2)\s+([\d.]+)\s+([\d.]+)\s+(\d+) KiB$", line)
        if m:
            counts[(m.group(1).strip(), m.group(2))] = (float(m.group(3)), float(m.group(4)))
    s8, s16 = counts.get(("slicing-by-8 (shipped)", "-Os")), counts.get(("slicing-by-16", "-Os"))
    bt, bo = counts.get(("byte table (shipped)", "-Os")), counts.get(("Boost.CRC crc_optimal", "-Os"))
    if s8 and bo:
        rows.append(("portable checksum on ARMv7 (-Os, counted)", "slicing-by-8: %.2f instr, %.2f loads a byte" % s8,
                     "Boost.CRC: %.2f instr, %.2f loads a byte" % bo, "%.2f x fewer instructions" % (bo[0] / s8[0]),
                     "-", "byte table: %.2f instr, %.2f loads" % bt if bt else ""))
    if s8 and s16:
        rows.append(("slicing-by-8 against slicing-by-16 on ARMv7 (-Os)", "%.2f instr a byte, 8 KiB tables" % s8[0],
                     "%.2f instr a byte, 16 KiB tables" % s16[0], "%.2f" % (s16[0] / s8[0]), "-",
                     "chosen: slicing-by-8"))
    emu_ratio = grab(r"portable / Boost.CRC\s+([\d.]+)", emu)
    if emu_ratio:
        rows.append(("portable checksum under qemu-arm (emulated, not recorder time)", "slicing-by-8",
                     "Boost.CRC, same armhf build", "%.2f x" % emu_ratio, "-", "emulation cannot time table code"))
    text = ["Emulation cannot time memory-bound table code: qemu-user turns every load into several host "
            "instructions and models no cache, so its times rank table variants wrongly (the emulated times are "
            "below, labelled as such). What the recorder's core must execute can be counted exactly, though: "
            "`bench/crc_arm/count_arm.py` builds each variant with Debian's armhf cross compiler as the recorder "
            "build does (-Os for MinSizeRel, -O2 beside it), runs it over 4096 bytes under qemu-arm with every "
            "instruction traced, subtracts a run that only fills the buffer, and divides by the bytes.", "",
            "```", out.rstrip(), "```", "",
            "Reading: at -Os the earlier slicing-by-16 step called its word helper four times per step; with the "
            "helper inlined, slicing-by-8 and slicing-by-16 take the same 1.25 loads a byte and nearly the same "
            "instructions, and slicing-by-16's 16 KiB of tables would fill half of a 32 KiB L1 data cache (all of "
            "a 16 KiB one) next to the data streaming through it, against 8 KiB. The shipped portable path is "
            "slicing-by-8."]
    if emu:
        text += ["", "Emulated times of the armhf build (qemu-arm on this host; **emulated, not recorder time**):",
                 "", "```", emu.rstrip(), "```"]
    return Section("Portable checksum as the recorder runs it (ARMv7)", rows, text)


def section_host_checksum(a):
    """The x86 fast path against a plain read, and the extraction, on this host."""
    out = run(["scripts/bench.sh", "--reps", str(max(a.reps, 5))])
    rows = [("package checksum, x86 fast path (256 MiB)", "UPDATE_CountFileCrc", "plain read of the same file",
             "%.2f of its speed" % grab(r"package checksum / plain read\s+([\d.]+)", out), ">= 0.5", ""),
            ("extraction (256 MiB), in process", "UPDATE_UnpackFile", "read/write loop, same chunks",
             "%.2f (its time / ours)" % grab(r"read/write time / UPDATE_UnpackFile time\s+([\d.]+)", out), ">= 1.0",
             "copy_file_range: %.2f" % grab(r"copy_file_range time / UPDATE_UnpackFile time\s+([\d.]+)", out))]
    text = ["scripts/bench.sh on this host (x86; the carry-less-multiplication path, which the recorder does not "
            "have). Every line is the median of the runs with their minimum and maximum; both sides of each ratio "
            "run in the same process.", "", "```", out.rstrip(), "```"]
    return Section("Checksum and extraction on this host", rows, text)


def section_flash(a):
    out = run(["env", "UPDATE_BUILD_DIR=" + a.build, "scripts/bench-flash.sh", str(max(a.reps, 5))])
    ratio = re.search(r"ratio wall/device: median ([\d.]+) \(min ([\d.]+), max ([\d.]+)\)", out)
    rows = [("update flashcp, 16 MiB, NAND, timing model on", "wall", "device time of the same run",
             "%s (%s to %s)" % ratio.groups() if ratio else "-", "-",
             "peak %s KiB (8 MiB) / %s KiB (256 MiB)" % (grab(r"8 MiB image:\s+(\d+)", out, int),
                                                         grab(r"256 MiB image:\s+(\d+)", out, int)))]
    return Section("Flash applet", rows, ["```", out.rstrip(), "```"])


def section_http(a):
    out = run(["/usr/bin/python3", "bench/http/bench_http.py", "--build", a.build, "--mib", "64", "--repeat",
               str(max(a.reps, 5))])
    rows = [("cloud download (64 MiB, loopback), spawned against spawned", "update -mycloud", "curl -o",
             "%.1f x its time" % grab(r"ratio update/curl:\s+([\d.]+)", out), "-",
             "16 KiB chunks and 1 ms pause per chunk set the ceiling")]
    return Section("Download", rows, ["```", out.rstrip(), "```"])


def section_rig(a):
    out = run(["scripts/bench-rig.sh"])
    rows = []
    for label, goal in (("start+stop, without servers", 150), ("start+stop, with servers", 500)):
        med = grab(r"^%s\s+([\d.]+)" % re.escape(label), out)
        if med is not None:
            rows.append(("virtual recorder " + label, "median of 10", "goal %d ms" % goal, "%.2f of the goal" %
                         (med / goal), "<= 1", "%.0f ms" % med))
    return Section("Virtual recorder", rows, ["```", out.rstrip(), "```"])


def section_power_cut(a):
    """The power-cut sweep of docs/power-cut.md as a picture (no new measurement)."""
    path = os.path.join(ROOT, "docs", "power-cut.md")
    return Section("Power-cut sweep", [], ["The sweep of docs/power-cut.md, drawn from its tables:", "",
                                           "![power-cut sweep](benchmarks-power-cut.png)"],
                   {"benchmarks-power-cut.png": lambda out: plot_power_cut(path, out)})


def section_sign(a):
    """Signed packages: the check-only job verified against unverified, host and armhf (qemu-user)."""
    out = run(["scripts/bench-sign.sh", "--armhf", "--reps", str(max(a.reps, 5))])
    rows = []
    for arch, goal in (("host", "<= 1.3"), ("armhf", "-")):
        m = re.search(r"^\| %s: signed, verified \(required\) \| ([\d.]+) \(([\d.]+) to ([\d.]+)\) \| ([\d.]+) \|"
                      % arch, out, re.M)
        if m:
            rows.append(("check-only job, 64 MiB package, %s%s" % (arch, " (qemu-user: emulated)" if arch == "armhf"
                                                                   else ""),
                         "signed, verified: %s s (%s to %s)" % m.groups()[:3], "unsigned, verification off",
                         "%s x its time" % m.group(4),
                         goal if goal == "-" else "%s: %s" % (goal, "met" if float(m.group(4)) <= 1.3 else
                                                              "missed: SHA-512 alone takes longer than the "
                                                              "whole unverified job"),
                         "SHA-512 of the whole package; the checksum shares its pass"))
    return Section("Signed packages", rows, ["Both builds of each pair from this commit, 2 ms watch poll, runs "
                                             "alternating in one recorder (scripts/bench-sign.sh --armhf).", "",
                                             out.rstrip()])


def section_slots(a):
    """The slot build's update against the in-place update of the same package."""
    out = run(["scripts/bench-slots.sh", str(max(a.reps, 5))])
    rows = []
    for flash in ("NAND", "NOR"):
        m = re.search(r"^\| %s \| ([\d.]+) \| ([\d.]+) to ([\d.]+) \| [\d.]+ \| (<= [^|]+) \|$" % flash, out, re.M)
        same = re.search(r"^\| %s \| [\d.]+ \| ([\d.]+) \| <= [^|]+ \|$" % flash, out, re.M)
        if m:
            rows.append(("slot update, %s, same package as in place" % flash, "slot build (UPDATE_SLOTS=ab)",
                         "in-place build", "%s (%s to %s)" % m.groups()[:3], m.group(4),
                         "read-back and environment store; same erased area: %s" % (same.group(1) if same else "-")))
    return Section("Two firmware slots", rows, ["The slot build's complete update (write into the slot not "
                                                "running, read back, switch the environment) against the in-place "
                                                "build's update of the same package (scripts/bench-slots.sh).", "",
                                                out.rstrip()])


def section_stream(a):
    """The slot build's streamed update against download-then-install, memory and /tmp, and the checks per chunk."""
    out = run(["scripts/bench-stream.sh", str(max(a.reps, 5))])
    return Section("Streaming install and checks in the download", [], [
        "The slot build's HTTP update streamed into slot B against the default build's download-then-install of the "
        "same package, timing model on; peak memory and /tmp of both; the checksum and digest per download chunk on "
        "this host and counted on ARMv7 (scripts/bench-stream.sh; its method in bench/stream/bench_stream.py).", "",
        out.rstrip()])


# The report's sections, the recorder's figures first. Benchmarks of other
# areas add their producers here (a function of the parsed arguments that
# returns a Section), or to EXTRA from their own module.
SECTIONS = [
    ("update", section_update),
    ("arm-checksum", section_arm_checksum),
    ("host-checksum", section_host_checksum),
    ("flash", section_flash),
    ("http", section_http),
    ("rig", section_rig),
    ("signed", section_sign),
    ("slots", section_slots),
    ("stream", section_stream),
    ("power-cut", section_power_cut),
]
EXTRA = []


# ---- Plots -----------------------------------------------------------------------

def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def plot_timeline(trace, path):
    """Phase and progress of one job over time."""
    plt = _pyplot()
    phases, progress, end = [], [(0.0, 0)], 0.0
    current = None
    names = [("Begin to start watch", "check package"), ("/tmp/busybox flash_eraseall /dev/mtd4", "erase kernel"),
             ("nandwrite -p /dev/mtd4", "write kernel"), ("/tmp/busybox flash_eraseall /dev/mtd5", "erase program"),
             ("nandwrite -p /dev/mtd5", "write program"), ("/tmp/busybox flash_eraseall /dev/mtd6", "erase web"),
             ("nandwrite -p /dev/mtd6", "write web"), ("done!", "finish")]
    for line in trace.splitlines():
        words = line.split(" ", 2)
        t = float(words[0])
        if words[1] == "progress":
            progress.append((t, int(words[2])))
        elif words[1] == "end":
            end = t
        elif words[1] == "line":
            for needle, name in names:
                if needle in words[2]:
                    if current:
                        phases.append((current[0], current[1], t))
                    current = (name, t)
    if current:
        phases.append((current[0], current[1], end))
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(9, 5), sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    labels = [p[0] for p in phases]
    for i, (name, t0, t1) in enumerate(phases):
        ax1.barh(i, t1 - t0, left=t0, color="tab:blue" if "write" in name else "tab:orange" if "erase" in name
                 else "tab:gray")
    ax1.set_yticks(range(len(labels)))
    ax1.set_yticklabels(labels)
    ax1.invert_yaxis()
    ax1.set_title("Complete update, 64 MiB package, NAND, timing model on")
    xs, ys = [], []
    for i, (t, v) in enumerate(progress):
        if i:
            xs.append(t)
            ys.append(progress[i - 1][1])
        xs.append(t)
        ys.append(v)
    xs.append(end)
    ys.append(ys[-1])
    ax2.plot(xs, ys, color="tab:green")
    ax2.set_ylabel("progress")
    ax2.set_xlabel("seconds from the start")
    ax2.set_ylim(-5, 105)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_ratios(points, path):
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(7, 3.2))
    for i, (label, med, lo, hi, goal) in enumerate(points):
        ax.bar(i, med, color="tab:green" if med <= goal else "tab:red", yerr=[[med - lo], [hi - med]], capsize=4)
        ax.hlines(goal, i - 0.4, i + 0.4, colors="black", linestyles="dashed")
    ax.axhline(1.0, color="gray", linewidth=0.8)
    ax.set_xticks(range(len(points)))
    ax.set_xticklabels([p[0] for p in points])
    ax.set_ylabel("wall / (device + fixed waits)")
    ax.set_ylim(0.9, max([p[3] for p in points] + [p[4] for p in points]) * 1.05)
    ax.set_title("Complete update against the flash's limit (dashed: goal)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def parse_power_cut(path):
    """[(job, columns, [(k_from, k_to, [states])])] from the sweep's tables."""
    jobs, cur = [], None
    for line in open(path):
        if line.startswith("### "):
            cur = [line[4:].strip(), None, []]
            jobs.append(cur)
        elif cur and line.startswith("| cut at k"):
            cur[1] = [c.strip() for c in line.strip().strip("|").split("|")][2:-1]
        elif cur and cur[1] and line.startswith("|") and not line.startswith("|---"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            m = re.match(r"^(\d+)(?:-(\d+))?$", cells[0])
            if m:
                k0 = int(m.group(1))
                cur[2].append((k0, int(m.group(2) or k0), cells[2:-1]))
    return jobs


def plot_power_cut(src, path):
    plt = _pyplot()
    colours = {"new": "tab:green", "old": "tab:blue", "erased": "lightgray", "torn": "tab:red",
               "valid": "tab:olive", "invalid": "tab:purple"}
    jobs = [j for j in parse_power_cut(src) if j[1]]
    fig, axes = plt.subplots(len(jobs), 1, figsize=(10, 1.2 + 0.45 * sum(len(j[1]) for j in jobs)), squeeze=False)
    for ax, (title, cols, rows) in zip(axes[:, 0], jobs):
        for y, _ in enumerate(cols):
            for k0, k1, states in rows:
                state = states[y].split()[0] if y < len(states) and states[y] else "erased"
                ax.broken_barh([(k0 - 0.5, k1 - k0 + 1)], (y - 0.4, 0.8), color=colours.get(state, "white"))
        ax.set_yticks(range(len(cols)))
        ax.set_yticklabels(cols)
        ax.invert_yaxis()
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("power cut at the k-th write or erase")
    handles = [plt.Rectangle((0, 0), 1, 1, color=c) for c in colours.values()]
    fig.legend(handles, list(colours), loc="upper right", ncol=6, fontsize=8)
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    fig.savefig(path, dpi=90)
    plt.close(fig)


TIMING_TEXT = [
    "## The simulated flash's timing model", "",
    "Off by default (tests stay fast); `sim/vrec --timing` or `Recorder(timing=True)` turns it on. Each "
    "operation waits its device time before it returns, as on a recorder whose MTD driver waits for the chip; "
    "the simulator's own work overlaps with that time, and the waits are paid in pieces of at least 2 ms with "
    "oversleeping made up by the next, so the host's sleep latency does not add up. The figures are typical "
    "datasheet values of parts of the class such recorders carry, kept in `sim/vreclib.py` (TIMING); check "
    "them against the part actually fitted:", "",
    "| flash | class of part | read | program | erase | bus |", "|---|---|---|---|---|---|",
    "| NAND (layouts 8, 9) | 1 Gbit SLC, 2 KiB pages, 128 KiB blocks, 8-bit bus (Micron MT29F1G08ABAEA class) | "
    "tR 25 us a page | tPROG 200 us a page | tBERS 700 us a block | 25 ns a byte (tRC) |",
    "| NOR (layouts 10 to 12) | 128 Mbit SPI NOR, 256-byte program pages, 64 KiB erase blocks (Winbond W25Q128JV "
    "class) | - | tPP 0.4 ms a page | 150 ms a 64 KiB block | 160 ns a byte (50 MHz, one data line) |", "",
    "A 64 MiB package does not fit the NOR layouts' 16 MiB chip: the NOR rows use the largest complete set that "
    "fits (kernel 1.5 MiB and program 13 MiB, 14.5 MiB).",
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("UPDATE_BUILD_DIR") or os.path.join(ROOT, "build", "host"))
    ap.add_argument("--before", help="an older build's update binary for the side-by-side rows")
    ap.add_argument("--nor-tool", help="the tool built for the NOR profile 10 (layout 10)")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", nargs="*", help="names of the sections to run (default: all)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if a.reps < 5:
        sys.exit("at least 5 runs")
    about = machine()  # the commit as checked out when the measuring starts
    sections = []
    for name, producer in SECTIONS + EXTRA:
        if a.only and name not in a.only:
            continue
        print("section %s ..." % name, file=sys.stderr, flush=True)
        sections.append(producer(a))
    out_dir = os.path.dirname(os.path.abspath(a.out))
    os.makedirs(out_dir, exist_ok=True)
    out = ["# Benchmarks", "",
           "Produced by `scripts/bench-report.sh` (bench/report.py) in one run on this machine. Every timing is "
           "the median of at least 5 runs with its minimum and maximum; both sides of every ratio are the same "
           "kind of process doing the same work; no baseline depends on the host's disk. Benchmarks are never "
           "test conditions.", "", "## Machine", ""] + about
    out += ["", "## Headline figures", "", "| benchmark | measured | baseline | ratio | goal | reading |",
            "|---|---|---|---|---|---|"]
    for sec in sections:
        out += ["| %s |" % " | ".join(r) for r in sec.rows]
    if any(n == "update" for n, _ in SECTIONS) and (not a.only or "update" in a.only):
        out += ["", "![ratios against their goals](benchmarks-ratios.png)", "",
                "![phase timeline](benchmarks-timeline.png)"]
    out += [""] + TIMING_TEXT
    for sec in sections:
        out += ["", "## " + sec.title, ""] + sec.text
        for name, fn in sec.plots.items():
            try:
                fn(os.path.join(out_dir, name))
            except ImportError as e:
                print("no plot %s: %s" % (name, e), file=sys.stderr)
    with open(a.out, "w") as f:
        f.write("\n".join(out) + "\n")
    data = {sec.title: sec.data for sec in sections if sec.data}
    for sec_data in data.values():  # the raw runs without their console traces
        for sizes in sec_data.get("runs", {}).values():
            for rs in sizes.values():
                for r in rs:
                    r.pop("trace", None)
    if data:
        with open(os.path.join(out_dir, "benchmarks-data.json"), "w") as f:
            json.dump(data, f, indent=1)
    print("wrote %s" % a.out, file=sys.stderr)


if __name__ == "__main__":
    main()
