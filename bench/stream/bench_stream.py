#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The slot build's HTTP update against the default build's download-then-
install of the same package (a benchmark, not a test), with the simulated
flash's timing model on, and what the package's checks cost in the download.

Every run is a fresh virtual recorder on the slot build's simulator with its
own nginx (the fleet's HTTP server) on the recorder's network namespace; the
job is `update -mycloud http://SERVER/Program.bin all -wait -loop` (as
bench/slots runs its jobs: the request leaves out the package's own tool), run and sampled
by bench/stream/sampler/streammeasure.c. The slot build (preset host-ab) runs on the
NAND slot board (layout 13, booted from slot A, so it writes slot B); the
default build (preset host) on layout 9, the board layout 13 was made from
(the same chip and figures, its program partition larger), as
bench/slots/bench_slots.py pairs them. Both get the same package bytes.

Per round, for each package size, one update of each build (the first of a
pair swaps every round), then at the timed size one `-check` job of each
build (the download and the checks, nothing installed): the download time
alone. Measured per run: the whole update (the job's start to its exit; with
-wait it exits right after the installation's last step), the flash's device
time (the timing model's count of the same run), the download's end in the
run when the package went to /tmp (the moment /tmp/Program.bin had all its
bytes), the job's peak resident set (VmHWM), the largest summed resident set
of the job and the processes it started, /tmp's peak use above its start
and whether a Program.bin ever appeared there. Afterwards each image is
compared with what the update had to write.

The package: kernel, program and web plug-in as large as slot B takes
(7.5, 40.5, 7.5 MiB) and, to reach the size, an image at table position 13
(a slave processor's program on boards with one; this board has none, so
both builds only read it through: it is checksummed and never written). The
8 MiB package has the 2, 4, 2 MiB set and nothing at position 13. Layout 13's
slot holds 56.5 MiB, so no larger set fits.

Ratios per round: the slot build's total / max(its download alone, its flash
device time) (goal at most 1.10); the default build's total / (its download
alone + its flash device time). At the sizes without a `-check` job the
download is the default build's download phase in the same round. A
streamed run also gets the bound its package's layout sets (layout_bound).

Also (with --chunk-bench and --arm-count): the cost of the checksum and the
digest per 16 KiB chunk on this host against the download's 1 ms pause, and
the second pass over a 64 MiB package they replace (bench/stream/chunk_bench.cpp);
and the ARMv7 instructions of the same updates (bench/crc_arm/count_arm.py).

Usage: bench/stream/bench_stream.py --build DIR --ab-build DIR [--rounds N]
           [--sizes 8,64,256] [--timed 64] [--chunk-bench EXE] [--arm-count]
           [--json FILE]
       bench/stream/bench_stream.py --from-json FILE   (the report of a run again)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import vreclib  # noqa: E402

MIB = 1024 * 1024
GOAL = 1.10
KINDS = ("default", "slot")
LAYOUTS = {"default": 9, "slot": 13}
# (position, KiB, partition name in place, in slot A) of the images written.
FULL_SET = [(3, 7680, "kernel", "kernel_a"), (4, 41472, "program", "program_a"), (5, 7680, "ActiveX", "ActiveX_a")]
SMALL_SET = [(3, 2048, "kernel", "kernel_a"), (4, 4092, "program", "program_a"), (5, 2048, "ActiveX", "ActiveX_a")]
PASS_THROUGH = 13  # table position no board of this layout installs
URL = "http://%s/Program.bin" % vreclib.SERVER_ADDR
STREAMING = "slot build: streaming the package into slot"
NOT_STREAMED = "slot build: the package cannot be streamed ("


def image_set(mib):
    """[(position, bytes, in-place name, slot A name)] and the pass-through
    image's size of a package of `mib` MiB."""
    rows = SMALL_SET if mib * 1024 < sum(r[1] for r in FULL_SET) + 4 else FULL_SET
    images = [(pos, kib * 1024, a, b) for pos, kib, a, b in rows]
    rest = mib * MIB - 4096 - sum(r[1] for r in images)
    if rest < 0:
        sys.exit("a %d MiB package cannot hold the image set" % mib)
    return images, rest


def entries(layout, build):
    """{partition name: mtd}, slot B partitions included."""
    row = vreclib.layout_table(layout, build)
    rows = row["entries"] + (row["slots"]["b_entries"] if row.get("slots") else [])
    return {e["name"]: e["mtd"] for e in rows if e["mtd"] >= 0}


class Package:
    """One package file and where each of its images must end up per build."""

    def __init__(self, mib, mkpackage, build, work):
        self.mib = mib
        images, rest = image_set(mib)
        args, self.data = [], {}
        for pos, size, _, _ in images:
            path = os.path.join(work, "img%d-%d" % (mib, pos))
            self.data[pos] = os.urandom(size)
            with open(path, "wb") as f:
                f.write(self.data[pos])
            args += ["--image", "%d:0:%s" % (pos, path)]
        if rest:
            path = os.path.join(work, "img%d-%d" % (mib, PASS_THROUGH))
            with open(path, "wb") as f:
                for left in range(rest, 0, -MIB):
                    f.write(os.urandom(min(MIB, left)))
            args += ["--image", "%d:0:%s" % (PASS_THROUGH, path)]
        self.path = os.path.join(work, "Program-%d.bin" % mib)
        subprocess.run([mkpackage, "build", "-o", self.path, "--inner", "NVR9-B0122P15-L01", "--pub", "B0122P15",
                        "--board", "NVR-9-TEST"] + args, check=True, stdout=subprocess.DEVNULL)
        for name in os.listdir(work):
            if name.startswith("img%d-" % mib):
                os.unlink(os.path.join(work, name))
        self.size = os.path.getsize(self.path)
        if self.size != mib * MIB:
            sys.exit("package of %d bytes, not %d MiB" % (self.size, mib))
        self.written = sum(r[1] for r in images)
        self.images_end = 4096 + self.written  # the images come first, in table order
        self.targets = {}
        for kind in KINDS:
            parts = entries(LAYOUTS[kind], build)
            self.targets[kind] = {pos: parts[a if kind == "default" else b[:-1] + "b"] for pos, _, a, b in images}


def parse_words(text):
    out = {}
    for word in text.split():
        key, _, value = word.partition("=")
        try:
            out[key] = float(value) if "." in value else int(value)
        except ValueError:
            out[key] = value
    return out


class Bench:
    def __init__(self, a, work):
        self.a, self.work = a, work
        self.sim_build = a.ab_build
        self.tools = {"default": os.path.join(a.build, "src", "app", "update"),
                      "slot": os.path.join(a.ab_build, "src", "app", "update")}
        measure = os.path.join(work, "streammeasure")
        subprocess.run(["cc", "-O2", "-o", measure, os.path.join(HERE, "sampler", "streammeasure.c")], check=True)
        self.measure = open(measure, "rb").read()
        self.runs = 0

    def run(self, kind, pkg, check=False):
        """One job in a fresh recorder; returns its figures."""
        self.runs += 1
        rec = vreclib.Recorder(build_dir=self.sim_build, tool=self.tools[kind], layout=LAYOUTS[kind], timing=True,
                               slot="A" if kind == "slot" else None, servers=True, http_server="nginx",
                               workdir=os.path.join(self.work, "rec-%d" % self.runs))
        try:
            rec.files["/tmp/streammeasure"] = (self.measure, 0o755)
            os.makedirs(os.path.join(rec.srv, "http"), exist_ok=True)
            os.link(pkg.path, os.path.join(rec.srv, "http", "Program.bin"))
            rec.reset_device_time()
            job = "/usr/bin/update -mycloud %s all %s -loop" % (URL, "-check" if check else "-wait")
            # The rig's stand-in for the device's nandwrite reads a whole image
            # into memory (mtd-utils' writes page by page): its share is kept apart.
            cmd = ("/tmp/streammeasure -o /results/m.txt -p /sim/proc -t /results/trace.txt -s %d -x nandwrite "
                   "-x nandwrite_mboot %s >/dev/null 2>&1" % (pkg.size, job))
            res = rec.run(["/bin/sh", "-c", cmd], timeout=1800)
            path = os.path.join(rec.results, "m.txt")
            m = parse_words(open(path).read()) if os.path.exists(path) else {}
            trace = open(os.path.join(rec.results, "trace.txt")).read()
            what = "%s %s, %d MiB" % (kind, "check" if check else "update", pkg.mib)
            if res.returncode != 0 or m.get("status") != 0:
                sys.exit("%s failed (%r, %r):\n%s" % (what, m, res, trace[-3000:]))
            if not check:
                if "update all success!" not in trace:
                    sys.exit("%s: no success report:\n%s" % (what, trace[-3000:]))
                if kind == "slot" and "boot order now B A" not in trace:
                    sys.exit("%s: no switch to slot B:\n%s" % (what, trace[-3000:]))
                for pos, mtd in pkg.targets[kind].items():
                    if rec.read_flash(mtd, 0, len(pkg.data[pos])) != pkg.data[pos]:
                        sys.exit("%s: image %d is not in /dev/mtd%d" % (what, pos, mtd))
            dev = rec.device_time()
            m["device"], m["device_read"] = dev["total"], dev["read"]
            m["device_write"] = dev["program"] + dev["erase"]
            m["streamed"] = STREAMING in trace
            m["fallback"] = None
            for line in trace.splitlines():
                if NOT_STREAMED in line:
                    m["fallback"] = line.split(NOT_STREAMED, 1)[1].rsplit(")", 1)[0]
            m["lines"] = [l for l in trace.splitlines() if "streaming the package" in l or "cannot be streamed" in l]
            return m
        finally:
            rec.close()


def med(values):
    return statistics.median(values) if values else float("nan")


def spread(values, pattern="%.2f"):
    if not values:
        return "-"
    return (pattern + " (" + pattern + " to " + pattern + ")") % (med(values), min(values), max(values))


def layout_bound(run, dl, images):
    """What a streamed update of this package takes at least: its images
    come first, so their writes (erase and program) overlap the download of
    the bytes up to their end, and the download of the rest waits for the
    last write; the read-back follows the package's end and its checks.
    `images` is the share of the package up to the end of its last image."""
    write, readback = run["device_write"], run["device_read"]
    head = max(dl * images, write)
    bound = head + dl * (1 - images) + readback
    return {"bound": bound, "bound_ratio": run["wall"] / bound, "write": write, "readback": readback,
            "dl_images": dl * images, "dl_rest": dl * (1 - images)}


def ratios(runs, timed, sizes, fractions):
    """{size: {kind: [per-round ratio]}} and the download and device times
    the ratios used; streamed runs also get the package layout's bound."""
    out = {}
    for mib in sizes:
        out[mib] = {}
        for kind in KINDS:
            rows = []
            for n, r in enumerate(runs["update"][mib][kind]):
                if mib == timed:
                    dl = runs["check"][kind][n]["wall"]
                else:
                    dl = runs["update"][mib]["default"][n]["pkg_full_s"]
                dev = r["device"]
                base = max(dl, dev) if kind == "slot" else dl + dev
                row = {"ratio": r["wall"] / base, "download": dl, "device": dev, "total": r["wall"]}
                if kind == "slot" and r["streamed"]:
                    row.update(layout_bound(r, dl, fractions[mib]))
                rows.append(row)
            out[mib][kind] = rows
    return out


def report(a, runs, rat, pkgs, chunk, arm, seconds):
    timed = a.timed
    out = ["HTTP update of the same package (nginx in the recorder's namespace, timing model on, NAND), "
           "%d rounds, runs alternating; seconds: median (min to max)." % a.rounds, ""]
    out += ["| package | build | streamed | total s | download alone s | flash device s | download phase in the "
            "run s | after the download s | ratio | goal |", "|---|---|---|---|---|---|---|---|---|---|"]
    for mib in a.sizes:
        for kind in KINDS:
            rs = runs["update"][mib][kind]
            rr = rat[mib][kind]
            streamed = [r["streamed"] for r in rs]
            fb = sorted({r["fallback"] for r in rs if r["fallback"]})
            st = ("yes" if all(streamed) else "no" if not any(streamed) else "%d of %d" % (sum(streamed), len(rs)))
            if kind == "default":
                st = "-"
            elif fb:
                st += " (" + "; ".join(fb) + ")"
            dl_phase = [r["pkg_full_s"] for r in rs if r["pkg_full_s"] >= 0]
            after = [r["wall"] - r["pkg_full_s"] for r in rs if r["pkg_full_s"] >= 0]
            if mib == timed:
                dl = spread([r["wall"] for r in runs["check"][kind]])
            else:
                dl = "%s (default's phase)" % spread([x["download"] for x in rr])
            rvals = [x["ratio"] for x in rr]
            formula = "total / max(dl, flash)" if kind == "slot" else "total / (dl + flash)"
            goal = "-"
            if kind == "slot":
                goal = "<= %.2f: %s" % (GOAL, "met" if med(rvals) <= GOAL else "missed by %.1f%%" % (
                    (med(rvals) / GOAL - 1) * 100))
            out.append("| %d MiB (%.1f MiB written) | %s (layout %d) | %s | %s | %s | %s | %s | %s | %s: %s | %s |" % (
                mib, pkgs[mib].written / MIB, kind, LAYOUTS[kind], st, spread([r["wall"] for r in rs]), dl,
                spread([r["device"] for r in rs]), spread(dl_phase) if dl_phase else "no file",
                spread(after) if after else "-", formula, spread(rvals, "%.3f"), goal))
    after = {k: [r["wall"] - r["pkg_full_s"] for r in runs["check"][k] if r["pkg_full_s"] >= 0] for k in KINDS}
    out += ["", "The %d MiB `-check` jobs, from the moment the package was complete in /tmp to their exit (the "
            "checks after the download, then the job's end): %s." % (timed, ", ".join(
                "%s %s s" % (k, spread(after[k], "%.3f")) for k in KINDS))]
    out += ["", "Slot build / default build, total: %s per round (min to max)." % ", ".join(
        "%d MiB %s" % (mib, spread([s["wall"] / d["wall"] for s, d in zip(runs["update"][mib]["slot"],
                                                                          runs["update"][mib]["default"])], "%.3f"))
        for mib in a.sizes)]
    streamed = [mib for mib in a.sizes if any("bound" in x for x in rat[mib]["slot"])]
    if streamed:
        out += ["", "Where the streamed update's time goes (slot build, medians; the images come first in the "
                "package and are written while it arrives; the read-back waits for the package's end and its "
                "checks). Bound: max(download of the bytes up to the last image's end, erase and program device "
                "time) + download of the rest + read-back device time:", "",
                "| package | download up to the images' end s | erase and program, device s | download of the "
                "rest s | read-back, device s | bound s | total s | total / bound |",
                "|---|---|---|---|---|---|---|---|"]
        for mib in streamed:
            rr = [x for x in rat[mib]["slot"] if "bound" in x]
            out.append("| %d MiB | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s |" % (
                mib, med([x["dl_images"] for x in rr]), med([x["write"] for x in rr]),
                med([x["dl_rest"] for x in rr]), med([x["readback"] for x in rr]), med([x["bound"] for x in rr]),
                med([x["total"] for x in rr]), spread([x["bound_ratio"] for x in rr], "%.3f")))
    out += ["", "Memory and /tmp of the same runs (KiB: median (min to max)): the update process's VmHWM; the "
            "largest sum of VmRSS, and of RssAnon, over the job and the processes it started, the rig's nandwrite "
            "left out, and with it; /tmp's peak above its start (the job's self-copies of update and BusyBox "
            "included); and the largest anonymous part + /tmp at one sample (what the update "
            "takes of the RAM beyond its program and libraries: /tmp is RAM):", "",
            "| package | build | update VmHWM | job and children RSS | of it anonymous | with the rig's nandwrite | "
            "/tmp peak | anonymous + /tmp | Program.bin in /tmp | largest file in /tmp |",
            "|---|---|---|---|---|---|---|---|---|---|"]
    for mib in a.sizes:
        for kind in KINDS:
            rs = runs["update"][mib][kind]
            seen = [r["pkg_max"] for r in rs if r["pkg_max"] >= 0]
            pkg = ("never" if not seen else "%d of %d runs, up to %d bytes" % (len(seen), len(rs), max(seen)))
            big = max(rs, key=lambda r: r["big_max"])
            out.append("| %d MiB | %s | %s | %s | %s | %s | %s | %s | %s | %s (%d bytes) |" % (
                mib, kind, spread([r["hwm_kib"] for r in rs], "%d"), spread([r["tree_kib"] for r in rs], "%d"),
                spread([r["anon_kib"] for r in rs], "%d"), spread([r["all_kib"] for r in rs], "%d"),
                spread([r["tmp_kib"] for r in rs], "%d"), spread([r["ram_kib"] for r in rs if "ram_kib" in r], "%d"),
                pkg,
                big["big_name"], big["big_max"]))
    if chunk:
        out += ["", "Checksum and digest in the download's write callback, this host (%s): per 16 KiB chunk, "
                "median over %d x %d chunks (p10 to p90), against the 1 ms pause after each chunk; and the sum "
                "over one 64 MiB download (median, min to max of %d runs):" % (
                    "carry-less multiplication" if chunk["clmul"] else "no carry-less multiplication",
                    chunk["reps"], chunk["package_bytes"] // chunk["chunk_bytes"], chunk["reps"]), "",
                "| work per chunk | us per chunk | share of the 1 ms pause | ms per 64 MiB |", "|---|---|---|---|"]
        for key in [k for k in ("crc", "crc_portable", "pass", "sha512", "crc_sha512") if k in chunk["chunks"]]:
            c = chunk["chunks"][key]
            pc, pp = c["per_chunk_s"], c["per_package_s"]
            out.append("| %s | %.2f (%.2f to %.2f) | %.2f%% | %.1f (%.1f to %.1f) |" % (
                c["name"], pc["median"] * 1e6, pc["p10"] * 1e6, pc["p90"] * 1e6, pc["median"] / 1e-3 * 100,
                pp["median"] * 1e3, pp["min"] * 1e3, pp["max"] * 1e3))
        sp = chunk["second_pass"]
        out += ["", "| second pass over a 64 MiB package file after the download (page cache warm) | ms |",
                "|---|---|",
                "| package checksum (UPDATE_CountFileCrc, the default build's check) | %.1f (%.1f to %.1f) |" % (
                    sp["crc"]["median"] * 1e3, sp["crc"]["min"] * 1e3, sp["crc"]["max"] * 1e3),
                "| SHA-512 and checksum in one pass (SigDigestFile, signature builds) | %.1f (%.1f to %.1f) |" % (
                    sp["sha512_crc"]["median"] * 1e3, sp["sha512_crc"]["min"] * 1e3, sp["sha512_crc"]["max"] * 1e3)]
    if arm:
        out += ["", "ARMv7, 16 KiB chunk updates, counted under qemu-arm (%s, -Os; armhf libcrypto): instructions "
                "executed; the time is a model at one instruction a cycle at 1 GHz, not a measurement:" % arm[
                    "compiler"], "",
                "| work per chunk | instructions a byte | loads a byte | instructions a chunk | ms a chunk (model) | "
                "share of the 1 ms pause | s per 64 MiB (model) |", "|---|---|---|---|---|---|---|"]
        for r in arm["chunk_rows"]:
            ms = r["insns_per_chunk"] / 1e6
            out.append("| %s | %.2f | %.2f | %.0f | %.3f | %.0f%% | %.2f |" % (
                r["variant"], r["insns_per_byte"], r["loads_per_byte"], r["insns_per_chunk"], ms, ms * 100,
                r["insns_per_byte"] * 64 * MIB / 1e9))
    out += ["", "The run took %d min %d s (%d recorder jobs)." % (seconds // 60, seconds % 60,
                                                                 sum(1 for _ in iter_runs(runs)))]
    return out


def iter_runs(runs):
    for by_kind in runs["update"].values():
        for rs in by_kind.values():
            yield from rs
    for rs in runs["check"].values():
        yield from rs


def rerender(path):
    """The report of a run's JSON file (--json), as the run printed it."""
    data = json.load(open(path))
    sizes = [int(m) for m in data["sizes"]]
    a = argparse.Namespace(rounds=data["rounds"], sizes=sizes, timed=data["timed"])
    runs = {"update": {int(m): v for m, v in data["runs"]["update"].items()}, "check": data["runs"]["check"]}
    pkgs = {int(m): argparse.Namespace(size=p["bytes"], written=p["written"], images_end=4096 + p["written"])
            for m, p in data["packages"].items()}
    rat = ratios(runs, a.timed, sizes, {mib: p.images_end / p.size for mib, p in pkgs.items()})
    return report(a, runs, rat, pkgs, data.get("chunk_bench"), data.get("arm_count"), data["seconds"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--from-json", help="print the report of an earlier run's --json file, and nothing else")
    ap.add_argument("--build", help="the default build (preset host)")
    ap.add_argument("--ab-build", help="the slot build (preset host-ab)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", default="8,64,256", help="package sizes in MiB")
    ap.add_argument("--timed", type=int, help="the size with download-only jobs (64, or the largest size)")
    ap.add_argument("--chunk-bench", help="build/bench/bench/stream_chunk_bench")
    ap.add_argument("--arm-count", action="store_true", help="count the chunk updates on ARMv7 (count_arm.py)")
    ap.add_argument("--json")
    a = ap.parse_args()
    if a.from_json:
        print("\n".join(rerender(a.from_json)))
        return
    if not a.build or not a.ab_build:
        sys.exit("--build and --ab-build are needed")
    a.build, a.ab_build = os.path.abspath(a.build), os.path.abspath(a.ab_build)
    a.sizes = [int(s) for s in a.sizes.split(",")]
    if a.timed is None:
        a.timed = 64 if 64 in a.sizes else max(a.sizes)
    if a.timed not in a.sizes:
        sys.exit("--timed must be one of --sizes")
    start = time.monotonic()
    work = tempfile.mkdtemp(prefix="bench-stream-")
    try:
        bench = Bench(a, work)
        mkpackage = os.path.join(a.ab_build, "tools", "mkpackage")
        pkgs = {mib: Package(mib, mkpackage, a.ab_build, work) for mib in a.sizes}
        runs = {"update": {mib: {k: [] for k in KINDS} for mib in a.sizes}, "check": {k: [] for k in KINDS}}
        for n in range(a.rounds):
            order = KINDS if n % 2 == 0 else KINDS[::-1]
            for mib in a.sizes:
                for kind in order:
                    print("round %d of %d: %s update, %d MiB" % (n + 1, a.rounds, kind, mib), file=sys.stderr,
                          flush=True)
                    runs["update"][mib][kind].append(bench.run(kind, pkgs[mib]))
            for kind in order:
                print("round %d of %d: %s download and check, %d MiB" % (n + 1, a.rounds, kind, a.timed),
                      file=sys.stderr, flush=True)
                runs["check"][kind].append(bench.run(kind, pkgs[a.timed], check=True))
        chunk = arm = None
        if a.chunk_bench:
            out = os.path.join(work, "chunk.json")
            subprocess.run([a.chunk_bench, "--dir", work, "--reps", str(max(5, a.rounds)), "--json", out],
                           check=True, stdout=sys.stderr)
            chunk = json.load(open(out))
        if a.arm_count:
            out = os.path.join(work, "arm.json")
            subprocess.run([sys.executable, os.path.join(ROOT, "bench", "crc_arm", "count_arm.py"), "--part",
                            "chunks", "--json", out], check=True, stdout=sys.stderr)
            arm = json.load(open(out))
    finally:
        subprocess.run(["rm", "-rf", work])
    rat = ratios(runs, a.timed, a.sizes, {mib: p.images_end / p.size for mib, p in pkgs.items()})
    seconds = int(time.monotonic() - start)
    lines = report(a, runs, rat, pkgs, chunk, arm, seconds)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rounds": a.rounds, "sizes": a.sizes, "timed": a.timed,
                       "packages": {mib: {"bytes": p.size, "written": p.written} for mib, p in pkgs.items()},
                       "runs": runs, "ratios": rat, "chunk_bench": chunk, "arm_count": arm, "seconds": seconds},
                      f, indent=1)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
