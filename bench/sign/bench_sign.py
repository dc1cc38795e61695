#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Benchmark of signed packages (not a test).

In one virtual recorder, side by side in the same run (runs alternate):
  - a check-only job (`update -local DIR all -check`) on a 64 MiB package:
    unsigned with the default build (verification off), against signed and
    verified by a build with UPDATE_SIGNATURE=required (one pass computes the
    SHA-512 digest and the package checksum);
  - the peak resident memory of the verifying job for an 8 MiB and a 64 MiB
    package (it must not grow with the package);
  - the same two jobs of the armhf builds under qemu-user (with --armhf),
    and the digest path OpenSSL took there: the verifying job is timed again
    with OPENSSL_armcap=0 (no NEON); a difference means the default run used
    the NEON code. On the host OPENSSL_ia32cap=~0x200000200000000 masks
    AVX2/AVX the same way.

Both builds of a pair come from the same sources with a 2 ms watch poll (the
shipped 1 s poll would round every job to whole seconds); each is built in
build/bench-sign-* by scripts/bench-sign.sh.

Usage: bench/sign/bench_sign.py HOST_OFF HOST_REQ [ARM_OFF ARM_REQ] [--reps N] [--keys DIR]
Prints a markdown table: medians with min and max over N runs (default 7)."""

import argparse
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
INSTALLED = "PUB:B0122P10\nNEW:B0122P10\nINN:NVR9-B0122P10-L01\nBUILD:2016-03-21 10:20:30\n"
NO_AVX = "~0x200000200000000"  # OPENSSL_ia32cap: clear the AVX2 and AVX bits


def make_package(mkpackage, work, name, size, key):
    """An unsigned and a signed package of about `size` bytes (kernel, program)."""
    d = os.path.join(work, name)
    os.makedirs(d)
    half = size // 2
    for part in ("k", "p"):
        with open(os.path.join(d, part), "wb") as f:
            f.write(os.urandom(half))
    unsigned = os.path.join(d, "unsigned.bin")
    subprocess.run([mkpackage, "build", "-o", unsigned, "--inner", "NVR9-B0122P14-L01", "--pub", "B0122P14",
                    "--board", "NVR-9-TEST", "--image", "3:0:" + os.path.join(d, "k"),
                    "--image", "4:0:" + os.path.join(d, "p")], check=True, capture_output=True)
    signed = os.path.join(d, "signed.bin")
    subprocess.run([mkpackage, "sign", unsigned, signed, "--key", key], check=True, capture_output=True)
    return open(unsigned, "rb").read(), open(signed, "rb").read()


def job(label, tool, pkg_dir, env=""):
    """One timed job. An ARM tool runs under qemu-user as /tmp/memupdate:
    without binfmt_misc here it could not start its self-copy, and a program
    already running as the copy makes none."""
    prep = ""
    if tool.startswith("/opt/arm-"):
        prep = "cp %s /tmp/memupdate && " % tool
        tool = "/opt/qemu-arm -L / /tmp/memupdate"
    return ("%s%s/tmp/measure -o /results/bench.txt %s %s -local %s all -check >/dev/null 2>&1 || "
            "echo %s failed >> /results/bench.txt\n" % (prep, env, label, tool, pkg_dir, label))


def script(pairs, reps):
    """pairs: [(prefix, off tool, required tool, extra env for the digest-path run)]"""
    s = "set -e\n"
    for i in range(reps):
        for prefix, off, req, nocap in pairs:
            # Alternate which side runs first, so neither always meets a warm cache.
            runs = [job(prefix + "-off-unsigned-64", off, "/var/u64/"), job(prefix + "-req-signed-64", req, "/var/s64/")]
            s += "".join(runs if i % 2 == 0 else runs[::-1])
            s += job(prefix + "-req-signed-64-nosimd", req, "/var/s64/", nocap + " ")
            s += job(prefix + "-req-signed-8", req, "/var/s8/")
    return s


def stats(values):
    return "%.3f (%.3f to %.3f)" % (statistics.median(values), min(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tools", nargs="+")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--keys", default=os.path.join(ROOT, "build", "bench-sign-keys"))
    args = ap.parse_args()
    if len(args.tools) not in (2, 4):
        sys.exit("give HOST_OFF HOST_REQ [ARM_OFF ARM_REQ] build directories")
    builds = args.tools
    work = tempfile.mkdtemp(prefix="bench-sign-")
    measure = os.path.join(work, "measure")
    subprocess.run(["cc", "-O2", "-o", measure, os.path.join(ROOT, "bench", "flash", "measure.c")], check=True)
    mkpackage = os.path.join(builds[0], "tools", "mkpackage")
    u64, s64 = make_package(mkpackage, work, "p64", 64 * MIB, os.path.join(args.keys, "a.pem"))
    _, s8 = make_package(mkpackage, work, "p8", 8 * MIB, os.path.join(args.keys, "a.pem"))
    files = {"/tmp/measure": (open(measure, "rb").read(), 0o755),
             "/var/u64/Program.bin": u64, "/var/s64/Program.bin": s64, "/var/s8/Program.bin": s8}
    names = ["/opt/host-off", "/opt/host-req", "/opt/arm-off", "/opt/arm-req"]
    for name, build in zip(names, builds):
        files[name] = (open(os.path.join(build, "src", "app", "update"), "rb").read(), 0o755)
    pairs = [("host", names[0], names[1], "OPENSSL_ia32cap=" + NO_AVX)]
    if len(builds) == 4:
        files["/opt/qemu-arm"] = (open("/usr/bin/qemu-arm-static", "rb").read(), 0o755)
        pairs.append(("armhf", names[2], names[3], "OPENSSL_armcap=0"))
    rec = vreclib.Recorder(build_dir=builds[0], version=INSTALLED, files=files, workdir=os.path.join(work, "rec"))
    try:
        res = rec.run(["/bin/sh", "-c", script(pairs, args.reps)], timeout=3600)
        if res.returncode != 0:
            sys.exit("benchmark run failed: %r" % res)
        rows = {}
        for line in open(os.path.join(rec.results, "bench.txt")):
            words = line.split()
            if words[-1] == "failed" or words[3] != "0":
                sys.exit("%s ended with a failure: %s" % (words[0], line.strip()))
            rows.setdefault(words[0], []).append((float(words[1]), int(words[2])))
    finally:
        rec.close()
    print("| check-only job, 64 MiB package | seconds: median (min to max) | ratio of medians | peak RSS (KiB) |")
    print("|---|---|---|---|")
    for prefix, *_ in pairs:
        off = [t for t, _ in rows[prefix + "-off-unsigned-64"]]
        req = [t for t, _ in rows[prefix + "-req-signed-64"]]
        nosimd = [t for t, _ in rows[prefix + "-req-signed-64-nosimd"]]
        rss64 = max(r for _, r in rows[prefix + "-req-signed-64"])
        rss8 = max(r for _, r in rows[prefix + "-req-signed-8"])
        base = statistics.median(off)
        print("| %s: unsigned, verification off | %s | 1.00 | %d |" % (prefix, stats(off), max(r for _, r in rows[prefix + "-off-unsigned-64"])))
        print("| %s: signed, verified (required) | %s | %.2f | %d (8 MiB package: %d) |"
              % (prefix, stats(req), statistics.median(req) / base, rss64, rss8))
        print("| %s: signed, verified, OpenSSL SIMD masked (%s) | %s | %.2f | |"
              % (prefix, "OPENSSL_armcap=0" if prefix == "armhf" else "no AVX/AVX2", stats(nosimd),
                 statistics.median(nosimd) / base))
    print()
    print("%d runs of each, alternating in one recorder; host CPU: %s" % (args.reps, cpu_name()))


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    main()
