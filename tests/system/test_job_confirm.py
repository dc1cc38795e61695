# SPDX-License-Identifier: Apache-2.0
"""The boot-loader confirmation of the update job, answered through a
pseudo-terminal: the operator types only once the tool has put the terminal
into raw mode (as a person would, after the prompt has appeared)."""

import os
import pty
import select
import subprocess
import termios
import time

from conftest import SERVER
from test_job_flow import INSTALLED, NEWER, lines

KIB = 1024


def run_on_terminal(rec, argv, answer, timeout=90):
    """Runs argv on a terminal; types `answer` once the terminal is raw (None:
    never types). Returns (exit status, terminal output, settings after)."""
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    proc = subprocess.Popen(rec.command(argv, session=True), stdin=slave, stdout=slave, stderr=slave)
    out = bytearray()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            out += os.read(master, 65536)
        if answer is not None and not termios.tcgetattr(slave)[3] & termios.ICANON:
            os.write(master, answer)
            answer = None
        if proc.poll() is not None and not ready:
            break
    else:
        proc.kill()
    status = proc.wait()
    after = termios.tcgetattr(slave)
    os.close(master)
    os.close(slave)
    return status, out.decode("utf-8", "replace"), before == after


def uboot_job(recorder, package, answer, extra):
    rec = recorder(servers=True, version=INSTALLED)
    uboot = os.urandom(200 * KIB + 5)
    rec.serve("Program.bin", package([(0, 0, "Uboot.bin", uboot)], **NEWER))
    status, out, restored = run_on_terminal(rec, ["/usr/bin/update", "-tftp", SERVER, "u-boot", "-loop"] + extra,
                                            answer)
    return rec, uboot, status, out, restored


# The terminal shows each "\r\n" of the prompt as "\r\r\n" (its output
# processing adds a carriage return to every line break).
PROMPT = ("warning: it will be a risk to update u-boot!\r\r\n"
          "please make sure the device will not be powered off or rebooted while updating!\r\r\n"
          "please confirm (y/n):")


def test_answer_yes_installs_the_boot_loader(recorder, package):
    rec, uboot, status, out, restored = uboot_job(recorder, package, b"y\r", ["-wait"])
    assert status == 0, out
    # Echoed once, by the reader itself; the next message follows on the same line.
    assert PROMPT + "yImage version A0102" in out, repr(out)
    assert rec.read_flash(1, 0, len(uboot)) == uboot
    assert "no need to update envcrc bakenvcrc. " in out
    assert "update uboot success!" in out
    assert rec.reboot_requests() == []
    assert restored, "terminal settings differ after the job"


def test_answer_no_ends_the_job_and_reboots(recorder, package):
    rec, uboot, status, out, restored = uboot_job(recorder, package, b"n\r", [])
    assert status == 255, out
    tail = lines(out.split(PROMPT, 1)[1])
    assert tail[:5] == ["n", "user quit updating u-boot.bin!", "err:-1!", "Update failed. System reboot soon...", ""]
    assert rec.read_flash(1, 0, 4096) == b"\xff" * 4096
    assert rec.file("/tmp/update_rate.log") == b"101"
    assert len(rec.reboot_requests()) == 3
    assert restored


def test_self_updating_request_asks_nothing(recorder, package):
    rec = recorder(servers=True, version=INSTALLED)
    rec.serve("Program.bin", package([(0, 0, "Uboot.bin", os.urandom(4 * KIB))], **NEWER))
    res = rec.run(["/usr/bin/update", "-tftp", SERVER, "u-boot", "-check"], timeout=60)
    assert res.returncode == 0, res
    assert "please confirm" not in res.stdout
