# SPDX-License-Identifier: Apache-2.0
"""Self-replacement in the virtual recorder: a job with the self-update bit
whose package carries a newer update tool installs nothing itself, publishes
20, runs the newer tool on the package and takes its exit status as the
installation's result; a hard link keeps the package alive and is renamed
back. The newer tool is a stand-in script, or a second build of this program
with another version text."""

import os

import pytest

from conftest import SERVER, exists, lines, log_messages, variant_build

INSTALLED = "PUB:B0122P14\nNEW:B0122P14\nINN:NVR9-B0122P14-L01\nBUILD:2016-03-21 10:20:30\n"
TOOL_POS = 8
KIB = 1024
SET = [(3, 4, "uImage.bin"), (4, 5, "Program.bin"), (5, 6, "Activex.bin")]

# The newer tool: notes its words, the progress value it finds, the package
# directory's entries and whether the package it reads equals the original,
# removes the package as a successful job of it does, and ends with the status
# kept in /results/child.status (0 without).
STAND_IN = (b"#!/bin/sh\n"
            b"R=/results/child\n"
            b"printf '%s\\n' \"$0\" \"$@\" > $R.argv\n"
            b"cat /tmp/update_rate.log > $R.progress\n"
            b"ls -a \"$3\" > $R.dir\n"
            b"cmp -s \"$3/Program.bin\" /results/original.bin && echo same > $R.cmp\n"
            b"rm -f \"$3/Program.bin\"\n"
            b"exit $(cat /results/child.status 2>/dev/null || echo 0)\n")


def child(rec, what):
    path = os.path.join(rec.results, "child." + what)
    return open(path).read().splitlines() if os.path.exists(path) else None


@pytest.fixture
def selfupdate(recorder, package):
    """selfupdate(args, status=0, tool=STAND_IN, local=None, **recorder
    settings): serves (or, with local, places at that path) a complete-set
    package carrying the tool, runs update with args, returns (rec, result)."""
    def run(args, status=0, tool=STAND_IN, local=None, **kw):
        kw.setdefault("version", INSTALLED)
        rec = recorder(servers=local is None, **kw)
        imgs = [(pos, 0, name, os.urandom(40 * KIB + pos)) for pos, _, name in SET]
        pkg = package(imgs + [(TOOL_POS, 0, "Update.bin", tool)])
        open(os.path.join(rec.results, "original.bin"), "wb").write(pkg)
        open(os.path.join(rec.results, "child.status"), "w").write("%d\n" % status)
        if local is None:
            rec.serve("Program.bin", pkg)
        else:
            rec.files = dict(rec.files, **{local: pkg})
        return rec, rec.run(["/usr/bin/update"] + args, timeout=120)
    return run


def assert_installed_nothing(rec):
    for _, mtd, _ in SET:
        assert rec.read_flash(mtd, 0, 4096) == b"\xff" * 4096, "mtd%d written" % mtd


def test_newer_tool_installs_and_its_success_completes_the_job(selfupdate):
    rec, res = selfupdate(["-tftp", SERVER, "all", "-wait"])
    assert res.returncode == 0, res
    assert child(rec, "argv") == ["/tmp/busybox", "update", "-local", "/tmp/", "all", "-w", "-loop"]
    assert child(rec, "progress") == ["20"]
    assert "lnAll.bin" in child(rec, "dir") and child(rec, "cmp") == ["same"]
    assert_installed_nothing(rec)
    out = lines(res.stdout)
    assert "after encode, szUpdatePara: all  -w" in out, out
    assert "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" in out
    # The report is the newer tool's to give; the running tool adds none.
    assert out[-2:] == ["done!", ""] and "update all success!" not in out, out[-6:]
    msgs = log_messages(rec)
    assert "create hard link /tmp//lnAll.bin success" in msgs
    assert not any("failed to rename" in m for m in msgs), msgs
    # The link went back over the package name; the job then removed the package.
    assert not exists(rec, "/tmp/lnAll.bin") and not exists(rec, "/tmp/Program.bin")
    assert rec.file("/tmp/update_rate.log") == b"100"
    assert exists(rec, "/var/runtime/log/update_record.log")
    assert rec.reboot_requests() == []


def test_failing_newer_tool_fails_the_job(selfupdate):
    rec, res = selfupdate(["-tftp", SERVER, "all", "-wait"], status=3)
    assert res.returncode == 3, res
    out = lines(res.stdout)
    assert "update All.bin failed! ulRet=3" in out and "err:3!" in out, out
    assert "Update failed. System reboot soon..." in out
    assert_installed_nothing(rec)
    assert rec.file("/tmp/update_rate.log") == b"101"
    assert len(rec.reboot_requests()) == 3


# Each pass hands the package over under a link and renames the link back
# after the newer tool removed the package: the second pass finds it again.
@pytest.mark.parametrize("words", [["all"], ["uImage", "program"]], ids=["one pass", "two passes"])
def test_package_in_ram_elsewhere_is_kept_alive_and_renamed_back(selfupdate, words):
    rec, res = selfupdate(["-local", "/var/pkg/", *words, "-wait"], local="/var/pkg/Program.bin")
    assert res.returncode == 0, res
    # "/var/pkg/" and "/" and the package name: the directory keeps its slashes.
    assert child(rec, "argv")[1:] == ["update", "-local", "/var/pkg//", words[-1], "-w", "-loop"]
    assert child(rec, "cmp") == ["same"], "the last pass read the whole package"
    out = lines(res.stdout)
    assert [m for m in out if m.startswith("Launch update cmd")] == [
        "Launch update cmd (/tmp/busybox update -local /var/pkg// %s -w -loop)" % w for w in words]
    assert not any(" in fs 0x" in m or "relocate" in m for m in out), out
    assert rec.file("/var/pkg/Program.bin") == open(os.path.join(rec.results, "original.bin"), "rb").read()
    assert not exists(rec, "/var/pkg/lnAll.bin")


def test_package_outside_ram_is_copied_to_tmp(selfupdate):
    rec, res = selfupdate(["-local", "/results/pkg", "all", "-wait"], local="/results/pkg/Program.bin")
    assert res.returncode == 0, res
    assert child(rec, "argv") == ["/tmp/busybox", "update", "-local", "/tmp", "all", "-w", "-loop"]
    assert child(rec, "cmp") == ["same"]
    out = lines(res.stdout)
    fs_line = [m for m in out if m.startswith("update file /results/pkg/Program.bin in fs 0x")]
    assert len(fs_line) == 1 and fs_line[0].endswith(" (neither 0x1021994 nor 0x858458f6)."), out
    assert "update relocate /results/pkg/Program.bin -> /tmp/Program.bin" in out
    assert "create hard link /tmp/lnAll.bin success" in log_messages(rec)
    # The original stays where it was.
    assert open(os.path.join(rec.results, "pkg", "Program.bin"), "rb").read() == \
        open(os.path.join(rec.results, "original.bin"), "rb").read()


def test_existing_link_name_is_left_alone(selfupdate):
    rec, res = selfupdate(["-tftp", SERVER, "all", "-wait"], files={"/tmp/lnAll.bin": b"not ours"})
    assert res.returncode == 0, res
    assert rec.file("/tmp/lnAll.bin") == b"not ours"
    assert not any("hard link" in m for m in log_messages(rec))


@pytest.fixture(scope="session")
def second_build(build_dir):
    """This program built again with another version text."""
    return open(variant_build(build_dir, "v9"), "rb").read()  # the preset host-v9: version text v9.99


def test_second_build_installs_the_package_for_the_running_tool(selfupdate, second_build):
    rec, res = selfupdate(["-tftp", SERVER, "all", "-wait"], tool=second_build)
    assert res.returncode == 0, res
    out = lines(res.stdout)
    # The newer tool runs as "update" with "-loop": it installs by itself and
    # gives the report; both tools end with "done!".
    assert out.count("update all success!") == 1 and out[-4:] == ["done!", "update all success!", "done!", ""], out
    assert "Start update process: update -local /tmp/ all -w -loop " in out
    for pos, mtd, name in SET:
        assert rec.read_flash(mtd, 0, 4096) != b"\xff" * 4096, "%s not written" % name
    assert rec.file("/tmp/busybox") == second_build
    assert rec.reboot_requests() == []
