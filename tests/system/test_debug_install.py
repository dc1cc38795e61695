# SPDX-License-Identifier: Apache-2.0
"""Debug single-image installations ("-debug") in the virtual recorder: one
raw image fetched by the real TFTP or FTP client (or read from a local
directory) and written to its partition with the raw writer on the shipped
NAND profile 9; the first kind in table order wins; refusals and failed
fetches end with "load or update failed!" and the reboot command line even
with "-wait" or "-check"."""

import os

import pytest

from conftest import SERVER
from test_job_flow import exists, lines, log_messages

KIB = 1024
LONG_DIR = "/var/" + "d" * 60  # the write command takes words of at most 63 characters
DIRECTORY = "img dir;$(touch /tmp/y)&|"  # reaches the clients as one operand
# A TFTP client that notes the published progress at each attempt, then runs
# the recorder's real client; and a service stop that only notes it.
NOTE_PROGRESS = b"#!/bin/sh\n{ cat /tmp/update_rate.log; echo; } >> /var/progress_seen\n"
PROGRESS_TFTP = (NOTE_PROGRESS + b"exec /sim/busybox tftp \"$@\"\n", 0o755)
PROGRESS_KILLALL = (NOTE_PROGRESS, 0o755)  # the service stop, noting the progress instead


def writer_calls(rec):
    return [c["argv"][1:] for c in rec.calls() if c["tool"] in ("busybox", "nandwrite")]


def rebooted_by_cmd_line(rec):
    """The failed debug installation's reboot: the fixed command line's two
    reboot tools, never the reboot sequence's signals to init."""
    return len(rec.calls("reboot")) == 2 and rec.reboot_requests() == []


def assert_written(rec, mtd, name, data):
    image = "/tmp/" + name if not name.startswith("/") else name
    assert writer_calls(rec) == [
        ["flash_eraseall", "/dev/mtd%d" % mtd],
        ["-o" if mtd in (5, 6) else "-p", "/dev/mtd%d" % mtd, "-g", "0", "-l", str(len(data)), "-m", image],
    ]
    assert rec.read_flash(mtd, 0, len(data)) == data
    assert rec.read_flash(mtd, len(data), 4096) == b"\xff" * 4096


def test_tftp_mask_with_several_kinds_installs_the_first_in_table_order(recorder):
    rec = recorder(servers=True)
    data = os.urandom(300 * KIB + 17)
    rec.serve("program.img", data)
    rec.serve("u-boot.bin", os.urandom(64 * KIB))
    res = rec.run(["/usr/bin/update", "-tftp", SERVER, "u-boot", "program", "-debug", "-wait"], timeout=120)
    assert res.returncode == 0, res
    assert_written(rec, 5, "program.img", data)
    assert rec.read_flash(1, 0, 4096) == b"\xff" * 4096, "u-boot not installed"
    assert not exists(rec, "/tmp/u-boot.bin")
    assert rec.file("/tmp/program.img") == data  # the fetched file stays
    assert rec.file("/tmp/update_rate.log") == b"40"
    assert [c["argv"][1:] for c in rec.calls("killall")] == [["daemon", "core"]]
    log = log_messages(rec)
    assert "loadinging...." in log and "loading done!" in log
    assert "loading cmd: /usr/bin/tftp -g -r program.img -l /tmp/program.img %s -b 8192" % SERVER in log
    assert "Write flash over." in log
    assert rec.reboot_requests() == [] and rec.calls("reboot") == []


@pytest.mark.parametrize("method", ["tftp", "ftp"])
def test_path_names_the_server_file_and_the_local_file_stays_in_tmp(recorder, method):
    password = "p w;$(touch /tmp/x)"
    rec = recorder(servers=True, ftp_password=password)
    data = os.urandom(200 * KIB + 5)
    rec.serve(DIRECTORY + "/uImage", data)
    login = ["-u", "nvr", "-p", password] if method == "ftp" else []
    # "-check" has no say in debug mode: a success reboots only without it.
    res = rec.run(["/usr/bin/update", "-" + method, SERVER] + login +
                  ["-path", DIRECTORY, "uImage", "-debug", "-check"], timeout=120)
    assert res.returncode == 0, res
    assert_written(rec, 4, "uImage", data)
    assert not exists(rec, "/tmp/x") and not exists(rec, "/tmp/y"), "a shell ran an operand"
    log = log_messages(rec)
    if method == "tftp":
        cmd = "/usr/bin/tftp -g -r %s/uImage -l /tmp/uImage %s -b 8192" % (DIRECTORY, SERVER)
    else:
        cmd = "/usr/bin/ftpget -u nvr -p ****** %s /tmp/uImage %s/uImage" % (SERVER, DIRECTORY)
    assert "loading cmd: " + cmd in log
    assert password not in "\n".join(log) and password not in res.stdout
    assert rec.reboot_requests() == [] and rec.calls("reboot") == []


def test_local_directory_is_read_without_fetching_and_success_reboots(recorder):
    data = os.urandom(90 * KIB + 3)
    rec = recorder(files={"/var/usb/activex.img": data})
    res = rec.run(["/usr/bin/update", "-local", "/var/usb", "activex", "-debug"], timeout=120)
    assert res.returncode == 0, res
    assert_written(rec, 6, "/var/usb/activex.img", data)
    assert "loadinging...." not in log_messages(rec)
    assert [c["argv"][1:] for c in rec.calls("killall")] == [["daemon", "core"]]  # whatever the transfer type
    assert lines(res.stdout)[-1] == "Update success. System reboot now..."
    assert len(rec.reboot_requests()) == 3 and rec.calls("reboot") == []


@pytest.mark.parametrize("args, message", [
    (["-tftp", SERVER, "config"], "not support this type, please check you param!"),
    (["-local", "/var/usb", "uImage"], "update uImage failed."),
    (["-local", LONG_DIR, "uImage"], "update uImage failed."),
], ids=["config alone", "absent local image", "image path beyond a command word"])
def test_refusal_ends_nonzero_and_reboots_by_command_line_even_with_wait(recorder, args, message):
    files = {"/var/usb/program.img": b"not this kind", LONG_DIR + "/uImage": b"kernel"}
    rec = recorder(servers=True, files=files)
    res = rec.run(["/usr/bin/update"] + args + ["-debug", "-wait"], timeout=120)
    assert res.returncode == 255, res
    out = lines(res.stdout)
    assert out[out.index(message) + 1] == "load or update failed!", out
    assert writer_calls(rec) == []  # nothing erased
    assert rec.read_flash(1, 0, 4096) == rec.read_flash(4, 0, 4096) == b"\xff" * 4096
    assert not exists(rec, "/tmp/update_rate.log")
    assert rebooted_by_cmd_line(rec)


def test_failed_fetches_never_reach_progress_40(recorder):
    files = {"/usr/bin/tftp": PROGRESS_TFTP, "/usr/bin/killall": PROGRESS_KILLALL}
    rec = recorder(servers=True, files=files)  # nothing served
    res = rec.run(["/usr/bin/update", "-tftp", SERVER, "program", "-debug", "-check"], timeout=120)
    assert res.returncode == 255, res
    out = lines(res.stdout)
    assert out[-3:-1] == ["load image file failed! please try again!", "load or update failed!"], out
    # One line per attempt (the shipped kTransferAttempts, 3), and 40 never.
    assert rec.file("/var/progress_seen") == b"5\n" + b"10\n" * 3
    assert "loadinging...." in log_messages(rec)
    assert writer_calls(rec) == []
    assert not exists(rec, "/tmp/update_rate.log")
    assert rebooted_by_cmd_line(rec)
