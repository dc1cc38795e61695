# SPDX-License-Identifier: Apache-2.0
"""The sandbox servers: reachable from the recorder's BusyBox clients with
the exact operands the tool uses, and the HTTP(S) server's test behaviours."""

import json
import os
import sys

import pytest

from conftest import SERVER

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "httpprobe.py")


@pytest.fixture
def served(recorder, package):
    rec = recorder(servers=True, ftp_user="nvr user", ftp_password="p@ss word;$")
    data = package([(4, 0, "rootfs.img", os.urandom(300 * 1024 + 17))])
    rec.serve("Program.bin", data)
    rec.serve("dir with space/Program.bin", data[:5000])
    return rec, data


def test_tftp_and_ftp_clients_with_the_tools_operands(served):
    rec, data = served
    res = rec.run([
        "/bin/sh", "-c",
        'tftp -g -r "$1" -l /tmp/Program.bin "$3" -b 8192 && cp /tmp/Program.bin /tmp/by-tftp && rm /tmp/Program.bin &&'
        ' ftpget -u "$4" -p "$5" "$3" /tmp/Program.bin "$2" && echo ok;'
        ' ftpget -u "$4" -p wrong "$3" /tmp/bad.bin Program.bin; echo wrong-password=$?;'
        ' tftp -g -r missing.bin -l /tmp/missing.bin "$3" -b 8192; echo missing=$?',
        "sh", "Program.bin", "dir with space/Program.bin", SERVER, "nvr user", "p@ss word;$"])
    assert "ok" in res.stdout.splitlines(), res
    assert "wrong-password=1" in res.stdout and "missing=1" in res.stdout
    assert rec.file("/tmp/by-tftp") == data
    assert rec.file("/tmp/Program.bin") == data[:5000]


def http(rec, path, rng="", scheme="http", timeout=5.0, port=None):
    host = SERVER + (":%d" % port if port else "")
    out = rec.servers_exec([sys.executable, PROBE, "%s://%s%s" % (scheme, host, path), rng,
                            os.path.join(rec.ca_dir, "ca.crt"), str(timeout)], capture_output=True, text=True)
    return json.loads(out.stdout)


def test_http_and_https_behaviours(served):
    rec, data = served
    rec.http_rules({
        "/gone.bin": {"status": 404, "body": "<html>no</html>"},
        "/chunked.bin": {"chunked": True},
        "/r1": {"redirect": "/r2"}, "/r2": {"redirect": "https://%s/Program.bin" % SERVER, "redirect_status": 301},
        "/stall.bin": {"stall_after": 1000, "stall_seconds": 3},
    })
    for name in ("chunked.bin", "stall.bin"):
        rec.serve(name, data, where="http")
    text = data.decode("latin-1")
    cases = [  # (request, check)
        (("/Program.bin",), lambda r: r["chain"] == [200] and r["body"] == text
         and r["headers"]["content-length"] == str(len(data))),
        (("/Program.bin", "bytes=1000-"), lambda r: r["chain"] == [206] and r["body"] == text[1000:]
         and r["headers"]["content-range"] == "bytes 1000-%d/%d" % (len(data) - 1, len(data))),
        (("/Program.bin", "bytes=%d-" % len(data)), lambda r: r["chain"] == [416]),
        (("/gone.bin",), lambda r: r["chain"] == [404] and r["body"] == "<html>no</html>"),
        (("/nothing.bin",), lambda r: r["chain"] == [404]),
        (("/chunked.bin",), lambda r: r["chain"] == [200] and "content-length" not in r["headers"]
         and r["headers"]["transfer-encoding"] == "chunked" and r["body"] == text),
        (("/r1",), lambda r: r["chain"] == [302, 301, 200] and r["body"] == text),
        (("/stall.bin", "", "http", 1.0), lambda r: r["timed_out"] and r["body"] == text[:1000]),
        (("/Program.bin", "bytes=5-9", "https"), lambda r: r["chain"] == [206] and r["body"] == text[5:10]),
        (("/Program.bin", "", "http", 2.0, 8080), lambda r: r.get("error") == "ConnectionRefusedError"),
    ]
    for args, check in cases:
        reply = http(rec, *args)
        assert check(reply), (args, {k: (v[:80] if isinstance(v, str) else v) for k, v in reply.items()})
    assert {"method": "GET", "path": "/Program.bin", "range": "bytes=1000-", "status": 206, "tls": False} \
        in rec.http_log()


def test_recorder_trusts_the_test_ca_and_reaches_the_server_by_name(served):
    rec, data = served
    res = rec.run("cat /etc/ssl/certs/ca-certificates.crt; wget -q -O /tmp/w http://server.test/Program.bin && echo got")
    assert res.stdout.startswith("-----BEGIN CERTIFICATE-----")
    assert res.stdout.rstrip().endswith("got"), res
    assert res.stdout.split("got")[0].strip() == open(os.path.join(rec.ca_dir, "ca.crt")).read().strip()
    assert rec.file("/tmp/w") == data


def test_each_sandbox_has_its_own_servers(recorder):
    recs = [recorder(servers=True) for _ in range(2)]
    for i, rec in enumerate(recs):
        rec.serve("Program.bin", b"sandbox %d\n" % i)
    for rec in recs:
        rec.start_servers()
    for i, rec in enumerate(recs):
        res = rec.run("tftp -g -r Program.bin -l /tmp/Program.bin %s -b 8192 && cat /tmp/Program.bin" % SERVER)
        assert res.stdout == "sandbox %d\n" % i
