# SPDX-License-Identifier: Apache-2.0
"""The recorder leaves the host untouched: its files, mounts, network and
processes; and the sandbox cannot reach the host's file system."""

import os
import signal
import subprocess
import time

HOST_PATHS = ["/tmp/Program.bin", "/tmp/update_rate.log", "/tmp/memupdate", "/tmp/busybox", "/tmp/reboot",
              "/var/log/update.log", "/var/runtime", "/.version", "/proc/rmc"]


def host_state():
    def stat(path):
        try:
            st = os.lstat(path)
            return (st.st_mode, st.st_size, st.st_mtime_ns)
        except FileNotFoundError:
            return None

    net = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True).stdout
    return {"paths": {p: stat(p) for p in HOST_PATHS}, "mounts": open("/proc/self/mountinfo").read(),
            "net": net, "var_log": sorted(os.listdir("/var/log"))}


def test_host_is_untouched_by_a_run_writing_the_same_paths(recorder, tmp_path):
    before = host_state()
    secret = tmp_path / "host-only"
    secret.write_text("host")
    sentinel = subprocess.Popen(["sleep", "60"])
    try:
        rec = recorder()
        script = ("echo pkg > /tmp/Program.bin; echo 5 > /tmp/update_rate.log; echo log >> /var/log/update.log; "
                  "mkdir -p /var/runtime/log; echo v > /.version; "
                  "busybox ip addr add 10.77.0.1/32 dev lo; busybox ip link add vrec0 type dummy 2>/dev/null; "
                  "mount -o remount,ro /dev/mtdblock3 /var/runtime; "
                  "killall -9 sleep; kill -TERM 1; kill -9 %d 2>/dev/null; echo kill-host=$?; "
                  "test -e %s; echo sees-host-file=$?; cd /; cd ..; ls /.oldroot 2>/dev/null; echo oldroot=$?; "
                  "sleep 0.2" % (sentinel.pid, secret))
        res = rec.run(script)
        assert "kill-host=1" in res.stdout and "sees-host-file=1" in res.stdout and "oldroot=1" in res.stdout, res
        assert rec.file("/tmp/Program.bin") == b"pkg\n"
        assert len(rec.reboot_requests()) == 1
        assert sentinel.poll() is None  # neither killall nor kill reached it
    finally:
        sentinel.send_signal(signal.SIGKILL)
        sentinel.wait()
    assert host_state() == before
    rec.close()
    assert not os.path.exists(rec.dir)


def test_the_tool_reboot_signal_reaches_only_the_recorder_init(recorder):
    rec = recorder()
    res = rec.run("kill -TERM 1; sleep 0.1; kill -TERM 1; sleep 0.1; echo alive")
    assert res.stdout == "alive\n"
    senders = [c["argv"][1] for c in rec.reboot_requests()]
    assert len(senders) == 2 and all(int(s) > 1 for s in senders)


def test_children_die_with_the_launcher(recorder):
    rec = recorder()
    marker = "60.%06d" % os.getpid()  # a sleep no other process has
    proc = subprocess.Popen(rec.command(["/bin/sh", "-c", "sleep %s; true" % marker]))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not _running(marker):
        time.sleep(0.02)
    assert _running(marker)
    proc.kill()  # the launcher's first process; everything below it goes
    proc.wait()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and _running(marker):
        time.sleep(0.02)
    assert not _running(marker)


def _running(marker):
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")[:2] == [b"sleep", marker.encode()]:
                    return True
            except OSError:
                pass
    return False
