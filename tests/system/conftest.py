# SPDX-License-Identifier: Apache-2.0
"""Fixtures of the system tests: the real `update` binary in a virtual
recorder (sim/vreclib.py) with its own servers, and packages built with the
packaging tool. The build directory comes from UPDATE_BUILD_DIR (default
build/host); the tests need root or unprivileged user namespaces."""

import fcntl
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import vreclib  # noqa: E402

SERVER = vreclib.SERVER_ADDR


@pytest.fixture(scope="session")
def build_dir():
    path = vreclib.find_build()
    for part in ("src/app/update", "sim/vrec-tool", "sim/libvrecsim.so"):
        if not os.path.exists(os.path.join(path, part)):
            pytest.fail("build output %s missing in %s (build first)" % (part, path))
    return path


@pytest.fixture(scope="session")
def ca_dir(tmp_path_factory):
    """One test certificate authority for the session, made at run time."""
    return vreclib.make_ca(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture
def recorder(build_dir, ca_dir):
    """Factory of recorders: recorder(layout=9, board_type=..., version=...,
    cmdline=..., env=..., devcap=..., files={path: data}, servers=True, ...).
    Every recorder made is removed after the test."""
    made = []

    def make(**kw):
        kw.setdefault("ca_dir", ca_dir)
        kw.setdefault("build_dir", build_dir)
        rec = vreclib.Recorder(**kw)
        made.append(rec)
        return rec

    yield make
    for rec in made:
        rec.close()


@pytest.fixture
def package(build_dir, tmp_path):
    """Builds an update package with the packaging tool:
    package(images=[(pos, flash_offset, name, data), ...], inner=..., pub=...,
    boards=[...], extra=[...more mkpackage words]) -> bytes of the package."""
    tool = os.path.join(build_dir, "tools", "mkpackage")
    if not os.path.exists(tool):
        missing_build("packaging tool not built")
    count = [0]

    def build(images, inner="NVR9-B0122P15-L01", pub="B0122P15", boards=("NVR-9-TEST",), extra=()):
        count[0] += 1
        work = tmp_path / ("pkg%d" % count[0])
        work.mkdir()
        argv = [tool, "build", "-o", str(work / "Program.bin"), "--inner", inner, "--pub", pub]
        for b in boards:
            argv += ["--board", b]
        for pos, flash_off, name, data in images:
            (work / name).write_bytes(data)
            argv += ["--image", "%d:%s:%s" % (pos, flash_off, work / name)]
        subprocess.run(argv + list(extra), check=True, capture_output=True)
        return (work / "Program.bin").read_bytes()

    return build


def variant_build(build_dir, variant, targets=("update",)):
    """The tool built again from the same sources by a variant preset
    (CMakePresets.json: host-nor, host-p7, host-tv, host-v9, host-ab, ...):
    beside the build under test when a preset is named for both (asan-ab for
    build/asan), else the host variant in build/host-VARIANT, which every
    build's tests share (a sanitizer build's tests would only build the same
    plain variant again). Test workers run in parallel, so the configure and
    the build happen under a lock, once."""
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        names = {p["name"] for p in json.load(f)["configurePresets"]}
    out = build_dir.rstrip("/") + "-" + variant
    preset = os.path.basename(out)
    if preset not in names:
        preset = "host-" + variant
        out = os.path.join(ROOT, "build", preset)
    with open(out + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(out, "build.ninja")):
            subprocess.run(["cmake", "--preset", preset, "-B", out], cwd=ROOT, check=True,
                           capture_output=True)
        subprocess.run(["cmake", "--build", out, "--target", *targets], check=True, capture_output=True)
    return os.path.join(out, "src", "app", "update")


def slot_build(build_dir):
    """The slot build (two firmware slots, the NAND slot board 13) beside the
    build under test, with its packaging tool and recorder programs: its
    directory."""
    tool = variant_build(build_dir, "ab", ("update", "mkpackage", "vrec-tool", "vrecsim", "vrecnogroups"))
    return os.path.dirname(os.path.dirname(os.path.dirname(tool)))


def missing_build(reason):
    """A test whose build or keys are missing: skipped when run by hand,
    failed under scripts/system-test.sh, which builds all of them."""
    if os.environ.get("UPDATE_SYSTEM_TESTS_STRICT"):
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


def lines(text):
    """A console or log text as lines, carriage returns dropped."""
    return text.replace("\r", "").split("\n")


def log_messages(rec):
    """The update log's messages without their date, time and source line."""
    out = []
    for line in lines(rec.file("/var/log/update.log").decode("utf-8", "replace")):
        out.append(line.split("]", 1)[1] if line[:4].isdigit() and "]" in line else line)
    return out


def exists(rec, path):
    """True when the recorder holds the file."""
    try:
        rec.file(path)
        return True
    except FileNotFoundError:
        return False
