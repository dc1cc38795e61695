# SPDX-License-Identifier: Apache-2.0
"""Package transfers of the update job against the recorder's real TFTP and
FTP servers: operands with blanks and shell metacharacters reach the clients
as single arguments, and the password never reaches the log or the console."""

import os

from conftest import SERVER
from test_job_flow import INSTALLED, NEWER, images, lines

# At most 31 characters, as the request holds them.
PASSWORD = "p w;$(touch /tmp/x)`id`'\"&|*"
DIRECTORY = "pkg dir;$(touch /tmp/y)&|"


def run_fetch(recorder, package, args, **kw):
    rec = recorder(servers=True, version=INSTALLED, **kw)
    rec.serve(DIRECTORY + "/Program.bin", package(images(), **NEWER))
    res = rec.run(["/usr/bin/update"] + args + ["-path", DIRECTORY, "program", "-check", "-loop"], timeout=120)
    return rec, res


def fetched_and_checked(rec, res):
    assert res.returncode == 0, res
    assert lines(res.stdout)[-2:] == ["update program success!", ""], res.stdout
    for path in ("/tmp/x", "/tmp/y"):
        try:
            rec.file(path)
            raise AssertionError("a shell ran an operand: %s exists" % path)
        except FileNotFoundError:
            pass


def test_ftp_login_with_a_password_of_metacharacters(recorder, package):
    assert len(PASSWORD) <= 31
    rec, res = run_fetch(recorder, package, ["-ftp", SERVER, "-u", "nvr", "-p", PASSWORD], ftp_password=PASSWORD)
    fetched_and_checked(rec, res)  # the server accepted the literal password
    log = rec.file("/var/log/update.log").decode("utf-8", "replace")
    assert ("]loading cmd: /usr/bin/ftpget -u nvr -p ****** %s /tmp/Program.bin %s/Program.bin"
            % (SERVER, DIRECTORY)) in log
    assert "password:******" in log
    assert PASSWORD not in log and PASSWORD not in res.stdout


def test_ftp_wrong_password_is_refused(recorder, package):
    rec, res = run_fetch(recorder, package, ["-ftp", SERVER, "-u", "nvr", "-p", "wrong"], ftp_password=PASSWORD)
    assert res.returncode == 255, res
    assert "load bin file failed! please try again!" in lines(res.stdout)


def test_tftp_package_name_with_metacharacters(recorder, package):
    rec, res = run_fetch(recorder, package, ["-tftp", SERVER])
    fetched_and_checked(rec, res)
    log = rec.file("/var/log/update.log").decode("utf-8", "replace")
    assert ("]loading cmd: /usr/bin/tftp -g -r %s/Program.bin -l /tmp/Program.bin %s -b 8192"
            % (DIRECTORY, SERVER)) in log
