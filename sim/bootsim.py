# SPDX-License-Identifier: Apache-2.0
"""The boot loader of a slot board, as the virtual recorder simulates it.

Owns two things (docs/slots.md, "The boot loader's part"):
  - U-Boot's redundant environment: the codec of one copy (pack, unpack),
    which copy is current (current), and the two copies on the simulated
    flash (read_copies, load, store, store_both);
  - the boot decision (decide): the one model of target/uboot/boot.cmd,
    held to the script by tests/system/test_boot_decision.py.
The flash functions take the recorder (sim/vreclib.py: read_flash,
write_flash, erase_flash, is_bad, flash) and the layout's "env" rows of
<build>/sim/boards.json.
"""

import collections
import zlib

SLOTS = ("A", "B")
FULL = 3  # boot attempts of a fresh or reset slot
DIGITS = tuple("0123456789")
# Set by the script for the kernel it starts; never in a saved environment.
SCRIPT_VARS = ("slot", "bootargs")
HEADER = 5  # CRC-32 (little-endian, over the data area) and the flag byte

Copy = collections.namedtuple("Copy", "valid flag vars")


# ----- one copy ------------------------------------------------------------
def pack(env, env_size, flag):
    """One copy of env_size bytes: CRC, flag, "name=value\\0"... "\\0", the
    rest zero (as U-Boot's saveenv and libubootenv on an MTD device pad)."""
    data = b"".join(b"%s=%s\0" % (k.encode(), v.encode()) for k, v in env.items()) + b"\0"
    if len(data) > env_size - HEADER:
        raise ValueError("environment of %d bytes does not fit %d" % (len(data), env_size - HEADER))
    data += bytes(env_size - HEADER - len(data))
    return zlib.crc32(data).to_bytes(4, "little") + bytes([flag]) + data


def unpack(blob):
    """Copy(valid, flag, vars) of one copy's bytes; vars is {} when the CRC
    does not match (a blank, torn or foreign copy)."""
    data = blob[HEADER:]
    if len(blob) <= HEADER or zlib.crc32(data) != int.from_bytes(blob[:4], "little"):
        return Copy(False, blob[4] if len(blob) > 4 else None, {})
    out = {}
    for item in data.split(b"\0"):
        if not item:
            break  # the empty string after the last variable ends the list
        name, _, value = item.partition(b"=")
        out[name.decode("latin-1")] = value.decode("latin-1")
    return Copy(True, blob[4], out)


def current(copies, nor=False):
    """Index of the current copy of two, or None: only a valid copy counts.
    Of two valid copies, the flag bytes decide as U-Boot's environment driver
    of the flash kind does. NAND (and files): an incremental counter, 0
    follows 255, else the greater, equal ones the first. NOR (U-Boot's CFI
    flash, active 1 / obsolete 0, as measured against U-Boot 2023.01): 1/0
    the first, 0/1 the second, equal the first, else a copy of flag 255, else
    the second."""
    valid = [c.valid for c in copies]
    if not any(valid):
        return None
    if not all(valid):
        return valid.index(True)
    f0, f1 = copies[0].flag, copies[1].flag
    if nor:
        if (f0, f1) == (1, 0) or f0 == f1:
            return 0
        if (f0, f1) == (0, 1):
            return 1
        if 255 in (f0, f1):
            return 0 if f0 == 255 else 1
        return 1
    if (f0, f1) == (255, 0):
        return 1
    if (f0, f1) == (0, 255):
        return 0
    return 1 if f1 > f0 else 0


# ----- the two copies on the simulated flash -------------------------------
def _place(rec, row):
    """Offset of a copy in its partition: on NAND the first good erase block
    of its `sectors` blocks (None: all bad), on NOR the start."""
    if rec.flash != "nand":
        return 0
    for block in range(row["sectors"]):
        if not rec.is_bad(row["mtd"], block):
            return block * row["sector_size"]
    return None


def read_copies(rec, rows):
    """[Copy, Copy] of the two environment copies as the flash holds them."""
    out = []
    for row in rows:
        at = _place(rec, row)
        out.append(Copy(False, None, {}) if at is None else unpack(rec.read_flash(row["mtd"], at, row["env_size"])))
    return out


def load(rec, rows):
    """The current environment as a dict, or None without a valid copy."""
    copies = read_copies(rec, rows)
    at = current(copies, rec.flash == "nor")
    return None if at is None else dict(copies[at].vars)


def _write(rec, row, env, flag):
    at = _place(rec, row)
    if at is None:
        return False
    rec.erase_flash(row["mtd"], at, row["sector_size"])
    rec.write_flash(row["mtd"], pack(env, row["env_size"], flag), at)
    return True


def store(rec, rows, env):
    """Saves env as U-Boot's saveenv does: into the copy that is not current,
    erased first. NAND: flag = current's + 1 (mod 256). NOR: the new copy
    active (1), then the old copy's flag byte programmed to obsolete (0),
    U-Boot's NOR scheme, which libubootenv's NOR reading needs (it takes 255
    over 0). Returns the index of the copy written."""
    nor = rec.flash == "nor"
    copies = read_copies(rec, rows)
    cur = current(copies, nor)
    target = 0 if cur is None or cur == 1 else 1
    flag = 1 if nor else (0 if cur is None else (copies[cur].flag + 1) % 256)
    _write(rec, rows[target], env, flag)
    if nor and cur is not None:
        rec.write_flash(rows[cur]["mtd"], b"\0", _place(rec, rows[cur]) + 4)
    return target


def store_both(rec, rows, env):
    """The factory's environment: both copies valid, the first current."""
    for row, flag in zip(rows, (1, 0)):
        _write(rec, row, env, flag)


# ----- the boot decision -----------------------------------------------------
class Decision(collections.namedtuple("Decision", "slot tried saved")):
    """slot: the slot started (None: none did); tried: the slots whose kernel
    was started, in order; saved: the environment of each saveenv, in order
    (one per slot tried, the reset in the first)."""

    @property
    def env(self):
        return self.saved[-1] if self.saved else None


def order(env):
    """Rule 1: the words of BOOT_ORDER that are slot names, each once; none:
    A B."""
    out = []
    for word in env.get("BOOT_ORDER", "").split():
        if word in SLOTS and word not in out:
            out.append(word)
    return out or list(SLOTS)


def attempts(env, slot):
    """Rule 2: a count is one decimal digit; anything else (missing, empty,
    "03", "10", "-1", " 3") counts as 0 and stays as it is until a reset."""
    value = env.get("BOOT_%s_LEFT" % slot)
    return int(value) if value in DIGITS else 0


def decide(env, loads=None):
    """One boot of the stored environment env (a dict): rules 1 to 4 of the
    boot contract. loads: the slots whose kernel starts (default: every
    slot); a slot not in it is one whose start fails and returns."""
    loads = SLOTS if loads is None else tuple(loads)
    env = {k: v for k, v in env.items() if k not in SCRIPT_VARS}
    slots = order(env)
    left = {s: attempts(env, s) for s in SLOTS}
    if not any(left[s] for s in slots):  # rule 3: the reset
        for s in SLOTS:
            env["BOOT_%s_LEFT" % s] = str(FULL)
            left[s] = FULL
    tried, saved = [], []
    for s in slots:  # rule 4
        if left[s] == 0:
            continue
        env["BOOT_%s_LEFT" % s] = str(left[s] - 1)
        saved.append(dict(env))
        tried.append(s)
        if s in loads:
            return Decision(s, tried, saved)
    return Decision(None, tried, saved)
