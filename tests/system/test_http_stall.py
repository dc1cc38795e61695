# SPDX-License-Identifier: Apache-2.0
"""Cloud downloads that stall: the shipped binary's low-speed window (less
than 1 byte a second for 30 seconds) ends the request, and the download
resumes at the bytes received or fails. Each test waits out the window at
least once, so these run in parallel with the rest.

The server stalls on every request its rule names; a test lifts or changes
the rule once it has seen the request that is to stall, so the resumed
request behaves as the test chooses."""

import os
import re
import subprocess
import time

import pytest

from conftest import SERVER

KIB = 1024
STALL = 40  # seconds the server stays silent: beyond the 30-second window
URL = "http://%s/Program.bin" % SERVER
INSTALLED = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"
RECORD = re.compile(rb"^Stat:(0|[1-9][0-9]*),DownladRate:(0|[1-9][0-9]*)$")

# Runs the tool in the background and samples the statistics and progress
# files every 0.2 s until it ends; the tool's console goes to a file. A
# statistics sample counts only when two reads in a row agree: a read that
# meets a rewrite half done is not what the file holds (a record left torn in
# the file reads the same twice and is still caught).
WATCH = ('/usr/bin/update "$@" >/tmp/console.txt 2>&1 & pid=$!; '
         'while kill -0 $pid 2>/dev/null; do '
         's=$(cat /tmp/download_stat.log 2>/dev/null); [ "$s" = "$(cat /tmp/download_stat.log 2>/dev/null)" ] || s=; '
         'echo "S:$s|P:$(cat /tmp/update_rate.log 2>/dev/null)"; '
         'sleep 0.2; done; wait $pid; echo "exit $?"')


@pytest.fixture
def check_package(package):
    return package([(3, 0, "uImage.bin", os.urandom(200 * KIB + 3))], inner="NVR-9-A0102", pub="A0102")


def run_with_rule_changes(rec, argv, changes, timeout=200):
    """Runs argv in the recorder; `changes` is a list of (requests seen,
    new rules): once the server has logged that many requests it gets the
    new rules. Returns (exit status, console text, samples)."""
    proc = subprocess.Popen(rec.command(["/bin/sh", "-c", WATCH, "sh", *argv]), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    end = time.monotonic() + timeout
    for seen, rules in changes:
        while len(rec.http_log()) < seen and proc.poll() is None and time.monotonic() < end:
            time.sleep(0.05)
        rec.http_rules(rules)
    out, _ = proc.communicate(timeout=max(1, end - time.monotonic()))
    lines = out.decode("latin-1").splitlines()
    status = int(lines[-1].split()[1]) if lines and lines[-1].startswith("exit ") else None
    samples = [tuple(l[2:].split("|P:")) for l in lines if l.startswith("S:")]
    return status, rec.file("/tmp/console.txt").decode("latin-1"), samples


def cloud_argv(*extra):
    return ["-mycloud", URL, "uImage", "-wait", *extra]


def test_stall_after_some_bytes_resumes_at_the_bytes_received(recorder, check_package):
    rec = recorder(servers=True, version=INSTALLED)
    rec.serve("Program.bin", check_package, where="http")
    first = 57 * len(check_package) // 100 + 11
    rec.http_rules({"/Program.bin": {"stall_after": first, "stall_seconds": STALL}})
    status, console, samples = run_with_rule_changes(rec, cloud_argv("-check"), [(1, {})])
    assert status == 0, console
    assert [(e["range"], e["status"]) for e in rec.http_log()] == [(None, 200), ("bytes=%d-" % first, 206)]
    assert rec.file("/tmp/Program.bin") == check_package
    assert re.findall(r"Http breakpoint transmission fails\. err is (\d+/\d+)\n", console) == ["28/200", "0/206"]
    # While the transfer stood still its share stayed published, folded into
    # the first half of the progress scale.
    rate = first * 100 // len(check_package)
    assert ("Stat:0,DownladRate:%d" % rate, str(rate // 2)) in samples
    assert rec.file("/tmp/download_stat.log") == b"Stat:0,DownladRate:100"


def test_records_stay_whole_when_the_rate_falls_after_a_resume(recorder, check_package):
    # Two stalls: the second request's share (of what remained) is smaller
    # and shorter to write than the first request's.
    rec = recorder(servers=True, version=INSTALLED)
    rec.serve("Program.bin", check_package, where="http")
    size = len(check_package)
    first = 57 * size // 100 + 11
    second = 3 * (size - first) // 100 + 7
    rec.http_rules({"/Program.bin": {"stall_after": first, "stall_seconds": STALL}})
    status, console, samples = run_with_rule_changes(
        rec, cloud_argv("-check"),
        [(1, {"/Program.bin": {"stall_after": second, "stall_seconds": STALL}}), (2, {})], timeout=260)
    assert status == 0, console
    assert [e["range"] for e in rec.http_log()] == [None, "bytes=%d-" % first, "bytes=%d-" % (first + second)]
    assert re.findall(r"err is (\d+/\d+)\n", console) == ["28/200", "28/206", "0/206"]
    records = [s.encode() for s, _ in samples if s]
    assert records and all(RECORD.match(r) for r in records), set(records)
    rate1 = first * 100 // size
    rate2 = second * 100 // (size - first)
    assert rate2 < 10 <= rate1
    assert ("Stat:0,DownladRate:%d" % rate1, str(rate1 // 2)) in samples
    assert ("Stat:0,DownladRate:%d" % rate2, str(rate2 // 2)) in samples
    assert rec.file("/tmp/Program.bin") == check_package


def test_stall_before_the_first_byte_fails(recorder, check_package):
    rec = recorder(servers=True, version=INSTALLED)
    rec.serve("Program.bin", check_package, where="http")
    rec.http_rules({"/Program.bin": {"stall_after": 0, "stall_seconds": STALL}})
    res = rec.run(["/usr/bin/update", *cloud_argv()], timeout=200)
    assert res.returncode == 4, res
    assert len(rec.http_log()) == 1
    assert ("Http breakpoint transmission fails. err is 28/200\nDownload failed err is[4]"
            "Fail to call curl_easy_perform, err:28download version failed.\n") in res.stdout
    for path in ("/tmp/Program.bin", "/tmp/download_stat.log"):
        with pytest.raises(FileNotFoundError):
            rec.file(path)


# A check-only job keeps a package that passed; a failed job keeps the download.
@pytest.mark.parametrize("remaining, code, extra", [(10239, 2, ()), (10240, 0, ("-check",))])
def test_size_test_looks_at_the_resumed_request_only(recorder, check_package, remaining, code, extra):
    rec = recorder(servers=True, version=INSTALLED)
    rec.serve("Program.bin", check_package, where="http")
    first = len(check_package) - remaining
    rec.http_rules({"/Program.bin": {"stall_after": first, "stall_seconds": STALL}})
    status, console, _ = run_with_rule_changes(rec, cloud_argv(*extra), [(1, {})])
    assert [e["range"] for e in rec.http_log()] == [None, "bytes=%d-" % first]
    # The whole package arrived either way.
    assert status == code, console
    assert rec.file("/tmp/Program.bin") == check_package
    assert ("File too small, maybe no file on website." in console) == (code == 2)
