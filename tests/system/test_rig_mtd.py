# SPDX-License-Identifier: Apache-2.0
"""The simulated MTD partitions and nvram device, driven the way the tool
drives them (plain open/lseek/read/write/ioctl, through the rig's mtdprobe)."""

import json
import os

import pytest

import vreclib
from conftest import slot_build

KIB = 1024


def probe(rec, script):
    """Runs mtdprobe lines inside the recorder; returns their output lines."""
    res = rec.run(script)
    return res.stdout.splitlines()


@pytest.mark.parametrize("layout,flash", [(8, "nand"), (9, "nand"), (10, "nor"), (11, "nor"), (12, "nor"), (9, "nor")])
def test_memgetinfo_reports_the_layout_geometry(recorder, layout, flash):
    rec = recorder(layout=layout, flash=flash)
    lines = probe(rec, "for i in 0 1 2 3 4 5 6 7 8 9 10 11; do /sim/bin/mtdprobe info /dev/mtd$i; done")
    geom, parts = vreclib.partitions(layout, flash)
    nand = flash == "nand"
    expected = ["type=%d flags=0x%x size=%d erasesize=%d writesize=%d oobsize=%d chardev=1"
                % (4 if nand else 3, 0x400 if nand else 0xc00, size, geom["erasesize"], 2048 if nand else 1,
                   64 if nand else 0) for _, _, _, size in parts]
    assert lines == expected
    assert rec.run("cat /proc/mtd").stdout == vreclib.proc_mtd(parts, geom["erasesize"])


ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


@pytest.mark.parametrize("layout", [8, 9, 10, 11, 12])
def test_simulated_partitions_are_the_tools_layout_entries(build_dir, layout):
    row = vreclib.layout_table(layout, build_dir)
    geom, parts = vreclib.partitions(layout, build_dir=build_dir)
    chip = row["entries"][0]
    assert geom["type"] == (4 if row["flash"] == "nand" else 3)
    assert geom["erasesize"] == row["erase_size"]
    assert geom["writesize"] == (row["page_size"] if row["flash"] == "nand" else 1)
    devices = {e["mtd"]: e for e in row["entries"] if e["mtd"] >= 0}
    assert devices[0] is chip, "/dev/mtd0 is the whole chip"
    spare_at = chip["size"]
    for idx, name, off, size in parts:
        if idx in devices:
            e = devices[idx]
            assert (name, off, size) == (e["name"], e["offset"] - chip["offset"], e["size"]), idx
            assert e["erase_size"] == row["erase_size"] and off % row["erase_size"] == 0, idx
        else:  # a spare of four blocks past the chip, in device order
            assert (name, off, size) == ("spare%d" % idx, spare_at, 4 * row["erase_size"]), idx
            spare_at += size
    assert geom["chip"] == spare_at


def preset_pairs():
    """(preset, profile id, layout id, slot build) of every preset that
    selects a board."""
    presets = json.load(open(os.path.join(ROOT, "CMakePresets.json")))["configurePresets"]
    out = []
    for p in presets:
        cache = p.get("cacheVariables", {})
        if "DEVICE_PROFILE_ID" in cache:
            out.append((p["name"], int(cache["DEVICE_PROFILE_ID"]), int(cache["FLASH_LAYOUT_ID"]),
                        cache.get("UPDATE_SLOTS") == "ab"))
    return out


def test_boards_the_builds_select_run_on_a_map_of_their_flash_kind(build_dir):
    # The slot boards are rows of a slot build's tables only.
    tables = vreclib.board_tables(build_dir)
    pairs = preset_pairs() + [("this build", tables["selected"]["profile"], tables["selected"]["layout"], False)]
    assert len(pairs) > 1 and any(slots for *_, slots in pairs)
    for name, profile, layout, slots in pairs:
        tables_dir = slot_build(build_dir) if slots else build_dir
        profiles = {p["id"]: p for p in vreclib.board_tables(tables_dir)["profiles"]}
        assert profiles[profile]["flash"] == vreclib.layout_table(layout, tables_dir)["flash"], name
        # Every MTD device the board writes is a partition of the simulated chip.
        parts = vreclib.partitions(layout, build_dir=tables_dir)[1]
        for slot in profiles[profile]["slots"]:
            dev = slot["device"] or ""
            if dev.startswith("/dev/mtd"):
                assert int(dev[len("/dev/mtd"):]) < len(parts), (name, dev)


def test_nand_erase_and_program_once(recorder):
    rec = recorder()
    page = bytes(range(256)) * 8
    rec.files = {"/tmp/page": page, "/tmp/short": b"\x5a" * 100}
    lines = probe(rec, "; ".join([
        "/sim/bin/mtdprobe write /dev/mtd4 0x800 /tmp/page",      # erased page: programmed
        "/sim/bin/mtdprobe write /dev/mtd4 0x800 /tmp/page",      # same page again: noted, not refused
        "/sim/bin/mtdprobe write /dev/mtd4 0x801 /tmp/short",     # not page-aligned
        "/sim/bin/mtdprobe write /dev/mtd4 0x2000 /tmp/short",    # part of a page: refused
        "/sim/bin/mtdprobe erase /dev/mtd4 0x1000 0x20000",       # not block-aligned
        "/sim/bin/mtdprobe erase /dev/mtd4 0 0x20000",
        "/sim/bin/mtdprobe write /dev/mtd4 0x800 /tmp/page",      # programmable again
        "/sim/bin/mtdprobe read /dev/mtd4 0x800 2048 /tmp/back; cmp /tmp/back /tmp/page && echo same",
        "/sim/bin/mtdprobe read /dev/mtd4 0x7ff000 0x2000 /tmp/end",  # clipped at the end
        "/sim/bin/mtdprobe read /dev/mtd4 0x800800 16 /tmp/past",     # a position past the end
    ]))
    # As the kernel's NAND layer (nandsim) answers the same requests.
    assert lines == ["2048", "2048", "error EINVAL", "error EINVAL", "error EINVAL", "ok", "2048", "2048", "same",
                     "4096", "error EINVAL"]
    assert rec.read_flash(4, 0, 0x800) == b"\xff" * 0x800
    assert rec.read_flash(4, 0x800, 2048) == page
    assert rec.read_flash(4, 0x2000, 2048) == b"\xff" * 2048  # erased with its block
    violations = open(rec.results + "/sim/violations").read()
    assert violations == "program-twice mtd4 page 1\n"


def test_partitions_are_windows_of_one_chip(recorder):
    rec = recorder()
    _, parts = vreclib.partitions(9)
    kernel_at = parts[4][2]
    rec.files = {"/tmp/data": (b"kernel!" * 600)[:4096]}  # whole pages, as NAND takes them
    lines = probe(rec, "/sim/bin/mtdprobe write /dev/mtd4 0 /tmp/data; "
                       "/sim/bin/mtdprobe read /dev/mtd0 %d 4096 /tmp/back; cmp /tmp/back /tmp/data && echo same"
                  % kernel_at)
    assert lines == ["4096", "4096", "same"]
    # the flash stays between runs of one recorder
    assert probe(rec, "/sim/bin/mtdprobe read /dev/mtd4 0 4096 /tmp/b; cmp /tmp/b /tmp/data && echo kept") == \
        ["4096", "kept"]


def test_nor_clears_bits_and_has_no_bad_block_table(recorder):
    rec = recorder(layout=10, badblock_ioctl=False)
    rec.files = {"/tmp/f0": b"\xf0" * 16, "/tmp/0f": b"\x3f" * 16}
    lines = probe(rec, "/sim/bin/mtdprobe write /dev/mtd3 5 /tmp/f0; /sim/bin/mtdprobe write /dev/mtd3 5 /tmp/0f; "
                       "/sim/bin/mtdprobe isbad /dev/mtd3 0")
    assert lines == ["16", "16", "error EOPNOTSUPP"]
    assert rec.read_flash(3, 0, 24) == b"\xff" * 5 + b"\x30" * 16 + b"\xff" * 3


def test_nor_answers_the_bad_block_query_as_the_kernel_does(recorder):
    # The armmp kernel's answers on its mtdram chip (target/sim_compare.py).
    rec = recorder(layout=10)
    cases = [("0", "0"), ("0x10", "0"), ("0x50000", "0"), ("0x60000", "error EINVAL"), ("0x70000", "error EINVAL")]
    lines = probe(rec, "; ".join("/sim/bin/mtdprobe isbad /dev/mtd3 %s" % off for off, _ in cases))
    assert lines == [want for _, want in cases]


def test_bad_block_query_support_can_be_chosen(recorder):
    nand = recorder(badblock_ioctl=False)
    assert probe(nand, "/sim/bin/mtdprobe isbad /dev/mtd3 0") == ["error EOPNOTSUPP"]
    nor = recorder(layout=11, badblock_ioctl=True)
    assert probe(nor, "/sim/bin/mtdprobe isbad /dev/mtd3 0") == ["0"]


def test_bad_blocks_and_injected_faults(recorder):
    rec = recorder()
    block = 128 * KIB
    rec.add_fault("bad", 5, 2)
    rec.add_fault("erase", 3, 1, count=1)
    rec.add_fault("write", 6, 0)
    rec.add_fault("read", 7, 3)
    rec.files = {"/tmp/page": b"\0" * 2048}
    lines = probe(rec, "; ".join([
        "/sim/bin/mtdprobe isbad /dev/mtd5 %d" % (2 * block),
        "/sim/bin/mtdprobe isbad /dev/mtd5 %d" % block,
        "/sim/bin/mtdprobe isbad /dev/mtd0 %d" % (vreclib.partitions(9)[1][5][2] + 2 * block),
        "/sim/bin/mtdprobe erase /dev/mtd5 %d %d" % (2 * block, block),
        "/sim/bin/mtdprobe erase /dev/mtd3 %d %d" % (block, block),   # fails once
        "/sim/bin/mtdprobe erase /dev/mtd3 %d %d" % (block, block),
        "/sim/bin/mtdprobe write /dev/mtd6 0 /tmp/page",
        "/sim/bin/mtdprobe write /dev/mtd6 %d /tmp/page" % block,
        "/sim/bin/mtdprobe read /dev/mtd7 %d 16 /tmp/x" % (3 * block),
        "/sim/bin/mtdprobe read /dev/mtd7 0 16 /tmp/x",
        "/sim/bin/mtdprobe isbad /dev/mtd5 %d" % (0x6140000),
    ]))
    assert lines == ["1", "0", "1", "error EIO", "error EIO", "ok", "error EIO", "2048", "error EIO", "16",
                     "error EINVAL"]


def test_nvram_set_requests_are_kept(recorder):
    rec = recorder()
    assert probe(rec, "/sim/bin/mtdprobe nvram sync_mmap 1") == ["ok"]
    rec.add_fault("nvram", "-", "-", count=1)
    assert probe(rec, "/sim/bin/mtdprobe nvram other 2; /sim/bin/mtdprobe nvram third 3") == ["error EIO", "ok"]
    assert rec.nvram() == [("sync_mmap", "1"), ("third", "3")]
    raw = open(rec.results + "/nvram.bin", "rb").read()
    assert len(raw) == 2 * 1088 and raw[:64] == b"sync_mmap" + b"\0" * 55


@pytest.mark.parametrize("flash", ["nand", "nor"])
def test_timing_model_accounts_each_operation(recorder, flash):
    # Small figures keep the test fast; what counts is the accounting per
    # operation, across the processes of the recorder.
    unit = 2048 if flash == "nand" else 256
    timing = {"t_unit": unit, "t_read_ns": 3000, "t_program_ns": 7000, "t_erase_ns": 11000, "t_byte_ps": 2000}
    rec = recorder(flash=flash, timing=timing)
    erase = rec.geom["erasesize"]
    rec.files = {"/tmp/two": b"\x5a" * 4096}
    probe(rec, "/sim/bin/mtdprobe erase /dev/mtd4 0 %d; /sim/bin/mtdprobe write /dev/mtd4 0 /tmp/two; "
               "/sim/bin/mtdprobe read /dev/mtd4 0 4096 /tmp/back" % (2 * erase))
    units = 4096 // unit
    t = rec.device_time()
    assert (t["erases"], t["programs"], t["reads"]) == (1, 1, 1)  # operations; an erase costs per block
    assert t["erase"] == pytest.approx(2 * 11000e-9)
    assert t["program"] == pytest.approx((units * 7000 + 4096 * 2) * 1e-9)
    assert t["read"] == pytest.approx((units * 3000 + 4096 * 2) * 1e-9)
    assert t["total"] == pytest.approx(t["erase"] + t["program"] + t["read"])


def test_timing_model_is_off_by_default(recorder):
    rec = recorder()
    rec.files = {"/tmp/page": b"\x5a" * 2048}
    probe(rec, "/sim/bin/mtdprobe erase /dev/mtd4 0 0x20000; /sim/bin/mtdprobe write /dev/mtd4 0 /tmp/page")
    assert rec.device_time()["total"] == 0 and rec.device_time()["programs"] == 0
