# SPDX-License-Identifier: Apache-2.0
"""The customization archive and the language configuration during a package
installation on the recorder: what loadtools and flash_tool receive, and
that one failing piece stops no other."""

import io
import os
import tarfile
import zipfile

# Package positions of the shipped profile: kernel, program, web; the
# customization archive sits six places after the program.
KERNEL, PROGRAM, WEB, CUSTOM = 3, 4, 5, 10

ENV = ("HW_VERSION:3\n"
       "DEVICE_SERIAL_NUMBER:UNIT-DSN-42\n"
       "MAC_ADDRESS:02:00:00:00:00:2a\n"
       "BOARD_SERIAL_NUMBER:UNIT-BSN-7\n"
       "ACTIVE_CODE:UNIT-CODE\n")
MANU = ("MODEL:NVR-9\r\n"
        "DEVICE_SERIAL_NUMBER:PKG-DSN\n"
        "MAC_ADDRESS:ff:ff:ff:ff:ff:ff\n"
        "BOARD_SERIAL_NUMBER:PKG-BSN\n"
        "ACTIVE_CODE:PKG-CODE\n"
        "VENDOR:OEM")
ADAPTED = ("MODEL:NVR-9\r\n"
           "DEVICE_SERIAL_NUMBER:UNIT-DSN-42\n"
           "MAC_ADDRESS:02:00:00:00:00:2a\n"
           "BOARD_SERIAL_NUMBER:UNIT-BSN-7\n"
           "ACTIVE_CODE:UNIT-CODE\n"
           "VENDOR:OEM").encode()
DEVCAP = ('<?xml version="1.0" encoding="UTF-8"?>\n<DevCap>\n  <ACustomCfg SupportLanguage="3"/>\n'
          '  <System><CurLanguage>1</CurLanguage></System>\n</DevCap>\n')
LANGUAGE_CFG = b"@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n"
OEM_CFG = b"@@\r\nE_CONFIG_VER:1.00\r\nOEM_NAME:ACME\r\n$$\r\n"
LOGO = b"\x1f\x8b\x08\x00logo" + os.urandom(3000)
RES = b"PK\x03\x04resources" + os.urandom(5000)


def custom_zip(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in files.items():
            z.writestr("oem/" + name, data)
    return buf.getvalue()


FULL_ARCHIVE = {"manuinfo.txt": MANU, "cfginfo.txt": OEM_CFG, "bootlogo_non.gz": LOGO, "res.zip": RES}


def make_package(package, archive=None):
    images = [(KERNEL, 0, "uImage.bin", os.urandom(40000)), (PROGRAM, 0, "Program.bin", os.urandom(60000)),
              (WEB, 0, "Activex.bin", os.urandom(20000))]
    if archive is not None:
        images.append((CUSTOM, 0, "Oem.bin", custom_zip(archive)))
    return package(images)


def run_job(rec, pkg, *words, **kw):
    rec.files["/tmp/pkg/Program.bin"] = pkg
    return rec.run(["/usr/bin/update", "-local", "/tmp/pkg", *words, "-wait"], **kw)


def record(rec, *parts):
    with open(os.path.join(rec.results, *parts), "rb") as f:
        return f.read()


def argvs(rec, tool):
    return [c["argv"] for c in rec.calls(tool)]


def log(rec):
    return rec.file("/var/log/update.log").decode("utf-8", "replace")


def test_all_job_stores_every_piece_and_keeps_the_unit_identity(recorder, package):
    rec = recorder(env=ENV, devcap=DEVCAP)
    res = run_job(rec, make_package(package, FULL_ARCHIVE), "all")
    assert res.returncode == 0, res
    # The language file first, then the archive's pieces in their order.
    assert argvs(rec, "loadtools") == [["loadtools", "/tmp/cfginfo.txt", "CfgInfo"],
                                       ["loadtools", "/tmp/oem/manuinfoTmp.txt", "ManuInfo"],
                                       ["loadtools", "/tmp/oem/cfginfo.txt", "CfgInfo"]]
    assert argvs(rec, "flash_tool") == [["flash_tool", "w", "/tmp/bootlogo_non.gz"],
                                        ["flash_tool", "w", "/tmp/res_compress.tar.gz"]]
    assert [c["status"] for c in rec.calls("loadtools") + rec.calls("flash_tool")] == [0] * 5
    assert record(rec, "records", "ManuInfo") == ADAPTED
    assert record(rec, "records", "CfgInfo") == OEM_CFG
    assert record(rec, "flash_tool", "bootlogo_non.gz") == LOGO
    with tarfile.open(fileobj=io.BytesIO(record(rec, "flash_tool", "res_compress.tar.gz")), mode="r:gz") as t:
        assert t.getnames() == ["res.zip"]
        assert t.extractfile("res.zip").read() == RES
    # What stays behind until the reboot.
    assert rec.file("/tmp/oem/manuinfoTmp.txt") == ADAPTED
    assert rec.file("/tmp/bootlogo_non.gz") == LOGO
    assert not os.path.exists(os.path.join(rec.results, "fs", "tmp", "oem", "bootlogo_non.gz"))
    assert not os.path.exists(os.path.join(rec.results, "fs", "tmp", "cfginfo.txt"))
    text = log(rec)
    for line in ("]update UPDATE_LoadCustom.\n", "]UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.\n",
                 "]loadtools /tmp/oem/manuinfoTmp.txt ManuInfo\n", "]flash_tool w /tmp/res_compress.tar.gz\n"):
        assert line in text, text
    assert "failed" not in text, text


def test_failing_loadtools_stops_no_other_piece(recorder, package):
    rec = recorder(env=ENV)  # no capability file: the archive's calls come first
    rec.set_status("loadtools", 5, 0)
    res = run_job(rec, make_package(package, FULL_ARCHIVE), "all")
    assert res.returncode == 0, res
    assert [(c["argv"][-1], c["status"]) for c in rec.calls("loadtools")] == [("ManuInfo", 5), ("CfgInfo", 0)]
    assert [c["argv"][-1] for c in rec.calls("flash_tool")] == ["/tmp/bootlogo_non.gz", "/tmp/res_compress.tar.gz"]
    text = log(rec)
    assert "]UPDATE_LoadManuInfo failed.\n" in text, text
    assert "load custom failed." not in text
    assert "/var/devcap/devcap.xml inexistence\n" in res.stdout, res


def test_language_file_reaches_the_record_in_every_pass(recorder, package):
    rec = recorder(devcap=DEVCAP)
    res = run_job(rec, make_package(package), "uImage", "program")
    assert res.returncode == 0, res
    assert argvs(rec, "loadtools") == [["loadtools", "/tmp/cfginfo.txt", "CfgInfo"]] * 2
    assert record(rec, "records", "CfgInfo") == LANGUAGE_CFG
    assert res.stdout.count("Get xml language default:1, support:3,0,0,0.\n") == 2, res
    assert not os.path.exists(os.path.join(rec.results, "fs", "tmp", "cfginfo.txt"))
    assert rec.calls("flash_tool") == []
    assert "customization length: 0.\n" in log(rec)


def test_boot_loader_pass_skips_the_customization(recorder, package):
    rec = recorder(env=ENV, devcap=DEVCAP)
    pkg = package([(0, 0, "Uboot.bin", os.urandom(30000)), (CUSTOM, 0, "Oem.bin", custom_zip(FULL_ARCHIVE))])
    res = run_job(rec, pkg, "uboot", input=b"y\r", tty=True)
    assert res.returncode == 0, res
    # The language configuration still runs; no piece of the archive does.
    assert argvs(rec, "loadtools") == [["loadtools", "/tmp/cfginfo.txt", "CfgInfo"]]
    assert rec.calls("flash_tool") == []
    text = log(rec)
    assert "]customization length: %d.\n" % len(custom_zip(FULL_ARCHIVE)) in text, text
    assert "update UPDATE_LoadCustom." not in text
