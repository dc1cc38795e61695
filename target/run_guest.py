# SPDX-License-Identifier: Apache-2.0
"""Boots the emulated ARM recorder once and collects what it wrote.

Usage: python3 target/run_guest.py GUEST_DIR RUN_NAME [CMDLINE_EXTRA [FLASH_FROM]]

GUEST_DIR is build_guest.py's output. The board is qemu-system-arm's "virt"
with one CPU (more is slower under emulation) and two virtio disks: the
results (a tar stream) and the flash dump (mtd0..mtd11 one after the other).
The kernel command line is ours: CMDLINE_EXTRA (default a yaffs2 root) is
what the tool reads from /proc/cmdline for the root file-system kind.
FLASH_FROM, a flash dump of an earlier run, is the flash disk's first
content (a boot that restores the chip from it reads it back).
Writes GUEST_DIR/RUN_NAME/{console.txt,results/,flash.img,times.json}.
"""

import json
import os
import shutil
import subprocess
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import layout  # noqa: E402

RESULTS_SIZE = 64 << 20
FLASH_SIZE = layout.CHIP_BLOCKS * layout.ERASE
TIMEOUT = 900


def extract(tar, dest):
    """Unpacks the guest's regular files and folders below dest, nothing else.

    The guest is ours, but its tar stream is still outside input: a member
    that is a link or a device, or whose name leaves dest, is skipped. (The
    standard library's extraction filters arrived after Debian 12's Python.)
    """
    for member in tar.getmembers():
        name = os.path.normpath(member.name)
        if os.path.isabs(name) or name == ".." or name.startswith("../") or not (member.isfile() or member.isdir()):
            continue
        member.name = name
        member.mode &= 0o755
        tar.extract(member, dest, set_attrs=member.isfile())


def main():
    guest = os.path.abspath(sys.argv[1])
    extra = sys.argv[3] if len(sys.argv) > 3 else "root=/dev/mtdblock5 rootfstype=yaffs2"
    run = os.path.join(guest, sys.argv[2])
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(run)
    res_img, flash_img = os.path.join(run, "results.img"), os.path.join(run, "flash.img")
    for path, size in ((res_img, RESULTS_SIZE), (flash_img, FLASH_SIZE)):
        with open(path, "wb") as f:
            f.truncate(size)
    if len(sys.argv) > 4:
        shutil.copyfile(sys.argv[4], flash_img)
    append = "console=ttyAMA0 panic=-1 rdinit=/init quiet loglevel=4 " + extra
    # virt probes virtio-mmio devices from the highest address, so the disk
    # named last on the command line is /dev/vda.
    cmd = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-smp", "1", "-m", "1024",
           "-nographic", "-no-reboot", "-nic", "none", "-kernel", os.path.join(guest, "vmlinuz"),
           "-initrd", os.path.join(guest, "initrd.gz"), "-append", append,
           "-drive", "if=none,format=raw,file=%s,id=flash" % flash_img, "-device", "virtio-blk-device,drive=flash",
           "-drive", "if=none,format=raw,file=%s,id=res" % res_img, "-device", "virtio-blk-device,drive=res"]
    t0 = time.monotonic()
    times = {}
    with open(os.path.join(run, "console.txt"), "wb") as log:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # A guest that hangs without a word is ended all the same.
        watchdog = threading.Timer(TIMEOUT, proc.kill)
        watchdog.start()
        try:
            deadline = t0 + TIMEOUT
            for line in proc.stdout:
                log.write(line)
                log.flush()
                text = line.decode("utf-8", "replace")
                if "guest: ready" in text:
                    times["boot_s"] = round(time.monotonic() - t0, 1)
                elif "guest: scenarios done" in text:
                    times["scenarios_s"] = round(time.monotonic() - t0 - times.get("boot_s", 0), 1)
                if time.monotonic() > deadline:
                    raise TimeoutError
            proc.wait(timeout=60)
        except (TimeoutError, subprocess.TimeoutExpired):
            proc.kill()
            proc.wait()
        finally:
            watchdog.cancel()
    if time.monotonic() - t0 >= TIMEOUT or proc.returncode is None:
        print("target: the guest did not finish within %d s" % TIMEOUT, file=sys.stderr)
        return 2
    times["total_s"] = round(time.monotonic() - t0, 1)
    results = os.path.join(run, "results")
    os.makedirs(results)
    try:
        with tarfile.open(res_img, "r:") as tar:
            extract(tar, results)
    except tarfile.TarError as exc:
        print("target: unreadable results from the guest (%s)" % exc, file=sys.stderr)
    if not os.path.exists(os.path.join(results, "times")):
        print("target: no results from the guest; see %s" % os.path.join(run, "console.txt"), file=sys.stderr)
        return 2
    with open(os.path.join(run, "times.json"), "w") as f:
        json.dump(times, f)
    print("target %s: boot %.1f s, scenarios %.1f s, total %.1f s" % (
        sys.argv[2], times.get("boot_s", -1), times.get("scenarios_s", -1), times["total_s"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
