# SPDX-License-Identifier: Apache-2.0
"""The slot build (two firmware slots) in the virtual recorder, with the
simulated boot loader of sim/bootsim.py choosing the slot at each reboot:
an update goes into the slot that is not running and leaves the running one
byte for byte; the boot loader then starts the new slot, which keeps it
once confirmed and loses it after its attempts when never confirmed; a
refused package or request changes neither slot nor the environment; the
slot report is valid JSON with the right values at every step. The default
build knows none of the slot words."""

import json
import os
import subprocess

import pytest

from conftest import ROOT, lines, log_messages, missing_build, slot_build, variant_build
from flash_helpers import install

KIB = 1024
# Slotted kinds by package position: (name, partition of slot A, of slot B).
NAND_SLOTS = {3: ("uImage.bin", 4, 9), 4: ("Program.bin", 5, 10), 5: ("Activex.bin", 6, 11)}
NOR_SLOTS = {3: ("uImage.bin", 4, 9), 4: ("Program.bin", 5, 10)}
BOARDS = {13: NAND_SLOTS, 14: NOR_SLOTS}


@pytest.fixture(scope="module")
def ab_dirs(build_dir):
    """{layout: (build directory with the recorder's tables, tool)}."""
    ab = slot_build(build_dir)
    nor_tool = variant_build(build_dir, "ab-nor")
    return {13: (ab, os.path.join(ab, "src", "app", "update")), 14: (ab, nor_tool)}


@pytest.fixture
def slot_recorder(recorder, ab_dirs):
    def make(layout=13, slot="A", tool=None, **kw):
        build, slot_tool = ab_dirs[layout]
        rec = recorder(layout=layout, slot=slot, build_dir=build, tool=tool or slot_tool, **kw)
        # The factory firmware in both slots, so that a slot left alone is
        # seen to stay byte for byte.
        for pos, (_, mtd_a, mtd_b) in BOARDS[layout].items():
            for mtd in (mtd_a, mtd_b):
                rec.write_flash(mtd, b"factory %d %d " % (pos, mtd) + os.urandom(60 * KIB))
        return rec
    return make


def slot_package(package, rec, layout=13, **kw):
    """A package of every slotted kind (NOR images at slot A's offsets), and
    its images by position."""
    entries = {e["name"]: e for e in rec_table(rec)["entries"]}
    offsets = {3: entries["kernel_a"]["offset"], 4: entries["program_a"]["offset"]} if layout == 14 else {}
    imgs = {pos: os.urandom(150 * KIB + 7 * pos) for pos in BOARDS[layout]}
    pkg = package([(pos, offsets.get(pos, 0), name, imgs[pos]) for pos, (name, _, _) in BOARDS[layout].items()],
                  **kw)
    return pkg, imgs


def rec_table(rec):
    import vreclib
    return vreclib.layout_table(rec.layout, rec.build)


def flash_state(rec):
    """Every partition of the board and both environment copies, as bytes."""
    return {mtd: rec.read_flash(mtd) for mtd in range(len(rec.parts))}


def slots_json(rec):
    res = rec.run(["/usr/bin/update", "-slots", "-json"])
    assert res.returncode == 0, res
    return json.loads(res.stdout)


def left(state, name):
    return {s["name"]: s["attempts_left"] for s in state["slots"]}[name]


@pytest.mark.parametrize("layout", [13, 14], ids=["nand", "nor"])
@pytest.mark.parametrize("booted", ["A", "B"])
def test_update_goes_into_the_other_slot_and_the_boot_loader_follows(slot_recorder, package, layout, booted):
    rec = slot_recorder(layout=layout, slot=booted)
    target = "B" if booted == "A" else "A"
    before = flash_state(rec)
    pkg, imgs = slot_package(package, rec, layout)
    state = slots_json(rec)
    assert (state["booted"], state["next"], state["order"][0]) == (booted, booted, booted)

    res = install(rec, pkg, ["all"])
    assert res.returncode == 0, res
    assert rec.file("/tmp/update_rate.log") == b"100"
    msgs = log_messages(rec)
    assert "done!" in msgs
    after = flash_state(rec)
    for pos, (_, mtd_a, mtd_b) in BOARDS[layout].items():
        mtd_new, mtd_old = (mtd_b, mtd_a) if target == "B" else (mtd_a, mtd_b)
        assert after[mtd_old] == before[mtd_old], "the running slot changed (mtd%d)" % mtd_old
        assert after[mtd_new][:len(imgs[pos])] == imgs[pos]
        assert "read-back of /dev/mtd%d: %d bytes as in the package." % (mtd_new, len(imgs[pos])) in msgs
    # The switch is the last flash change, after every read-back.
    assert msgs.index("boot order now %s %s: slot %s boots next with 3 attempts." % (target, booted, target)) > \
        max(i for i, m in enumerate(msgs) if m.startswith("read-back of"))
    state = slots_json(rec)
    assert (state["booted"], state["next"], state["order"]) == (booted, target, [target, booted])
    assert left(state, target) == 3

    # The boot loader starts the new slot; its start-up confirms it, and it stays.
    assert rec.reboot() == target
    state = slots_json(rec)
    assert (state["booted"], state["next"], left(state, target)) == (target, target, 2)
    res = rec.run(["/usr/bin/update", "-mark-good"])
    assert res.returncode == 0 and "slot %s is good: 3 boot attempts." % target in res.stdout, res
    assert left(slots_json(rec), target) == 3
    assert rec.reboot() == target
    assert rec.boot_env()["BOOT_%s_LEFT" % target] == "2"


# Stored environments whose next boot the tool's report and the simulated
# boot loader must agree on (the rules are written in both).
STATES = [
    {"BOOT_ORDER": "A B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "3"},
    {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "0"},
    {"BOOT_ORDER": "B A", "BOOT_A_LEFT": "0", "BOOT_B_LEFT": "0"},
    {"BOOT_ORDER": "B\tA", "BOOT_A_LEFT": "1", "BOOT_B_LEFT": "2"},
    {"BOOT_ORDER": "B", "BOOT_A_LEFT": "3", "BOOT_B_LEFT": "0"},
    {"BOOT_ORDER": "C B A", "BOOT_A_LEFT": "03", "BOOT_B_LEFT": "1"},
    {"BOOT_ORDER": "x", "BOOT_A_LEFT": "-1", "BOOT_B_LEFT": "9"},
    {"BOOT_A_LEFT": "0"},
]


def test_the_report_names_the_slot_the_boot_loader_starts(slot_recorder):
    import bootsim
    rec = slot_recorder()
    for env in STATES:
        bootsim.store(rec, rec.env_rows, env)
        state = slots_json(rec)
        expected = bootsim.decide(env)
        assert state["next"] == expected.slot, env
        assert state["order"] == bootsim.order(env), env
        assert [s["attempts_left"] for s in state["slots"]] == [bootsim.attempts(env, s) for s in bootsim.SLOTS], env


def test_a_new_slot_that_never_confirms_is_abandoned(slot_recorder, package):
    rec = slot_recorder()
    pkg, _ = slot_package(package, rec)
    old = {mtd_a: rec.read_flash(mtd_a) for _, mtd_a, _ in NAND_SLOTS.values()}
    assert install(rec, pkg, ["all"]).returncode == 0
    # Three starts of B that never come up to -mark-good, then A again.
    assert [rec.reboot() for _ in range(4)] == ["B", "B", "B", "A"]
    state = slots_json(rec)
    assert (state["booted"], state["next"], left(state, "B")) == ("A", "A", 0)
    assert all(rec.read_flash(mtd) == data for mtd, data in old.items())
    assert rec.run(["/usr/bin/update", "-mark-good"]).returncode == 0
    assert rec.reboot() == "A" and left(slots_json(rec), "A") == 2


# Refused packages and requests: (case, package settings, request words, a
# message of the refusal).
REFUSED = [
    ("checksum", {"extra": ["--crc-sum", "12345"]}, ["all"], "update check crc failed."),
    ("board", {"boards": ("NVR-9-OTHER",)}, ["all"], None),
    ("version", {"pub": "B0122P13", "inner": "NVR9-B0122P13-L01"}, ["all"], None),
    ("one slotted kind", {}, ["uImage"], "slot build: uImage, program and activex are installed together "
                                         "(FILE all); nothing is installed."),
    ("raw image", {}, ["uImage", "-debug"], "slot build: a raw image of uImage, program and activex is never "
                                            "written into a slot; install a package."),
]


@pytest.mark.parametrize("case,settings,words,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_package_changes_neither_slot_nor_the_environment(slot_recorder, package, case, settings,
                                                                    words, message):
    rec = slot_recorder()
    before = flash_state(rec)
    pkg, _ = slot_package(package, rec, **settings)
    res = install(rec, pkg, words)
    assert res.returncode != 0, res
    if message:
        assert message in lines(res.stdout), res
    assert flash_state(rec) == before
    assert rec.reboot() == "A"


def test_only_a_package_signed_by_a_built_in_key_goes_into_a_slot(slot_recorder, package, build_dir, tmp_path):
    keys = os.path.join(ROOT, "build", "sig-keys")
    if not os.path.exists(os.path.join(keys, "a.pem")):
        missing_build("no signing test keys in %s (scripts/sig-keys.sh)" % keys)
    tool = variant_build(build_dir, "ab-sig")  # trusts key a only
    mkpackage = os.path.join(build_dir, "tools", "mkpackage")
    rec = slot_recorder(tool=tool)
    before = flash_state(rec)
    pkg, imgs = slot_package(package, rec)
    (tmp_path / "unsigned.bin").write_bytes(pkg)

    def signed(key):
        out = tmp_path / ("signed-%s.bin" % key)
        subprocess.run([mkpackage, "sign", str(tmp_path / "unsigned.bin"), str(out), "--key",
                        os.path.join(keys, key + ".pem")], check=True, capture_output=True)
        return out.read_bytes()

    for refused in (pkg, signed("b")):
        res = install(rec, refused, ["all"])
        assert res.returncode != 0, res
        assert flash_state(rec) == before
    res = install(rec, signed("a"), ["all"])
    assert res.returncode == 0, res
    after = flash_state(rec)
    for pos, (_, mtd_a, mtd_b) in NAND_SLOTS.items():
        assert after[mtd_a] == before[mtd_a] and after[mtd_b][:len(imgs[pos])] == imgs[pos]
    assert slots_json(rec)["next"] == "B"


def test_the_boot_loader_is_shared_and_the_environment_not_re_sealed(slot_recorder, package):
    rec = slot_recorder(uboot_rev="U-57-2016")
    before = flash_state(rec)
    loader = os.urandom(100 * KIB + 3)
    res = install(rec, package([(0, 0, "Uboot.bin", loader)]), ["uboot"], answer="y")
    assert res.returncode == 0, res
    assert "slot build: the boot environment is not re-sealed." in log_messages(rec)
    after = flash_state(rec)
    assert after[1][:len(loader)] == loader
    assert all(after[mtd] == before[mtd] for mtd in after if mtd not in (0, 1))  # mtd0: the whole chip
    assert rec.reboot() == "A"


def test_without_a_booted_slot_nothing_is_installed(slot_recorder, package):
    rec = slot_recorder(slot=None)  # blank environment, no update.slot on the command line
    before = flash_state(rec)
    pkg, _ = slot_package(package, rec)
    res = install(rec, pkg, ["all"])
    assert res.returncode == 255, res
    assert ("slot build: the kernel command line names no booted slot (update.slot=A or update.slot=B); "
            "nothing is installed.") in lines(res.stdout)
    assert flash_state(rec) == before and rec.reboot_requests() == []
    for argv in (["-mark-good"], ["-slots"]):
        res = rec.run(["/usr/bin/update"] + argv)
        assert res.returncode == 255 and res.stdout.strip(), res
    res = rec.run(["/usr/bin/update", "-slots", "-yaml"])
    assert res.returncode == 255 and "usage: update -mark-good | update -slots [-json]" in res.stdout, res


def test_a_board_without_its_environment_configuration_is_told_so(slot_recorder, package):
    rec = slot_recorder()
    del rec.files["/etc/fw_env.config"]
    before = flash_state(rec)
    for argv in (["-slots"], ["-mark-good"]):
        res = rec.run(["/usr/bin/update"] + argv)
        assert res.returncode == 255, res
        assert "boot environment: cannot read /etc/fw_env.config: No such file or directory" in lines(res.stdout)
    res = install(rec, slot_package(package, rec)[0], ["all"])
    assert res.returncode == 255 and "slot build: nothing is installed." in lines(res.stdout), res
    assert flash_state(rec) == before


def test_the_default_build_knows_no_slot_words(recorder):
    rec = recorder()
    unknown = rec.run(["/usr/bin/update", "-nosuchword"])
    for word in ("-mark-good", "-slots"):
        res = rec.run(["/usr/bin/update", word])
        assert res.returncode == unknown.returncode, res
        assert res.stdout.replace(word, "-nosuchword") == unknown.stdout
