# SPDX-License-Identifier: Apache-2.0
"""mkpackage's machine-readable output, parsed as JSON and held against a
reader of the package bytes written here from the format (docs/package-format.md),
independent of the tool's code: head fields, boards, every table entry, the
signature block and the checksum verdict of `inspect --json`, and the key
that `verify --json` (and its text line) names. Runs on the host; no
recorder needed."""

import hashlib
import json
import os
import struct
import subprocess

import pytest

HEAD_AREA = 4096
MAGIC = b"UPDSIG01"


def crc32_mpeg2(data, reg=0xFFFFFFFF):
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
        table.append(r & 0xFFFFFFFF)
    for b in data:
        reg = ((reg << 8) & 0xFFFFFFFF) ^ table[(reg >> 24) ^ b]
    return reg


def read_package(data):
    """What the format says a device reads from the package bytes."""
    text = data[:256].split(b"\0", 1)[0]
    fields = text.split(b"$")
    boards = [b for b in data[256:2048].split(b"\0", 1)[0].split(b"$") if b]
    count = struct.unpack_from("<I", data, 2048)[0]
    entries = []
    for pos in range(count):
        raw = data[2052 + 144 * pos:2052 + 144 * (pos + 1)].ljust(144, b"\0")
        length, offset, flash = struct.unpack_from("<III", raw, 128)
        entries.append({"pos": pos, "present": length != 0, "name": raw[:128].split(b"\0", 1)[0],
                        "length": length, "offset": offset, "flash_offset": flash,
                        "starts_in_head_area": length != 0 and offset < HEAD_AREA,
                        "past_end_of_file": length != 0 and offset + length > len(data)})
    crc_sum = fields[3] if len(fields) >= 4 else None
    return {"text": text, "fields": fields, "boards": boards, "count": count, "entries": entries,
            "crc_sum": crc_sum, "computed": crc32_mpeg2(data[HEAD_AREA:])}


def signature_block(data):
    """(entry count, key ids, body size, patch) of a well-formed block, or None."""
    if len(data) < 16 or data[-16:-8] != MAGIC:
        return None
    n = struct.unpack_from("<I", data, len(data) - 8)[0]
    start = len(data) - 16 - 72 * n
    ids = [data[start + 72 * i:start + 72 * i + 8].hex() for i in range(n)]
    return n, ids, start, data[-4:].hex()


def latin1(text):
    """A JSON text field back to the package's bytes."""
    return text.encode("latin-1")


@pytest.fixture
def tool(build_dir, tmp_path):
    path = os.path.join(build_dir, "tools", "mkpackage")

    def run(*words):
        return subprocess.run([path] + [str(w) for w in words], capture_output=True, text=True, cwd=tmp_path)
    return run


@pytest.fixture
def keys(tmp_path):
    """Key pairs a and b: {name: (private path, public path, key id)}."""
    out = {}
    for name in ("a", "b"):
        priv, pub = tmp_path / (name + ".pem"), tmp_path / (name + ".pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(priv)], check=True)
        subprocess.run(["openssl", "pkey", "-in", str(priv), "-pubout", "-out", str(pub)], check=True)
        der = subprocess.run(["openssl", "pkey", "-pubin", "-in", str(pub), "-outform", "DER"], check=True,
                             capture_output=True).stdout
        out[name] = (priv, pub, hashlib.sha256(der[-32:]).hexdigest()[:16])
    return out


@pytest.fixture
def unsigned(tool, tmp_path):
    (tmp_path / "uImage.bin").write_bytes(os.urandom(70000))
    (tmp_path / "Program.img").write_bytes(os.urandom(5001))
    path = tmp_path / "Program.bin"
    res = tool("build", "-o", path, "--inner", "NVR9-B0122P15-L01", "--field1", "f1", "--pub", "B0122P15",
               "--board", "NVR-9-TEST", "--board", "NVR-9B", "--image", "3:0x100000:%s" % (tmp_path / "uImage.bin"),
               "--image", "5:0:%s" % (tmp_path / "Program.img"))
    assert res.returncode == 0, res.stderr
    return path.read_bytes()


def odd(data):
    """The package with a head and table no build would write: 66 boards (two
    beyond the 64 consulted; one with a quote, a backslash, a control and a
    non-ASCII byte), 15 entries (the last one read from past the head area),
    an entry inside the head area and one past the end of the file. Only the
    head area changes, so the checksum still holds."""
    b = bytearray(data)
    names = [b"B%02d" % i for i in range(65)] + [b'q"\\\x01\xe9']
    b[256:2048] = b"$".join(names).ljust(1792, b"\0")
    struct.pack_into("<I", b, 2048, 15)
    struct.pack_into("<III", b, 2052 + 144 * 0 + 128, 10, 100, 0)
    struct.pack_into("<III", b, 2052 + 144 * 1 + 128, 1 << 20, HEAD_AREA, 7)
    return bytes(b)


def check_inspect(doc, data, path):
    want = read_package(data)
    assert doc["file"] == str(path) and doc["size"] == len(data)
    head = doc["head"]
    assert latin1(head["text"]) == want["text"]
    assert [latin1(head[k]) for k in ("inner_version", "field1", "pub_version")] == want["fields"][:3]
    if want["crc_sum"] is None:
        assert head["crc_sum"] is None and head["crc_sum_value"] is None
    else:
        assert latin1(head["crc_sum"]) == want["crc_sum"] and head["crc_sum_value"] == int(want["crc_sum"])
    assert [latin1(b["name"]) for b in doc["boards"]] == want["boards"]
    assert [b["consulted"] for b in doc["boards"]] == [i < 64 for i in range(len(want["boards"]))]
    assert doc["table"]["count"] == want["count"]
    got = [dict(e, name=latin1(e["name"])) for e in doc["table"]["entries"]]
    assert got == want["entries"]
    expected = int(want["crc_sum"]) & 0xFFFFFFFF if want["crc_sum"] is not None else 0
    assert doc["checksum"] == {"computed": want["computed"], "expected": expected,
                               "match": want["computed"] == expected}
    block = signature_block(data)
    if block is None:
        assert doc["signature"]["state"] in ("none", "malformed")
    else:
        n, ids, body, patch = block
        assert doc["signature"] == {"state": "signed", "entries": n, "signed_size": body, "patch": patch,
                                    "key_ids": ids}


def test_inspect_json_holds_what_the_package_bytes_say(tool, unsigned, keys, tmp_path):
    a, b = keys["a"], keys["b"]
    signed = tmp_path / "signed.bin"
    assert tool("sign", tmp_path / "Program.bin", signed, "--key", a[0], "--key", b[0]).returncode == 0
    signed_data = signed.read_bytes()
    bad = bytearray(unsigned)
    bad[-1] ^= 1
    no_crc = tmp_path / "nocrc.bin"
    assert tool("build", "-o", no_crc, "--inner", "I", "--pub", "A0102", "--board", "N", "--no-crc-sum",
                "--image", "0:0:%s" % (tmp_path / "uImage.bin")).returncode == 0
    # (name, package bytes, exit status, signature state)
    cases = [
        ("unsigned", unsigned, 0, "none"),
        ("signed by a and b", signed_data, 0, "signed"),
        ("odd head and table", odd(unsigned), 0, "none"),
        ("payload byte changed", bytes(bad), 1, "none"),
        ("no checksum field", no_crc.read_bytes(), 1, "none"),
        ("block cut by one byte", signed_data[:-1], 1, "malformed"),
    ]
    for name, data, status, state in cases:
        path = tmp_path / ("case-%s.bin" % name.replace(" ", "-"))
        path.write_bytes(data)
        res = tool("inspect", "--json", path)
        assert res.returncode == status, (name, res.stderr)
        doc = json.loads(res.stdout)  # one document, nothing else on standard output
        assert doc["signature"]["state"] == state, name
        check_inspect(doc, data, path)
    assert [json.loads(tool("inspect", signed, "--json").stdout)["signature"]["key_ids"]] == [[a[2], b[2]]]
    assert "truncated" in json.loads(tool("inspect", "--json", signed.with_name("case-block-cut-by-one-byte.bin"))
                                     .stdout)["signature"]["why"]
    # No package: the reason on standard error, no document.
    res = tool("inspect", "--json", tmp_path / "missing.bin")
    assert res.returncode == 2 and res.stdout == "" and "cannot read" in res.stderr


def test_verify_names_the_key_that_matched(tool, unsigned, keys, tmp_path):
    a, b = keys["a"], keys["b"]
    signed = tmp_path / "signed.bin"
    assert tool("sign", tmp_path / "Program.bin", signed, "--key", b[0]).returncode == 0
    keys_of = lambda *ks: [{"file": str(k[1]), "key_id": k[2]} for k in ks]
    # (words, exit status, verdict: verified, signed, key_id, key_file, why)
    cases = [
        (["verify", signed, "--pub", a[1], "--pub", b[1]], 0, (True, True, b[2], str(b[1]), None), keys_of(a, b)),
        (["verify", signed, "--pub", a[1]], 1,
         (False, True, None, None, "signed only by unknown key ids: " + b[2]), keys_of(a)),
        (["verify", tmp_path / "Program.bin", "--pub", b[1]], 1,
         (False, False, None, None, "package has no signature block"), keys_of(b)),
    ]
    for words, status, verdict, given in cases:
        res = tool(*(words[:1] + ["--json"] + words[1:]))
        assert res.returncode == status, (words, res.stderr)
        doc = json.loads(res.stdout)
        assert doc["file"] == str(words[1])
        assert (doc["verified"], doc["signed"], doc["key_id"], doc["key_file"], doc["why"]) == verdict, words
        assert doc["keys"] == given
        text = tool(*words)
        assert text.returncode == status
        if status == 0:
            assert text.stdout == "%s: signature verified by key id %s (%s)\n" % (signed, b[2], b[1])
        else:
            assert text.stdout == "%s: %s\n" % (words[1], verdict[4])
    res = tool("verify", "--json", signed, "--pub", a[0])  # a private key file is no public key
    assert res.returncode == 2 and res.stdout == "" and "Ed25519 public key" in res.stderr


def test_version(tool):
    res = tool("--version")
    assert res.returncode == 0 and res.stdout.startswith("mkpackage ") and res.stdout.count("\n") == 1
