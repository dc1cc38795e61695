# SPDX-License-Identifier: Apache-2.0
"""The slot build's streamed installation in the virtual recorder: over
HTTP, HTTPS, TFTP and FTP the package goes from the transfer straight into
the slot that is not running, with no package in /tmp at any time; a package
whose end fails its checks leaves that slot out of the boot order and
everything else as it was; a stalled download resumes into the stream; a
package whose images are not in file order is downloaded first."""

import os

import pytest
import vreclib

from conftest import SERVER, log_messages
from test_slots import BOARDS, ab_dirs, flash_state, slot_package, slot_recorder, slots_json  # noqa: F401

STREAMING = "slot build: streaming the package into slot B while it downloads."


def request(proto):
    """The command line fetching Program.bin over proto."""
    if proto in ("http", "https"):
        host = SERVER if proto == "http" else vreclib.SERVER_NAME
        return ["-mycloud", "%s://%s/Program.bin" % (proto, host)]
    if proto == "tftp":
        return ["-tftp", SERVER]
    return ["-ftp", SERVER, "-u", "nvr", "-p", "secret"]


# Runs the job in the background and lists /tmp every 20 ms until it ends;
# prints the listings, then the job's output and status.
WATCHED_JOB = r"""
/usr/bin/update "$@" > /var/job.out 2>&1 &
job=$!
while kill -0 $job 2>/dev/null; do ls -ln /tmp; sleep 0.02; done
wait $job
status=$?
echo "== job"
cat /var/job.out
exit $status
"""


def run_job(rec, proto, words=("all",)):
    """The job's result, and the largest size each name of /tmp had while it
    ran."""
    res = rec.run(["/bin/sh", "-c", WATCHED_JOB, "job", *request(proto), *words, "-wait", "-loop"], timeout=180)
    listing, _, out = res.stdout.partition("== job\n")
    sizes = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 9 and fields[4].isdigit():
            sizes[fields[8]] = max(sizes.get(fields[8], 0), int(fields[4]))
    res.stdout = out
    return res, sizes


# The tool's own copies (the running job's and the applets').
TOOL_COPIES = {"memupdate", "busybox"}


def no_package_in_tmp(sizes):
    """True when /tmp held nothing of the package's size: no Program.bin,
    and no file but the tool's copies above 64 KiB."""
    return sizes and "Program.bin" not in sizes and all(
        size < 64 * 1024 for name, size in sizes.items() if name not in TOOL_COPIES)


@pytest.fixture
def served_slot(slot_recorder):
    def make(layout=13, **kw):
        return slot_recorder(layout=layout, servers=True, **kw)
    return make


@pytest.mark.parametrize("layout, proto", [(13, "http"), (13, "https"), (13, "tftp"), (13, "ftp"), (14, "http"),
                                           (14, "tftp")])
def test_a_streamed_update_fills_the_other_slot_with_no_package_in_tmp(served_slot, package, layout, proto):
    rec = served_slot(layout)
    before = flash_state(rec)
    pkg, imgs = slot_package(package, rec, layout)
    rec.serve("Program.bin", pkg)
    res, sizes = run_job(rec, proto)
    assert res.returncode == 0, res
    msgs = log_messages(rec)
    assert STREAMING in msgs
    assert "done!" in msgs
    assert no_package_in_tmp(sizes), sizes
    after = flash_state(rec)
    for pos, (_, mtd_a, mtd_b) in BOARDS[layout].items():
        assert after[mtd_a] == before[mtd_a]
        assert after[mtd_b][:len(imgs[pos])] == imgs[pos]
    state = slots_json(rec)
    assert (state["next"], state["order"]) == ("B", ["B", "A"])
    assert rec.reboot() == "B"
