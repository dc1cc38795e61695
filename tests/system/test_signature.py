# SPDX-License-Identifier: Apache-2.0
"""Signed packages in the virtual recorder. A build with UPDATE_SIGNATURE
"required" (preset sig-required, trusting test keys a and b) installs only
packages signed by one of its keys; every other package is refused right
after the fetch with "update check signature failed." and the reason, exit
252 (-4), progress 101, before anything reads the table, re-seals the boot
environment, extracts or starts the package's update tool, or writes flash.
An "accept-unsigned" build (preset sig-accept, key a) takes unsigned packages
and verifies signed ones; the default build ignores the block, whose patch
keeps the package checksum valid over the whole file.

The builds and keys come from scripts/sig-keys.sh and the two presets
(UPDATE_SIG_REQUIRED_DIR, UPDATE_SIG_ACCEPT_DIR and UPDATE_SIG_KEYS override
where they are); scripts/test.sh makes them. Key c, unknown to every build,
is made here."""

import os
import struct
import subprocess

import pytest

from conftest import ROOT, SERVER, exists, lines, log_messages, missing_build

PREFIX = "NVR9-BOOTENV-01"  # the build's first inner-version prefix: a boot-loader job re-seals
INSTALLED = "PUB:B0122P10\nNEW:B0122P10\nINN:%s-B0122P10\nBUILD:2016-03-21 10:20:30\n" % PREFIX
KIB = 1024
ENV, BAK = 2, 7
ENV_SIZE = 512 * KIB
# (package position, partition) of the images; the update tool sits at 8.
IMAGES = [(0, 1, "Uboot.bin"), (3, 4, "uImage.bin"), (4, 5, "Program.bin"), (5, 6, "Activex.bin")]
TOOL_POS = 8
REFUSED = "update check signature failed."

# The package's update tool: notes that it ran, and succeeds.
STAND_IN = b"#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > /results/child.argv\nexit 0\n"


def sig_path(env, default):
    return os.environ.get(env) or os.path.join(ROOT, "build", default)


@pytest.fixture(scope="session")
def keys():
    d = sig_path("UPDATE_SIG_KEYS", "sig-keys")
    if not os.path.exists(os.path.join(d, "a.pem")):
        missing_build("no signing test keys in %s (scripts/sig-keys.sh)" % d)
    return d


def sig_tool(env, default):
    tool = os.path.join(sig_path(env, default), "src", "app", "update")
    if not os.path.exists(tool):
        missing_build("%s missing (scripts/sig-keys.sh; cmake --preset %s; cmake --build --preset %s)"
                    % (tool, default, default))
    return tool


@pytest.fixture(scope="session")
def required_tool(keys):
    return sig_tool("UPDATE_SIG_REQUIRED_DIR", "sig-required")


@pytest.fixture(scope="session")
def accept_tool(keys):
    return sig_tool("UPDATE_SIG_ACCEPT_DIR", "sig-accept")


@pytest.fixture(scope="session")
def unknown_key(tmp_path_factory):
    """Key c: made here, built into no tool."""
    d = tmp_path_factory.mktemp("key-c")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(d / "c.pem")], check=True)
    subprocess.run(["openssl", "pkey", "-in", str(d / "c.pem"), "-pubout", "-out", str(d / "c.pub.pem")], check=True)
    return str(d / "c")


@pytest.fixture
def mkpkg(build_dir, tmp_path):
    """mkpkg(*words) runs the packaging tool; returns the completed process."""
    tool = os.path.join(build_dir, "tools", "mkpackage")

    def run(*words, check=True):
        return subprocess.run([tool] + [str(w) for w in words], capture_output=True, text=True, check=check)
    return run


@pytest.fixture
def unsigned(package, tmp_path):
    """The unsigned package (images, the stand-in tool) and its file."""
    imgs = [(pos, 0, name, os.urandom(20 * KIB + pos)) for pos, _, name in IMAGES]
    data = package(imgs + [(TOOL_POS, 0, "Update.bin", STAND_IN)], pub="B0122P14")
    path = tmp_path / "unsigned.bin"
    path.write_bytes(data)
    return data, path, {mtd: img[3] for (_, mtd, _), img in zip(IMAGES, imgs)}


@pytest.fixture
def signed(unsigned, mkpkg, keys, tmp_path):
    """signed(*key names or paths) -> bytes of the package signed by them."""
    def sign(*names):
        out = tmp_path / "signed.bin"
        words = []
        for n in names:
            words += ["--key", n + ".pem" if os.path.isabs(n) else os.path.join(keys, n + ".pem")]
        mkpkg("sign", unsigned[1], out, *words)
        return out.read_bytes()
    return sign


def flipped(data, offset):
    b = bytearray(data)
    b[offset] ^= 0x01
    return bytes(b)


def with_count(data, n):
    """The block's entry count field replaced by n (the trailer is the last 16 bytes)."""
    return data[:-8] + struct.pack("<I", n) + data[-4:]


def run_job(recorder, tool, pkg, args):
    """Serves pkg and runs the tool with args on a recorder whose boot
    environment copies hold random data. Returns (rec, result, flash before)."""
    rec = recorder(servers=True, version=INSTALLED, tool=tool)
    rec.write_flash(ENV, os.urandom(ENV_SIZE))
    rec.write_flash(BAK, os.urandom(ENV_SIZE))
    before = {mtd: rec.read_flash(mtd) for mtd in range(12)}
    rec.serve("Program.bin", pkg)
    return rec, rec.run(["/usr/bin/update"] + args, timeout=120), before


def assert_refused(rec, res, before, why, logged=True):
    """The refusal and everything it must have left alone. The command-line
    hand-over runs before the log is opened: its messages reach the console only."""
    assert res.returncode == 252, res
    out = lines(res.stdout)
    assert REFUSED in out, out
    assert why in out[out.index(REFUSED) + 1], out
    msgs = log_messages(rec) if logged else out
    assert REFUSED in msgs and any(why in m for m in msgs), msgs
    assert rec.file("/tmp/update_rate.log") == b"101"
    for mtd in range(12):
        assert rec.read_flash(mtd) == before[mtd], "mtd%d changed" % mtd
    assert not os.path.exists(os.path.join(rec.results, "child.argv")), "the package's tool was started"
    assert not exists(rec, "/tmp/busybox") or rec.file("/tmp/busybox") != STAND_IN, "the package's tool was extracted"
    assert not exists(rec, "/tmp/Program.bin")
    # Nothing after the check ran: no table read, no boot environment decision.
    assert not any(m.startswith("sub image count") for m in msgs + out), msgs
    assert not any("envcrc" in m or "need to update env" in m for m in msgs), msgs


JOB = ["-tftp", SERVER, "all", "uboot", "-wait"]  # self-update bit set: the package's tool would run
HANDOVER = ["-tftp", SERVER, "all", "-wait", "-newword"]  # an unknown word: the command-line hand-over
# The cloud download computes the digest and checksum on the bytes as it writes them.
CLOUD = ["-mycloud", "http://%s/Program.bin" % SERVER, "all", "uboot", "-wait"]

# (case, how the signed package S (by key a) or unsigned package P becomes the served one, reason)
REFUSALS = [
    ("unsigned", lambda P, S, c: P, "package has no signature block"),
    ("head text", lambda P, S, c: flipped(S, 3), "signature does not match the package"),
    ("board list", lambda P, S, c: flipped(S, 256 + 2), "signature does not match the package"),
    ("table", lambda P, S, c: flipped(S, 2052 + 144 + 130), "signature does not match the package"),
    ("payload", lambda P, S, c: flipped(S, 4096 + 100), "signature does not match the package"),
    ("signature", lambda P, S, c: flipped(S, len(P) + 8 + 20), "signature does not match the package"),
    ("magic", lambda P, S, c: flipped(S, len(S) - 16), "package has no signature block"),
    ("truncated block", lambda P, S, c: S[:-5], "signature block malformed: truncated"),
    ("n = 0", lambda P, S, c: with_count(S, 0), "signature block malformed: 0 entries"),
    ("n = 5", lambda P, S, c: with_count(S, 5), "signature block malformed: 5 entries"),
    ("unknown key only", lambda P, S, c: c, "signed only by unknown key ids: "),
]


@pytest.mark.parametrize("args", [JOB, HANDOVER, CLOUD], ids=["job", "hand-over", "cloud"])
@pytest.mark.parametrize("case,make,why", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_required_build_refuses(recorder, required_tool, unsigned, signed, unknown_key, args, case, make, why):
    pkg = make(unsigned[0], signed("a"), signed(unknown_key))
    rec, res, before = run_job(recorder, required_tool, pkg, args)
    assert_refused(rec, res, before, why, logged=args is JOB)


def key_id(mkpkg, path):
    out = mkpkg("inspect", path, check=False).stdout
    return [l.split("key id ")[1] for l in out.splitlines() if "key id " in l]


def test_unknown_key_is_named_by_its_id(recorder, required_tool, signed, unknown_key, mkpkg, tmp_path):
    pkg = signed(unknown_key)
    (tmp_path / "c.bin").write_bytes(pkg)
    rec, res, _ = run_job(recorder, required_tool, pkg, JOB)
    assert "signed only by unknown key ids: %s" % key_id(mkpkg, tmp_path / "c.bin")[0] in lines(res.stdout), res


@pytest.mark.parametrize("args", [JOB, CLOUD], ids=["tftp", "cloud"])
@pytest.mark.parametrize("names", [("a",), ("b",), ("c", "a")], ids=["key a", "key b (rotation)", "unknown c and a"])
def test_required_build_installs_a_signed_package(recorder, required_tool, signed, unknown_key, names, args):
    pkg = signed(*[unknown_key if n == "c" else n for n in names])
    rec, res, before = run_job(recorder, required_tool, pkg, args)
    assert res.returncode == 0, res
    assert REFUSED not in lines(res.stdout)
    assert "package signature verified" in log_messages(rec)
    # The boot environment was re-sealed and the package's tool ran.
    assert rec.read_flash(ENV) != before[ENV]
    assert open(os.path.join(rec.results, "child.argv")).read().splitlines()[:3] == ["/tmp/busybox", "update", "-local"]


def test_required_build_installs_itself_and_checks_once(recorder, required_tool, unsigned, mkpkg, keys, tmp_path):
    """Without the self-update bit the tool installs the images itself; the
    package checksum of each pass comes from the signature check's pass."""
    out = tmp_path / "s.bin"
    mkpkg("sign", unsigned[1], out, "--key", os.path.join(keys, "b.pem"))
    rec, res, _ = run_job(recorder, required_tool, out.read_bytes(),
                          ["-tftp", SERVER, "uImage", "program", "-wait", "-loop"])
    assert res.returncode == 0, res
    for mtd in (4, 5):
        img = unsigned[2][mtd]
        assert rec.read_flash(mtd, 0, len(img)) == img
    assert rec.file("/tmp/update_rate.log") == b"100"


def test_message_signed_by_openssl_and_attached_installs(recorder, required_tool, unsigned, mkpkg, keys, tmp_path):
    msg, sig, out = tmp_path / "msg.bin", tmp_path / "sig.bin", tmp_path / "attached.bin"
    mkpkg("message", unsigned[1], msg)
    assert msg.stat().st_size == 72 and msg.read_bytes()[:8] == b"UPDSIG01"
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", os.path.join(keys, "a.pem"),
                    "-in", str(msg), "-out", str(sig)], check=True)
    mkpkg("attach", unsigned[1], out, "--signature", os.path.join(keys, "a.pub.pem"), sig)
    rec, res, _ = run_job(recorder, required_tool, out.read_bytes(), JOB)
    assert res.returncode == 0, res


def test_required_build_refuses_the_debug_installation(recorder, required_tool):
    rec = recorder(servers=True, version=INSTALLED, tool=required_tool)
    rec.serve("uImage", b"k" * 5000)
    before = rec.read_flash(4)
    res = rec.run(["/usr/bin/update", "-tftp", SERVER, "uImage", "-debug", "-wait"], timeout=60)
    assert res.returncode == 252, res
    out = lines(res.stdout)
    assert REFUSED in out and "carries no signature" in out[out.index(REFUSED) + 1], out
    assert rec.calls("tftp") == [] and rec.read_flash(4) == before
    assert not exists(rec, "/tmp/uImage")


def test_accept_unsigned_build(recorder, accept_tool, unsigned, signed):
    rec, res, _ = run_job(recorder, accept_tool, unsigned[0], JOB)
    assert res.returncode == 0, res
    assert "package is not signed" in lines(res.stdout)
    rec, res, _ = run_job(recorder, accept_tool, signed("a"), JOB)
    assert res.returncode == 0 and "package is not signed" not in lines(res.stdout), res
    # A package with a block must verify: b is not this build's key.
    rec, res, before = run_job(recorder, accept_tool, signed("b"), JOB)
    assert_refused(rec, res, before, "signed only by unknown key ids: ")
    rec, res, before = run_job(recorder, accept_tool, flipped(signed("a"), 4096 + 7), JOB)
    assert_refused(rec, res, before, "signature does not match the package")


@pytest.mark.parametrize("check", [False, True], ids=["install", "check-only"])
def test_default_build_takes_a_signed_package_like_an_unsigned_one(recorder, unsigned, signed, check):
    """The block is never read; its patch keeps the checksum over the whole file."""
    args = ["-tftp", SERVER, "uImage", "program", "-wait", "-loop"] + (["-check"] if check else [])
    rec, res, _ = run_job(recorder, None, signed("a", "b"), args)
    assert res.returncode == 0, res
    assert "update check crc failed." not in lines(res.stdout)
    msgs = log_messages(rec)
    assert not any("signature" in m or "signed" in m for m in msgs), msgs
    for mtd in (4, 5):
        img = unsigned[2][mtd]
        assert (rec.read_flash(mtd, 0, len(img)) == img) != check


@pytest.mark.parametrize("fetch", [["-tftp", SERVER], CLOUD[:2]], ids=["tftp", "cloud"])
@pytest.mark.parametrize("check", [False, True], ids=["install", "check-only"])
def test_required_build_checks_the_checksum_from_the_signature_pass(recorder, required_tool, signed, check, fetch):
    """The patch is not signed: a damaged patch leaves the signature valid and
    the checksum wrong, which the checksum computed in the same pass catches."""
    pkg = flipped(signed("a"), -1 % len(signed("a")))
    args = fetch + ["uImage", "-wait", "-loop"] + (["-check"] if check else [])
    rec, res, before = run_job(recorder, required_tool, pkg, args)
    assert res.returncode == 252, res
    out = lines(res.stdout)
    assert "update check crc failed." in out and REFUSED not in out, out
    msgs = log_messages(rec)
    assert "package signature verified" in msgs
    assert any(m.startswith("Read head crc: ") for m in msgs), msgs
    assert rec.read_flash(4) == before[4]


def test_started_tool_verifies_again(recorder, required_tool, package, mkpkg, keys, tmp_path):
    """The package's update tool is the required build itself: the running
    tool verifies, extracts and starts it, and the started tool verifies the
    package again with its own keys before it installs."""
    imgs = [(pos, 0, name, os.urandom(20 * KIB + pos)) for pos, _, name in IMAGES if pos != 0]
    tool = open(required_tool, "rb").read()
    (tmp_path / "u.bin").write_bytes(package(imgs + [(TOOL_POS, 0, "Update.bin", tool)], pub="B0122P14"))
    mkpkg("sign", tmp_path / "u.bin", tmp_path / "s.bin", "--key", os.path.join(keys, "a.pem"))
    rec, res, _ = run_job(recorder, required_tool, (tmp_path / "s.bin").read_bytes(), ["-tftp", SERVER, "all", "-wait"])
    assert res.returncode == 0, res
    msgs = log_messages(rec)
    assert msgs.count("package signature verified") == 2, msgs
    assert "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" in lines(res.stdout)
    for (pos, mtd, _), img in zip([i for i in IMAGES if i[0] != 0], imgs):
        assert rec.read_flash(mtd, 0, len(img[3])) == img[3], mtd
