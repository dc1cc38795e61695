# SPDX-License-Identifier: Apache-2.0
"""Cloud downloads whose connection the server breaks mid-body: the default
build fails on them as it always has; the build with
UPDATE_HTTP_RESUME=transient (preset host-transient, built on demand) waits
and asks for the rest, takes only the rest of the same file, and gives up
after its deadline. The recorder's own HTTP server breaks its connections as
its rules say; one test restarts a real nginx.

Each run holds the package file open from the moment the tool makes it, so
the bytes the file held last can be read even after a failed download has
removed it: "nothing written" is checked on the file itself."""

import os
import re
import signal
import subprocess
import time

import pytest
import vreclib

from conftest import SERVER, exists, variant_build

KIB = 1024
KERNEL_POS, KERNEL_MTD = 3, 4  # package position and partition of "uImage.bin"
INSTALLED = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"
URL = "http://%s/Program.bin" % SERVER
CUT = 150 * KIB + 3  # body bytes of the first answer before the break

# Runs the tool in the background, opens the package file as soon as it is
# there and copies what that file holds once the tool has ended.
HOLD = ('/usr/bin/update "$@" >/tmp/console.txt 2>&1 & pid=$!; '
        'while [ ! -e /tmp/Program.bin ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done; '
        'exec 3</tmp/Program.bin; wait $pid; echo "exit $?" >/tmp/exit.txt; cat <&3 >/tmp/held.bin')
WAIT = re.compile(r"Http transfer broken \(err is (\d+)/(\d+)\): waiting (\d+) s for the server, then resuming "
                  r"at (\d+) bytes")


@pytest.fixture(scope="module")
def transient_tool(build_dir):
    return variant_build(build_dir, "transient")


@pytest.fixture
def kernel_package(package):
    image = os.urandom(300 * KIB + 5)
    return image, package([(KERNEL_POS, 0, "uImage.bin", image)], inner="NVR-9-A0102", pub="A0102")


def download(rec, link=URL, timeout=200):
    """Runs "-mycloud LINK uImage -wait": (exit status, console, bytes the
    package file held at the end)."""
    res = rec.run(["/bin/sh", "-c", HOLD, "sh", "-mycloud", link, "uImage", "-wait"], timeout=timeout)
    assert res.returncode == 0, res
    status = int(rec.file("/tmp/exit.txt").split()[1])
    return status, rec.file("/tmp/console.txt").decode("latin-1"), rec.file("/tmp/held.bin")


def gone(rec, path):
    return not exists(rec, path)


def requests(rec):
    return [(e["range"], e["status"]) for e in rec.http_log()]


@pytest.mark.parametrize("rule, code", [({"drop_after": CUT}, 18), ({"reset_after": CUT}, 56)],
                         ids=["closed", "reset"])
def test_default_build_fails_on_a_broken_connection(recorder, kernel_package, rule, code):
    rec = recorder(servers=True, version=INSTALLED)
    rec.serve("Program.bin", kernel_package[1], where="http")
    rec.http_rules({"/Program.bin": rule})
    status, console, held = download(rec)
    assert status == 4, console
    assert requests(rec) == [(None, 200)]
    assert ("Http breakpoint transmission fails. err is %d/200\nDownload failed err is[4]"
            "Fail to call curl_easy_perform, err:%d" % (code, code)) in console
    assert "waiting" not in console
    assert held == kernel_package[1][:CUT]
    assert gone(rec, "/tmp/Program.bin") and gone(rec, "/tmp/download_stat.log")


# Each case: the rules of the requests in turn (the last repeats), the
# requests the server sees, and the transient breaks reported with their
# waits. A request that delivered bytes starts the waits at 1 s again.
BREAKS = {
    "closed": ([{"drop_after": CUT}, {}], [(None, 200), ("bytes=%d-" % CUT, 206)], [(18, 200, 1)]),
    "reset": ([{"reset_after": CUT}, {}], [(None, 200), ("bytes=%d-" % CUT, 206)], [(56, 200, 1)]),
    "empty reply, then 503": (
        [{"drop_after": CUT}, {"empty": True}, {"status": 503}, {}],
        [(None, 200), ("bytes=%d-" % CUT, 0), ("bytes=%d-" % CUT, 503), ("bytes=%d-" % CUT, 206)],
        [(18, 200, 1), (52, 0, 2), (23, 503, 4)]),
    "broken twice": (
        [{"drop_after": CUT}, {"drop_after": 1000}, {}],
        [(None, 200), ("bytes=%d-" % CUT, 206), ("bytes=%d-" % (CUT + 1000), 206)],
        [(18, 200, 1), (18, 206, 1)]),
}


@pytest.mark.parametrize("case", list(BREAKS))
def test_transient_build_resumes_after_a_break(recorder, kernel_package, transient_tool, case):
    rules, seen, breaks = BREAKS[case]
    image, pkg = kernel_package
    rec = recorder(servers=True, version=INSTALLED, tool=transient_tool)
    rec.serve("Program.bin", pkg, where="http")
    rec.http_rules({"/Program.bin": {"sequence": rules}})
    status, console, held = download(rec)
    assert status == 0, console
    assert requests(rec) == seen
    assert [(int(c), int(r), int(w)) for c, r, w, _ in WAIT.findall(console)] == breaks, console
    assert held == pkg
    assert rec.read_flash(KERNEL_MTD, 0, len(image)) == image


def test_transient_build_resumes_over_https(recorder, kernel_package, transient_tool):
    image, pkg = kernel_package
    rec = recorder(servers=True, version=INSTALLED, tool=transient_tool)
    rec.serve("Program.bin", pkg, where="http")
    rec.http_rules({"/Program.bin": {"sequence": [{"drop_after": CUT}, {}]}})
    status, console, held = download(rec, "https://%s/Program.bin" % vreclib.SERVER_NAME)
    assert status == 0, console
    assert requests(rec) == [(None, 200), ("bytes=%d-" % CUT, 206)]
    assert len(WAIT.findall(console)) == 1, console
    assert rec.read_flash(KERNEL_MTD, 0, len(image)) == image


# A resumed request answered with anything but the rest of the same file:
# the answer's rule, and why it is refused.
REFUSED = {
    "404": ({"status": 404}, "answer 404"),
    "500": ({"status": 500}, "answer 500"),
    "whole file again": ({"no_range": True}, "answer 200"),
    "longer file": ({"serve": "/longer.bin"}, "a file of %d bytes where it had %d"),
    "new ETag": ({"headers": [["ETag", '"b"']]}, 'ETag "b" where it had "a"'),
    "ETag gone": ({}, 'no ETag where it had "a"'),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_transient_build_refuses_an_answer_that_is_not_the_rest(recorder, kernel_package, transient_tool, case):
    then, why = REFUSED[case]
    _, pkg = kernel_package
    rec = recorder(servers=True, version=INSTALLED, tool=transient_tool)
    rec.serve("Program.bin", pkg, where="http")
    rec.serve("longer.bin", pkg + b"x" * 4096, where="http")
    if "%d" in why:
        why = why % (len(pkg) + 4096, len(pkg))
    rec.http_rules({"/Program.bin": {"sequence": [{"drop_after": CUT, "headers": [["ETag", '"a"']]}, then]}})
    status, console, held = download(rec)
    assert status == 4, console
    assert len(requests(rec)) == 2
    assert ("Http resumed request refused: %s\nDownload failed err is[4]Fail to call curl_easy_perform, err:23"
            % why) in console
    # One wait, for the break; the refused answer ends the download at once
    # and none of its bytes reached the file.
    assert len(WAIT.findall(console)) == 1, console
    assert held == pkg[:CUT]
    assert gone(rec, "/tmp/Program.bin") and gone(rec, "/tmp/download_stat.log")


def test_transient_build_gives_up_at_its_deadline(recorder, kernel_package, transient_tool):
    # The server breaks the first answer and never answers again: waits of
    # 1, 2, 4, 8 and then 16 s, the last retry starting before 120 s after
    # the break. About two minutes.
    rec = recorder(servers=True, version=INSTALLED, tool=transient_tool)
    rec.serve("Program.bin", kernel_package[1], where="http")
    rec.http_rules({"/Program.bin": {"sequence": [{"drop_after": CUT}, {"empty": True}]}})
    start = time.monotonic()
    status, console, held = download(rec, timeout=300)
    took = time.monotonic() - start
    assert status == 4, console
    assert [int(w) for _, _, w, _ in WAIT.findall(console)] == [1, 2, 4, 8, 16, 16, 16, 16, 16, 16], console
    assert len(requests(rec)) == 11
    assert ("Http transfer broken (err is 52/0): no retry left 120 s after the first break\n"
            "Download failed err is[4]Fail to call curl_easy_perform, err:52") in console
    assert held == kernel_package[1][:CUT]
    assert 111 <= took < 180


def restart_nginx(rec, down):
    """Stops the recorder's nginx as a service stop does (SIGTERM: its
    connections end), and starts it again `down` seconds later in the
    servers' namespaces. Returns the new nginx, to be killed by the caller."""
    top = rec._servers.pid  # unshare, whose child is the servers' PID 1
    init = int(open("/proc/%d/task/%d/children" % (top, top)).read().split()[0])
    kids = open("/proc/%d/task/%d/children" % (init, init)).read().split()
    nginx = [int(k) for k in kids if open("/proc/%s/comm" % k).read().strip() == "nginx"]
    assert len(nginx) == 1, kids
    os.kill(nginx[0], signal.SIGTERM)
    time.sleep(down)
    run = os.path.join(rec.dir, "run", "nginx")
    return subprocess.Popen(["nsenter", "--target", str(init), "--net", "--mount", "--pid", "/usr/sbin/nginx",
                             "-c", os.path.join(run, "nginx.conf"), "-p", run, "-e",
                             os.path.join(run, "nginx-error.log")], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.mark.skipif(vreclib.needs_userns(), reason="restarting nginx needs root that may enter its namespaces")
def test_transient_build_survives_an_nginx_restart(recorder, kernel_package, transient_tool):
    # nginx sends 100 KiB a second, so the transfer lasts; it is stopped
    # after a second and away for 2.5 s: the first retry finds no server
    # (7), the second the restarted one.
    image, pkg = kernel_package
    rec = recorder(servers=True, version=INSTALLED, tool=transient_tool, http_server="nginx",
                   nginx_server="limit_rate 100k;")
    rec.serve("Program.bin", pkg, where="http")
    proc = subprocess.Popen(rec.command(["/bin/sh", "-c", HOLD, "sh", "-mycloud", URL, "uImage", "-wait"]),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    new = None
    try:
        time.sleep(1.0)
        new = restart_nginx(rec, 2.5)
        proc.wait(timeout=120)
    finally:
        proc.kill()
        proc.wait()
        if new:
            new.kill()
            new.wait()
    console = rec.file("/tmp/console.txt").decode("latin-1")
    assert int(rec.file("/tmp/exit.txt").split()[1]) == 0, console
    breaks = [(int(c), int(w)) for c, _, w, _ in WAIT.findall(console)]
    assert breaks[0][0] in (18, 56) and (7, 2) in breaks, console
    kept = int(WAIT.findall(console)[0][3])
    assert 0 < kept < len(pkg)
    assert ("bytes=%d-" % kept, 206) in requests(rec)
    assert rec.file("/tmp/held.bin") == pkg
    assert rec.read_flash(KERNEL_MTD, 0, len(image)) == image
