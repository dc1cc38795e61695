# SPDX-License-Identifier: Apache-2.0
"""Self-copy, single instance and the command-line hand-over, with the real
binary in the virtual recorder: the job restarts as "/tmp/memupdate" with the
same words, a second job is refused while the first runs on, and a command
line with a word this version does not know is handed to the package's own
update tool (a stand-in that records the argument vector it receives)."""

import os

from conftest import SERVER, exists, lines

INSTALLED = "PUB:B0122P14\nNEW:B0122P14\nINN:NVR9-B0122P14-L01\nBUILD:2016-03-21 10:20:30\n"
TOOL_POS = 8  # the program image's position 4, plus 4
KIB = 1024

# The package's update tool: notes its words and ends with the status kept
# in /results/child.status (0 without).
STAND_IN = (b"#!/bin/sh\n"
            b"printf '%s\\n' \"$0\" \"$@\" > /results/child.argv\n"
            b"exit $(cat /results/child.status 2>/dev/null || echo 0)\n")


def child_argv(rec):
    path = os.path.join(rec.results, "child.argv")
    return open(path).read().split("\n")[:-1] if os.path.exists(path) else None


def running_job_probe(start):
    """Shell text: starts a job that runs a few seconds (an unreachable
    server), then prints its pid, the pid pidof finds under the name it was
    started as, the program file it runs and its words, and its exit status."""
    name = start.split()[0].rsplit("/", 1)[1]
    return ("%s >/results/job.txt 2>&1 & p=$!; sleep 1; echo pid=$p found=$(/bin/pidof %s); "
            "readlink /sim/proc/$p/exe; tr '\\0' ' ' < /sim/proc/$p/cmdline; echo; wait $p; echo rc=$?" % (start, name))


def test_job_restarts_as_the_memory_copy_with_the_same_words(recorder, build_dir):
    rec = recorder(version=INSTALLED)
    # A program path of 63 characters, the longest that is accepted.
    prog = "/var/" + "p" * 58
    assert len(prog) == 63
    res = rec.run("cp /usr/bin/update %s && " % prog +
                  running_job_probe("%s -tftp %s program -wait -loop" % (prog, SERVER)), timeout=60)
    out = lines(res.stdout)
    pid = out[0].split()[0].split("=")[1]
    assert out[0] == "pid=%s found=%s" % (pid, pid), res  # the same process, still found by its name
    assert out[1:4] == ["/tmp/memupdate", "%s -tftp %s program -wait -loop " % (prog, SERVER), "rc=255"], res
    assert rec.file("/tmp/memupdate") == open(os.path.join(build_dir, "src", "app", "update"), "rb").read()
    job = open(os.path.join(rec.results, "job.txt")).read()
    assert "Start update process: %s -tftp %s program -wait -loop " % (prog, SERVER) in lines(job), job


def test_memory_copy_does_not_copy_itself(recorder):
    rec = recorder(version=INSTALLED)
    res = rec.run("cp /usr/bin/update /tmp/memupdate && touch -d 2001-01-01 /tmp/memupdate && " +
                  running_job_probe("/tmp/memupdate -tftp %s program -wait -loop" % SERVER) +
                  "; date -r /tmp/memupdate +%Y", timeout=60)
    out = lines(res.stdout)
    assert out[1:5] == ["/tmp/memupdate", "/tmp/memupdate -tftp %s program -wait -loop " % SERVER, "rc=255",
                        "2001"], res


def test_program_path_of_64_characters_fails_with_the_reboot_sequence(recorder):
    rec = recorder(version=INSTALLED)
    prog = "/var/" + "p" * 59
    assert len(prog) == 64
    res = rec.run("cp /usr/bin/update %s && %s -tftp %s program -wait -loop" % (prog, prog, SERVER), timeout=60)
    assert res.returncode == 255, res
    assert lines(res.stdout)[0] == "read update link failed, error: File name too long", res
    assert not exists(rec, "/tmp/memupdate")
    assert len(rec.reboot_requests()) == 3
    assert not exists(rec, "/var/log/update.log")  # the log is not open yet


def test_second_job_is_refused_while_the_first_installs(recorder, package):
    rec = recorder(version=INSTALLED, servers=True)
    data = os.urandom(300 * KIB + 5)
    rec.serve("Program.bin", package([(4, 0, "Program.bin", data)]))
    # The first job is held up by a service that ignores SIGTERM (the services'
    # stop waits for it, a second at most); the second job starts once the
    # first has asked the services to stop, well within that second.
    rec.files = {"/tmp/service.sh": "trap '' TERM\nwhile :; do sleep 0.05; done\n"}
    res = rec.run("cp /bin/sh /tmp/daemon; (/tmp/daemon /tmp/service.sh &); "
                  "/usr/bin/update -tftp %s program -wait -loop >/results/first.txt 2>&1 & "
                  "until grep -q killall /results/calls.log 2>/dev/null; do sleep 0.01; done; "
                  "/usr/bin/update -tftp %s program -wait -loop; echo second=$?; wait $!; echo first=$?"
                  % (SERVER, SERVER), timeout=120)
    assert lines(res.stdout) == ["Update is running, please wait.", "second=255", "first=0", ""], res
    first = lines(open(os.path.join(rec.results, "first.txt")).read())
    assert "done!" in first and "update program success!" in first, first
    assert rec.read_flash(5, 0, len(data)) == data
    assert rec.reboot_requests() == []


def test_unknown_word_hands_the_request_to_the_package_tool(recorder, package):
    rec = recorder(version=INSTALLED, servers=True)
    rec.serve("Program.bin", package([(4, 0, "Program.bin", b"p" * 5000), (TOOL_POS, 0, "Update.bin", STAND_IN)]))
    open(os.path.join(rec.results, "child.status"), "w").write("5\n")
    res = rec.run(["/usr/bin/update", "-tftp", SERVER, "uImage", "-force", "-wait", "-x;y"], timeout=60)
    assert res.returncode == 5, res
    assert child_argv(rec) == ["/tmp/busybox", "update", "-local", "/tmp/", "uImage", "-f", "-w", "-x;y", "-loop"]
    cmd = "/tmp/busybox update -local /tmp/ uImage -f -w -x;y -loop"
    out = lines(res.stdout)
    assert "Launch update cmd (%s)" % cmd in out and "Launch update cmd (%s) failed" % cmd in out, out
    assert rec.file("/tmp/busybox") == STAND_IN
    assert not exists(rec, "/tmp/update_rate.log")  # no failure signal: the tool's status is the result
    assert not exists(rec, "/tmp/memupdate") and rec.reboot_requests() == []


def test_package_without_an_update_tool_cannot_be_handed_over(recorder, package):
    rec = recorder(version=INSTALLED, servers=True)
    rec.serve("Program.bin", package([(4, 0, "Program.bin", b"p" * 5000)]))
    res = rec.run(["/usr/bin/update", "-tftp", SERVER, "program", "-unknown"], timeout=60)
    assert res.returncode == 255, res
    assert "RelocateUpdate failed." in lines(res.stdout), res
    assert rec.file("/tmp/update_rate.log") == b"101"
    assert child_argv(rec) is None and not exists(rec, "/tmp/busybox")
