# SPDX-License-Identifier: Apache-2.0
"""The slot boot decision in real U-Boot against the model.

U-Boot 2023.01 from Debian's source (target/uboot/build.sh: the slot board
of layout 14 on QEMU's virt machine, bootcmd = boot.cmd) boots a bank 1
whose two environment copies bootsim wrote. The slots tried (every one with
attempts left: the flash holds no kernel, so each start fails and returns)
and both copies U-Boot leaves behind must be what sim/bootsim.py decide()
and store() make of the same bank, and fw_printenv must read what U-Boot
saved. Needs the U-Boot build (UPDATE_UBOOT_DIR, default build/uboot) and
qemu-system-arm. A save programs the environment's 256 KiB sector word by
word, about 20 s under emulation, so a case takes up to 45 s: run them in
parallel (pytest -n).
"""

import os
import re
import shutil
import subprocess
import sys
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import bootsim  # noqa: E402

UBOOT_DIR = os.environ.get("UPDATE_UBOOT_DIR", os.path.join(ROOT, "build", "uboot"))
QEMU = shutil.which("qemu-system-arm")
if not os.path.exists(os.path.join(UBOOT_DIR, "u-boot.bin")) or not os.path.exists(
        os.path.join(UBOOT_DIR, "default.env")):
    pytest.skip("no U-Boot build in %s (target/uboot/build.sh, or set UPDATE_UBOOT_DIR)" % UBOOT_DIR,
                allow_module_level=True)
if QEMU is None:
    pytest.skip("qemu-system-arm not installed", allow_module_level=True)

BANK_SIZE = 64 << 20  # QEMU virt's pflash bank: the file must be exactly this
# Layout 14's env partitions (qemu_arm_slots.config places U-Boot's copies there).
ROWS = [{"mtd": 0x80000, "env_size": 0x10000, "sector_size": 0x40000, "sectors": 1},
        {"mtd": 0xc0000, "env_size": 0x10000, "sector_size": 0x40000, "sectors": 1}]
# Set by U-Boot itself at every start (its device tree, its console), so in
# every environment it saves; the model knows nothing of them.
RUNTIME = ("fdtcontroladdr", "stdin", "stdout", "stderr")
BOOT_TIMEOUT = 240  # a save takes about 20 s (below), a boot up to two; a loaded machine


def default_env():
    with open(os.path.join(UBOOT_DIR, "default.env")) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


class Bank:
    """Bank 1 as bootsim's flash: a "partition" is its offset in the bank."""
    flash = "nor"

    def __init__(self, data):
        self.data = bytearray(data)

    def read_flash(self, mtd, offset, length):
        return bytes(self.data[mtd + offset:mtd + offset + length])

    def write_flash(self, mtd, data, offset=0):
        self.data[mtd + offset:mtd + offset + len(data)] = data

    def erase_flash(self, mtd, offset, length):
        self.write_flash(mtd, b"\xff" * length, offset)

    def is_bad(self, mtd, block):
        return False


def bank_with(copies):
    """A blank bank with each copy given as (vars, flag), None (blank) or
    "torn" (an environment with a bad CRC)."""
    bank = Bank(b"\xff" * BANK_SIZE)
    for row, copy in zip(ROWS, copies):
        if copy is None:
            continue
        if copy == "torn":
            blob = bytearray(bootsim.pack({"BOOT_ORDER": "B A"}, row["env_size"], 1))
            blob[100] ^= 1
        else:
            blob = bootsim.pack(copy[0], row["env_size"], copy[1])
        bank.write_flash(row["mtd"], bytes(blob))
    return bank


def boot(path):
    """Boots U-Boot on bank file `path` until its prompt (the end of
    bootcmd); returns the console."""
    argv = [QEMU, "-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-nographic", "-bios",
            os.path.join(UBOOT_DIR, "u-boot.bin"), "-drive", "if=pflash,unit=1,format=raw,file=" + path,
            "-net", "none"]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out, end = b"", time.monotonic() + BOOT_TIMEOUT
    os.set_blocking(proc.stdout.fileno(), False)
    try:
        while b"\n=> " not in out and time.monotonic() < end and proc.poll() is None:
            chunk = proc.stdout.read()
            if chunk:
                out += chunk
            else:
                time.sleep(0.05)
    finally:
        proc.terminate()  # QEMU ends on SIGTERM with its writes in the file
        proc.wait(10)
    text = out.decode("latin-1")
    assert "\n=> " in text, "no prompt within %d s:\n%s" % (BOOT_TIMEOUT, text)
    return text


def copies_of(bank):
    """[(valid, flag, vars without U-Boot's runtime ones)] of both copies."""
    return [(c.valid, c.flag, {k: v for k, v in c.vars.items() if k not in RUNTIME})
            for c in bootsim.read_copies(bank, ROWS)]


# (case, BOOT_* and stray variables of the stored environment). The board's
# default environment comes with each (the factory saves it with them).
ENVS = [
    ("factory", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3"}),
    ("switched to B", {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "2", "BOOT_B_LEFT": "3"}),
    ("B used up", {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "1", "BOOT_B_LEFT": "0"}),
    ("both used up: reset", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "0", "BOOT_B_LEFT": "0"}),
    ("order of one used-up slot: reset", {"BOOT_ORDER": "B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "0"}),
    ("junk order", {"BOOT_ORDER": "C,D x", "BOOT_A_LEFT": "1", "BOOT_B_LEFT": "2"}),
    ("repeated and foreign words", {"BOOT_ORDER": "x B B A", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "1"}),
    ("counts missing", {"BOOT_ORDER": "A B"}),
    ("odd counts kept", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "03", "BOOT_B_LEFT": "2"}),
    ("odd counts only: reset", {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "x", "BOOT_B_LEFT": " 3"}),
    ("hex and sign are 0", {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "a", "BOOT_B_LEFT": "-1"}),
    ("nine", {"BOOT_ORDER": "A", "BOOT_A_LEFT": "9", "BOOT_B_LEFT": "10"}),
    ("stale script variables", {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3", "slot": "A",
                                "bootargs": "root=/dev/old"}),
]

OLD = {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "1", "BOOT_B_LEFT": "0"}
NEW = {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "2"}
# (case, copy 1, copy 2): (variables, flag), None (blank) or "torn".
COPIES = [
    ("active, obsolete", (NEW, 1), (OLD, 0)),
    ("obsolete, active", (OLD, 0), (NEW, 1)),
    ("both active: the first", (NEW, 1), (OLD, 1)),
    ("both obsolete: the first", (NEW, 0), (OLD, 0)),
    ("only the first valid", (NEW, 1), None),
    ("only the second valid", None, (NEW, 0)),
    ("first torn", "torn", (NEW, 0)),
    ("second torn", (NEW, 0), "torn"),
    ("no valid copy: the default environment", "torn", None),
    ("erased flag, obsolete", (NEW, 255), (OLD, 0)),
    ("obsolete, erased flag", (OLD, 0), (NEW, 255)),
    ("counter flags 5, 6", (OLD, 5), (NEW, 6)),
    ("counter flags 6, 5", (NEW, 6), (OLD, 5)),
]


def run_case(tmp_path, copies):
    """Boots the bank of `copies`; returns (console, model decision, bank
    after U-Boot, bank after the model's saves)."""
    bank = bank_with(copies)
    path = str(tmp_path / "bank1.img")
    with open(path, "wb") as f:
        f.write(bank.data)
    console = boot(path)
    with open(path, "rb") as f:
        after = Bank(f.read())
    assert len(after.data) == BANK_SIZE
    stored = bootsim.load(bank, ROWS)
    decision = bootsim.decide(default_env() if stored is None else stored, loads=set())
    for env in decision.saved:
        bootsim.store(bank, ROWS, env)
    return console, decision, after, bank


def check(console, decision, after, model):
    tried = re.findall(r"^slot boot: starting (\S+)\r?$", console, re.M)
    assert tried == decision.tried, console
    assert "slot boot: no slot started" in console and "Failed" not in console, console
    assert console.count("Saving Environment to Flash") == len(decision.saved), console
    assert copies_of(after) == copies_of(model)
    cur = bootsim.current(bootsim.read_copies(after, ROWS), nor=True)
    assert bootsim.read_copies(after, ROWS)[cur].vars.keys() >= set(RUNTIME)


@pytest.mark.parametrize("case,env", ENVS, ids=[e[0] for e in ENVS])
def test_uboot_decides_as_the_model(tmp_path, case, env):
    """Both copies the factory's (active, obsolete), the variables of the
    table: the same slots tried in order, the same copies saved."""
    stored = dict(default_env(), **env)
    check(*run_case(tmp_path, [(stored, 1), (stored, 0)]))


@pytest.mark.parametrize("case,first,second", COPIES)
def test_uboot_picks_the_copy_bootsim_picks(tmp_path, case, first, second):
    """Copies of different ages, flags in each order, a torn or blank copy:
    U-Boot boots from the copy bootsim calls current and saves where
    bootsim's store() would."""
    base = default_env()
    copies = [c if c in (None, "torn") else (dict(base, **c[0]), c[1]) for c in (first, second)]
    check(*run_case(tmp_path, copies))


def test_libubootenv_reads_what_uboot_saved(tmp_path):
    """fw_printenv on the bank file (layout 14's two places) prints U-Boot's
    current copy, after one boot and after a second one."""
    stored = dict(default_env(), BOOT_ORDER="B A", BOOT_A_LEFT="3", BOOT_B_LEFT="1")
    path = str(tmp_path / "bank1.img")
    with open(path, "wb") as f:
        f.write(bank_with([(stored, 1), (stored, 0)]).data)
    config = tmp_path / "fw_env.config"
    config.write_text("".join("%s 0x%x 0x%x 0x%x 1\n" % (path, r["mtd"], r["env_size"], r["sector_size"])
                              for r in ROWS))
    (tmp_path / "none.env").write_text("")
    for _ in range(2):
        boot(path)
        with open(path, "rb") as f:
            after = Bank(f.read())
        copies = bootsim.read_copies(after, ROWS)
        res = subprocess.run(["/usr/bin/fw_printenv", "-c", str(config), "-f", str(tmp_path / "none.env")],
                             capture_output=True, text=True)
        assert res.returncode == 0, res
        printed = dict(line.split("=", 1) for line in res.stdout.splitlines())
        assert printed == copies[bootsim.current(copies, nor=True)].vars
