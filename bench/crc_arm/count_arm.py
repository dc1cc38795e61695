#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Instructions and loads per byte of the checksum variants on ARMv7, counted
as the recorder's core would execute them (a benchmark aid, not a test).

Emulation cannot time table-driven code (qemu-user turns each load into
several host instructions and has no model of the recorder's caches), but it
executes exactly the ARM instructions the code consists of. Each variant is
built with Debian's arm-linux-gnueabihf-g++ as the recorder build compiles
(C++20, -Os for MinSizeRel; -O2 beside it), run once over N bytes and once
beside a run that only fills the N bytes, under qemu-arm with every instruction traced (-singlestep -d
exec,in_asm), and the difference is divided by N. Loads are the executed
instructions that read memory (ldr*, ldm*, vld*, pop).

The chunk rows (--part chunks or all) count what an HTTP download's write callback adds when it
computes the package checksum and the signature digest as the bytes arrive:
the -Os driver feeds N 16 KiB chunks (--chunks, default 4) to the checksum's
entry point (Crc32MpegUpdate), to the tool's one-pass check
(upd::PackagePass, src/package/pass_check.cpp) without and with the digest,
and to SHA-512 through OpenSSL's EVP interface (the armhf libcrypto, with the
NEON code it picks itself, and again with OPENSSL_armcap=0, its integer code);
the checksum's baseline only fills the bytes; the one-pass check gets the
4096-byte head area first, its baseline too, which ends there; a digest's
baseline sets up and ends a digest without bytes.

Usage: bench/crc_arm/count_arm.py [--bytes N] [--chunks N] [--part variants|chunks|all] [--json FILE]
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
CXX = "arm-linux-gnueabihf-g++"
QEMU = "qemu-arm-static"
SYSROOT = "/usr/arm-linux-gnueabihf"

# (driver word, name, table bytes)
VARIANTS = [("byte", "byte table (shipped)", 1024), ("boost", "Boost.CRC crc_optimal", 1024),
            ("slice8", "slicing-by-8 (shipped)", 8 * 1024), ("slice16", "slicing-by-16", 16 * 1024)]
# (driver word, baseline word, name, environment): 16 KiB chunk updates
CHUNK = 16384
CHUNK_VARIANTS = [("crc-chunks", "none", "CRC-32/MPEG-2 (Crc32MpegUpdate)", {}),
                  ("pass-chunks", "pass-none", "one-pass check, default build", {}),
                  ("sha512-chunks", "sha512-none", "SHA-512, EVP (NEON)", {}),
                  ("sha512-chunks", "sha512-none", "SHA-512, EVP, OPENSSL_armcap=0", {"OPENSSL_armcap": "0"}),
                  ("pass-digest-chunks", "pass-digest-none", "one-pass check, signature build (NEON)", {})]
# The one-pass check as a build that verifies signatures compiles it.
SIG_CONFIG = "#pragma once\n#define UPDATE_SIGNATURE_MODE 2\n#define UPDATE_SIGNING_KEY_COUNT 0\n"
IN_LINE = re.compile(r"^0x([0-9a-f]+):\s+(.*)$")
HEX = re.compile(r"^(?:[0-9a-f]{4}|[0-9a-f]{8})$")
TRACE = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")


def is_load(mnemonic):
    return mnemonic.startswith(("ldr", "ldm", "vld", "pop"))


def executed(driver, variant, nbytes, work, env=None):
    """(instructions, loads) the run executes in all."""
    log = os.path.join(work, "q.log")
    subprocess.run([QEMU, "-L", SYSROOT, "-singlestep", "-d", "exec,nochain,in_asm", "-D", log, driver, variant,
                    str(nbytes)], check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))
    mnem, counts = {}, collections.Counter()
    with open(log, errors="replace") as f:
        for line in f:
            m = TRACE.match(line)
            if m:
                counts[m.group(1)] += 1
                continue
            m = IN_LINE.match(line)
            if m:
                # "0xADDR:  f8df e034  ldr.w ...": the instruction's halfwords or word, then its mnemonic
                words = m.group(2).split()
                while words and HEX.match(words[0]):
                    words.pop(0)
                mnem[m.group(1).lstrip("0") or "0"] = words[0] if words else ""
    os.remove(log)
    insns = sum(counts.values())
    loads = sum(n for pc, n in counts.items() if is_load(mnem.get(pc.lstrip("0") or "0", "")))
    return insns, loads


def build_driver(opt, work, crypto=False):
    """The driver; with crypto, linked with libcrypto for the digest words,
    statically: the trace records every run's start-up, and a dynamic
    libcrypto's relocations would double it (the digest code is the same).
    The checksum rows' driver has no libcrypto at all."""
    driver = os.path.join(work, "driver" + opt + ("-crypto" if crypto else ""))
    sources = [os.path.join(HERE, "driver.cpp"), os.path.join(ROOT, "src", "package", "crc.cpp"),
               os.path.join(ROOT, "src", "package", "crc_clmul.cpp"), os.path.join(HERE, "variants.cpp")]
    extra = []
    if crypto:
        with open(os.path.join(work, "sig_config.h"), "w") as f:
            f.write(SIG_CONFIG)
        sources.append(os.path.join(ROOT, "src", "package", "pass_check.cpp"))
        extra = ["-DCOUNT_DIGEST", "-I" + work]
    res = subprocess.run([CXX, "-std=c++20", opt, "-DNDEBUG", "-I" + os.path.join(ROOT, "src"), "-ffunction-sections",
                          "-fdata-sections", "-Wl,--gc-sections"] + extra + sources +
                         ["-o", driver] + (["-static", "-lcrypto"] if crypto else []), capture_output=True, text=True)
    if res.returncode != 0:  # a static libcrypto's link warns of dlopen; only a failure shows them
        sys.exit("%s failed:\n%s" % (CXX, res.stderr))
    return driver


def count(opt, nbytes, work):
    driver = build_driver(opt, work)
    rows = []
    for word, name, table in VARIANTS:
        i1, l1 = executed(driver, word, nbytes, work)
        i0, l0 = executed(driver, "none", nbytes, work)
        rows.append({"variant": name, "opt": opt, "insns_per_byte": (i1 - i0) / nbytes,
                     "loads_per_byte": (l1 - l0) / nbytes, "table_bytes": table})
    return rows


def count_chunks(chunks, work):
    """The chunk rows: per byte and per 16 KiB chunk, -Os driver."""
    driver = build_driver("-Os", work, crypto=True)
    nbytes = chunks * CHUNK
    rows, baselines = [], {}
    for word, base, name, env in CHUNK_VARIANTS:
        i1, l1 = executed(driver, word, nbytes, work, env)
        key = (base, tuple(sorted(env.items())))
        if key not in baselines:
            baselines[key] = executed(driver, base, nbytes, work, env)
        i0, l0 = baselines[key]
        rows.append({"variant": name, "word": word, "env": env, "bytes": nbytes,
                     "insns_per_byte": (i1 - i0) / nbytes, "loads_per_byte": (l1 - l0) / nbytes,
                     "insns_per_chunk": (i1 - i0) / chunks})
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=int, default=4096)
    ap.add_argument("--chunks", type=int, default=4, help="16 KiB chunks of the chunk rows")
    ap.add_argument("--part", choices=("variants", "chunks", "all"), default="variants",
                    help="the checksum variants (the default), the chunk rows, or both")
    ap.add_argument("--json")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="crc-arm-")
    rows, chunk_rows = [], []
    try:
        if a.part != "chunks":
            rows = count("-Os", a.bytes, work) + count("-O2", a.bytes, work)
        if a.part != "variants":
            chunk_rows = count_chunks(a.chunks, work)
    finally:
        subprocess.run(["rm", "-rf", work])
    version = subprocess.run([CXX, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    if rows:
        print("ARMv7 instructions executed per byte over %d bytes (%s, Debian armhf defaults: Thumb-2, "
              "VFPv3-D16), counted under qemu-arm" % (a.bytes, version))
        print("%-26s %-4s %10s %10s %9s" % ("variant", "opt", "insns/byte", "loads/byte", "tables"))
        for r in rows:
            print("%-26s %-4s %10.2f %10.2f %6d KiB" % (r["variant"], r["opt"], r["insns_per_byte"],
                                                       r["loads_per_byte"], r["table_bytes"] // 1024))
    if chunk_rows:
        print("ARMv7 instructions executed in 16 KiB chunk updates, %d chunks (-Os driver, armhf libcrypto), "
              "counted under qemu-arm" % a.chunks)
        print("%-40s %10s %10s %12s" % ("variant", "insns/byte", "loads/byte", "insns/chunk"))
        for r in chunk_rows:
            print("%-40s %10.2f %10.2f %12.0f" % (r["variant"], r["insns_per_byte"], r["loads_per_byte"],
                                                  r["insns_per_chunk"]))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"compiler": version, "bytes": a.bytes, "rows": rows, "chunk_bytes": CHUNK,
                       "chunks": a.chunks, "chunk_rows": chunk_rows}, f, indent=1)


if __name__ == "__main__":
    main()
