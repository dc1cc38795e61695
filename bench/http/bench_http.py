# SPDX-License-Identifier: Apache-2.0
"""Benchmark of the cloud download: a 256 MiB package over loopback HTTP in
the virtual recorder, fetched by the tool ("update -mycloud URL ... -check")
and by `curl -o` of the same URL in the same run, inside the same recorder.

Times are taken inside the recorder: curl's run, and for the tool the time
from its start until "/tmp/Program.bin" has its full size (sampled every
5 ms), so the job's check afterwards and the watch's one-second poll are not
counted. A second run of the tool under strace gives the chunk sizes that
libcurl hands to the write callback (one write of the package per chunk: the
stream is unbuffered) and the time each chunk costs.

Usage: python3 bench/http/bench_http.py --build build/host [--mib 256] [--repeat 3]
"""

import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "sim"))
import vreclib  # noqa: E402

URL = "http://%s/Program.bin" % vreclib.SERVER_ADDR
ARGV = "-mycloud %s program -wait -check -force" % URL

# Inside the recorder: /usr/bin/ndate is the host's coreutils date (BusyBox's
# has no nanoseconds). Prints "curl NS" and "tool NS" lines.
TIMING = r"""
ns() { /usr/bin/ndate +%s%N; }
size=$1
i=0
while [ $i -lt $2 ]; do
  rm -f /tmp/curl.bin
  t0=$(ns); /usr/bin/curl -s -o /tmp/curl.bin "$3"; t1=$(ns)
  echo "curl $((t1 - t0))"
  rm -f /tmp/curl.bin /tmp/Program.bin /tmp/download_stat.log
  t0=$(ns)
  /usr/bin/update $4 >/tmp/console.txt 2>&1 &
  pid=$!
  while [ "$(stat -c %s /tmp/Program.bin 2>/dev/null)" != "$size" ]; do usleep 5000; done
  t1=$(ns)
  wait $pid
  echo "tool $((t1 - t0)) exit $?"
  i=$((i + 1))
done
rm -f /tmp/Program.bin /tmp/curl.bin
"""

TRACE = r"""
rm -f /tmp/Program.bin /tmp/download_stat.log
/usr/bin/strace -f -tt -T -e trace=openat,write,clock_nanosleep,nanosleep -e signal=none -o /tmp/trace.txt \
  /usr/bin/update $1 >/tmp/console.txt 2>&1
echo "exit $?"
rm -f /tmp/Program.bin
"""


def build_package(build, work, mib):
    image = os.path.join(work, "Program.img")
    with open(image, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
        f.truncate(mib * (1 << 20) - 4096)  # the package is exactly `mib` MiB
    out = os.path.join(work, "Program.bin")
    subprocess.run([os.path.join(build, "tools", "mkpackage"), "build", "-o", out, "--inner",
                    "NVR-9-V2.2.3.11.B01", "--pub", "V2.2.3.11", "--board", "NVR-9-TEST",
                    "--image", "1:0x1ec0000:" + image], check=True, capture_output=True)
    os.unlink(image)
    return out


def host_tools():
    return {"/usr/bin/curl": open("/usr/bin/curl", "rb").read(),
            "/usr/bin/ndate": open("/usr/bin/date", "rb").read(),
            "/usr/bin/strace": open("/usr/bin/strace", "rb").read()}


def chunk_stats(trace):
    """Sizes of the writes to the package and the time from one chunk's
    write to the next (write, 1 ms pause, progress record, next read)."""
    pkg_fds, sizes, starts = set(), [], []
    open_re = re.compile(r'openat\(.*"/tmp/Program\.bin", [^)]*\) = (\d+)')
    write_re = re.compile(r"^\d+\s+(\d+):(\d+):([\d.]+) write\((\d+), .*\) = (\d+)")
    for line in trace.splitlines():
        m = open_re.search(line)
        if m:
            pkg_fds.add(m.group(1))
            continue
        m = write_re.match(line)
        if m and m.group(4) in pkg_fds:
            sizes.append(int(m.group(5)))
            h, mi, s = int(m.group(1)), int(m.group(2)), float(m.group(3))
            starts.append(h * 3600 + mi * 60 + s)
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    return sizes, gaps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build", "host"))
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(prefix="bench-http-") as work:
        pkg = build_package(build, work, args.mib)
        size = os.path.getsize(pkg)
        rec = vreclib.Recorder(build_dir=build, servers=True, files=host_tools())
        try:
            rec.serve("Program.bin", open(pkg, "rb").read(), where="http")
            os.unlink(pkg)
            res = rec.run(["/bin/sh", "-c", TIMING, "sh", str(size), str(args.repeat), URL, ARGV], timeout=3600)
            curl_ns = [int(l.split()[1]) for l in res.stdout.splitlines() if l.startswith("curl ")]
            tool = [l.split() for l in res.stdout.splitlines() if l.startswith("tool ")]
            if not curl_ns or len(tool) != len(curl_ns) or any(t[3] != "0" for t in tool):
                sys.exit("benchmark run failed: %r" % res)
            tool_ns = [int(t[1]) for t in tool]
            res = rec.run(["/bin/sh", "-c", TRACE, "sh", ARGV], timeout=3600)
            sizes, gaps = chunk_stats(rec.file("/tmp/trace.txt").decode("latin-1"))
        finally:
            rec.close()
    mb = size / 1e6
    t_curl, t_tool = statistics.median(curl_ns) / 1e9, statistics.median(tool_ns) / 1e9
    print("package: %d bytes (%d MiB), loopback HTTP, %d runs each, medians" % (size, args.mib, len(curl_ns)))
    print("curl -o : %7.2f s  %8.1f MB/s   (runs: %s)" % (t_curl, mb / t_curl,
                                                     ", ".join("%.2f" % (n / 1e9) for n in curl_ns)))
    print("update  : %7.2f s  %8.1f MB/s   (runs: %s)" % (t_tool, mb / t_tool,
                                                     ", ".join("%.2f" % (n / 1e9) for n in tool_ns)))
    print("ratio update/curl: %.1f x slower" % (t_tool / t_curl))
    if sizes:
        common = collections.Counter(sizes).most_common(4)
        print("chunks (strace run): %d writes, sizes min %d, median %d, max %d, mean %.0f; most common %s" % (
            len(sizes), min(sizes), statistics.median(sizes), max(sizes), statistics.mean(sizes),
            ", ".join("%d x%d" % c for c in common)))
        if gaps:
            gap = statistics.median(gaps)
            print("per chunk under strace: median %.3f ms between chunk writes" % (gap * 1e3))
        ceiling = max(sizes) / 1e-3 / 1e6
        print("ceiling: at most %d bytes a chunk and at least 1 ms pause per chunk -> below %.1f MB/s" % (
            max(sizes), ceiling))


if __name__ == "__main__":
    main()
