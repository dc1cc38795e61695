# SPDX-License-Identifier: Apache-2.0
"""Power cuts in the virtual recorder: the power goes at the k-th write or
erase that reaches the flash (the tool and its children are killed at once,
the flash keeps what was written), and the test reads what the next boot
would find: each partition the job writes holds its new image, its old one,
or neither (torn), and at least one boot environment copy must still carry
a valid checksum.

Two jobs: a complete update ("all": kernel, program, web) and a boot-loader
update that re-seals both environment copies first. The boot-loader job is
cut at every k; the complete update at every n-th k plus the boundaries,
or at every k with UPDATE_POWER_CUT_FULL=1. The table of docs/power-cut.md
comes from the full sweep:
    python3 tests/system/test_power_cut.py [BUILD_DIR] > table.md
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "sim"))
import vreclib  # noqa: E402

KIB = 1024
ENV, BAK = 2, 7
ENV_OLD, ENV_NEW = 512 * KIB, 128 * KIB  # checksummed sizes before and after the re-seal
PREFIX = "NVR9-BOOTENV-01"  # the build's first inner-version prefix (src/bootenv/CMakeLists.txt)
SAMPLE_EVERY = 37  # complete update in CI: every n-th cut plus the boundaries


def version_file(inner, pub="B0122P10"):
    return "PUB:%s\nNEW:%s\nINN:%s\nBUILD:2016-03-21 10:20:30\n" % (pub, pub, inner)


def sealed_copy(size):
    """A random environment copy with a valid checksum over `size` bytes."""
    data = os.urandom(ENV_OLD)
    return struct.pack("<I", zlib.crc32(data[4:size])) + data[4:]


def env_state(data):
    """"valid 512K" / "valid 128K" (the sizes the checksum covers), "erased"
    or "invalid"."""
    if data == b"\xff" * len(data):
        return "erased"
    word = struct.unpack("<I", data[:4])[0]
    for size, name in ((ENV_OLD, "512K"), (ENV_NEW, "128K")):
        if zlib.crc32(data[4:size]) == word:
            return "valid " + name
    return "invalid"


# Each job: request words, confirmation answer, recorder settings, and the
# images with (package position, partition, file name, size).
JOBS = {
    "complete": {"words": ["all"], "answer": None, "version": vreclib.DEFAULT_VERSION, "uboot_rev": "U-Boot 2010.06-58",
                 "pub": "B0122P15", "images": [(3, 4, "uImage.bin", 150 * KIB + 11),
                                               (4, 5, "Program.bin", 300 * KIB + 22),
                                               (5, 6, "Activex.bin", 150 * KIB + 33)]},
    "uboot-reseal": {"words": ["uboot"], "answer": "y", "version": version_file(PREFIX + "-B0122P10"),
                     "uboot_rev": "U-57-2016", "pub": "B0122P15", "images": [(0, 1, "Uboot.bin", 200 * KIB + 5)]},
}


class Job:
    """One job's fixed inputs: a package of new images and the old contents
    the flash holds before the job (made once, reused by every cut)."""

    def __init__(self, build_dir, name, work):
        self.build_dir, self.name, self.setting = build_dir, name, JOBS[name]
        self.new = {mtd: os.urandom(size) for _, mtd, _, size in self.setting["images"]}
        self.old = {mtd: os.urandom(size) for _, mtd, _, size in self.setting["images"]}
        self.env, self.bak = sealed_copy(ENV_OLD), sealed_copy(ENV_OLD)
        argv = [os.path.join(build_dir, "tools", "mkpackage"), "build", "-o", os.path.join(work, "Program.bin"),
                "--inner", "NVR9-B0122P15-L01", "--pub", self.setting["pub"], "--board", "NVR-9-TEST"]
        for pos, mtd, fname, _ in self.setting["images"]:
            path = os.path.join(work, fname)
            with open(path, "wb") as f:
                f.write(self.new[mtd])
            argv += ["--image", "%d:0:%s" % (pos, path)]
        subprocess.run(argv, check=True, capture_output=True)
        with open(os.path.join(work, "Program.bin"), "rb") as f:
            self.package = f.read()

    def run(self, k):
        """Runs the job with the power cut at the k-th flash operation (0: no
        cut). Returns (exit status, operations counted, cut words, state) with
        state {partition: "new"|"old"|"erased"|"torn", "env": ..., "backenv": ...}."""
        job = self.setting
        rec = vreclib.Recorder(build_dir=self.build_dir, version=job["version"], uboot_rev=job["uboot_rev"],
                               files={"/tmp/pkg/Program.bin": self.package})
        try:
            for mtd, data in self.old.items():
                rec.write_flash(mtd, data)
            rec.write_flash(ENV, self.env)
            rec.write_flash(BAK, self.bak)
            rec.power_cut(k)
            cmd = "/usr/bin/update -local /tmp/pkg/ %s -wait" % " ".join(job["words"])
            if job["answer"]:
                cmd = "printf '%s\\r' | %s" % (job["answer"], cmd)
            res = rec.run(["/bin/sh", "-c", cmd], timeout=120)
            count, cut = rec.flash_ops()
            state = {}
            for mtd in self.new:
                data = rec.read_flash(mtd, 0, len(self.new[mtd]))
                state[mtd] = ("new" if data == self.new[mtd] else "old" if data == self.old[mtd]
                              else "erased" if data == b"\xff" * len(data) else "torn")
            state["env"] = env_state(rec.read_flash(ENV, 0, ENV_OLD))
            state["backenv"] = env_state(rec.read_flash(BAK, 0, ENV_OLD))
            return res, count, cut, state
        finally:
            rec.close()


def cuts(total, full):
    if full:
        return list(range(1, total + 1))
    picked = set(range(1, total + 1, SAMPLE_EVERY)) | {1, 2, total - 1, total}
    return sorted(k for k in picked if 1 <= k <= total)


def check_cut(job, state, cut):
    """What every cut must leave: one valid environment copy, and the
    partitions in installation order new..., at most one in between, old..."""
    assert state["env"].startswith("valid") or state["backenv"].startswith("valid"), (cut, state)
    order = [state[mtd] for _, mtd, _, _ in job.setting["images"]]
    middle = [s for s in order if s not in ("new", "old")]
    assert len(middle) <= 1, (cut, state)
    rank = {"new": 0, "erased": 1, "torn": 1, "old": 2}
    assert [rank[s] for s in order] == sorted(rank[s] for s in order), (cut, state)


_JOBS = {}


@pytest.fixture(scope="module")
def jobs(build_dir, tmp_path_factory):
    def get(name):
        if name not in _JOBS:
            job = Job(build_dir, name, str(tmp_path_factory.mktemp(name)))
            res, total, cut, state = job.run(0)
            assert res.returncode == 0 and cut is None, res
            assert all(state[mtd] == "new" for mtd in job.new), state
            _JOBS[name] = (job, total, state)
        return _JOBS[name]
    return get


def test_an_uncut_reseal_leaves_both_copies_valid_for_the_new_size(jobs):
    _, total, state = jobs("uboot-reseal")
    assert state["env"] == state["backenv"] == "valid 128K", state
    assert total > 2


FULL = bool(os.environ.get("UPDATE_POWER_CUT_FULL"))


SHARDS = 8  # the cuts of a job are spread over this many tests, which run in parallel


@pytest.mark.parametrize("name", ["uboot-reseal", "complete"])
@pytest.mark.parametrize("shard", range(SHARDS))
def test_every_cut_leaves_a_bootable_environment_and_ordered_partitions(jobs, name, shard):
    job, total, _ = jobs(name)
    for k in cuts(total, FULL or name == "uboot-reseal")[shard::SHARDS]:
        res, count, cut, state = job.run(k)
        assert res.returncode != 0 and cut is not None and int(cut[0]) == k, (k, res, cut)
        assert count == k, (k, count)
        check_cut(job, state, cut)


# ----- full sweep, by hand -------------------------------------------------
def _sweep_one(args):
    build_dir, name, k = args
    job = _SWEEP[name]
    res, count, cut, state = job.run(k)
    return k, res.returncode, cut, state


_SWEEP = {}


def sweep(build_dir, out=sys.stdout):
    """Cuts both jobs at every k and prints a table; runs of equal outcomes
    share one row."""
    import multiprocessing
    for name in JOBS:
        work = tempfile.mkdtemp(prefix="powercut-")
        _SWEEP[name] = Job(build_dir, name, work)
    for name, job in _SWEEP.items():
        res, total, _, final = job.run(0)
        parts = [mtd for _, mtd, _, _ in job.setting["images"]]
        out.write("\n### %s (%s), %d writes and erases, uncut exit %d\n\n" % (
            name, " ".join(job.setting["words"]), total, res.returncode))
        out.write("| cut at k | operation | %s | env (mtd2) | backenv (mtd7) | a valid copy |\n" %
                  " | ".join("mtd%d" % m for m in parts))
        out.write("|---|---|%s---|---|---|\n" % ("---|" * len(parts)))
        with multiprocessing.Pool(os.cpu_count()) as pool:
            rows = pool.map(_sweep_one, [(build_dir, name, k) for k in range(1, total + 1)])
        rows.append((total + 1, res.returncode, None, final))
        groups = []
        for k, rc, cut, state in rows:
            op = "%s mtd%s" % (cut[1], cut[2][3:]) if cut else "none (job ends)"
            key = (op, tuple(state[m] for m in parts), state["env"], state["backenv"])
            if groups and groups[-1][2] == key:
                groups[-1][1] = k
            else:
                groups.append([k, k, key])
        for first, last, (op, pstates, env, bak) in groups:
            ks = str(first) if first == last else "%d-%d" % (first, last)
            ok = "yes" if env.startswith("valid") or bak.startswith("valid") else "**NO**"
            out.write("| %s | %s | %s | %s | %s | %s |\n" % (ks, op, " | ".join(pstates), env, bak, ok))


if __name__ == "__main__":
    sweep(vreclib.find_build(sys.argv[1] if len(sys.argv) > 1 else None))
