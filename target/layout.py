# SPDX-License-Identifier: Apache-2.0
"""The emulated ARM recorder's flash: a nandsim chip of 128 MiB with 128 KiB
erase blocks and 2 KiB pages, cut into /dev/mtd0 ... /dev/mtd11 by nandsim's
"parts=" (sizes in erase blocks, partitions one after the other).

The partitions the tool writes (mtd1 to mtd8) have the sizes of flash layout 9.
nandsim cannot make overlapping partitions, so /dev/mtd0, the whole chip in
layout 9 (used only by whole-chip NOR boards), is a stand-in of 6 blocks, and
mtd9 to mtd11 are the spare partitions of four blocks the virtual recorder
also has; the parts fill the chip exactly. Shared by the guest builder and the
host-side checker."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
import vreclib  # noqa: E402

NAND_ID = "0x20,0xf1,0x00,0x1d"
ERASE = 0x20000
PAGE = 2048
CHIP_BLOCKS = 1024
MTD0_BLOCKS = 6

# Factory-bad blocks: (partition, block within it).
BAD_BLOCKS = [(5, 2), (10, 1)]
# Worn blocks: (partition, block, erases that still succeed); the next fails.
WEAK_BLOCKS = [(10, 3, 1)]


def blocks():
    """Sizes of mtd0..mtd11 in erase blocks."""
    geom, parts = vreclib.partitions(9, "nand")
    assert geom["erasesize"] == ERASE
    sizes = [size // ERASE for _, _, _, size in parts]
    sizes[0] = MTD0_BLOCKS
    assert sum(sizes) == CHIP_BLOCKS, sizes
    return sizes


def starts():
    """First erase block of each partition on the chip."""
    out, at = [], 0
    for n in blocks():
        out.append(at)
        at += n
    return out


def nandsim_args():
    bad = ",".join(str(starts()[mtd] + blk) for mtd, blk in BAD_BLOCKS)
    weak = ",".join("%d:%d" % (starts()[mtd] + blk, n) for mtd, blk, n in WEAK_BLOCKS)
    return "id_bytes=%s parts=%s badblocks=%s weakblocks=%s" % (NAND_ID, ",".join(map(str, blocks())), bad, weak)


def names():
    _, parts = vreclib.partitions(9, "nand")
    return [name for _, name, _, _ in parts]


# The NOR boot: the kernel's mtdram as /dev/mtd0, a chip with the 64 KiB
# erase blocks of layout 10, long enough for the layout's 16 MiB and the four
# spare partitions of four blocks behind it (the virtual recorder's chip has
# the same spares at the same offsets). mtd1..mtd11 are added as partitions of
# it (target/mtdpart.c), so mtd0 is the whole chip as on the recorder.
NOR_LAYOUT = 10


def nor_geometry():
    """(chip size, erase size, [(index, name, offset, size)]) of the NOR boot."""
    geom, parts = vreclib.partitions(NOR_LAYOUT, "nor")
    return geom["chip"], geom["erasesize"], parts


def mtdram_args():
    chip, erase, _ = nor_geometry()
    return "total_size=%d erase_size=%d" % (chip // 1024, erase // 1024)


def mtdpart_args():
    _, _, parts = nor_geometry()
    return " ".join("%s:0x%x:0x%x" % (name, off, size) for idx, name, off, size in parts if idx > 0)
