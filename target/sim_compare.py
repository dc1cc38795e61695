# SPDX-License-Identifier: Apache-2.0
"""Runs the flash-applet scenarios in the virtual recorder, on its simulated
MTD, and compares every answer with the one the kernel's MTD gave in the
emulated ARM recorder: exit status, standard error, and the final content of
the partitions the scenarios used. NAND: target/applets.sh against nandsim
(the yaffs2 boot); NOR: target/applets_nor.sh against mtdram (the NOR boot),
standard output included.

Usage: python3 target/sim_compare.py HOST_BUILD GUEST_DIR [nand|nor]

HOST_BUILD holds the host build of the tool and the rig (sim/); GUEST_DIR is
the guest folder after run_guest.py. Prints each difference and a closing
"N passed, N failed" line; exits 1 on any difference.
"""
import re

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import layout  # noqa: E402
import vreclib  # noqa: E402  (layout put sim/ on the path)

# Per flash kind: the guest run, the scenario script, the layout, the
# compared outputs, the spare partitions the scenarios write.
SETS = {
    "nand": {"run": "yaffs2", "script": "applets.sh", "layout": 9, "suffixes": (".rc", ".err"), "spare": (9, 10, 11)},
    "nor": {"run": "nor", "script": "applets_nor.sh", "layout": layout.NOR_LAYOUT,
            "suffixes": (".rc", ".err", ".out"), "spare": (9, 10, 11)},
}
# mtdram is a RAM device: MEMGETINFO says MTD_RAM (type 1) with its flags
# where a NOR chip says MTD_NORFLASH (3); the rest of the answer is compared.
MTD_TYPE = re.compile(rb"^type=\d+ flags=0x[0-9a-f]+ ")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def kernel_flash(guest, kind, cfg, mtd):
    """Partition mtd as the guest's flash dump holds it."""
    dump = read(os.path.join(guest, cfg["run"], "flash.img"))
    if kind == "nor":
        _, _, parts = layout.nor_geometry()
        _, _, off, size = parts[mtd]
    else:
        off, size = layout.starts()[mtd] * layout.ERASE, layout.blocks()[mtd] * layout.ERASE
    return dump[off:off + size]


def main():
    build, guest = (os.path.abspath(a) for a in sys.argv[1:3])
    kind = sys.argv[3] if len(sys.argv) > 3 else "nand"
    cfg = SETS[kind]
    exp, res = os.path.join(guest, "expect"), os.path.join(guest, cfg["run"], "results")
    script_name = "/scenarios/" + cfg["script"]
    files = {script_name: read(os.path.join(HERE, cfg["script"]))}
    for name in os.listdir(exp):
        if name.startswith("file_"):
            files["/scenarios/data/" + name[5:]] = read(os.path.join(exp, name))
    script = ("U=/usr/bin/update D=/scenarios/data C=/results/cases; mkdir -p $C\n"
              "run() { name=$1; shift; \"$@\" < /dev/null > $C/$name.out 2> $C/$name.err; echo $? > $C/$name.rc; }\n"
              "inject() { echo \"$1 $2 $3\" >> /results/sim/faults; }\n"
              ". %s\n" % script_name)
    passed = failed = 0
    # NOR: the kernel answers MEMGETBADBLOCK on a device without a bad-block
    # table with 0 (good), which the simulation gives when asked to.
    rec = vreclib.Recorder(layout=cfg["layout"], build_dir=build, files=files,
                           badblock_ioctl=True if kind == "nor" else None)
    try:
        if kind == "nand":
            for mtd, blk in layout.BAD_BLOCKS:
                rec.add_fault("bad", mtd, blk)
        out = rec.run(["/bin/sh", "-c", script], timeout=300)
        if out.returncode != 0:
            print("the virtual recorder could not run the scenarios: %r" % out)
            return 1
        sim_cases = os.path.join(rec.results, "cases")
        for name in sorted(n[:-3] for n in os.listdir(sim_cases) if n.endswith(".rc")):
            for suffix in cfg["suffixes"]:
                kernel = MTD_TYPE.sub(b"", read(os.path.join(res, "cases", name + suffix)))
                sim = MTD_TYPE.sub(b"", read(os.path.join(sim_cases, name + suffix)))
                if kernel == sim:
                    passed += 1
                else:
                    failed += 1
                    print("DIFF %s%s: kernel %r, simulation %r" % (name, suffix, kernel[-200:], sim[-200:]))
        erase = rec.geom["erasesize"]
        bad = layout.BAD_BLOCKS if kind == "nand" else []
        for mtd in cfg["spare"]:
            kernel = kernel_flash(guest, kind, cfg, mtd)
            sim = rec.read_flash(mtd)
            diff = [b for b in range(len(kernel) // erase) if b not in {k for m, k in bad if m == mtd}
                    and kernel[b * erase:(b + 1) * erase] != sim[b * erase:(b + 1) * erase]]
            if diff:
                failed += 1
                print("DIFF mtd%d content: blocks %s differ" % (mtd, diff))
            else:
                passed += 1
    finally:
        rec.close()
    print("%s: %d passed, %d failed" % ("simulation" if kind == "nand" else "simulation_nor", passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
