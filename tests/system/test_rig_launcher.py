# SPDX-License-Identifier: Apache-2.0
"""sim/vrec from its command line, as an engineer runs it from the README:
HTTPS installs (the servers' test CA reaches the recorder), the servers
answer at their own address only, the FTP login is chosen on the command
line, old firmware goes into a partition before the run and comes out after
it, and every option explains itself while bad input gets one clear line."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys

import pytest

from conftest import SERVER
from flash_helpers import KERNEL, build, images

VREC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "vrec")
KIB = 1024


@pytest.fixture
def vrec(build_dir):
    def run(*words, timeout=120):
        return subprocess.run([sys.executable, VREC, "--build", build_dir] + [str(w) for w in words],
                              capture_output=True, text=True, timeout=timeout)
    return run


@pytest.fixture
def kernel_package(package, tmp_path):
    """Program.bin with a kernel image, and an older kernel for the partition."""
    imgs = images(KERNEL)
    path = tmp_path / "Program.bin"
    path.write_bytes(build(package, imgs))
    old = tmp_path / "old-uImage.bin"
    old.write_bytes(os.urandom(100 * KIB + 5))
    return path, imgs[0][1], old


def partition(path, data, size):
    """A dumped partition holds data from its start and is erased after it."""
    dump = path.read_bytes()
    return len(dump) == size and dump[:len(data)] == data and dump[len(data):] == b"\xff" * (size - len(data))


@pytest.mark.parametrize("http_server", ["own", "nginx"])
def test_https_from_the_command_line_installs(vrec, kernel_package, tmp_path, http_server):
    pkg, new, old = kernel_package
    now = tmp_path / "now.bin"
    res = vrec("--http-server", http_server, "--preset", "mtd4=%s" % old, "--serve", pkg, "--dump", "mtd4=%s" % now,
               "run", "/usr/bin/update", "-mycloud", "https://%s/Program.bin" % SERVER, "uImage", "-wait")
    assert res.returncode == 0, res
    assert "err is 77" not in res.stdout  # the CA problem of a recorder that does not trust the servers
    assert now.read_bytes()[:len(new)] == new


@pytest.mark.parametrize("words", [
    ["-tftp", "198.51.100.2"],
    ["-ftp", "198.51.100.254", "-username", "nvr", "-password", "secret"],
    ["-mycloud", "http://198.51.100.77/Program.bin"],  # plain: a certificate would refuse it anyway
], ids=["tftp", "ftp", "http"])
def test_a_wrong_address_in_the_test_range_fails_cleanly(vrec, kernel_package, tmp_path, words):
    pkg, _, old = kernel_package
    now = tmp_path / "now.bin"
    res = vrec("--preset", "mtd4=%s" % old, "--serve", pkg, "--dump", "mtd4=%s" % now,
               "run", "/usr/bin/update", *words, "uImage", "-wait", timeout=60)
    assert res.returncode not in (0, 125), res  # the tool's failure, not the launcher's
    out = res.stdout.splitlines()
    assert "Get remote bin file failed." in out and "Update failed. System reboot soon..." in out, res
    assert not any(line.startswith("Begin write flash") for line in out)
    assert "Traceback" not in res.stderr
    assert now.read_bytes()[:len(old.read_bytes())] == old.read_bytes(), "the partition is left as it was"


def test_preset_and_dump_round_trip(vrec, kernel_package, tmp_path):
    pkg, new, old = kernel_package
    small = tmp_path / "small.bin"
    small.write_bytes(os.urandom(3001))
    # No write in between: what went in comes out, the rest of the partition erased.
    for layout, mtd, size in ((9, 4, 0x800000), (10, 3, 0x60000)):
        d4, d5 = tmp_path / ("d%d-a.bin" % layout), tmp_path / ("d%d-b.bin" % layout)
        res = vrec("--layout", layout, "--preset", "/dev/mtd%d=%s" % (mtd, old), "--preset", "mtd5=%s" % small,
                   "--dump", "mtd%d=%s" % (mtd, d4), "--dump", "5=%s" % d5, "--results", tmp_path / "res",
                   "run", "/bin/true")  # the second run keeps its results over the first one's
        assert res.returncode == 0, res
        assert partition(d4, old.read_bytes(), size), layout
        assert d5.read_bytes()[:len(small.read_bytes())] == small.read_bytes(), layout
    # An installation in between: the new kernel replaces the old one.
    now = tmp_path / "now.bin"
    res = vrec("--preset", "mtd4=%s" % old, "--put", "%s:/tmp/pkg/Program.bin" % pkg, "--dump", "mtd4=%s" % now,
               "run", "/usr/bin/update", "-local", "/tmp/pkg/", "uImage", "-wait")
    assert res.returncode == 0, res
    assert partition(now, new, 0x800000)


def test_ftp_login_from_the_command_line(vrec, kernel_package, tmp_path):
    pkg, new, _ = kernel_package
    password = "p w;$(x)"  # blanks and shell characters reach the server whole
    for given, status in ((password, 0), ("secret", 255)):
        now = tmp_path / "now.bin"
        res = vrec("--serve", pkg, "--ftp-user", "op", "--ftp-password", password, "--dump", "mtd4=%s" % now, "run",
                   "/usr/bin/update", "-ftp", SERVER, "-username", "op", "-password", given, "uImage", "-wait")
        assert res.returncode == status, res
        assert (now.read_bytes()[:len(new)] == new) == (status == 0)


def load_vrec():
    loader = importlib.machinery.SourceFileLoader("vrec_cli", VREC)
    found = importlib.util.spec_from_loader("vrec_cli", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def test_every_option_explains_itself(vrec):
    parser = load_vrec().build_parser()
    for action in parser._actions:
        assert action.help and len(action.help) > 10, action.option_strings or action.dest
    text = vrec("--help").stdout
    for needle in ("--layout", "9 NAND", "NVR-9-TEST", "--fault", "--status", "nandwrite", "--ftp-user",
                   "--preset", "--dump", SERVER):
        assert needle in text, needle


def test_bad_input_is_one_clear_error(vrec, tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(b"\0" * (0x800000 + 1))
    missing = tmp_path / "missing.bin"
    cases = [  # (words, the error line)
        (["--serve", missing, "--servers"], "--serve: cannot read %s: No such file or directory" % missing),
        (["--put", "%s:/tmp/x" % missing], "--put: cannot read %s" % missing),
        (["--version-file", missing], "--version-file: cannot read %s" % missing),
        (["--preset", "mtd4=%s" % missing], "--preset: cannot read %s" % missing),
        (["--preset", "mtd4=%s" % big], "/dev/mtd4 only 8388608"),
        (["--preset", "mtd12=%s" % big], "expected mtdN=FILE with N from 0 to 11"),
        (["--dump", "mtd4"], "expected mtdN=FILE"),
        (["--dump", "mtd4=%s" % (tmp_path / "no" / "d.bin")], "cannot write %s: no writable folder" % (tmp_path / "no" / "d.bin")),
        (["--fault", "bad:5"], "expected KIND:MTD:BLOCK[:COUNT]"),
        (["--status", "nandwrit=1"], "expected TOOL=S1,S2,..."),
    ]
    for words, line in cases:
        res = vrec(*words, "run", "/bin/true", timeout=60)
        assert res.returncode == 2, (words, res)
        last = res.stderr.strip().splitlines()[-1]
        assert last.startswith("vrec: error: ") and line in last, (words, res.stderr)
        assert "Traceback" not in res.stderr
