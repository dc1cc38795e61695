# SPDX-License-Identifier: Apache-2.0
"""The pflash boot of the emulated ARM recorder: QEMU virt's CFI flash bank 1
(64 MiB at 0x04000000, bank width 4, 256 KiB sectors, Intel/Sharp command
set), driven by the kernel's own CFI driver (target/kmod.sh builds it) and
cut into the NOR slot layout 14.

Shared by the guest builder (target/build_guest.py: the slot tool, modules,
partition list, fw_env.config and data of the writes) and the runner
(target/run_pflash.py: the bank files, the device tree, the checks of the
bank file after QEMU has gone).

The layout comes from a slot build's tables (build/<preset>/sim/boards.json,
e.g. host-ab's). Device numbers are the layout's; a number it does not use
(mtd6) is a one-sector filler in the bank's unused tail, since the virtual
recorder's spares lie behind the chip.
"""

import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))
import bootsim  # noqa: E402
import vreclib  # noqa: E402

LAYOUT = 14
BANK = 64 << 20
BASE = 0x04000000  # bank 1 in QEMU virt's address map
SECTOR = 256 << 10
KIB = 1024
MODULES = ("cfi_util", "gen_probe", "cfi_cmdset_0001", "cfi_probe", "physmap")  # load order
SEED = 20261227

# The writes of the pflash scenario, in order: (case, device, data file or
# None for flash_eraseall, its size, flashcp's flash offset).
WRITES = [
    ("pf_flashcp_uboot", 1, "pf_uboot", 200 * KIB + 5, 0),
    ("pf_flashcp_kernel_a", 4, "pf_kernel_a", 700 * KIB + 13, 0),
    ("pf_flashcp_program_b", 10, "pf_program_b", 1024 * KIB + 3, 0x40000),
    ("pf_eraseall_custom", 8, None, 0, 0),
]
# The power cut: a write of this many bytes into program_a, ended by SIGKILL
# of QEMU once CUT_AFTER bytes of it are in the bank file.
CUT = ("pf_cut_program_a", 5, "pf_cut", 8 << 20)
CUT_AFTER = 1 << 20

# The environment the host writes into both copies: the active one (flag 1)
# at env, an older, obsolete one (flag 0) at backenv. Only the active one
# may be read.
ENV_ACTIVE = {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "2"}
ENV_OBSOLETE = {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "1", "BOOT_B_LEFT": "3"}
BOOTED = "B"


def partitions(tables):
    """[(mtd, name, bank offset, size)] of mtd1..mtd10: the layout's rows;
    a number without a row becomes a one-sector filler after the last row."""
    _, parts = vreclib.partitions(LAYOUT, "nor", tables)
    used = [p for p in parts[1:] if p[2] + p[3] <= BANK]
    last = max(p[0] for p in used)
    free = max(off + size for _, _, off, size in used)
    out = []
    for idx, name, off, size in parts[1:last + 1]:
        if off + size > BANK:
            name, off, size, free = "spare%d" % idx, free, SECTOR, free + SECTOR
        out.append((idx, name, off, size))
    assert free <= BANK, hex(free)
    return out


def mtdpart_args(tables):
    return " ".join("%s:0x%x:0x%x" % (name, off, size) for _, name, off, size in partitions(tables))


def offset_of(tables, mtd):
    return {m: off for m, _, off, _ in partitions(tables)}[mtd]


def env_rows(tables):
    return vreclib.layout_table(LAYOUT, tables)["slots"]["env"]


def initial_bank(tables):
    """Bank 1 as the host hands it over: random bytes everywhere (a stray
    write shows), the two environment copies in their first sector."""
    bank = bytearray(random.Random(SEED).randbytes(BANK))
    for row, env, flag in zip(env_rows(tables), (ENV_ACTIVE, ENV_OBSOLETE), (1, 0)):
        at = offset_of(tables, row["mtd"])
        copy = bootsim.pack(env, row["env_size"], flag)
        bank[at:at + row["sector_size"]] = copy + b"\xff" * (row["sector_size"] - len(copy))
    return bank


def data(name, size):
    return random.Random("%d:%s" % (SEED, name)).randbytes(size)


def guest_inputs(stage, put, copy, ab_build, tables, kmod):
    """The pflash parts of the initramfs (the branch "target.set=pflash*" of
    target/init.sh): the slot tool, the CFI modules, the partition list,
    fw_env.config, the data files and the write list."""
    copy(stage, os.path.join(ab_build, "src", "app", "update"), "/opt/abnor/update")
    for m in MODULES:
        copy(stage, os.path.join(kmod, m + ".ko"), "/modules/%s.ko" % m, 0o644)
    put(stage, "/scenarios/pflash_modules", "".join(m + "\n" for m in MODULES))
    put(stage, "/scenarios/pflash_mtdpart.args", mtdpart_args(tables) + "\n")
    put(stage, "/scenarios/pflash_fw_env.config", vreclib.fw_env_config(LAYOUT, tables))
    lines = []
    for case, mtd, name, size, at in WRITES + [CUT + (0,)]:
        if name:
            put(stage, "/scenarios/data/" + name, data(name, size))
        if case != CUT[0]:
            lines.append("%s %d %s 0x%x\n" % (case, mtd, name or "-", at))
    put(stage, "/scenarios/pflash_writes", "".join(lines))
    copy(stage, os.path.join(HERE, "scenarios_pflash.sh"), "/scenarios/run_pflash.sh")
    copy(stage, os.path.join(HERE, "scenarios_pflash_cut.sh"), "/scenarios/run_pflash_cut.sh")
    put(stage, "/scenarios/pflash_cut", "%d %s\n" % (CUT[1], CUT[2]))
    return ["/opt/abnor/update"]


FDT_MAGIC, FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 0xd00dfeed, 1, 2, 3, 4, 9


def bank1_dtb(dtb):
    """QEMU virt's device tree with its flash node describing bank 1 only.

    QEMU reports both banks as one "cfi-flash" node with two reg entries,
    which physmap joins into one 128 MiB device; the board's flash is bank 1
    alone, /dev/mtd0 of 64 MiB. The reg property is shortened in place to
    its second entry and the freed bytes become NOP tokens, so no offset in
    the blob moves."""
    magic, _, off_struct, off_strings = struct.unpack_from(">4I", dtb)
    if magic != FDT_MAGIC:
        raise ValueError("not a flattened device tree")
    out = bytearray(dtb)
    pos, path, done = off_struct, [], False
    while True:
        (tok,) = struct.unpack_from(">I", dtb, pos)
        pos += 4
        if tok == FDT_BEGIN_NODE:
            end = dtb.index(b"\0", pos)
            path.append(dtb[pos:end].decode())
            pos = (end + 4) & ~3
        elif tok == FDT_END_NODE:
            path.pop()
        elif tok == FDT_PROP:
            length, nameoff = struct.unpack_from(">II", dtb, pos)
            name = dtb[off_strings + nameoff:dtb.index(b"\0", off_strings + nameoff)].decode()
            value = pos + 8
            if len(path) == 2 and path[1].startswith("flash@") and name == "reg":
                banks = struct.unpack_from(">8I", dtb, value) if length == 32 else None
                if banks != (0, 0, 0, BANK, 0, BASE, 0, BANK):
                    raise ValueError("unexpected flash banks in QEMU's device tree: %r" % (banks,))
                struct.pack_into(">I", out, pos, 16)
                out[value:value + 16] = dtb[value + 16:value + 32]
                out[value + 16:value + 32] = struct.pack(">4I", *[FDT_NOP] * 4)
                done = True
            pos = (value + length + 3) & ~3
        elif tok == FDT_END:
            break
        elif tok != FDT_NOP:
            raise ValueError("bad device tree token %d at %d" % (tok, pos - 4))
    if not done:
        raise ValueError("no flash node in QEMU's device tree")
    # QEMU dumps the tree with 1 MiB of free space at its end; handed back
    # that large (plus QEMU's room for its /chosen), the kernel's early
    # mapping of the tree does not reach its end and the boot stops without
    # a word. The strings block is the last one: the tree ends with it.
    off_rsv, size_strings, size_struct = (struct.unpack_from(">I", dtb, at)[0] for at in (16, 32, 36))
    if not off_rsv < off_struct and off_struct + size_struct <= off_strings:
        raise ValueError("unexpected block order in QEMU's device tree")
    total = off_strings + size_strings
    struct.pack_into(">I", out, 4, total)
    return bytes(out[:total])


def expected_bank(tables, initial):
    """Bank 1 after the pflash scenario: flashcp erases the sectors its data
    covers and programs the data; flash_eraseall erases the partition."""
    bank = bytearray(initial)
    for _, mtd, name, size, at in WRITES:
        start = offset_of(tables, mtd) + at
        if name is None:
            size = {m: s for m, _, _, s in partitions(tables)}[mtd]
            bank[start:start + size] = b"\xff" * size
            continue
        erase_end = start + -(-size // SECTOR) * SECTOR
        bank[start:erase_end] = b"\xff" * (erase_end - start)
        bank[start:start + size] = data(name, size)
    return bank


def diff_ranges(got, want, limit=8):
    """The first differing ranges of two equal-length blobs, as text."""
    out, i, n = [], 0, len(want)
    step = 4096
    while i < n and len(out) < limit:
        if got[i:i + step] == want[i:i + step]:
            i += step
            continue
        start = i
        while i < n and got[i:i + step] != want[i:i + step]:
            i += step
        out.append("0x%x..0x%x" % (start, min(i, n)))
    return ", ".join(out)
