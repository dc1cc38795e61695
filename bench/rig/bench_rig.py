# SPDX-License-Identifier: Apache-2.0
"""Start-up and tear-down time of the virtual recorder itself: one recorder
made, one command (/bin/true) run in it and the recorder removed, without
and with its servers; the median of 10 rounds, and 16 recorders at once.
Goals on the development machine kind: under 150 ms without servers and
under 500 ms with them.

Usage: python3 bench/rig/bench_rig.py [--build DIR] [--rounds N] [--parallel N]"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
import vreclib  # noqa: E402


def cycle(build, ca_dir, servers):
    start = time.perf_counter()
    rec = vreclib.Recorder(build_dir=build, ca_dir=ca_dir, servers=servers)
    try:
        res = rec.run(["/bin/true"])
        if res.returncode != 0:
            raise RuntimeError("recorder run failed: %r" % res)
    finally:
        rec.close()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--parallel", type=int, default=16)
    a = ap.parse_args()
    build = vreclib.find_build(a.build)
    with tempfile.TemporaryDirectory(prefix="vrec-bench-") as tmp:
        ca_dir = vreclib.make_ca(os.path.join(tmp, "ca"))
        cycle(build, ca_dir, True)  # warm the page cache
        print("%-34s %10s %10s %8s" % ("virtual recorder", "median ms", "max ms", "goal ms"))
        for servers, goal in ((False, 150), (True, 500)):
            times = [cycle(build, ca_dir, servers) for _ in range(a.rounds)]
            label = "start+stop, %s servers" % ("with" if servers else "without")
            print("%-34s %10.1f %10.1f %8d" % (label, 1000 * statistics.median(times), 1000 * max(times), goal))
        for servers in (False, True):
            start = time.perf_counter()
            with ThreadPoolExecutor(a.parallel) as pool:
                each = list(pool.map(lambda _: cycle(build, ca_dir, servers), range(a.parallel)))
            wall = time.perf_counter() - start
            label = "%d at once, %s servers" % (a.parallel, "with" if servers else "without")
            print("%-34s %10.1f %10.1f %8s   (wall %.0f ms)" % (label, 1000 * statistics.median(each),
                                                               1000 * max(each), "-", 1000 * wall))


if __name__ == "__main__":
    main()
