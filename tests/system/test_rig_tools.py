# SPDX-License-Identifier: Apache-2.0
"""The recorder's device-tool simulators: what they do, what they record,
and the exit statuses a test chooses for them."""

import os

import vreclib

KIB = 1024


def test_nand_tools_write_the_range_they_are_given(recorder):
    rec = recorder()
    image = os.urandom(300 * KIB)
    rec.files = {"/tmp/Program.bin": image}
    rec.add_fault("bad", 4, 0)
    res = rec.run("/usr/sbin/nandwrite -p /dev/mtd4 -g 1000 -l 140000 -m /tmp/Program.bin && "
                  "/usr/sbin/nandwrite_mboot -g 7 -l 5000 -m /tmp/Program.bin && "
                  "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 10 -s 20 /tmp/Program.bin")
    assert res.returncode == 0, res
    block = 128 * KIB
    # block 0 of mtd4 is bad: the image starts in block 1, its last page padded
    assert rec.read_flash(4, 0, block) == b"\xff" * block
    assert rec.read_flash(4, block, 140000) == image[1000:141000]
    assert rec.read_flash(4, block + 140000, 2048) == b"\xff" * 2048
    assert rec.read_flash(1, 0, 5120) == image[7:5007] + b"\xff" * 120
    assert open(rec.results + "/ubi0_0.img", "rb").read() == image[10:30]
    assert [c["argv"] for c in rec.calls()] == [
        ["/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "1000", "-l", "140000", "-m", "/tmp/Program.bin"],
        ["/usr/sbin/nandwrite_mboot", "-g", "7", "-l", "5000", "-m", "/tmp/Program.bin"],
        ["/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "10", "-s", "20", "/tmp/Program.bin"]]


def test_nandwrite_refuses_flash_that_is_not_erased(recorder):
    rec = recorder()
    rec.files = {"/tmp/img": b"\1" * 4096}
    res = rec.run("/usr/sbin/nandwrite -o /dev/mtd5 -m /tmp/img; echo $?; /usr/sbin/nandwrite -o /dev/mtd5 -m /tmp/img;"
                  " echo $?")
    assert res.stdout.split() == ["0", "1"]
    assert [c["status"] for c in rec.calls("nandwrite")] == [0, 1]


def test_chosen_statuses_fail_the_chosen_calls(recorder):
    rec = recorder()
    rec.files = {"/tmp/img": b"\2" * 2048}
    rec.set_status("nandwrite", 0, 0, 5, 0)
    rec.set_status("mount", 3)
    rec.set_status("busybox", 7)
    script = ("for n in 0 1 2 3 4; do /usr/sbin/nandwrite -p /dev/mtd9 -m /tmp/img; echo $?; done; "
              "/bin/mount -o remount,ro /dev/mtdblock3 /var/runtime; echo $?; "
              "/bin/busybox flashcp -g 0 /tmp/img /dev/mtd9; echo $?")
    res = rec.run(script)
    # calls 1, 2, 4 and 5 act (the 2nd and 5th meet programmed pages), the 3rd fails as chosen
    assert res.stdout.split() == ["0", "1", "5", "1", "1", "3", "7"]
    assert [c["status"] for c in rec.calls("nandwrite")] == [0, 1, 5, 1, 1]


def test_record_keeping_tools(recorder):
    rec = recorder()
    rec.files = {"/tmp/cfginfo.txt": b"LANG=2\n", "/tmp/logo.gz": b"\x1f\x8b logo"}
    res = rec.run("/usr/sbin/loadtools /tmp/cfginfo.txt CfgInfo && /usr/sbin/flash_tool w /tmp/logo.gz && "
                  "/sbin/reboot && /tmp/reboot && sh -c 'reboot' && echo still-running")
    assert res.stdout == "still-running\n", res
    assert open(rec.results + "/records/CfgInfo", "rb").read() == b"LANG=2\n"
    assert open(rec.results + "/flash_tool/logo.gz", "rb").read() == b"\x1f\x8b logo"
    assert [(c["tool"], c["argv"][0]) for c in rec.calls()] == [
        ("loadtools", "/usr/sbin/loadtools"), ("flash_tool", "/usr/sbin/flash_tool"),
        ("reboot", "/sbin/reboot"), ("reboot", "/tmp/reboot"), ("reboot", "reboot")]


def test_killall_and_pidof_see_the_recorder_processes(recorder):
    rec = recorder()
    # /bin/sh searches PATH, so "killall" is the simulator, not the BusyBox applet
    # The shells forked for the two sleeps exec them a moment later on a busy machine: pidof is
    # asked again for up to 5 s before its count is taken.
    res = rec.run("sleep 30 & sleep 31 & for i in $(seq 50); do [ $(pidof sleep | wc -w) -ge 2 ] && break; "
                  "sleep 0.1; done; pidof sleep | wc -w; sh -c 'killall daemon core'; echo $?; "
                  "killall -9 sleep; echo $?; sleep 0.1; pidof sleep; echo $?; ps -o pid,args | awk '$1 == 1' | grep -c 'init -- /bin/sh'")
    assert res.stdout.split() == ["2", "1", "0", "1", "1"], res
    assert [c["argv"] for c in rec.calls("killall")] == [["killall", "daemon", "core"], ["killall", "-9", "sleep"]]


def test_system_busybox_hands_flash_applets_to_the_tool(recorder):
    rec = recorder()
    res = rec.run("/bin/busybox echo from-busybox; /bin/busybox flash_eraseall /nonexistent; echo $?")
    lines = res.stdout.splitlines()
    assert lines[0] == "from-busybox"
    assert lines[-1] != "0"
    assert [c["argv"] for c in rec.calls("busybox")] == [["/bin/busybox", "flash_eraseall", "/nonexistent"]]
    # the tool ran (its applet's message, not Debian BusyBox's)
    assert "update: " in res.stderr or "update" in res.stdout + res.stderr


def test_init_snapshots_tmp_and_var_and_passes_the_status_on(recorder):
    rec = recorder(devcap="<devcap/>", env="MAC=00:11:22:33:44:55\n")
    res = rec.run("echo 42 > /tmp/update_rate.log; cat /proc/env >> /var/log/update.log; "
                  "cat /var/devcap/devcap.xml >> /var/log/update.log; exit 3")
    assert res.returncode == 3
    assert rec.file("/tmp/update_rate.log") == b"42\n"
    assert rec.file("/var/log/update.log") == b"MAC=00:11:22:33:44:55\n<devcap/>"
    assert open(rec.results + "/exit_status").read() == "3\n"


def test_a_terminal_on_request(recorder):
    rec = recorder()
    res = rec.run("tty >/dev/null && echo on-a-tty; read answer; echo got=$answer", input=b"yes\r", tty=True)
    assert "on-a-tty" in res.stdout and "got=yes" in res.stdout, res
    assert rec.run("tty").stdout == "not a tty\n"


# The tools the program's fixed shell command lines start, by the word the
# shell finds on its command path, and the one they start by its location.
SHELL_TOOLS = ("cat", "grep", "tar", "flash_tool", "killall", "ln", "loadtools", "mkdir", "unzip", "mount", "mv",
               "rm", "sleep", "reboot", "chmod", "cp")


def test_every_device_tool_of_the_tool_is_in_place(recorder):
    """Each tool location the program starts by absolute path exists and runs,
    and each tool its shell command lines name is found by the shell."""
    import re
    header = open(os.path.join(os.path.dirname(__file__), "..", "..", "src", "platform", "paths.h")).read()
    tools = [p for p in re.findall(r'constexpr const char\* k\w+ = "(/[^"]+)";', header)
             if p.startswith(("/bin/", "/sbin/", "/usr/"))] + ["/tmp/reboot"]
    assert "/usr/sbin/nandwrite" in tools and "/usr/bin/ftpget" in tools
    rec = recorder()
    res = rec.run("for t in %s; do test -x $t || echo missing $t; done; "
                  "for w in %s; do command -v $w >/dev/null || echo missing $w; done; /usr/bin/tftp 2>&1 | head -1; "
                  "/usr/bin/unzip 2>&1 | head -1" % (" ".join(tools), " ".join(SHELL_TOOLS)))
    assert "missing" not in res.stdout, res
    assert res.stdout.startswith("BusyBox v"), res


def test_reset_file_keeps_what_was_written(recorder):
    rec = recorder()
    assert rec.run("printf r > /proc/rmc/test; cat /proc/rmc/test").stdout == "r"
    assert rec.rmc_test() == b"r"
    rec = recorder(rmc=False)
    assert rec.run("test -e /proc/rmc/test; echo $?").stdout == "1\n"


def test_launcher_command_line(build_dir, tmp_path):
    """sim/vrec, as the README uses it: files in, faults and statuses set,
    exit status passed on, results kept."""
    import subprocess
    import sys
    vrec = os.path.join(os.path.dirname(__file__), "..", "..", "sim", "vrec")
    (tmp_path / "img").write_bytes(b"\x11" * 4096)
    (tmp_path / "version").write_text("PUB:B0122P20\n")
    res = subprocess.run(
        [sys.executable, vrec, "--build", build_dir, "--layout", "8", "--version-file", str(tmp_path / "version"),
         "--put", "%s:/tmp/img" % (tmp_path / "img"), "--fault", "bad:4:0", "--status", "loadtools=9",
         "--results", str(tmp_path / "res"), "run", "/bin/sh", "-c",
         "/usr/bin/update -version | head -1; /usr/sbin/nandwrite -p /dev/mtd4 -m /tmp/img; "
         "/usr/sbin/loadtools /tmp/img ManuInfo; exit $?"],
        capture_output=True, text=True, timeout=60)
    assert res.returncode == 9, res
    assert res.stdout.splitlines()[0] == "Current version: B0122P20"
    assert "Bad block at 0" in res.stdout
    calls = (tmp_path / "res" / "calls.log").read_text().splitlines()
    assert len(calls) == 2 and '"status": 9' in calls[1]
    layout8_mtd4 = vreclib.partitions(8)[1][4]
    with open(tmp_path / "res" / "flash" / "chip.img", "rb") as f:  # stored inverted
        f.seek(layout8_mtd4[2] + 128 * KIB)  # block 0 is bad
        assert bytes(255 - b for b in f.read(4096)) == b"\x11" * 4096
