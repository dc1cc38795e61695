# SPDX-License-Identifier: Apache-2.0
"""Cloud downloads ("-mycloud URL") by the real tool in the virtual recorder,
against the recorder's own HTTP and HTTPS servers: the package, the
statistics file "/tmp/download_stat.log", the messages and the requests the
server saw. Tests that need the 30-second low-speed window of the shipped
binary are in test_http_stall.py."""

import os
import shutil

import pytest
import vreclib

from conftest import SERVER

KIB = 1024
KERNEL_POS, KERNEL_MTD = 3, 4  # package position and partition of "uImage.bin"
INSTALLED = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"
NEWER = {"inner": "NVR-9-A0102", "pub": "A0102"}


def url(path="/Program.bin", scheme="http", host=SERVER):
    return "%s://%s%s" % (scheme, host, path)


def cloud(rec, link, *extra):
    return rec.run(["/usr/bin/update", "-mycloud", link, "uImage", "-wait", *extra], timeout=120)


def gone(rec, path):
    try:
        rec.file(path)
    except FileNotFoundError:
        return True
    return False


@pytest.fixture
def kernel_package(package):
    image = os.urandom(300 * KIB + 5)
    return image, package([(KERNEL_POS, 0, "uImage.bin", image)], **NEWER)


@pytest.fixture
def newer_recorder(recorder):
    """Recorders whose installed version is older than the packages'."""
    return lambda **kw: recorder(servers=True, version=INSTALLED, **kw)


@pytest.fixture
def served(newer_recorder, kernel_package):
    rec = newer_recorder()
    rec.serve("Program.bin", kernel_package[1], where="http")
    return rec


@pytest.mark.parametrize("scheme, host", [("http", SERVER), ("https", vreclib.SERVER_NAME)])
def test_complete_download_and_job(served, kernel_package, scheme, host):
    image, _ = kernel_package
    res = cloud(served, url(scheme=scheme, host=host))
    assert res.returncode == 0, res
    assert served.read_flash(KERNEL_MTD, 0, len(image)) == image
    assert [(e["method"], e["range"], e["status"], e["tls"]) for e in served.http_log()] == [
        ("GET", None, 200, scheme == "https")]
    # The last progress record stays; the download filled the first half of
    # the scale and the end of the job publishes 100.
    assert served.file("/tmp/download_stat.log") == b"Stat:0,DownladRate:100"
    assert served.file("/tmp/update_rate.log") == b"100"
    assert "Http breakpoint" not in res.stdout


def test_package_already_present_is_not_downloaded(newer_recorder, kernel_package):
    rec = newer_recorder(files={"/tmp/Program.bin": kernel_package[1]})
    res = cloud(rec, url("/elsewhere.bin"), "-check")
    assert res.returncode == 0, res
    assert rec.http_log() == []
    assert gone(rec, "/tmp/download_stat.log")
    assert rec.file("/tmp/Program.bin") == kernel_package[1]


def test_untrusted_server_certificate_fails_and_removes_both_files(newer_recorder, ca_dir, tmp_path,
                                                                   kernel_package):
    # The servers present the session CA's certificate; this recorder trusts
    # only another authority.
    other = vreclib.make_ca(str(tmp_path / "other"))
    mixed = tmp_path / "mixed"
    mixed.mkdir()
    shutil.copy(os.path.join(other, "ca.crt"), mixed / "ca.crt")
    for name in ("server.crt", "server.key"):
        shutil.copy(os.path.join(ca_dir, name), mixed / name)
    rec = newer_recorder(ca_dir=str(mixed))
    rec.serve("Program.bin", kernel_package[1], where="http")
    res = cloud(rec, url(scheme="https", host=vreclib.SERVER_NAME))
    assert res.returncode == 4, res
    assert ("Http breakpoint transmission fails. err is 60/0\nDownload failed err is[4]"
            "Fail to call curl_easy_perform, err:60download version failed.\n"
            "Get remote bin file failed.\nGet remote bin file failed.\n") in res.stdout
    assert "err:4!" in res.stdout
    assert gone(rec, "/tmp/Program.bin") and gone(rec, "/tmp/download_stat.log")
    assert rec.file("/tmp/update_rate.log") == b"101"


@pytest.mark.parametrize("rule", [
    {"status": 404, "body": "<html><body>no such file</body></html>"},
    {"chunked": True},
], ids=["404 page", "chunked"])
def test_reply_without_a_plausible_length_is_too_small(served, kernel_package, rule):
    served.http_rules({"/Program.bin": rule})
    res = cloud(served, url())
    assert res.returncode == 2, res
    # The "too small" record is published, and the job's progress fold ends
    # the job on it (removing the statistics file).
    assert ("Download failed err is[2]File too small, maybe no file on website."
            "download version failed.\n") in res.stdout
    assert gone(served, "/tmp/download_stat.log")
    assert served.file("/tmp/update_rate.log") == b"101"
    # The reply stays where the package would be: the page, or the whole file.
    kept = rule.get("body", "").encode() or kernel_package[1]
    assert served.file("/tmp/Program.bin") == kept
    if "status" in rule:
        assert "Http breakpoint transmission fails. err is 0/404\n" in res.stdout


@pytest.mark.parametrize("start, code", [("/r1", 0), ("/r0", 4)], ids=["three followed", "fourth fails"])
def test_redirect_chains(served, kernel_package, start, code):
    served.http_rules({"/r0": {"redirect": "/r1"}, "/r1": {"redirect": "/r2"},
                       "/r2": {"redirect": "/r3"}, "/r3": {"redirect": "/Program.bin"}})
    res = cloud(served, url(start), "-check")
    assert res.returncode == code, res
    paths = [e["path"] for e in served.http_log()]
    if code == 0:
        assert paths == ["/r1", "/r2", "/r3", "/Program.bin"]
        assert served.file("/tmp/Program.bin") == kernel_package[1]
    else:
        assert paths == ["/r0", "/r1", "/r2", "/r3"]
        assert "Fail to call curl_easy_perform, err:47" in res.stdout
        assert gone(served, "/tmp/download_stat.log")


def test_refused_connection_fails_without_a_resume(served):
    res = cloud(served, url(host=SERVER + ":81"))
    assert res.returncode == 4, res
    assert res.stdout.count("Http breakpoint transmission fails.") == 1
    assert "err is 7/0\nDownload failed err is[4]Fail to call curl_easy_perform, err:7" in res.stdout
    assert gone(served, "/tmp/Program.bin") and gone(served, "/tmp/download_stat.log")
