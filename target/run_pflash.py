# SPDX-License-Identifier: Apache-2.0
"""Boots the emulated ARM recorder on QEMU virt's CFI flash and checks the
flash bank file after QEMU has gone.

Usage: python3 target/run_pflash.py GUEST_DIR RUN_NAME pflash|pflash_cut AB_TABLES

GUEST_DIR is build_guest.py's output made with the slot build of the NOR
slot board (its AB_NOR_BUILD and AB_TABLES arguments); AB_TABLES is the
same slot build's folder (its sim/boards.json has layout 14).

The board is run_guest.py's (virt, one CPU, the results disk) plus pflash
bank 1 (64 MiB), the board's flash, filled by the host (target/pflash.py:
random bytes and the two environment copies). Bank 0 gets no file: a file
there is firmware to QEMU, which then starts from bank 0 instead of the
kernel (and moves the PCI configuration space); without one it stays an
empty flash. QEMU's own device tree of this very machine, its flash node cut
down to bank 1, is passed back with -dtb, so physmap sees one 64 MiB chip.

"pflash": the guest reads the environment (update -slots) and runs the
writes of pflash.WRITES; the whole bank file is compared with what they must
leave. "pflash_cut": the guest starts one long flashcp, and QEMU is killed
(SIGKILL, a power cut) once part of it is in the bank file; the file must
hold what was programmed until then and nothing else changed.

Writes GUEST_DIR/RUN_NAME/{console.txt,results/,bank1.img,bank1.dtb,
times.json}; prints one line per failed check and
"RUN_NAME: N passed, M failed"; exits 1 when a check failed.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pflash  # noqa: E402
import run_guest  # noqa: E402

TIMEOUT = 900


def qemu_argv(guest, run, mode, dtb=None):
    append = ("console=ttyAMA0 panic=-1 rdinit=/init quiet loglevel=4 root=/dev/mtdblock5 rootfstype=jffs2 "
              "target.set=%s update.slot=%s" % (mode, pflash.BOOTED))
    machine = "virt" if dtb else "virt,dumpdtb=%s" % os.path.join(run, "qemu.dtb")
    argv = ["qemu-system-arm", "-M", machine, "-cpu", "cortex-a15", "-smp", "1", "-m", "1024",
            "-nographic", "-no-reboot", "-nic", "none", "-kernel", os.path.join(guest, "vmlinuz"),
            "-initrd", os.path.join(guest, "initrd.gz"), "-append", append,
            "-drive", "if=pflash,unit=1,format=raw,file=%s" % os.path.join(run, "bank1.img"),
            "-drive", "if=none,format=raw,file=%s,id=res" % os.path.join(run, "results.img"),
            "-device", "virtio-blk-device,drive=res"]
    return argv + (["-dtb", dtb] if dtb else [])


def prepare(guest, run, mode, tables):
    """The bank files, the results disk and the device tree; returns the
    bank as handed over."""
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(run)
    initial = pflash.initial_bank(tables)
    with open(os.path.join(run, "bank1.img"), "wb") as f:
        f.write(initial)
    with open(os.path.join(run, "results.img"), "wb") as f:
        f.truncate(run_guest.RESULTS_SIZE)
    # The same machine, asked for its device tree only.
    subprocess.run(qemu_argv(guest, run, mode), check=True, capture_output=True)
    with open(os.path.join(run, "qemu.dtb"), "rb") as f:
        dtb = pflash.bank1_dtb(f.read())
    with open(os.path.join(run, "bank1.dtb"), "wb") as f:
        f.write(dtb)
    return initial


def prefix_len(blob, want):
    """How many leading bytes of blob are want's."""
    step, n = 1 << 16, 0
    while n < len(want) and blob[n:n + step] == want[n:n + step]:
        n += step
    if n >= len(want):
        return len(want)
    while blob[n] == want[n]:  # within the first chunk that differs
        n += 1
    return n


class Cutter:
    """Kills QEMU once CUT_AFTER bytes of the cut's data are in bank 1."""

    def __init__(self, proc, bank_path, at, want):
        self.proc, self.bank_path, self.at, self.want = proc, bank_path, at, want
        self.seen = None
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def watch(self):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(self.bank_path, "rb") as f:
                f.seek(self.at)
                got = f.read(pflash.CUT_AFTER)
            if got == self.want[:pflash.CUT_AFTER]:
                self.proc.send_signal(signal.SIGKILL)
                self.seen = pflash.CUT_AFTER
                return
            time.sleep(0.05)


def boot(guest, run, mode, tables):
    """Runs QEMU; returns (times, the Cutter or None)."""
    argv = qemu_argv(guest, run, mode, os.path.join(run, "bank1.dtb"))
    t0 = time.monotonic()
    times, cutter = {}, None
    with open(os.path.join(run, "console.txt"), "wb") as log:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        watchdog = threading.Timer(TIMEOUT, proc.kill)
        watchdog.start()
        try:
            for line in proc.stdout:
                log.write(line)
                log.flush()
                text = line.decode("utf-8", "replace")
                if "guest: ready" in text:
                    times["boot_s"] = round(time.monotonic() - t0, 1)
                elif "guest: scenarios done" in text:
                    times["scenarios_s"] = round(time.monotonic() - t0 - times.get("boot_s", 0), 1)
                elif "pflash: cut from here" in text and cutter is None:
                    _, mtd, name, size = pflash.CUT
                    cutter = Cutter(proc, os.path.join(run, "bank1.img"), pflash.offset_of(tables, mtd),
                                    pflash.data(name, size))
                    times["cut_start_s"] = round(time.monotonic() - t0, 1)
                    cutter.thread.start()
            proc.wait(timeout=60)
        finally:
            watchdog.cancel()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    times["total_s"] = round(time.monotonic() - t0, 1)
    if cutter:
        times["cut_write_s"] = round(times["total_s"] - times["cut_start_s"], 1)
    return times, cutter


class Checks:
    def __init__(self):
        self.passed, self.failed = 0, []

    def expect(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed.append(what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_devices(chk, results, tables):
    """mtd0 is the whole bank of 256 KiB sectors; mtd1.. the layout's rows."""
    rows = {}
    for line in read(os.path.join(results, "pflash_sysfs")).decode().splitlines():
        dev, kind, size, erase, name = line.split(" ", 4)
        rows[int(dev[3:])] = (kind, int(size), int(erase), name)
    chk.expect(rows.get(0, ("",))[:3] == ("nor", pflash.BANK, pflash.SECTOR),
               "mtd0 is not a NOR device of 64 MiB with 256 KiB sectors: %r" % (rows.get(0),))
    for mtd, name, _, size in pflash.partitions(tables):
        chk.expect(rows.get(mtd) == ("nor", size, pflash.SECTOR, name),
                   "mtd%d is %r, not %s of 0x%x bytes" % (mtd, rows.get(mtd), name, size))


def case_rc(results, name):
    try:
        return int(read(os.path.join(results, "cases", name + ".rc")))
    except (OSError, ValueError):
        return None


def check_slots(chk, results):
    """update -slots read the active copy the host wrote, not the obsolete one."""
    cases = os.path.join(results, "cases")
    for name in ("pf_slots", "pf_slots_json"):
        chk.expect(case_rc(results, name) == 0, "%s: exit %r" % (name, case_rc(results, name)))
    try:
        state = json.loads(read(os.path.join(cases, "pf_slots_json.out")))
    except (OSError, ValueError) as exc:
        chk.expect(False, "pf_slots_json: no JSON (%s)" % exc)
        return
    env = pflash.ENV_ACTIVE
    want = {"booted": pflash.BOOTED, "order": env["BOOT_ORDER"].split(),
            "left": {s: int(env["BOOT_%s_LEFT" % s]) for s in ("A", "B")}}
    got = {"booted": state.get("booted"), "order": state.get("order"),
           "left": {s.get("name"): s.get("attempts_left") for s in state.get("slots", [])}}
    chk.expect(got == want, "pf_slots_json: %r, not the active copy's %r" % (got, want))


def check_writes(chk, run, results, tables, initial):
    for case, *_ in pflash.WRITES:
        chk.expect(case_rc(results, case) == 0, "%s: exit %r" % (case, case_rc(results, case)))
    got = read(os.path.join(run, "bank1.img"))
    want = pflash.expected_bank(tables, initial)
    chk.expect(got == want, "bank 1 differs from what the writes must leave at %s" % pflash.diff_ranges(got, want))


def check_cut(chk, run, tables, initial, cutter):
    """The bank holds the cut write's first bytes, erased or old bytes after
    them, and nothing else changed."""
    chk.expect(cutter is not None and cutter.seen, "QEMU was not killed during the write")
    _, mtd, name, size = pflash.CUT
    at = pflash.offset_of(tables, mtd)
    end = at + -(-size // pflash.SECTOR) * pflash.SECTOR
    got = read(os.path.join(run, "bank1.img"))
    want = pflash.data(name, size)
    done = prefix_len(got[at:at + size], want)
    chk.expect(pflash.CUT_AFTER <= done < size, "programmed at the cut: %d of %d bytes" % (done, size))
    chk.expect(got[:at] == initial[:at] and got[end:] == initial[end:],
               "bank 1 changed outside the cut write's sectors")
    erased = old = 0
    for s in range(at, end, pflash.SECTOR):
        lo = max(s, at + done)
        part = got[lo:s + pflash.SECTOR]
        if not part:
            continue
        if part == b"\xff" * len(part):
            erased += len(part)
        elif part == initial[lo:s + pflash.SECTOR] and lo == s:
            old += len(part)
        else:
            chk.expect(False, "cut sector at 0x%x is neither erased, programmed nor as before" % s)
    print("%s: QEMU killed with %d of %d bytes programmed at 0x%x; behind them %d bytes erased, %d as before" % (
        os.path.basename(run), done, size, at, erased, old))


def main():
    guest, name, mode, tables = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3], os.path.abspath(sys.argv[4])
    if mode not in ("pflash", "pflash_cut"):
        print("usage: run_pflash.py GUEST_DIR RUN_NAME pflash|pflash_cut AB_TABLES", file=sys.stderr)
        return 2
    run = os.path.join(guest, name)
    initial = prepare(guest, run, mode, tables)
    times, cutter = boot(guest, run, mode, tables)
    with open(os.path.join(run, "times.json"), "w") as f:
        json.dump(times, f)
    chk = Checks()
    if mode == "pflash_cut":
        check_cut(chk, run, tables, initial, cutter)
    else:
        results = os.path.join(run, "results")
        os.makedirs(results)
        try:
            with tarfile.open(os.path.join(run, "results.img"), "r:") as tar:
                run_guest.extract(tar, results)
        except tarfile.TarError as exc:
            print("%s: unreadable results from the guest (%s)" % (name, exc), file=sys.stderr)
        if not os.path.exists(os.path.join(results, "times")):
            print("%s: no results from the guest; see %s" % (name, os.path.join(run, "console.txt")), file=sys.stderr)
            return 2
        check_devices(chk, results, tables)
        check_slots(chk, results)
        check_writes(chk, run, results, tables, initial)
    for what in chk.failed:
        print("%s: %s" % (name, what))
    print("%s: %s" % (name, " ".join("%s %s s" % (k, v) for k, v in times.items())))
    print("%s: %d passed, %d failed" % (name, chk.passed, len(chk.failed)))
    return 1 if chk.failed else 0


if __name__ == "__main__":
    sys.exit(main())
