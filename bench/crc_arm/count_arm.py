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

Usage: bench/crc_arm/count_arm.py [--bytes N] [--json FILE]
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
IN_LINE = re.compile(r"^0x([0-9a-f]+):\s+(.*)$")
HEX = re.compile(r"^(?:[0-9a-f]{4}|[0-9a-f]{8})$")
TRACE = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")


def is_load(mnemonic):
    return mnemonic.startswith(("ldr", "ldm", "vld", "pop"))


def executed(driver, variant, nbytes, work):
    """(instructions, loads) the run executes in all."""
    log = os.path.join(work, "q.log")
    subprocess.run([QEMU, "-L", SYSROOT, "-singlestep", "-d", "exec,nochain,in_asm", "-D", log, driver, variant,
                    str(nbytes)], check=True, stdout=subprocess.DEVNULL)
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


def count(opt, nbytes, work):
    driver = os.path.join(work, "driver" + opt)
    subprocess.run([CXX, "-std=c++20", opt, "-DNDEBUG", "-I" + os.path.join(ROOT, "src"), "-ffunction-sections",
                    "-fdata-sections", "-Wl,--gc-sections", os.path.join(HERE, "driver.cpp"),
                    os.path.join(ROOT, "src", "package", "crc.cpp"), os.path.join(HERE, "variants.cpp"), "-o",
                    driver], check=True)
    rows = []
    for word, name, table in VARIANTS:
        i1, l1 = executed(driver, word, nbytes, work)
        i0, l0 = executed(driver, "none", nbytes, work)
        rows.append({"variant": name, "opt": opt, "insns_per_byte": (i1 - i0) / nbytes,
                     "loads_per_byte": (l1 - l0) / nbytes, "table_bytes": table})
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=int, default=4096)
    ap.add_argument("--json")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="crc-arm-")
    try:
        rows = count("-Os", a.bytes, work) + count("-O2", a.bytes, work)
    finally:
        subprocess.run(["rm", "-rf", work])
    version = subprocess.run([CXX, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    print("ARMv7 instructions executed per byte over %d bytes (%s, Debian armhf defaults: Thumb-2, "
          "VFPv3-D16), counted under qemu-arm" % (a.bytes, version))
    print("%-26s %-4s %10s %10s %9s" % ("variant", "opt", "insns/byte", "loads/byte", "tables"))
    for r in rows:
        print("%-26s %-4s %10.2f %10.2f %6d KiB" % (r["variant"], r["opt"], r["insns_per_byte"],
                                                   r["loads_per_byte"], r["table_bytes"] // 1024))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"compiler": version, "bytes": a.bytes, "rows": rows}, f, indent=1)


if __name__ == "__main__":
    main()
