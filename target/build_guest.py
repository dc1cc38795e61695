# SPDX-License-Identifier: Apache-2.0
"""Builds the emulated ARM recorder's initramfs and the scenario inputs.

Usage: python3 target/build_guest.py ARMHF_BUILD CACHE OUT NOR_BUILD SIG_BUILD KEYS [AB_NOR_BUILD AB_TABLES]

NOR_BUILD is the armhf build of the tool for the NOR boot (profile 10,
layout 10), SIG_BUILD the one that installs only signed packages (it trusts
KEYS/a.pub.pem; KEYS is scripts/sig-keys.sh's folder); CACHE also holds the
kernel's mtdram module built by target/setup.sh (CACHE/kmod/mtdram.ko).
AB_NOR_BUILD, if given, is the armhf slot build for the NOR slot board
(profile 14, layout 14) of the pflash boot (target/pflash.py), AB_TABLES a
slot build whose sim/boards.json has layout 14 (e.g. build/host-ab); the
CFI modules come from CACHE/kmod as well.

ARMHF_BUILD is the armhf build directory (the tool, the rig's simulators, the
packaging tool and the unit tests, all for armhf), CACHE the folder that
target/setup.sh filled with the unpacked Debian packages, OUT the folder that
receives initrd.gz, vmlinuz and expect/ (the inputs the host-side checker
compares the flash with).

The root is the virtual recorder's (sim/stage2.py): Debian's busybox-static
as /sim/busybox with its applets linked to it, dash as /bin/sh, the rig's
device-tool simulators (sim/tools.c) at the device tools' paths, the tool at
/usr/bin/update, the driver files under /sim/driver (copied into /proc by the
init). In place of the simulated flash the kernel's nandsim is loaded, and
nandwrite / nandwrite_mboot are target/nandtool.c, which program the real MTD
devices.
"""

import gzip
import hashlib
import json
import os
import random
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import layout  # noqa: E402
import pflash  # noqa: E402

KIB = 1024
BOARD = "NVR-9-TEST"
INSTALLED = "PUB:B0122P14\nNEW:B0122P14\nINN:NVR9-B0122P14-L01\nBUILD:2016-03-21 10:20:30\n"
PKG_INNER, PKG_PUB = "NVR9-B0122P15-L01", "B0122P15"
# The boot environment decision (src/bootenv/CMakeLists.txt: the build's
# first inner-version prefix) and a package public version of the old
# environment size (512 KiB).
ENV_INSTALLED = "PUB:B0122P10\nNEW:B0122P10\nINN:NVR9-BOOTENV-01-B0122P10\nBUILD:2016-03-21 10:20:30\n"
ENV_PKG_PUB = "B0122P14"
ENV_SIZE = 512 * KIB
# Package positions and partitions of the complete set ("all") of profile 9.
ALL_SET = [(3, 4, "uImage.bin"), (4, 5, "Program.bin"), (5, 6, "Activex.bin")]
ALL_SIZES = (300 * KIB + 17, 520 * KIB + 3, 90 * KIB)
# Rig tools at the device tools' paths (as sim/stage2.py); the NAND writers
# are the real-MTD ones.
SIM_TOOLS = {
    "/usr/sbin/ubiupdatevol": "vrec-tool", "/usr/sbin/loadtools": "vrec-tool",
    "/usr/sbin/flash_tool": "vrec-tool", "/bin/mount": "vrec-tool", "/sbin/reboot": "vrec-tool",
    "/usr/bin/killall": "vrec-tool", "/bin/busybox": "vrec-tool", "/bin/pidof": "vrec-tool",
    "/bin/ps": "vrec-tool", "/tmp/reboot": "vrec-tool",
    "/usr/sbin/nandwrite": "nandtool", "/usr/sbin/nandwrite_mboot": "nandtool",
    "/sim/bin/mtdprobe": "vrec-tool",
}
# The NOR boot's complete set: (package position, chip offset, kernel image
# size); profile 10 writes the whole chip through /dev/mtd0 at these offsets.
# The program image is the whole program partition, a jffs2 file system.
NOR_SET = [(3, 0xd0000, 700 * KIB + 13), (4, 0x280000, 0xd60000)]
NOR_CHIP = 0x1000000
# The program file systems of the NOR boot's jffs2 case: the installed one
# and the one the package brings (files and sizes); the guest makes both with
# the kernel's jffs2 on the program partition.
JFFS2_OLD = {"etc/version": 40, "bin/app": 50 * KIB + 7, "lib/libold.so": 30 * KIB}
JFFS2_NEW = {"etc/version": 41, "bin/app": 90 * KIB + 3, "bin/helper": 12 * KIB + 1, "lib/libnew.so": 200 * KIB}
MODULES = ["drivers/virtio/virtio_mmio.ko", "drivers/block/virtio_blk.ko", "drivers/mtd/nand/raw/nandsim.ko",
           "drivers/mtd/mtd_blkdevs.ko", "drivers/mtd/mtdblock.ko", "fs/jffs2/jffs2.ko", "fs/squashfs/squashfs.ko"]
LIBDIR = "/usr/lib/arm-linux-gnueabihf"


def sh(*argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def put(stage, path, data, mode=0o644):
    full = stage + path
    os.makedirs(os.path.dirname(full), exist_ok=True)
    if os.path.lexists(full):
        os.unlink(full)
    with open(full, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(full, mode)


def copy(stage, src, path, mode=0o755):
    with open(src, "rb") as f:
        put(stage, path, f.read(), mode)


def needed(elf):
    out = subprocess.run(["arm-linux-gnueabihf-readelf", "-d", elf], check=True, capture_output=True, text=True).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines() if "(NEEDED)" in line]


def find_lib(name, dirs):
    for d in dirs:
        p = os.path.join(d, name)
        if os.path.exists(p):
            return os.path.realpath(p)
    for d in dirs:  # a package without the soname link
        if os.path.isdir(d):
            for f in sorted(os.listdir(d)):
                if f.startswith(name + "."):
                    return os.path.realpath(os.path.join(d, f))
    raise FileNotFoundError("armhf library %s not found" % name)


def copy_libs(stage, elfs, cache):
    """Copies the shared libraries the programs need, and theirs, by soname."""
    dirs = ["/usr/lib/arm-linux-gnueabihf", "/lib/arm-linux-gnueabihf"]
    for pkg in sorted(os.listdir(os.path.join(cache, "root"))):
        for sub in ("usr/lib/arm-linux-gnueabihf", "lib/arm-linux-gnueabihf"):
            dirs.append(os.path.join(cache, "root", pkg, sub))
    todo, done = list(elfs), set()
    while todo:
        for name in needed(todo.pop()):
            if name in done:
                continue
            done.add(name)
            src = find_lib(name, dirs)
            copy(stage, src, "%s/%s" % (LIBDIR, name))
            todo.append(src)
    copy(stage, find_lib("ld-linux-armhf.so.3", dirs), "%s/ld-linux-armhf.so.3" % LIBDIR)
    os.symlink("arm-linux-gnueabihf/ld-linux-armhf.so.3", stage + "/usr/lib/ld-linux-armhf.so.3")
    os.symlink("usr/lib", stage + "/lib")


def mkpackage(build, out, images, name, pub=PKG_PUB):
    """Builds a package with the packaging tool (armhf, under qemu-user)."""
    work = os.path.join(out, "pkg", name)
    os.makedirs(work, exist_ok=True)
    argv = ["qemu-arm-static", os.path.join(build, "tools", "mkpackage"), "build", "-o",
            os.path.join(work, "Program.bin"), "--inner", PKG_INNER, "--pub", pub, "--board", BOARD]
    for pos, flash_off, fname, data in images:
        with open(os.path.join(work, fname), "wb") as f:
            f.write(data)
        argv += ["--image", "%d:%d:%s" % (pos, flash_off, os.path.join(work, fname))]
    sh(*argv, capture_output=True)
    with open(os.path.join(work, "Program.bin"), "rb") as f:
        return f.read()


def sign(build, keys, pkg, out):
    """The package signed with test key a (the packaging tool under qemu-user)."""
    src, dst = out + ".unsigned", out
    with open(src, "wb") as f:
        f.write(pkg)
    sh("qemu-arm-static", os.path.join(build, "tools", "mkpackage"), "sign", src, dst,
       "--key", os.path.join(keys, "a.pem"), capture_output=True)
    with open(dst, "rb") as f:
        return f.read()


def signed_inputs(stage, build, out, keys, tftp_pkg):
    """The signed-package jobs: the TFTP job's package signed, and the same
    with one payload byte changed."""
    work = os.path.join(out, "pkg", "sig")
    os.makedirs(work, exist_ok=True)
    good = sign(build, keys, tftp_pkg, os.path.join(work, "Program.bin"))
    bad = bytearray(good)
    bad[4096 + 100] ^= 0x01
    put(stage, "/scenarios/pkg_sig/Program.bin", good)
    put(stage, "/scenarios/pkg_sig_bad/Program.bin", bytes(bad))


def handover_inputs(stage, build, out, sig_build, tftp_images):
    """The hand-over jobs' packages: the TFTP job's images with a newer
    armhf tool at the update tool's position (8): the tool stripped, a file
    of its own; and, as a tool that fails, the signature-requiring build,
    which refuses the unsigned package."""
    stripped = os.path.join(out, "update.stripped")
    sh("arm-linux-gnueabihf-strip", "-o", stripped, os.path.join(build, "src", "app", "update"))
    tools = {"pkg_handover": stripped, "pkg_handover_fail": os.path.join(sig_build, "src", "app", "update")}
    for name, tool in tools.items():
        with open(tool, "rb") as f:
            blob = f.read()
        imgs = [(pos, 0, fname, tftp_images[str(mtd)]) for pos, mtd, fname in ALL_SET]
        put(stage, "/scenarios/%s/Program.bin" % name, mkpackage(build, out, imgs + [(8, 0, "Update.bin", blob)], name))
        if name == "pkg_handover":
            put(stage, "/scenarios/data/update_new", blob)


def scenario_inputs(stage, build, out):
    """Applet data files and the packages of the jobs; returns what the
    checker expects."""
    rnd = random.Random(20261221)
    data = {"a300k": 300 * KIB, "a100k": 100 * KIB, "a_odd": 5000, "empty": 0, "nw4k": 4 * KIB,
            "env_primary": ENV_SIZE, "env_backup": ENV_SIZE}
    expect = {"files": {}, "jobs": {}}
    for name, size in data.items():
        blob = rnd.randbytes(size)
        put(stage, "/scenarios/data/" + name, blob)
        expect["files"][name] = blob
    for job, where in (("local", "/scenarios/pkg_local/Program.bin"), ("tftp", "/srv/tftp/Program.bin")):
        imgs = [(pos, 0, name, rnd.randbytes(size)) for (pos, _, name), size in zip(ALL_SET, ALL_SIZES)]
        put(stage, where, mkpackage(build, out, imgs, job))
        expect["jobs"][job] = {str(mtd): img[3] for (pos, mtd, _), img in zip(ALL_SET, imgs)}
    # The boot-loader job re-seals the environment: the installed version is
    # of the product line that gets it, the package of the old size.
    boot = rnd.randbytes(200 * KIB + 5)
    put(stage, "/scenarios/pkg_uboot/Program.bin",
        mkpackage(build, out, [(0, 0, "Uboot.bin", boot)], "uboot", pub=ENV_PKG_PUB))
    put(stage, "/scenarios/version_env", ENV_INSTALLED)
    # The bare system's jobs: a boot loader and a configuration.
    boot_bare = rnd.randbytes(150 * KIB + 9)
    put(stage, "/scenarios/pkg_uboot_bare/Program.bin",
        mkpackage(build, out, [(0, 0, "Uboot.bin", boot_bare)], "uboot_bare"))
    expect["jobs"]["uboot_bare"] = {"1": boot_bare}
    put(stage, "/scenarios/pkg_config/Program.bin",
        mkpackage(build, out, [(2, 0, "Config.bin", rnd.randbytes(64 * KIB))], "config"))
    expect["jobs"]["uboot"] = {"1": boot}
    nor_inputs(stage, build, out, rnd, expect)
    return expect


def nor_inputs(stage, build, out, rnd, expect):
    """The NOR boot's inputs: a whole-chip image, a config package, and the
    complete job's kernel image and file trees (its package is made in the
    guest)."""
    chip = rnd.randbytes(NOR_CHIP)
    put(stage, "/scenarios/data/chip16m", chip)
    expect["files"]["chip16m"] = chip
    put(stage, "/scenarios/pkg_nor_config/Program.bin",
        mkpackage(build, out, [(2, 0x70000, "Config.bin", rnd.randbytes(64 * KIB))], "nor_config"))
    # The jffs2 case's package is made in the guest around the kernel's own
    # jffs2 image, with this kernel image and the same versions.
    kernel = rnd.randbytes(NOR_SET[0][2])
    put(stage, "/scenarios/data/nor_kernel", kernel)
    expect["files"]["nor_kernel"] = kernel
    put(stage, "/scenarios/mkpackage_args", " ".join([
        "--inner", PKG_INNER, "--pub", PKG_PUB, "--board", BOARD,
        "--image", "%d:%d:/scenarios/data/nor_kernel" % NOR_SET[0][:2]]) + "\n")
    put(stage, "/scenarios/program_at", "%d:%d\n" % NOR_SET[1][:2])
    expect["jffs2"] = {}
    for tree, files in (("jffs2_old", JFFS2_OLD), ("jffs2_new", JFFS2_NEW)):
        for name, size in files.items():
            blob = rnd.randbytes(size)
            put(stage, "/scenarios/%s/%s" % (tree, name), blob)
            if tree == "jffs2_new":
                expect["jffs2"][name] = hashlib.sha256(blob).hexdigest()


def build_root(stage, build, cache, out, nor_build, sig_build, ab=None):
    bb = os.path.join(cache, "root", "busybox-static", "bin", "busybox")
    for d in ("/bin", "/sbin", "/usr/bin", "/usr/sbin", "/sim/bin", "/sim/proc", "/sim/driver", "/tmp", "/var",
              "/dev", "/proc", "/results", "/root", "/etc", "/modules", "/srv/tftp", "/srv/http"):
        os.makedirs(stage + d, exist_ok=True)
    copy(stage, bb, "/sim/busybox")
    copy(stage, os.path.join(cache, "root", "dash", "bin", "dash"), "/bin/sh")
    copy(stage, os.path.join(cache, "root", "tftpd-hpa", "usr", "sbin", "in.tftpd"), "/usr/sbin/in.tftpd")
    copy(stage, os.path.join(cache, "root", "nginx", "usr", "sbin", "nginx"), "/usr/sbin/nginx")
    copy(stage, os.path.join(cache, "root", "vsftpd", "usr", "sbin", "vsftpd"), "/usr/sbin/vsftpd")
    for m in PAM_MODULES:
        copy(stage, os.path.join(cache, "root", "libpam-modules", "lib", "arm-linux-gnueabihf", "security", m),
             "%s/security/%s" % (LIBDIR, m), 0o644)
    copy(stage, os.path.join(build, "sim", "vrec-tool"), "/sim/bin/vrec-tool")
    copy(stage, os.path.join(out, "nandtool"), "/sim/bin/nandtool")
    copy(stage, os.path.join(build, "src", "app", "update"), "/usr/bin/update")
    copy(stage, os.path.join(nor_build, "src", "app", "update"), "/opt/nor/update")
    copy(stage, os.path.join(sig_build, "src", "app", "update"), "/opt/sig/update")
    copy(stage, os.path.join(out, "mtdpart"), "/sim/bin/mtdpart")
    for path, tool in SIM_TOOLS.items():
        if path.startswith("/tmp/"):
            continue  # /tmp is a fresh tmpfs: the scenarios link /tmp/reboot
        os.symlink("/sim/bin/" + tool, stage + path)
    # The unit tests at the paths they were built with (they start the tool
    # and the packaging tool by absolute path).
    unit = [os.path.join(build, p) for p in ("tests/unit/unit_tests", "src/app/update", "tools/mkpackage")]
    for p in unit:
        copy(stage, p, os.path.abspath(p))
    put(stage, "/scenarios/unit_path", os.path.abspath(unit[0]) + "\n")
    put(stage, "/scenarios/mkpackage_path", os.path.abspath(unit[2]) + "\n")
    progs = ["/bin/sh", "/usr/sbin/in.tftpd", "/usr/sbin/nginx", "/usr/sbin/vsftpd", "/usr/bin/update", "/sim/bin/vrec-tool", "/sim/bin/nandtool",
             "/opt/nor/update", "/opt/sig/update", "/sim/bin/mtdpart"] + ["%s/security/%s" % (LIBDIR, m) for m in PAM_MODULES]
    if ab:
        progs += pflash.guest_inputs(stage, put, copy, ab[0], ab[1], os.path.join(cache, "kmod"))
    copy_libs(stage, [stage + p for p in progs] + unit, cache)
    kdir = os.path.join(cache, "root", open(os.path.join(cache, "kernel.name")).read().strip())
    kver = os.listdir(os.path.join(kdir, "lib", "modules"))[0]
    for m in MODULES:
        copy(stage, os.path.join(kdir, "lib", "modules", kver, "kernel", m), "/modules/" + os.path.basename(m), 0o644)
    copy(stage, os.path.join(cache, "kmod", "mtdram.ko"), "/modules/mtdram.ko", 0o644)
    shutil.copy(os.path.join(kdir, "boot", "vmlinuz-" + kver), os.path.join(out, "vmlinuz"))
    put(stage, "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"
        "%s:x:1000:1000::/srv/ftp:/bin/sh\n" % FTP_USER)
    put(stage, "/etc/group", "root:x:0:\nnogroup:x:65534:\n%s:x:1000:\n" % FTP_USER)
    put(stage, "/etc/hosts", "127.0.0.1 localhost\n")
    put(stage, "/.version", INSTALLED)
    put(stage, "/sim/driver/board_type", BOARD + "\n")
    put(stage, "/sim/driver/uboot_rev", "U-Boot 2010.06-58\n")
    put(stage, "/sim/driver/env", "")
    copy(stage, os.path.join(HERE, "init.sh"), "/init")
    copy(stage, os.path.join(HERE, "recorder_root.sh"), "/sim/recorder_root.sh", 0o644)
    copy(stage, os.path.join(HERE, "cases.sh"), "/scenarios/cases.sh")
    copy(stage, os.path.join(HERE, "scenarios.sh"), "/scenarios/run.sh")
    copy(stage, os.path.join(HERE, "applets.sh"), "/scenarios/applets.sh")
    copy(stage, os.path.join(HERE, "scenarios_bare.sh"), "/scenarios/run_bare.sh")
    copy(stage, os.path.join(HERE, "scenarios_nor.sh"), "/scenarios/run_nor.sh")
    copy(stage, os.path.join(HERE, "scenarios_nor_fresh.sh"), "/scenarios/run_nor_fresh.sh")
    copy(stage, os.path.join(HERE, "scenarios_squashfs.sh"), "/scenarios/run_squashfs.sh")
    copy(stage, os.path.join(HERE, "scenarios_squashfs_fresh.sh"), "/scenarios/run_squashfs_fresh.sh")
    put(stage, "/scenarios/program_block", "%d\n" % layout.starts()[5])
    copy(stage, os.path.join(HERE, "applets_nor.sh"), "/scenarios/applets_nor.sh")
    put(stage, "/scenarios/nandsim.args", layout.nandsim_args() + "\n")
    put(stage, "/scenarios/mtdram.args", layout.mtdram_args() + "\n")
    put(stage, "/scenarios/mtdpart.args", layout.mtdpart_args() + "\n")


# vsftpd on the guest's loopback (port 21): one local user, checked by PAM's
# pam_unix against /etc/shadow, whose home /srv/ftp holds the package. The
# password has blanks and shell characters (a shell that ran it would make
# /tmp/pwned) and fills the tool's password field (31 bytes and its end).
FTP_USER = "nvr"
FTP_PASSWORD = "a b;$(touch /tmp/pwned)'\"\\`&|*"
PAM_MODULES = ("pam_unix.so", "pam_permit.so")
VSFTPD_CONF = """listen=YES
listen_address=127.0.0.1
listen_ipv6=NO
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=NO
pam_service_name=vsftpd
nopriv_user=nobody
secure_chroot_dir=/var/vsftpd/empty
seccomp_sandbox=NO
chroot_local_user=NO
use_localtime=NO
xferlog_enable=YES
vsftpd_log_file=/results/vsftpd.log
"""


def ftp_files(stage):
    hashed = sh("openssl", "passwd", "-6", "-stdin", input=FTP_PASSWORD.encode() + b"\n",
                capture_output=True).stdout.decode().strip()
    put(stage, "/etc/shadow", "root:*:19000:0:99999:7:::\n%s:%s:19000:0:99999:7:::\n" % (FTP_USER, hashed), 0o600)
    put(stage, "/etc/pam.d/vsftpd",
        "auth required pam_unix.so\naccount required pam_permit.so\nsession required pam_permit.so\n")
    put(stage, "/etc/vsftpd-guest.conf", VSFTPD_CONF)
    put(stage, "/scenarios/ftp_user", FTP_USER + "\n")
    put(stage, "/scenarios/ftp_password", FTP_PASSWORD)


# nginx on the guest's loopback: HTTP on 80, HTTPS (HTTP/2 offered) on 443
# with a certificate of the test CA, which the recorder trusts.
NGINX_CONF = """daemon off;
worker_processes 1;
user root root;
pid /var/nginx/nginx.pid;
error_log /var/nginx/error.log warn;
events { worker_connections 64; }
http {
    log_format guest '$request_method $request_uri range=$http_range $status tls=$https $server_protocol';
    access_log /results/http.log guest;
    client_body_temp_path /var/nginx/body;
    proxy_temp_path /var/nginx/proxy;
    fastcgi_temp_path /var/nginx/fastcgi;
    uwsgi_temp_path /var/nginx/uwsgi;
    scgi_temp_path /var/nginx/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:80;
        listen 127.0.0.1:443 ssl http2;
        ssl_certificate /etc/guest-tls/server.crt;
        ssl_certificate_key /etc/guest-tls/server.key;
        root /srv/http;
        # The stalled download: the first request (no Range) goes to a
        # server that sends the head and 256 KiB, then nothing
        # (scenarios.sh starts it); the resumed ones are served here.
        location = /stall/Program.bin {
            proxy_buffering off;
            if ($http_range = "") {
                proxy_pass http://127.0.0.1:9000;
            }
        }
    }
}
"""
STALL = """#!/bin/sh
size=$(wc -c < /srv/http/stall/Program.bin)
printf 'HTTP/1.1 200 OK\\r\\nContent-Length: %s\\r\\nAccept-Ranges: bytes\\r\\nConnection: close\\r\\n\\r\\n' "$size"
head -c 262144 /srv/http/stall/Program.bin
sleep 100
"""


# The squashfs boot's program file system (files and sizes), made here with
# mksquashfs; small enough to stay before the program partition's bad block
# (the block device under the mount does not skip bad blocks).
SQUASHFS_FILES = {"etc/version": 42, "bin/app": 60 * KIB + 5, "lib/libsq.so": 40 * KIB}


def squashfs_inputs(stage, build, out, rnd, expect):
    tree = os.path.join(out, "squashfs_tree")
    shutil.rmtree(tree, ignore_errors=True)
    expect["squashfs"] = {}
    for name, size in SQUASHFS_FILES.items():
        blob = rnd.randbytes(size)
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        with open(os.path.join(tree, name), "wb") as f:
            f.write(blob)
        expect["squashfs"][name] = hashlib.sha256(blob).hexdigest()
    image = os.path.join(out, "program.squashfs")
    if os.path.exists(image):
        os.unlink(image)
    sh("mksquashfs", tree, image, "-noappend", "-all-root", "-no-progress", "-quiet", capture_output=True)
    with open(image, "rb") as f:
        program = f.read()
    assert len(program) < 2 * layout.ERASE, len(program)
    kernel = rnd.randbytes(100 * KIB + 1)
    put(stage, "/scenarios/pkg_squashfs/Program.bin",
        mkpackage(build, out, [(3, 0, "uImage.bin", kernel), (4, 0, "Program.bin", program)], "squashfs"))
    expect["jobs"]["squashfs"] = {"4": kernel, "5": program}


def tls_files(stage, out):
    """A test CA made here (never kept beyond the build) and the server
    certificate for 127.0.0.1 and localhost."""
    d = os.path.join(out, "ca")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run = lambda *a: sh("openssl", *a, capture_output=True)
    p = lambda n: os.path.join(d, n)
    run("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "30", "-subj", "/CN=guest test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
        "-out", p("server.crt"), "-days", "30", "-extfile", p("server.ext"))
    copy(stage, p("ca.crt"), "/etc/ssl/certs/ca-certificates.crt", 0o644)
    copy(stage, p("server.crt"), "/etc/guest-tls/server.crt", 0o644)
    copy(stage, p("server.key"), "/etc/guest-tls/server.key", 0o600)
    put(stage, "/etc/nginx-guest.conf", NGINX_CONF)
    put(stage, "/scenarios/stall.sh", STALL, 0o755)


def cpio_newc(stage, extra_nodes):
    """The stage folder as a newc archive, plus character device nodes
    (name, major, minor) that a build without root cannot make."""
    out, ino = bytearray(), [300000]

    def entry(name, mode, data=b"", rdev=(0, 0)):
        ino[0] += 1
        fields = [ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
        out.extend(b"070701" + b"".join(b"%08X" % v for v in fields))
        out.extend(name.encode() + b"\0")
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for root, dirs, files in os.walk(stage):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, stage)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                entry(rel, 0o120777, os.readlink(full).encode())
            elif stat.S_ISDIR(st.st_mode):
                entry(rel, 0o040000 | (st.st_mode & 0o7777))
            else:
                with open(full, "rb") as f:
                    entry(rel, 0o100000 | (st.st_mode & 0o7777), f.read())
    for name, major, minor in extra_nodes:
        entry(name, 0o020600, rdev=(major, minor))
    entry("TRAILER!!!", 0)
    return bytes(out)


def main():
    build, cache, out, nor_build, sig_build, keys = (os.path.abspath(a) for a in sys.argv[1:7])
    ab = [os.path.abspath(a) for a in sys.argv[7:9]] if len(sys.argv) > 7 else None
    stage = os.path.join(out, "stage")
    shutil.rmtree(stage, ignore_errors=True)
    shutil.rmtree(os.path.join(out, "pkg"), ignore_errors=True)
    os.makedirs(stage)
    sh("arm-linux-gnueabihf-gcc", "-std=gnu11", "-Os", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(HERE, "..", "sim"),
       os.path.join(HERE, "nandtool.c"), os.path.join(HERE, "..", "sim", "record.c"),
       os.path.join(HERE, "..", "sim", "flashsim.c"), "-o", os.path.join(out, "nandtool"))
    sh("arm-linux-gnueabihf-gcc", "-std=gnu11", "-Os", "-Wall", "-Wextra", "-Werror", os.path.join(HERE, "mtdpart.c"),
       "-o", os.path.join(out, "mtdpart"))
    build_root(stage, build, cache, out, nor_build, sig_build, ab)
    expect = scenario_inputs(stage, build, out)
    with open(stage + "/srv/tftp/Program.bin", "rb") as f:
        signed_inputs(stage, build, out, keys, f.read())
    handover_inputs(stage, build, out, sig_build, expect["jobs"]["tftp"])
    tls_files(stage, out)
    squashfs_inputs(stage, build, out, random.Random(20261222), expect)
    shutil.copy(stage + "/srv/tftp/Program.bin", stage + "/srv/http/Program.bin")
    ftp_files(stage)
    os.makedirs(stage + "/srv/ftp")
    shutil.copy(stage + "/srv/tftp/Program.bin", stage + "/srv/ftp/Program.bin")
    os.makedirs(stage + "/srv/http/stall")
    shutil.copy(stage + "/srv/tftp/Program.bin", stage + "/srv/http/stall/Program.bin")
    with gzip.open(os.path.join(out, "initrd.gz"), "wb", compresslevel=6) as f:
        f.write(cpio_newc(stage, [("dev/console", 5, 1)]))
    exp_dir = os.path.join(out, "expect")
    shutil.rmtree(exp_dir, ignore_errors=True)
    os.makedirs(exp_dir)
    index = {"files": {}, "jobs": {}, "jffs2": expect["jffs2"], "squashfs": expect["squashfs"]}
    shutil.copy(stage + "/srv/ftp/Program.bin", os.path.join(exp_dir, "ftp_package"))
    with open(os.path.join(exp_dir, "ftp_password"), "w") as f:
        f.write(FTP_PASSWORD)
    for name, blob in expect["files"].items():
        with open(os.path.join(exp_dir, "file_" + name), "wb") as f:
            f.write(blob)
        index["files"][name] = hashlib.sha256(blob).hexdigest()
    for job, parts in expect["jobs"].items():
        index["jobs"][job] = {}
        for mtd, blob in parts.items():
            with open(os.path.join(exp_dir, "%s_mtd%s" % (job, mtd)), "wb") as f:
                f.write(blob)
            index["jobs"][job][mtd] = len(blob)
    with open(os.path.join(exp_dir, "index.json"), "w") as f:
        json.dump(index, f, indent=1)


if __name__ == "__main__":
    main()
