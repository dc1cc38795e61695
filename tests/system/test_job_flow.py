# SPDX-License-Identifier: Apache-2.0
"""The update job end to end in the virtual recorder: a complete "all" job
over TFTP, "-wait", an unreachable server, check-only jobs and the validity
refusals, with the flash, progress file, update record, console and log
checked afterwards."""

import os

import pytest

from conftest import SERVER, exists, lines, log_messages  # noqa: F401 (also used by other tests)

KIB = 1024
INSTALLED = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"
NEWER = {"inner": "NVR-9-A0102", "pub": "A0102"}
# Package positions and partitions of the shipped profile's complete set.
SET = [(3, 4, "uImage.bin"), (4, 5, "Program.bin"), (5, 6, "Activex.bin")]


def images(sizes=(300 * KIB + 17, 520 * KIB + 3, 90 * KIB)):
    return [(pos, 0, name, os.urandom(size)) for (pos, _, name), size in zip(SET, sizes)]


@pytest.fixture
def job(recorder, package):
    """job(args, imgs=None, pkg=None, servers=True, **recorder settings) runs
    update with the args against a served package; returns (rec, result, imgs)."""
    def run(args, imgs=None, pkg=None, servers=True, **kw):
        kw.setdefault("version", INSTALLED)
        rec = recorder(servers=servers, **kw)
        imgs = imgs if imgs is not None else images()
        if servers:
            rec.serve("Program.bin", pkg if pkg is not None else package(imgs, **NEWER))
        res = rec.run(["/usr/bin/update"] + args, timeout=180)
        return rec, res, imgs
    return run


def assert_flash_holds(rec, imgs):
    for (pos, mtd, _), (_, _, name, data) in zip(SET, imgs):
        assert rec.read_flash(mtd, 0, len(data)) == data, "%s on mtd%d" % (name, mtd)


def assert_untouched(rec):
    for _, mtd, _ in SET:
        assert rec.read_flash(mtd, 0, 4096) == b"\xff" * 4096, "mtd%d written" % mtd


def test_complete_job_installs_reports_records_and_reboots(job):
    # "-loop" keeps the self-update bit out, so this tool installs and reports.
    rec, res, imgs = job(["-tftp", SERVER, "all", "-loop"])
    assert res.returncode == 0, res
    assert_flash_holds(rec, imgs)
    assert rec.file("/tmp/update_rate.log") == b"100"
    record = rec.file("/var/runtime/log/update_record.log").decode().split("\n")
    assert record[:2] == ["Previous Verion: NVR-9-A0101", "Upgraded Verion: NVR-9-A0102"]
    assert record[2] and record[3:] == [""], record
    assert not exists(rec, "/tmp/Program.bin")
    out = lines(res.stdout)
    assert out[-3:] == ["done!", "update all success!", "Update success. System reboot now..."], out[-6:]
    assert len(rec.reboot_requests()) == 3
    assert rec.rmc_test() == b"r"
    # Each message once on the console and once in the log ("done!" ends the
    # transfer and the job).
    msgs = log_messages(rec)
    for text, count in [("Begin to start watch!", 1), ("loading Program.bin....", 1), ("done!", 2),
                        ("update all success!", 1)]:
        assert out.count(text) == count, text
        assert msgs.count(text) == count, text
    assert "Update success. System reboot now..." in msgs[-1]
    assert [c["argv"] for c in rec.calls("killall")][0] == ["killall", "daemon", "core"]
    assert sum(c["argv"] == ["killall", "daemon", "core"] for c in rec.calls("killall")) == 1


# Only a complete update leaves an update record.
@pytest.mark.parametrize("what, written, recorded", [("all", (0, 1, 2), True), ("program", (1,), False)])
def test_wait_installs_without_reboot(job, what, written, recorded):
    rec, res, imgs = job(["-tftp", SERVER, what, "-wait"])
    assert res.returncode == 0, res
    for i, ((_, mtd, _), (_, _, name, data)) in enumerate(zip(SET, imgs)):
        assert (rec.read_flash(mtd, 0, len(data)) == data) == (i in written), name
    assert rec.file("/tmp/update_rate.log") == b"100"
    assert rec.reboot_requests() == []
    # The run ends only after the worker's last steps.
    assert lines(res.stdout)[-2:] == ["done!", ""]
    assert log_messages(rec)[-2:] == ["done!", ""]
    assert exists(rec, "/var/runtime/log/update_record.log") == recorded
    assert not exists(rec, "/tmp/Program.bin")


def test_unreachable_server_fails_after_every_attempt(job):
    rec, res, _ = job(["-tftp", SERVER, "all"], servers=False)
    assert res.returncode == 255, res
    out = lines(res.stdout)
    assert out[out.index("loading Program.bin...."):] == [
        "loading Program.bin....", "load bin file failed! please try again!", "Get remote bin file failed.",
        "compare version failed.", "err:-1!", "Update failed. System reboot soon...", ""]
    assert rec.file("/tmp/update_rate.log") == b"101"
    assert len(rec.reboot_requests()) == 3
    # The client ran once per attempt (the shipped kTransferAttempts, 3), its
    # complaints appended to the update log.
    log = rec.file("/var/log/update.log").decode("utf-8", "replace")
    assert log.count("]loading cmd: /usr/bin/tftp -g -r Program.bin -l /tmp/Program.bin %s -b 8192" % SERVER) == 1
    tftp_lines = [ln for ln in lines(log) if ln and not ln[:4].isdigit()]
    assert len(tftp_lines) >= 3, log


# A network transfer stops the recorder's services before it starts; a check
# of a local package never stops them.
@pytest.mark.parametrize("transfer, stopped", [("tftp", True), ("local", False)])
def test_check_only_good_package_installs_nothing(job, package, transfer, stopped):
    if transfer == "tftp":
        rec, res, _ = job(["-tftp", SERVER, "all", "-check", "-loop"])
        kept = "/tmp/Program.bin"
    else:
        pkg = package(images(), **NEWER)
        rec, res, _ = job(["-local", "/var/pkg", "all", "-check", "-loop"], servers=False,
                          files={"/var/pkg/Program.bin": pkg})
        kept = "/var/pkg/Program.bin"
    assert res.returncode == 0, res
    assert lines(res.stdout)[-2:] == ["update all success!", ""]
    assert_untouched(rec)
    assert rec.reboot_requests() == []
    assert not exists(rec, "/tmp/update_rate.log"), "a passed check publishes no progress"
    assert exists(rec, kept)
    assert [c["argv"] for c in rec.calls("killall")] == ([["killall", "daemon", "core"]] if stopped else [])


def test_check_only_wrong_checksum(job, package):
    imgs = images()
    rec, res, _ = job(["-tftp", SERVER, "program", "-check"], pkg=package(imgs, extra=["--crc-sum", "12345"],
                                                                          **NEWER))
    assert res.returncode == 252, res
    out = lines(res.stdout)
    assert out[-4:] == ["update check crc failed.", "err:-4!", "load or update failed!err:-4", ""]
    for path in ("/tmp/Program.bin", "/tmp/update_rate.log", "/tmp/psResult"):
        assert not exists(rec, path), path
    assert_untouched(rec)
    assert rec.reboot_requests() == []


@pytest.mark.parametrize("name,pkg_kw,force,exit_status,message", [
    ("wrong board", {"boards": ("NVR-7-OTHER",)}, False, 253, "check update valid failed."),
    ("wrong board, forced", {"boards": ("NVR-7-OTHER",)}, True, 253, "check update valid failed."),
    ("older version", {"inner": "NVR-9-A0100", "pub": "A0100"}, False, 254, "check update valid failed."),
    ("older version, forced", {"inner": "NVR-9-A0100", "pub": "A0100"}, True, 0, None),
])
def test_validity_check(job, package, name, pkg_kw, force, exit_status, message):
    kw = dict(NEWER, **pkg_kw)
    args = ["-tftp", SERVER, "all", "-check"] + (["-force"] if force else [])
    rec, res, _ = job(args, pkg=package(images(), **kw))
    assert res.returncode == exit_status, (name, res)
    if message:
        code = exit_status - 256
        assert lines(res.stdout)[-4:] == [message, "err:%d!" % code, "load or update failed!err:%d" % code, ""]
    assert_untouched(rec)
    assert rec.reboot_requests() == []


def test_failed_job_reboots(job, package):
    rec, res, _ = job(["-tftp", SERVER, "program"], pkg=package(images(), boards=("NVR-7-OTHER",), **NEWER))
    assert res.returncode == 253, res
    assert lines(res.stdout)[-3:] == ["err:-3!", "Update failed. System reboot soon...", ""]
    assert rec.file("/tmp/update_rate.log") == b"101"
    assert len(rec.reboot_requests()) == 3


# The TFTP server's requests dropped: each attempt of a job waits for the
# client's own timeouts, so a job lives for most of a minute.
DROP_TFTP = "table inet quiet {\n chain in {\n  type filter hook input priority 0; policy accept;\n  udp dport 69 drop\n }\n}\n"


def test_second_start_is_refused_while_a_job_runs(recorder):
    # A job that ended within seconds (no server at all) was over before a
    # loaded 2-core machine had started the second; this one lives long
    # enough for any machine, and still ends on its own.
    rec = recorder(version=INSTALLED, servers=True)
    rec.start_servers()
    rec.nft(DROP_TFTP)
    # The second starts once the first is past its own start and fetching: its
    # first TFTP attempt is on record (bounded wait: a fixed pause was too
    # short for a sanitizer build on a busy machine).
    res = rec.run("/usr/bin/update -tftp %s all -wait >/results/first.txt 2>&1 & "
                  "i=0; until grep -q '\"tftp\"' /results/calls.log 2>/dev/null || [ $i -ge 200 ]; do "
                  "sleep 0.05; i=$((i+1)); done; "
                  "/usr/bin/update -tftp %s all -wait; echo second=$?; wait $!; echo first=$?" % (SERVER, SERVER))
    assert lines(res.stdout) == ["Update is running, please wait.", "second=255", "first=255", ""], res
    first = open(rec.results + "/first.txt").read()
    assert lines(first)[-3:] == ["err:-1!", "Update failed. System reboot soon...", ""], first
    assert not exists(rec, "/tmp/psResult")


# A recorder service: a shell started under the name "daemon". On SIGTERM it
# takes a while to end, or ignores the signal; before it ends it notes whether
# the job has written the flash yet.
SERVICE = {
    "ends": "trap 'sleep 0.3; if grep -q nandwrite /results/calls.log; then echo touched; else echo untouched; fi"
            " > /tmp/verdict; exit 0' TERM\nwhile :; do sleep 0.05; done\n",
    "stays": "trap '' TERM\nwhile :; do sleep 0.05; done\n",
}


@pytest.mark.parametrize("service", sorted(SERVICE))
def test_services_are_gone_before_the_flash_is_touched(recorder, package, service):
    rec = recorder(version=INSTALLED)
    imgs = images()
    rec.files = {"/tmp/pkg/Program.bin": package(imgs, **NEWER), "/tmp/service.sh": SERVICE[service]}
    res = rec.run(["/bin/sh", "-c", "cp /bin/sh /tmp/daemon && (/tmp/daemon /tmp/service.sh &) && sleep 0.2 && "
                   "/usr/bin/update -local /tmp/pkg/ all -wait -loop; echo rc=$?; cat /tmp/verdict 2>/dev/null; "
                   "pidof daemon >/dev/null && echo still-running"], timeout=180)
    out = lines(res.stdout)
    assert "rc=0" in out, res
    assert_flash_holds(rec, imgs)
    assert [c["argv"] for c in rec.calls("killall")][0] == ["killall", "daemon", "core"]
    if service == "ends":
        # The job waited for the service to end instead of writing at once.
        assert "untouched" in out and "still-running" not in out, out
    else:
        # One that stays is waited for at most a second: the job goes on.
        assert "still-running" in out, out
