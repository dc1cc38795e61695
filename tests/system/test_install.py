# SPDX-License-Identifier: Apache-2.0
"""The install rules, used the way firmware builds use them (buildroot's and
Yocto's cmake classes): `cmake --install` with the prefix /usr into a
staging root given by DESTDIR stages the tool at the path the recorder starts
it from and, on the host, the packaging tool, each with its manual page, and
nothing else; the staged tool then runs in the virtual recorder. The armhf
build (UPDATE_ARMHF_BUILD_DIR, which scripts/test.sh sets after the target
tests built it) runs there under qemu-user."""

import os
import shutil
import subprocess

import pytest

from conftest import ROOT, lines

# What each build stages, below the staging root: the programs and their
# manual pages (GNUInstallDirs' share/man).
STAGED = {
    "host": ["usr/bin/mkpackage", "usr/bin/update", "usr/share/man/man1/mkpackage.1",
             "usr/share/man/man8/update.8"],
    "armhf": ["usr/bin/update", "usr/share/man/man8/update.8"],
}
# What each install component stages of a host build.
COMPONENTS = {
    "recorder": ["usr/bin/update", "usr/share/man/man8/update.8"],
    "host-tools": ["usr/bin/mkpackage", "usr/share/man/man1/mkpackage.1"],
}
MAN_PAGES = {"update.8": "docs/man/update.8", "mkpackage.1": "docs/man/mkpackage.1"}
QEMU = "/usr/bin/qemu-arm-static"
INSTALLED = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"


def stage(build, root, component=None):
    """Installs BUILD (or one of its components) into ROOT as a firmware build
    does; returns the files staged."""
    argv = ["cmake", "--install", build, "--prefix", "/usr"] + (["--component", component] if component else [])
    res = subprocess.run(argv, env=dict(os.environ, DESTDIR=str(root)), capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    staged = []
    for base, dirs, files in os.walk(root):
        staged += [os.path.relpath(os.path.join(base, f), root) for f in files]
    return sorted(staged)


def staged_pages_are_the_sources(root, staged):
    for path in staged:
        if "/man/" in path:
            source = os.path.join(ROOT, MAN_PAGES[os.path.basename(path)])
            assert (root / path).read_bytes() == open(source, "rb").read(), path


def test_host_build_stages_the_tool_and_the_packaging_tool(build_dir, recorder, tmp_path):
    root = tmp_path / "stage"
    assert stage(build_dir, root) == STAGED["host"]
    staged_pages_are_the_sources(root, STAGED["host"])
    tool = root / "usr" / "bin" / "update"
    mkpackage = root / "usr" / "bin" / "mkpackage"
    assert os.access(tool, os.X_OK) and os.access(mkpackage, os.X_OK)
    # The staged packaging tool makes the package the staged tool checks.
    (tmp_path / "kernel.bin").write_bytes(os.urandom(64 * 1024))
    subprocess.run([str(mkpackage), "build", "-o", str(tmp_path / "Program.bin"), "--inner", "NVR-9-A0102",
                    "--pub", "A0102", "--board", "NVR-9-TEST", "--image", "3:0:%s" % (tmp_path / "kernel.bin")],
                   check=True, capture_output=True)
    pkg = (tmp_path / "Program.bin").read_bytes()
    argv = ["/usr/bin/update", "-local", "/var/pkg", "all", "-check"]
    results = []
    for t in (str(tool), os.path.join(build_dir, "src", "app", "update")):
        rec = recorder(version=INSTALLED, tool=t, files={"/var/pkg/Program.bin": pkg})
        res = rec.run(argv)
        results.append((res.returncode, lines(res.stdout), lines(res.stderr)))
    assert results[0][0] == 0, results[0]
    assert results[0] == results[1]


@pytest.mark.parametrize("component", sorted(COMPONENTS))
def test_each_component_stages_its_program_and_its_page(build_dir, tmp_path, component):
    assert stage(build_dir, tmp_path / "stage", component) == COMPONENTS[component]


def test_armhf_build_stages_the_tool_only_and_it_runs_under_qemu_user(build_dir, recorder, tmp_path):
    arm = os.environ.get("UPDATE_ARMHF_BUILD_DIR")
    if not arm:
        pytest.skip("UPDATE_ARMHF_BUILD_DIR not set (scripts/test.sh sets it after the target tests)")
    if not shutil.which(QEMU):
        pytest.fail("%s missing (target/setup.sh installs it)" % QEMU, pytrace=False)
    root = tmp_path / "stage"
    assert stage(arm, root) == STAGED["armhf"]
    staged_pages_are_the_sources(root, STAGED["armhf"])
    tool = root / "usr" / "bin" / "update"
    head = tool.read_bytes()[:20]
    assert head[:4] == b"\x7fELF" and head[18] == 40  # e_machine EM_ARM
    qemu = open(QEMU, "rb").read()
    results = []
    for t, prefix in ((str(tool), [QEMU]), (os.path.join(build_dir, "src", "app", "update"), [])):
        rec = recorder(tool=t, files={QEMU: (qemu, 0o755)})
        # The device library is the host's: an ARM program cannot load it, and
        # the version report needs no device.
        res = rec.run("unset LD_PRELOAD; exec %s" % " ".join(prefix + ["/usr/bin/update", "-version"]))
        results.append((res.returncode, lines(res.stdout), lines(res.stderr)))
    assert results[0][0] == 0, results[0]
    assert "Board type: NVR-9-TEST" in results[0][1]
    assert results[0] == results[1]
