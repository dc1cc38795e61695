# SPDX-License-Identifier: Apache-2.0
"""Second stage of the virtual recorder, run by the launcher as PID 1 of fresh
mount and PID namespaces (and a network namespace of its own or the
servers'). Builds the recorder's root as a tmpfs on the plan's mount point,
pivots into it, and replaces itself with the recorder's init, which runs the
command. Nothing here touches a host path except through bind mounts into
the private mount namespace.

Usage: python3 -I -S stage2.py PLAN.json   (PLAN written by vreclib.Recorder)
"""

import ctypes
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys

libc = ctypes.CDLL(None, use_errno=True)
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 1, 2, 4, 32, 4096, 16384, 1 << 18
MNT_DETACH = 2
SYS_PIVOT_ROOT = {"x86_64": 155, "aarch64": 41, "armv7l": 218, "i686": 217}[os.uname().machine]

# Simulators and wrappers that take the place of the device's own tools; each
# is a name of the multi-call rig program (sim/tools.c).
SIM_TOOLS = {
    "/usr/sbin/nandwrite": "nandwrite", "/usr/sbin/nandwrite_mboot": "nandwrite_mboot",
    "/usr/sbin/ubiupdatevol": "ubiupdatevol", "/usr/sbin/loadtools": "loadtools",
    "/usr/sbin/flash_tool": "flash_tool", "/bin/mount": "mount", "/sbin/reboot": "reboot",
    "/usr/bin/killall": "killall", "/bin/busybox": "busybox", "/bin/pidof": "pidof", "/bin/ps": "ps",
    "/sim/bin/mtdprobe": "mtdprobe", "/tmp/reboot": "reboot",
}
HOST_DEVICES = ("null", "zero", "full", "random", "urandom", "tty")


def die(msg):
    sys.stderr.write("vrec: %s\n" % msg)
    sys.exit(125)


def mount(src, target, fstype=None, flags=0, data=None):
    enc = lambda s: s.encode() if s is not None else None
    if libc.mount(enc(src), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        die("mount %s on %s: %s" % (src, target, os.strerror(ctypes.get_errno())))


def bind(src, target, readonly=False):
    if not os.path.exists(target):
        if os.path.isdir(src):
            os.makedirs(target, exist_ok=True)
        else:
            open(target, "wb").close()
    mount(src, target, None, MS_BIND | MS_REC)
    if readonly:
        mount(None, target, None, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID)


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


def lo_up():
    """Brings up the loopback interface of the sandbox's own network."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        ifr = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, ifr))[1]  # SIOCGIFFLAGS
        if not flags & 1:
            fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))  # SIOCSIFFLAGS
    finally:
        s.close()


def build_root(plan):
    root = plan["root"]
    mount("none", "/", None, MS_REC | MS_PRIVATE)
    mount("vrec-root", root, "tmpfs", MS_NOSUID, "mode=755,size=1g")
    r = lambda p: root + p
    for d in ("/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/lib", "/etc/ssl/certs", "/sim/bin", "/sim/lib",
              "/sim/proc", "/tmp", "/var", "/dev", "/proc", "/results", "/root", "/.oldroot"):
        os.makedirs(r(d), exist_ok=True)
    # The tool and the shell are dynamically linked: the host's libraries,
    # read-only (Debian's /lib and /lib64 are links into /usr).
    bind("/usr/lib", r("/usr/lib"), readonly=True)
    if os.path.isdir("/usr/lib64"):
        bind("/usr/lib64", r("/usr/lib64"), readonly=True)
        os.symlink("usr/lib64", r("/lib64"))
    os.symlink("usr/lib", r("/lib"))
    bind(os.path.realpath("/bin/busybox"), r("/sim/busybox"), readonly=True)
    bind(plan["simbin"], r("/sim/bin/vrec-tool"), readonly=True)
    bind(plan["simlib"], r("/sim/lib/libvrecsim.so"), readonly=True)
    bind(plan["tool"], r("/usr/bin/update"), readonly=True)
    # busybox sh runs its own applets before PATH; the recorder's shell must
    # find the simulators, so /bin/sh is dash.
    bind(os.path.realpath("/usr/bin/dash"), r("/bin/sh"), readonly=True)
    bind(plan["results"], r("/results"))
    build_etc(plan, r)
    if plan["version"] is not None:
        write(r("/.version"), plan["version"])
    mount("vrec-tmp", r("/tmp"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    mount("vrec-var", r("/var"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755")
    for d in ("/var/log", "/var/runtime/log", "/var/devcap"):
        os.makedirs(r(d), exist_ok=True)
    if plan["devcap"] is not None:
        write(r("/var/devcap/devcap.xml"), plan["devcap"])
    build_dev(plan, r)
    build_proc(plan, r)
    for path, target in SIM_TOOLS.items():
        os.symlink("/sim/bin/vrec-tool", r(path))
    for path, (hexdata, mode) in plan["files"].items():
        if os.path.islink(r(path)):
            os.unlink(r(path))  # never write through a link: it may lead out of the root
        if mode is None:
            mode = 0o755 if path.startswith("/usr") or path.endswith(".sh") else 0o644
        write(r(path), bytes.fromhex(hexdata), mode)
    return root


def build_etc(plan, r):
    write(r("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n")
    write(r("/etc/group"), "root:x:0:\nnogroup:x:65534:\n")
    write(r("/etc/hosts"), "127.0.0.1 localhost\n%s %s\n" % (plan["server_addr"], plan["server_name"]))
    # libcurl reads the system's CA bundle by default: there, the test CA only.
    if plan["ca"]:
        write(r("/etc/ssl/certs/ca-certificates.crt"), open(plan["ca"], "rb").read())


def build_dev(plan, r):
    mount("vrec-dev", r("/dev"), "tmpfs", MS_NOSUID, "mode=755")
    for name in HOST_DEVICES:
        if os.path.exists("/dev/" + name):
            bind("/dev/" + name, r("/dev/" + name))
    # The MTD and nvram nodes are character devices whose data path the
    # interposing library answers from the simulated flash.
    nodes = ["mtd%d" % i for i in range(plan["mtd_count"])]
    nodes += ["mtdblock%d" % i for i in range(plan["mtd_count"])] + ["hal_nvram", "ubi0_0"]
    for name in nodes:
        bind("/dev/null", r("/dev/" + name))
    if os.path.isdir("/dev/pts"):  # names of the terminals a test or a shell hands in
        bind("/dev/pts", r("/dev/pts"))
        os.symlink("pts/ptmx", r("/dev/ptmx"))
    os.symlink("/proc/self/fd", r("/dev/fd"))
    for i, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink("/proc/self/fd/%d" % i, r("/dev/" + name))


def build_proc(plan, r):
    # The real procfs of the recorder's PID namespace, away from /proc.
    mount("proc", r("/sim/proc"), "proc", MS_NOSUID | MS_NODEV)
    mount("vrec-proc", r("/proc"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=555")
    for name, text in plan["proc"].items():
        write(r("/proc/" + name), text, 0o444)
    if plan["rmc"]:
        os.makedirs(r("/proc/rmc"), exist_ok=True)
        bind(os.path.join(plan["results"], "rmc_test"), r("/proc/rmc/test"))
    for name in ("self", "thread-self", "mounts", "cpuinfo", "meminfo", "stat", "uptime", "loadavg",
                 "filesystems", "sys", "net", "version"):
        os.symlink("/sim/proc/" + name, r("/proc/" + name))


def pivot(root):
    os.chdir(root)
    if libc.syscall(SYS_PIVOT_ROOT, b".", b".oldroot") != 0:
        die("pivot_root: %s" % os.strerror(ctypes.get_errno()))
    os.chdir("/")
    if libc.umount2(b"/.oldroot", MNT_DETACH) != 0:
        die("umount old root: %s" % os.strerror(ctypes.get_errno()))
    os.rmdir("/.oldroot")


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    pivot(build_root(plan))
    lo_up()
    # BusyBox links its applets to its own path: install from inside the root
    # so every link stays in it; existing names (the simulators) are kept.
    subprocess.run(["/sim/busybox", "--install", "-s"], check=True, stderr=subprocess.DEVNULL)
    env = {"PATH": "/sbin:/usr/sbin:/bin:/usr/bin", "HOME": "/root", "TERM": plan["term"],
           "LD_PRELOAD": "/sim/lib/libvrecsim.so", "VREC_STATE": "/results"}
    env.update(plan.get("sanitizer_env", {}))
    session = ["--session"] if plan.get("session") else []
    os.execve("/sim/bin/vrec-tool", ["init", *session, "--", *plan["argv"]], env)


if __name__ == "__main__":
    main()
