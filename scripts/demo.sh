#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up a fresh Debian 12 machine, builds the tool and shows its
# main job: a sample package made with the packaging tool is served by the
# virtual recorder's TFTP server, and "update -tftp <address> all -wait" runs
# in the recorder. Prints the tool's console output, then a short summary.
# Needs root (or unprivileged user namespaces) for the recorder.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the demo's own list: the build tools and the virtual recorder.
scripts/setup.sh --list demo
mkdir -p build/logs
echo "demo: building the tool, mkpackage and the virtual recorder (log: build/logs/demo-build.log)"
if ! { cmake --preset demo && cmake --build --preset demo -j "$(nproc)"; } >build/logs/demo-build.log 2>&1; then
  tail -n 40 build/logs/demo-build.log >&2
  exit 1
fi

exec /usr/bin/python3 -I - "$PWD" <<'PYTHON'
import os
import subprocess
import sys
import tempfile

root = sys.argv[1]
build = os.path.join(root, "build", "demo")
sys.path.insert(0, os.path.join(root, "sim"))
import vreclib  # noqa: E402

INSTALLED = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"
# The shipped board's complete set: table position, partition, file name, size.
IMAGES = [(3, 4, "uImage.bin", 1536 * 1024 + 123), (4, 5, "program.img", 3 * 1024 * 1024 + 77),
          (5, 6, "Activex.bin", 700 * 1024 + 5)]

work = tempfile.mkdtemp(prefix="update-demo-")
argv = [os.path.join(build, "tools", "mkpackage"), "build", "-o", os.path.join(work, "Program.bin"),
        "--inner", "NVR-9-A0102", "--pub", "A0102", "--board", "NVR-9-TEST"]
images = {}
for pos, mtd, name, size in IMAGES:
    data = os.urandom(size)
    images[mtd] = (name, data)
    with open(os.path.join(work, name), "wb") as f:
        f.write(data)
    argv += ["--image", "%d:0:%s" % (pos, os.path.join(work, name))]
subprocess.run(argv, check=True)
package = open(os.path.join(work, "Program.bin"), "rb").read()
print("sample package: %d bytes, %s" % (len(package), ", ".join(n for n, _ in images.values())))

rec = vreclib.Recorder(build_dir=build, servers=True, version=INSTALLED)
try:
    rec.serve("Program.bin", package)
    cmd = "update -tftp %s all -wait" % vreclib.SERVER_ADDR
    # The progress file is sampled while the job runs, as the recorder's other
    # programs read it.
    script = ("/usr/bin/update -tftp %s all -wait & pid=$!; "
              "while kill -0 $pid 2>/dev/null; do cat /tmp/update_rate.log 2>/dev/null >>/results/progress.txt; "
              "echo >>/results/progress.txt; sleep 0.02; done; wait $pid" % vreclib.SERVER_ADDR)
    print("\n$ " + cmd)
    res = rec.run(["/bin/sh", "-c", script], timeout=300)
    sys.stdout.write(res.stdout)
    sys.stdout.write(res.stderr)

    seen = []
    for line in open(os.path.join(rec.results, "progress.txt")).read().split():
        if not seen or seen[-1] != line:
            seen.append(line)
    try:
        seen_final = rec.file("/tmp/update_rate.log").decode()
    except FileNotFoundError:
        seen_final = "(none)"
    if not seen or seen[-1] != seen_final:
        seen.append(seen_final)

    print("\n==== summary ====")
    print("progress values seen : %s" % " ".join(seen))
    print("partitions           :")
    others_changed = False
    for i, name, _, size in rec.parts:
        if i == 0:
            continue  # the whole chip
        held = rec.read_flash(i)
        changed = held.count(b"\xff") != len(held)
        if i in images:
            img_name, data = images[i]
            exact = held[:len(data)] == data and held[len(data):].count(b"\xff") == len(held) - len(data)
            print("  mtd%-2d %-9s %s, holds %s byte for byte: %s"
                  % (i, name, "changed" if changed else "UNCHANGED", img_name, "yes" if exact else "NO"))
        elif changed:
            print("  mtd%-2d %-9s changed (not part of the package!)" % (i, name))
            others_changed = True
    if not others_changed:
        print("  every other partition unchanged")
    print("reboot requested     : %s" % ("yes" if rec.reboot_requests() else "no"))
    print("exit status          : %d" % res.returncode)
    sys.exit(res.returncode)
finally:
    rec.close()
    subprocess.run(["rm", "-rf", work])
PYTHON
