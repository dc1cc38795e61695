# SPDX-License-Identifier: Apache-2.0
"""Jobs against the servers recorders meet in the field, run inside the
virtual recorder in place of its own: Debian's nginx (HTTP/1.1 on 80, HTTPS
with HTTP/1.1 and HTTP/2 on 443) and vsftpd. libcurl negotiates HTTP/2 over
TLS by itself, so every https URL here is an HTTP/2 transfer.

A stall is made the way the field makes it: the path silently drops the
server's packets on one connection (nftables in the servers' network: the
first connection to 80 or 443 is marked, and its server packets beyond a
byte quota are dropped). The server itself keeps running, and any later
connection passes."""

import os
import re

import pytest
import vreclib

from conftest import SERVER, lines
from test_job_flow import INSTALLED, NEWER, assert_flash_holds, images
from test_job_transfer import DIRECTORY, PASSWORD

KIB = 1024
KERNEL_MTD = 4
PASSED = 700 * KIB  # bytes of the first connection's server packets that get through

STALL_FIRST_CONNECTION = """
table inet stall {
    chain in {
        type filter hook input priority 0; policy accept;
        tcp dport { 80, 443 } ct state new limit rate 1/hour burst 1 packets ct mark set 1
    }
    chain out {
        type filter hook output priority 0; policy accept;
        tcp sport { 80, 443 } ct mark 1 quota over %d bytes drop
    }
}
""" % PASSED

# nginx ends a send that makes no progress after this, so the stalled
# request is logged long before the tool's 30-second window ends.
QUICK_SEND_TIMEOUT = "        send_timeout 5s;\n"

REDIRECTS = "".join("        location = /r%d { return 302 /r%d; }\n" % (i, i + 1) for i in range(3)) + \
    "        location = /r3 { return 302 /Program.bin; }\n"


def url(scheme, path="/Program.bin"):
    host = vreclib.SERVER_NAME if scheme == "https" else SERVER
    return "%s://%s%s" % (scheme, host, path)


@pytest.fixture
def nginx(recorder):
    def make(pkg, extra=""):
        rec = recorder(servers=True, version=INSTALLED, http_server="nginx", nginx_server=extra)
        rec.serve("Program.bin", pkg, where="http")
        return rec
    return make


def cloud(rec, link, *extra, what="uImage", timeout=120):
    return rec.run(["/usr/bin/update", "-mycloud", link, what, "-wait", *extra], timeout=timeout)


@pytest.mark.parametrize("scheme, proto", [("http", "HTTP/1.1"), ("https", "HTTP/2.0")])
def test_complete_job_over_nginx(nginx, package, scheme, proto):
    imgs = images()
    rec = nginx(package(imgs, **NEWER))
    res = cloud(rec, url(scheme), what="all")
    assert res.returncode == 0, res
    assert_flash_holds(rec, imgs)
    assert rec.file("/tmp/update_rate.log") == b"100"
    assert [(e["range"], e["status"], e["tls"], e["proto"]) for e in rec.http_log()] == [
        (None, 200, scheme == "https", proto)]
    assert "Http breakpoint" not in res.stdout


def test_complete_job_over_vsftpd(recorder, package):
    if vreclib.needs_userns():
        pytest.skip("vsftpd's unprivileged half needs a user other than root: the launcher must be root")
    imgs = images()
    rec = recorder(servers=True, version=INSTALLED, ftp_server="vsftpd", ftp_password=PASSWORD)
    rec.serve(DIRECTORY + "/Program.bin", package(imgs, **NEWER), where="ftp")
    res = rec.run(["/usr/bin/update", "-ftp", SERVER, "-u", "nvr", "-p", PASSWORD, "-path", DIRECTORY,
                   "all", "-wait"], timeout=120)
    assert res.returncode == 0, res
    assert_flash_holds(rec, imgs)
    assert rec.file("/tmp/update_rate.log") == b"100"
    assert "done!" in lines(res.stdout)
    assert PASSWORD not in res.stdout and PASSWORD not in rec.file("/var/log/update.log").decode("latin-1")


@pytest.fixture
def big_package(package):
    """A package several times the quota, so the stall falls inside it."""
    image = os.urandom(3 * 1024 * KIB + 7)
    return image, package([(3, 0, "uImage.bin", image)], **NEWER)


@pytest.mark.parametrize("scheme, proto", [("http", "HTTP/1.1"), ("https", "HTTP/2.0")])
def test_stalled_connection_resumes_on_a_new_one(nginx, big_package, scheme, proto):
    image, pkg = big_package
    rec = nginx(pkg, QUICK_SEND_TIMEOUT)
    rec.start_servers()
    rec.nft(STALL_FIRST_CONNECTION)
    res = cloud(rec, url(scheme), timeout=200)
    assert res.returncode == 0, res
    assert re.findall(r"Http breakpoint transmission fails\. err is (\d+/\d+)\n", res.stdout) == ["28/200", "0/206"]
    log = rec.http_log()
    assert [(e["range"] is None, e["status"], e["proto"]) for e in log] == [(True, 200, proto), (False, 206, proto)]
    # Resumed at the bytes received: fewer than the connection let through.
    first = int(log[1]["range"].removeprefix("bytes=").rstrip("-"))
    assert 0 < first < PASSED
    assert rec.read_flash(KERNEL_MTD, 0, len(image)) == image


def test_server_ignoring_range_fails_the_resume_and_keeps_nothing(nginx, big_package):
    # nginx answers a Range request of a location without byte ranges with
    # the whole file (200): a resume must not splice it in at the offset.
    rec = nginx(big_package[1], QUICK_SEND_TIMEOUT + "        max_ranges 0;\n")
    rec.start_servers()
    rec.nft(STALL_FIRST_CONNECTION)
    res = cloud(rec, url("http"), timeout=200)
    assert res.returncode == 4, res
    assert [(e["range"] is None, e["status"]) for e in rec.http_log()] == [(True, 200), (False, 200)]
    assert "err is 28/200\n" in res.stdout
    assert re.search(r"Fail to call curl_easy_perform, err:33", res.stdout), res.stdout
    for path in ("/tmp/Program.bin", "/tmp/download_stat.log"):
        with pytest.raises(FileNotFoundError):
            rec.file(path)


@pytest.mark.parametrize("start, code", [("/r1", 0), ("/r0", 4)], ids=["three followed", "fourth fails"])
@pytest.mark.parametrize("scheme", ["http", "https"])
def test_redirect_chains_over_nginx(nginx, big_package, scheme, start, code):
    rec = nginx(big_package[1], REDIRECTS)
    res = cloud(rec, url(scheme, start), "-check")
    assert res.returncode == code, res
    paths = [e["path"] for e in rec.http_log()]
    if code == 0:
        assert paths == ["/r1", "/r2", "/r3", "/Program.bin"]
        assert rec.file("/tmp/Program.bin") == big_package[1]
    else:
        assert paths == ["/r0", "/r1", "/r2", "/r3"]
        assert "Fail to call curl_easy_perform, err:47" in res.stdout
        with pytest.raises(FileNotFoundError):
            rec.file("/tmp/download_stat.log")
