# SPDX-License-Identifier: Apache-2.0
"""Power cuts of the slot build in the virtual recorder: the power goes at
the k-th write or erase of a complete update (and of the confirmation that
follows the first boot of the new slot), and then the simulated boot loader
(sim/bootsim.py) boots the board. Whatever k, it must start a slot whose
kernel, program and web plug-in are all complete and of one version, and
one copy of the environment must be valid.

Slot A holds the running firmware ("old"), slot B an older complete one
("prev"); the package brings "new". CI cuts every n-th k plus the
boundaries; every k with UPDATE_POWER_CUT_FULL=1. The table of
docs/power-cut.md (both builds side by side) comes from
    python3 tests/system/test_power_cut_slots.py [BUILD_DIR] > table.md
"""

import os
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "sim"))
sys.path.insert(0, HERE)
import vreclib  # noqa: E402
from conftest import slot_build  # noqa: E402

KIB = 1024
# Package position, slot A's and slot B's partition, file name, size.
IMAGES = [(3, 4, 9, "uImage.bin", 150 * KIB + 11), (4, 5, 10, "Program.bin", 300 * KIB + 22),
          (5, 6, 11, "Activex.bin", 150 * KIB + 33)]
SLOT_PARTS = {"A": [a for _, a, _, _, _ in IMAGES], "B": [b for _, _, b, _, _ in IMAGES]}
SAMPLE_EVERY = 37
VERSIONS = ("old", "prev", "new")


class SlotJob:
    """The fixed inputs: three firmware versions of every slotted image and
    the package of the new one."""

    def __init__(self, ab_dir, work):
        self.ab_dir = ab_dir
        self.images = {v: {pos: os.urandom(size) for pos, _, _, _, size in IMAGES} for v in VERSIONS}
        argv = [os.path.join(ab_dir, "tools", "mkpackage"), "build", "-o", os.path.join(work, "Program.bin"),
                "--inner", "NVR9-B0122P15-L01", "--pub", "B0122P15", "--board", "NVR-9-TEST"]
        for pos, _, _, name, _ in IMAGES:
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(self.images["new"][pos])
            argv += ["--image", "%d:0:%s" % (pos, path)]
        subprocess.run(argv, check=True, capture_output=True)
        with open(os.path.join(work, "Program.bin"), "rb") as f:
            self.package = f.read()

    def recorder(self):
        rec = vreclib.Recorder(layout=13, slot="A", build_dir=self.ab_dir,
                               files={"/tmp/pkg/Program.bin": self.package})
        for pos, a, b, _, _ in IMAGES:
            rec.write_flash(a, self.images["old"][pos])
            rec.write_flash(b, self.images["prev"][pos])
        return rec

    def content(self, rec, mtd, pos):
        data = rec.read_flash(mtd, 0, len(self.images["new"][pos]))
        for version in VERSIONS:
            if data == self.images[version][pos]:
                return version
        return "erased" if data == b"\xff" * len(data) else "torn"

    def slot_state(self, rec, slot):
        return [self.content(rec, mtd, pos) for (pos, _, _, _, _), mtd in zip(IMAGES, SLOT_PARTS[slot])]

    def run(self, k, confirm=False):
        """The update (confirm: the update uncut, the boot of the new slot,
        then its -mark-good) with the power cut at the k-th flash operation
        (0: none), then a boot. Returns (exit status, operations counted, cut
        words, slot A's and B's contents, valid copies, slot booted)."""
        rec = self.recorder()
        try:
            update = ["/usr/bin/update", "-local", "/tmp/pkg/", "all", "-wait"]
            if confirm:
                assert rec.run(update).returncode == 0
                assert rec.reboot() == "B"
            rec.power_cut(k)
            res = rec.run(["/usr/bin/update", "-mark-good"] if confirm else update, timeout=120)
            count, cut = rec.flash_ops()
            valid = sum(1 for c in rec.boot_env_copies() if c.valid)
            state = {s: self.slot_state(rec, s) for s in SLOT_PARTS}
            booted = rec.reboot()
            return res.returncode, count, cut, state, valid, booted
        finally:
            rec.close()


def complete(slot_state):
    return len(set(slot_state)) == 1 and slot_state[0] in VERSIONS


def check(state, valid, booted, k):
    assert valid >= 1, (k, state)
    assert booted is not None and complete(state[booted]), (k, booted, state)


def cuts(total, full):
    if full:
        return list(range(1, total + 1))
    return sorted({k for k in set(range(1, total + 1, SAMPLE_EVERY)) | {1, 2, total - 1, total} if 1 <= k <= total})


_JOBS = {}
FULL = bool(os.environ.get("UPDATE_POWER_CUT_FULL"))
SHARDS = 6


@pytest.fixture(scope="module")
def job(build_dir, tmp_path_factory):
    if "job" not in _JOBS:
        j = SlotJob(slot_build(build_dir), str(tmp_path_factory.mktemp("slots")))
        totals = {}
        for confirm in (False, True):
            rc, total, cut, state, valid, booted = j.run(0, confirm)
            assert rc == 0 and cut is None and valid == 2, (confirm, rc, cut)
            assert state == {"A": ["old"] * 3, "B": ["new"] * 3} and booted == "B", state
            totals[confirm] = total
        _JOBS["job"] = (j, totals)
    return _JOBS["job"]


@pytest.mark.parametrize("confirm", [False, True], ids=["update", "mark-good"])
@pytest.mark.parametrize("shard", range(SHARDS))
def test_every_cut_boots_a_complete_firmware(job, confirm, shard):
    j, totals = job
    for k in cuts(totals[confirm], FULL or confirm)[shard::SHARDS]:
        rc, count, cut, state, valid, booted = j.run(k, confirm)
        assert rc != 0 and cut is not None and int(cut[0]) == k and count == k, (k, rc, cut, count)
        check(state, valid, booted, k)


# ----- full sweep, by hand -------------------------------------------------
def _one(args):
    kind, k = args
    if kind == "slots":
        rc, _, cut, state, valid, booted = _SWEEP["slots"].run(k, False)
        return k, cut, booted, complete(state[booted]) if booted else False, valid, state
    if kind == "mark-good":
        rc, _, cut, state, valid, booted = _SWEEP["slots"].run(k, True)
        return k, cut, booted, complete(state[booted]) if booted else False, valid, state
    _, _, cut, state = _SWEEP["inplace"].run(k)
    parts = [state[m] for m in (4, 5, 6)]
    return k, cut, None, len(set(parts)) == 1 and parts[0] in ("old", "new"), None, parts


_SWEEP = {}


def sweep(build_dir, out=sys.stdout):
    """Cuts the slot build's update and confirmation and the in-place
    build's complete update at every k; prints the slot tables and the side
    by side count."""
    import multiprocessing

    import test_power_cut
    ab = slot_build(build_dir)
    _SWEEP["slots"] = SlotJob(ab, tempfile.mkdtemp(prefix="powercut-slots-"))
    _SWEEP["inplace"] = test_power_cut.Job(build_dir, "complete", tempfile.mkdtemp(prefix="powercut-"))
    totals = {"slots": _SWEEP["slots"].run(0)[1], "mark-good": _SWEEP["slots"].run(0, True)[1],
              "inplace": _SWEEP["inplace"].run(0)[1]}
    results = {}
    with multiprocessing.Pool(os.cpu_count()) as pool:
        for kind, total in totals.items():
            results[kind] = pool.map(_one, [(kind, k) for k in range(1, total + 1)])
    for kind, title in (("slots", "slot build: complete update (all) from slot A"),
                        ("mark-good", "slot build: -mark-good on the first boot of slot B")):
        out.write("\n### %s, %d writes and erases\n\n" % (title, totals[kind]))
        out.write("| cut at k | operation | slot A | slot B | valid copies | boots | complete firmware |\n")
        out.write("|---|---|---|---|---|---|---|\n")
        groups = []
        for k, cut, booted, ok, valid, state in results[kind]:
            op = "%s mtd%s" % (cut[1], cut[2][3:]) if cut else "none"
            key = (op, " ".join(state["A"]), " ".join(state["B"]), valid, booted, ok)
            if groups and groups[-1][2] == key:
                groups[-1][1] = k
            else:
                groups.append([k, k, key])
        for first, last, (op, a, b, valid, booted, ok) in groups:
            ks = str(first) if first == last else "%d-%d" % (first, last)
            out.write("| %s | %s | %s | %s | %d | %s | %s |\n" % (ks, op, a, b, valid, booted, "yes" if ok else "**NO**"))
    out.write("\n### Side by side: cut points after which the board boots no complete firmware\n\n")
    out.write("| build | job | cut points | no complete firmware |\n|---|---|---|---|\n")
    for kind, name in (("inplace", "in place (default build, layout 9)"), ("slots", "slots (layout 13)"),
                       ("mark-good", "slots (layout 13), -mark-good")):
        bad = sum(1 for row in results[kind] if not row[3])
        job = "complete update (all)" if kind != "mark-good" else "confirmation"
        out.write("| %s | %s | %d | %d (%.1f %%) |\n" % (name, job, len(results[kind]), bad,
                                                         100.0 * bad / len(results[kind])))


if __name__ == "__main__":
    sweep(vreclib.find_build(sys.argv[1] if len(sys.argv) > 1 else None))
