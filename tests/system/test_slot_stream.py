# SPDX-License-Identifier: Apache-2.0
"""The slot build's streamed installation in the virtual recorder: over
HTTP, HTTPS, TFTP and FTP the package goes from the transfer straight into
the slot that is not running, with no package in /tmp at any time; a package
whose end fails its checks leaves that slot out of the boot order and
everything else as it was; a stalled download resumes into the stream; a
package whose images are not in file order is downloaded first."""

import os
import subprocess

import pytest
import vreclib

from conftest import ROOT, SERVER, log_messages, missing_build, variant_build
from test_slots import BOARDS, ab_dirs, flash_state, slot_package, slot_recorder, slots_json  # noqa: F401

STREAMING = "slot build: streaming the package into slot B while it downloads."


def request(proto):
    """The command line fetching Program.bin over proto."""
    if proto in ("http", "https"):
        host = SERVER if proto == "http" else vreclib.SERVER_NAME
        return ["-mycloud", "%s://%s/Program.bin" % (proto, host)]
    if proto == "tftp":
        return ["-tftp", SERVER]
    return ["-ftp", SERVER, "-u", "nvr", "-p", "secret"]


# Runs the job in the background and lists /tmp and the progress file every
# 20 ms until it ends; prints the samples, then the job's output and status.
WATCHED_JOB = r"""
/usr/bin/update "$@" > /var/job.out 2>&1 &
job=$!
while kill -0 $job 2>/dev/null; do
  ls -ln /tmp
  # one read: a value rewritten between two reads would mix
  echo "rate $(dd if=/tmp/update_rate.log bs=16 count=1 2>/dev/null)"
  sleep 0.02
done
wait $job
status=$?
echo "== job"
cat /var/job.out
exit $status
"""


def run_job(rec, proto, words=("all",)):
    """The job's result, and the largest size each name of /tmp had while it
    ran. res.progress: the progress values sampled, in order."""
    res = rec.run(["/bin/sh", "-c", WATCHED_JOB, "job", *request(proto), *words, "-wait", "-loop"], timeout=180)
    listing, _, out = res.stdout.partition("== job\n")
    sizes, res.progress = {}, []
    for line in listing.splitlines():
        if line.startswith("rate "):
            if line[5:].isdigit():
                res.progress.append(int(line[5:]))
            continue
        fields = line.split()
        if len(fields) >= 9 and fields[4].isdigit():
            sizes[fields[8]] = max(sizes.get(fields[8], 0), int(fields[4]))
    res.stdout = out
    return res, sizes


# The tool's own copies (the running job's and the applets').
TOOL_COPIES = {"memupdate", "busybox"}


def no_package_in_tmp(sizes):
    """True when /tmp held nothing of the package's size: no Program.bin,
    and no file but the tool's copies above 64 KiB."""
    return sizes and "Program.bin" not in sizes and all(
        size < 64 * 1024 for name, size in sizes.items() if name not in TOOL_COPIES)


@pytest.fixture
def served_slot(slot_recorder):
    def make(layout=13, **kw):
        return slot_recorder(layout=layout, servers=True, **kw)
    return make


@pytest.mark.parametrize("layout, proto", [(13, "http"), (13, "https"), (13, "tftp"), (13, "ftp"), (14, "http"),
                                           (14, "tftp")])
def test_a_streamed_update_fills_the_other_slot_with_no_package_in_tmp(served_slot, package, layout, proto):
    rec = served_slot(layout)
    before = flash_state(rec)
    pkg, imgs = slot_package(package, rec, layout)
    rec.serve("Program.bin", pkg)
    res, sizes = run_job(rec, proto)
    assert res.returncode == 0, res
    msgs = log_messages(rec)
    assert STREAMING in msgs
    assert "done!" in msgs
    # Progress only grows, within the scale, and ends at 100.
    assert res.progress == sorted(res.progress) and all(0 <= v <= 100 for v in res.progress), res.progress
    assert rec.file("/tmp/update_rate.log") == b"100"
    assert no_package_in_tmp(sizes), sizes
    after = flash_state(rec)
    for pos, (_, mtd_a, mtd_b) in BOARDS[layout].items():
        assert after[mtd_a] == before[mtd_a]
        assert after[mtd_b][:len(imgs[pos])] == imgs[pos]
    state = slots_json(rec)
    assert (state["next"], state["order"]) == ("B", ["B", "A"])
    assert rec.reboot() == "B"


def corrupt_last_byte(pkg):
    return pkg[:-1] + bytes([pkg[-1] ^ 0x01])


ENV_COPIES = {2, 7}  # the boot environment's two copies on the NAND slot board


def refused_end_state(rec, before, env_before, res):
    """A package refused at its end: slot B left out of the boot order (the
    one change of the environment), the running slot and every partition but
    slot B's as they were, and the boot loader still starts A."""
    assert res.returncode != 0, res
    after = flash_state(rec)
    slot_b = {mtd_b for _, _, mtd_b in BOARDS[13].values()}
    for mtd, data in after.items():
        if mtd not in slot_b | ENV_COPIES | {0}:  # mtd0: the whole chip
            assert data == before[mtd], "mtd%d changed" % mtd
    assert rec.boot_env() == dict(env_before, BOOT_ORDER="A")
    msgs = log_messages(rec)
    forgot = "boot order now A: slot B is not started until it holds a checked firmware."
    # Stored only when the order named B.
    assert (forgot in msgs) == ("B" in env_before.get("BOOT_ORDER", "A B").split())
    assert not any(m.startswith("read-back of") or m.startswith("boot order now B") for m in msgs)
    state = slots_json(rec)
    assert (state["next"], state["order"]) == ("A", ["A"]), state
    assert rec.reboot() == "A" and rec.reboot() == "A"


@pytest.mark.parametrize("case, fault, message", [
    ("last byte", corrupt_last_byte, "update check crc failed."),
    ("checksum field", None, "update check crc failed."),
])
def test_a_package_whose_end_fails_its_check_leaves_the_new_slot_unbootable(served_slot, package, case, fault,
                                                                            message):
    rec = served_slot()
    before, env_before = flash_state(rec), rec.boot_env()
    if fault is None:
        pkg, _ = slot_package(package, rec, extra=["--crc-sum", "12345"])
    else:
        pkg = fault(slot_package(package, rec)[0])
    rec.serve("Program.bin", pkg, where="http")
    res, _ = run_job(rec, "http")
    assert STREAMING in log_messages(rec)
    assert message in log_messages(rec), res
    refused_end_state(rec, before, env_before, res)


def test_a_stream_whose_signature_fails_is_refused_at_its_end(slot_recorder, package, build_dir, tmp_path):
    keys = os.path.join(ROOT, "build", "sig-keys")
    if not os.path.exists(os.path.join(keys, "a.pem")):
        missing_build("no signing test keys in %s (scripts/sig-keys.sh)" % keys)
    rec = slot_recorder(tool=variant_build(build_dir, "ab-sig"), servers=True)  # trusts key a only
    pkg, imgs = slot_package(package, rec)
    (tmp_path / "unsigned.bin").write_bytes(pkg)
    signed = {}
    for key in ("a", "b"):
        out = tmp_path / ("signed-%s.bin" % key)
        subprocess.run([os.path.join(build_dir, "tools", "mkpackage"), "sign", str(tmp_path / "unsigned.bin"),
                        str(out), "--key", os.path.join(keys, key + ".pem")], check=True, capture_output=True)
        signed[key] = out.read_bytes()
    # Signed by an unknown key, or by ours with one image byte changed.
    tampered = bytearray(signed["a"])
    tampered[-400] ^= 0x40
    for refused in (signed["b"], bytes(tampered)):
        before, env_before = flash_state(rec), rec.boot_env()
        rec.serve("Program.bin", refused, where="http")
        res, _ = run_job(rec, "http")
        assert "update check signature failed." in log_messages(rec), res
        refused_end_state(rec, before, env_before, res)
    rec.serve("Program.bin", signed["a"], where="http")
    res, sizes = run_job(rec, "http")
    assert res.returncode == 0, res
    assert STREAMING in log_messages(rec) and no_package_in_tmp(sizes)
    assert all(rec.read_flash(mtd_b)[:len(imgs[pos])] == imgs[pos] for pos, (_, _, mtd_b) in BOARDS[13].items())
    assert slots_json(rec)["order"] == ["B", "A"]


def test_a_download_cut_mid_stream_fails_with_the_new_slot_unbootable(served_slot, package):
    rec = served_slot()
    before, env_before = flash_state(rec), rec.boot_env()
    pkg, _ = slot_package(package, rec)
    rec.serve("Program.bin", pkg, where="http")
    rec.http_rules({"/Program.bin": {"stall_after": len(pkg) // 2, "stall_seconds": 0}})  # then closed
    res, _ = run_job(rec, "http")
    assert res.returncode == 4, res
    assert STREAMING in log_messages(rec)
    refused_end_state(rec, before, env_before, res)


def test_a_stalled_stream_resumes_at_the_received_count(served_slot, package):
    rec = served_slot()
    pkg, imgs = slot_package(package, rec)
    rec.serve("Program.bin", pkg, where="http")
    rec.http_rules({"/Program.bin": {"stall_after": len(pkg) // 2, "stall_seconds": 40}})
    res, sizes = run_job(rec, "http")
    assert res.returncode == 0, res
    assert no_package_in_tmp(sizes), sizes
    log = rec.http_log()
    assert [(e["range"], e["status"]) for e in log] == [(None, 200), ("bytes=%d-" % (len(pkg) // 2), 206)], log
    assert all(rec.read_flash(mtd_b)[:len(imgs[pos])] == imgs[pos] for pos, (_, _, mtd_b) in BOARDS[13].items())
    assert slots_json(rec)["order"] == ["B", "A"]


def test_a_table_not_in_file_order_is_downloaded_first(served_slot, package):
    rec = served_slot()
    images = {pos: os.urandom(120 * 1024 + pos) for pos in BOARDS[13]}
    # The program image first in the file, the kernel after it.
    pkg = package([(pos, 0, BOARDS[13][pos][0], images[pos]) for pos in (4, 3, 5)])
    rec.serve("Program.bin", pkg, where="http")
    res, sizes = run_job(rec, "http")
    assert res.returncode == 0, res
    msgs = log_messages(rec)
    assert "slot build: the package cannot be streamed (its images are not in file order); it is downloaded first." \
        in msgs
    assert STREAMING not in msgs and sizes.get("Program.bin", 0) == len(pkg)
    assert all(rec.read_flash(mtd_b)[:len(images[pos])] == images[pos] for pos, (_, _, mtd_b) in BOARDS[13].items())
    assert "read-back of /dev/mtd9: %d bytes as in the package." % len(images[3]) in msgs
    assert slots_json(rec)["order"] == ["B", "A"]


def test_a_package_refused_by_its_head_changes_nothing(served_slot, package):
    """An older version is refused once the head area is in: nothing is
    erased, the environment is not touched, the rest is not fetched."""
    rec = served_slot()
    before = flash_state(rec)
    images = [(pos, 0, name, os.urandom(2 * 1024 * 1024)) for pos, (name, _, _) in BOARDS[13].items()]
    rec.serve("Program.bin", package(images, pub="B0122P13"), where="http")
    res, _ = run_job(rec, "http")
    assert res.returncode != 0, res
    msgs = log_messages(rec)
    assert "check update valid failed." in msgs and "the package transfer is stopped." in msgs, msgs
    assert not any(m.startswith("boot order now") for m in msgs)
    assert flash_state(rec) == before


@pytest.mark.parametrize("fault, installs", [(("bad", 10, 1), True), (("write", 9, 0), False), (("erase", 11, 0), False)],
                         ids=["bad block skipped", "write error", "erase error"])
def test_the_streamed_writer_skips_bad_blocks_and_fails_on_errors(served_slot, package, fault, installs):
    rec = served_slot()
    before, env_before = flash_state(rec), rec.boot_env()
    pkg, imgs = slot_package(package, rec)
    rec.serve("Program.bin", pkg, where="http")
    rec.add_fault(*fault)
    res, _ = run_job(rec, "http")
    if not installs:
        assert res.returncode == 255, res  # the write's -1, not the transfer it stopped
        refused_end_state(rec, before, env_before, res)
        return
    assert res.returncode == 0, res
    erase = rec.geom["erasesize"]
    program = rec.read_flash(10)
    # The block after the bad one holds the image's second block, as a NAND writer puts it.
    assert program[:erase] == imgs[4][:erase] and program[2 * erase:2 * erase + len(imgs[4]) - erase] == imgs[4][erase:]
    assert "read-back of /dev/mtd10: %d bytes as in the package." % len(imgs[4]) in log_messages(rec)
    assert slots_json(rec)["order"] == ["B", "A"]


def test_an_error_page_ends_the_job_as_a_download_that_is_too_small(served_slot):
    rec = served_slot()
    before, env_before = flash_state(rec), rec.boot_env()
    rec.serve("Program.bin", b"never sent", where="http")
    rec.http_rules({"/Program.bin": {"status": 404}})
    res, _ = run_job(rec, "http")
    assert res.returncode == 2, res
    msgs = log_messages(rec)
    # The size test's line ends without a line break, as it always has.
    assert "File too small, maybe no file on website." in "".join(msgs), msgs
    tail = msgs[msgs.index("compare version failed.") - 1:]
    assert tail[:2] == ["Get remote bin file failed.", "compare version failed."], msgs
    assert STREAMING not in msgs
    assert flash_state(rec) == before and rec.boot_env() == env_before


def test_progress_follows_a_long_stream_and_never_goes_back(served_slot, package):
    """Images that are written while the download goes on: the steps' values
    and the download's records interleave, and the progress only grows."""
    rec = served_slot()
    images = [(pos, 0, name, os.urandom(3 * 1024 * 1024 + pos)) for pos, (name, _, _) in BOARDS[13].items()]
    rec.serve("Program.bin", package(images), where="http")
    res, sizes = run_job(rec, "http")
    assert res.returncode == 0, res
    assert STREAMING in log_messages(rec) and no_package_in_tmp(sizes)
    assert len(set(res.progress)) > 5, res.progress
    assert res.progress == sorted(res.progress) and res.progress[-1] <= 100, res.progress
