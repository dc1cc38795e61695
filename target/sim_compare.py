"""Runs the flash-applet scenarios (target/applets.sh) in the virtual
recorder, on its simulated MTD, and compares every answer with the one the
kernel's MTD gave in the emulated ARM recorder: exit status, standard error,
and the final content of the partitions the scenarios used.

Usage: python3 target/sim_compare.py HOST_BUILD GUEST_DIR

HOST_BUILD holds the host build of the tool and the rig (sim/); GUEST_DIR is
the guest folder after run_guest.py (its yaffs2 run). Prints each difference and a closing
"N passed, N failed" line; exits 1 on any difference.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import layout  # noqa: E402
import vreclib  # noqa: E402  (layout put sim/ on the path)

SPARE = (9, 10, 11)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    build, guest = (os.path.abspath(a) for a in sys.argv[1:3])
    exp, res = os.path.join(guest, "expect"), os.path.join(guest, "yaffs2", "results")
    files = {"/scenarios/applets.sh": read(os.path.join(HERE, "applets.sh"))}
    for name in os.listdir(exp):
        if name.startswith("file_"):
            files["/scenarios/data/" + name[5:]] = read(os.path.join(exp, name))
    script = ("U=/usr/bin/update D=/scenarios/data C=/results/cases; mkdir -p $C\n"
              "run() { name=$1; shift; \"$@\" < /dev/null > $C/$name.out 2> $C/$name.err; echo $? > $C/$name.rc; }\n"
              "inject() { echo \"$1 $2 $3\" >> /results/sim/faults; }\n"
              ". /scenarios/applets.sh\n")
    passed = failed = 0
    rec = vreclib.Recorder(layout=9, build_dir=build, files=files)
    try:
        for mtd, blk in layout.BAD_BLOCKS:
            rec.add_fault("bad", mtd, blk)
        out = rec.run(["/bin/sh", "-c", script], timeout=300)
        if out.returncode != 0:
            print("the virtual recorder could not run the scenarios: %r" % out)
            return 1
        sim_cases = os.path.join(rec.results, "cases")
        for name in sorted(n[:-3] for n in os.listdir(sim_cases) if n.endswith(".rc")):
            for suffix in (".rc", ".err"):
                kernel = read(os.path.join(res, "cases", name + suffix))
                sim = read(os.path.join(sim_cases, name + suffix))
                if kernel == sim:
                    passed += 1
                else:
                    failed += 1
                    print("DIFF %s%s: kernel %r, simulation %r" % (name, suffix, kernel[-200:], sim[-200:]))
        dump = read(os.path.join(guest, "yaffs2", "flash.img"))
        starts = layout.starts()
        for mtd in SPARE:
            size = layout.blocks()[mtd] * layout.ERASE
            kernel = dump[starts[mtd] * layout.ERASE:][:size]
            sim = rec.read_flash(mtd)
            diff = [b for b in range(size // layout.ERASE) if b not in {k for m, k in layout.BAD_BLOCKS if m == mtd}
                    and kernel[b * layout.ERASE:(b + 1) * layout.ERASE] != sim[b * layout.ERASE:(b + 1) * layout.ERASE]]
            if diff:
                failed += 1
                print("DIFF mtd%d content: blocks %s differ" % (mtd, diff))
            else:
                passed += 1
    finally:
        rec.close()
    print("simulation: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
