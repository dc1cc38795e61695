# SPDX-License-Identifier: Apache-2.0
"""A site of virtual recorders updating at once from one real server.

The rig (Rig): a switch namespace holding one bridge; a server namespace
(sim/servers.py with tftpd-hpa, vsftpd and nginx) at 198.51.100.1; N
recorder network namespaces at 198.51.100.10 and up, each with a veth on the
bridge and static ARP entries both ways. Every recorder is a
vreclib.Recorder whose sandbox joins its own network namespace, so it runs
the unmodified tool with its own simulated flash. Nothing here sends to an
address outside these namespaces.

Link faults:
  delay    per recorder: its veth moves to a bridge of its own with tap A of
           a vde_switch hub, whose wirefilter (delay MS+JITTER, both
           directions) plugs into tap B on the switch bridge (this kernel
           has no netem)
  loss     nftables in the switch drops that share of the frames to and
           from the server's port, each direction
  partition  the switch drops every frame of the server's port for S
           seconds, started when half the recorders have fetched a share
           of the package
  rate     the server's link: a wirefilter with that bandwidth in it
  restart  nginx is stopped (SIGTERM) and started again at that moment

Each scenario (SCENARIOS) starts N recorders together (or staggered), waits
for all of them (bounded), then judges each: installed (every image
byte-exact in flash), clean failure (non-zero exit, every target region
still holding the old firmware) or unclean (anything else). The flash is
preset with old firmware so that an erase or a torn write shows. With
--transient BUILD every scenario runs a second time right after the first,
on the same rig, with that build's tool (UPDATE_HTTP_RESUME=transient).

Usage: /usr/bin/python3 sim/fleet.py N [--scenario NAME]... [--transient BUILD] [--doc FILE]
       (scripts/fleet.sh wraps it)
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vreclib  # noqa: E402

SERVER = vreclib.SERVER_ADDR
NET = SERVER.rsplit(".", 1)[0]
FIRST_HOST = 10  # recorder i is NET.(FIRST_HOST + i)
MAX_RECORDERS = 128
SERVER_MAC = "02:00:5e:10:00:01"
FTP_DIR = "fleet"
INSTALLED = "PUB:A0101\nNEW:A0101\nINN:NVR-9-A0101\nBUILD:2016-03-21 10:20:30\n"
NEWER = ("NVR-9-A0102", "A0102")
KIB = 1024
# The complete set of the shipped profile: (package position, partition,
# file name, size). About 6 MiB: long enough on the wire for a fault to
# land in the middle of the fleet's transfer.
IMAGES = [(3, 4, "uImage.bin", 1536 * KIB + 17), (4, 5, "Program.bin", 4096 * KIB + 3),
          (5, 6, "Activex.bin", 512 * KIB)]
OLD_MARGIN = 128 * KIB  # old firmware preset past each new image's end

# name: settings. proto: tftp/ftp/http/https; delay "MS+JITTER" per
# recorder link; loss: percent of the server's packets dropped each way;
# partition: seconds the server's link is cut; restart: nginx restarted;
# at: share of the package half the recorders have fetched when the fault
# starts; rate: the server link's bytes a second each way; stagger:
# seconds between two recorders' starts; n: recorders (default: the N given).
SITE_LINK = 100e6 / 8  # a site server's 100 Mbit/s link, in bytes a second
# Bytes the rate-limited link queues (a switch port's buffer); beyond it
# frames are dropped. wirefilter's own default queues without a bound, and
# TCP then fills seconds of queue.
SWITCH_BUFFER = 256 * 1024
SCENARIOS = {
    "tftp": {"proto": "tftp", "title": "TFTP, clean link"},
    "ftp": {"proto": "ftp", "title": "FTP (vsftpd), clean link"},
    "http": {"proto": "http", "title": "HTTP (nginx), clean link"},
    "https": {"proto": "https", "title": "HTTPS (nginx, HTTP/2), clean link"},
    "http-delay-loss": {"proto": "http", "delay": "50+20", "loss": 1,
                        "title": "HTTP, 50 +- 20 ms delay each way and 1% loss"},
    # The mid-transfer faults need transfers that last: the server's link is
    # a site's 100 Mbit/s there (on the rig's own links 32 recorders fetch
    # the package in well under a second).
    "http-100mbit": {"proto": "http", "rate": SITE_LINK, "title": "HTTP, server link 100 Mbit/s"},
    "http-partition": {"proto": "http", "rate": SITE_LINK, "partition": 45, "at": 0.3,
                       "title": "HTTP, server link (100 Mbit/s) cut for 45 s mid-transfer"},
    "http-restart": {"proto": "http", "rate": SITE_LINK, "restart": True, "at": 0.3,
                     "title": "HTTP, server link 100 Mbit/s, nginx restarted mid-transfer"},
    "tftp-loss": {"proto": "tftp", "loss": 1, "title": "TFTP, 1% loss on the server link"},
    "tftp-cut": {"proto": "tftp", "rate": SITE_LINK, "partition": 45, "at": 0.3,
                 "title": "TFTP, server link (100 Mbit/s) cut for 45 s mid-transfer"},
    "tftp-many": {"proto": "tftp", "n": MAX_RECORDERS, "title": "TFTP, many recorders, clean link"},
    "ftp-many": {"proto": "ftp", "n": MAX_RECORDERS, "title": "FTP, many recorders, clean link"},
    "http-many": {"proto": "http", "n": MAX_RECORDERS, "title": "HTTP, many recorders, clean link"},
    "https-many": {"proto": "https", "n": MAX_RECORDERS, "title": "HTTPS, many recorders, clean link"},
    "http-100mbit-staggered": {"proto": "http", "rate": SITE_LINK, "stagger": 0.5,
                               "title": "HTTP, server link 100 Mbit/s, starts 0.5 s apart"},
}
RUN_LIMIT = 900  # seconds a scenario may take before its recorders are killed
# The tool's line before each transient retry (UPDATE_HTTP_RESUME=transient).
RETRY_LINE = "Http transfer broken ("
RETRY_WAIT = "s for the server, then resuming"


def resume_rule(build_dir):
    """The UPDATE_HTTP_RESUME of a build directory ("timeout" unless set)."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("UPDATE_HTTP_RESUME:"):
                    return line.strip().split("=", 1)[1]
    except OSError:
        pass
    return "timeout"


def sh(argv, **kw):
    kw.setdefault("check", True)
    kw.setdefault("capture_output", True)
    return subprocess.run(argv, **kw)


class Namespace:
    """A network namespace held by a sleeping process (killed with us)."""

    def __init__(self):
        self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "unshare", "--net", "sleep", "infinity"],
                                     stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid
        for _ in range(500):  # until unshare has made the namespace and run sleep
            try:
                if os.readlink("/proc/%d/ns/net" % self.pid) != os.readlink("/proc/self/ns/net") and \
                        open("/proc/%d/comm" % self.pid).read().strip() == "sleep":
                    break
            except OSError:
                pass
            time.sleep(0.01)
        else:
            raise RuntimeError("network namespace did not come up")

    def ip_batch(self, lines):
        sh(["nsenter", "--net=/proc/%d/ns/net" % self.pid, "ip", "-batch", "-"], input="\n".join(lines).encode())

    def run(self, argv, **kw):
        return sh(["nsenter", "--net=/proc/%d/ns/net" % self.pid, *argv], **kw)

    def poll(self):
        return self.proc.poll()

    def kill(self):
        self.proc.kill()

    def wait(self):
        return self.proc.wait()


def recorder_mac(i):
    return "02:00:5e:10:%02x:%02x" % (1 + i // 256, i % 256)


def recorder_addr(i):
    return "%s.%d" % (NET, FIRST_HOST + i)


def nic_bytes(pid):
    """{interface: (rx bytes, tx bytes)} of the namespace of process pid."""
    out = {}
    with open("/proc/%d/net/dev" % pid) as f:
        for line in list(f)[2:]:
            name, _, rest = line.partition(":")
            words = rest.split()
            out[name.strip()] = (int(words[0]), int(words[8]))
    return out


class Rig:
    """The switch, the server namespace with its servers, and N recorder
    namespaces with their recorders' state."""

    def __init__(self, n, build_dir=None, workdir=None):
        if not 1 <= n <= MAX_RECORDERS:
            raise ValueError("between 1 and %d recorders" % MAX_RECORDERS)
        if vreclib.needs_userns():
            raise RuntimeError("the fleet needs root that may make network namespaces")
        self.n = n
        self.build = vreclib.find_build(build_dir)
        self.dir = tempfile.mkdtemp(prefix="fleet-", dir=workdir)
        self.procs = []  # link filters (vde_switch, wirefilter) we started
        self.filtered = []  # their switch ports
        self.ca = vreclib.make_ca(os.path.join(self.dir, "ca"))
        self.switch = Namespace()
        self.switch.ip_batch(["link set lo up", "link add br0 type bridge", "link set br0 up"])
        self._start_servers()
        self.hosts = [Namespace() for _ in range(n)]
        lines = []
        for i, host in enumerate(self.hosts):
            lines += ["link add v%d type veth peer name eth0 netns %d" % (i, host.pid),
                      "link set v%d master br0 up" % i]
        self.switch.ip_batch(lines)
        srv = ["neigh replace %s lladdr %s dev eth0 nud permanent" % (recorder_addr(i), recorder_mac(i))
               for i in range(n)]
        self.server_ns.ip_batch(srv)
        for i, host in enumerate(self.hosts):
            host.ip_batch(["link set lo up", "link set eth0 address %s" % recorder_mac(i),
                           "addr add %s/24 dev eth0" % recorder_addr(i), "link set eth0 up",
                           "neigh replace %s lladdr %s dev eth0 nud permanent" % (SERVER, SERVER_MAC)])
        # Segmentation offloads off at every sender: otherwise the bridge
        # forwards 64 KiB TCP super-frames, and a loss rule drops one
        # in a hundred of those rather than of the wire's frames.
        for ns in self.hosts + [self.server_ns]:
            ns.run(["ethtool", "-K", "eth0", "tso", "off", "gso", "off", "gro", "off"])
        self.recorders = []

    def _start_servers(self):
        self.srv = os.path.join(self.dir, "srv")
        for kind in ("tftp", "ftp/" + FTP_DIR, "http"):
            os.makedirs(os.path.join(self.srv, kind), exist_ok=True)
        for d in (self.srv, os.path.join(self.srv, "tftp")):
            os.chmod(d, 0o755)
        with open(os.path.join(self.srv, "http_rules.json"), "w") as f:
            f.write("{}")
        # servers.py puts its address on the loopback; the server's real
        # address goes on the link to the switch instead.
        conf = {"address": "127.0.1.1", "srv": self.srv, "ftp_user": "nvr", "ftp_password": "secret",
                "cert": os.path.join(self.ca, "server.crt"), "key": os.path.join(self.ca, "server.key"),
                "name": vreclib.SERVER_NAME, "http": "nginx", "ftp": "vsftpd", "nginx_server": "",
                "nginx_connections": 4 * MAX_RECORDERS + 64, "run": os.path.join(self.dir, "run"), "nogroups": None}
        path = os.path.join(self.dir, "servers.json")
        with open(path, "w") as f:
            json.dump(conf, f)
        self.servers = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "unshare", "--mount", "--net", "--pid",
                                         "--fork", "--kill-child", vreclib.DEBIAN_PYTHON, "-I",
                                         os.path.join(HERE, "servers.py"), path],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.servers.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("the fleet's servers did not start (%r)" % line)
        # The namespace's PID 1 (servers.py) is unshare's child.
        kids = open("/proc/%d/task/%d/children" % (self.servers.pid, self.servers.pid)).read().split()
        self.server_ns = Namespace.__new__(Namespace)
        self.server_ns.pid = int(kids[0])
        self.switch.ip_batch(["link add s0 type veth peer name eth0 netns %d" % self.server_ns.pid,
                              "link set s0 master br0 up"])
        self.server_ns.ip_batch(["link set eth0 address " + SERVER_MAC, "addr add %s/24 dev eth0" % SERVER,
                                 "link set eth0 up"])
        self.nginx_conf = os.path.join(self.dir, "run", "nginx", "nginx.conf")
        self.clear_faults()

    # ----- the package and the recorders ---------------------------------
    def make_package(self, seed=1):
        """Builds the package of IMAGES (random contents) and serves it; returns
        (package bytes, [(partition, image bytes)])."""
        import random
        rnd = random.Random(seed)
        work = os.path.join(self.dir, "pkg")
        os.makedirs(work, exist_ok=True)
        argv = [os.path.join(self.build, "tools", "mkpackage"), "build", "-o", os.path.join(work, "Program.bin"),
                "--inner", NEWER[0], "--pub", NEWER[1], "--board", "NVR-9-TEST"]
        imgs = []
        for pos, mtd, name, size in IMAGES:
            data = rnd.randbytes(size)
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
            argv += ["--image", "%d:0:%s" % (pos, os.path.join(work, name))]
            imgs.append((mtd, data))
        sh(argv)
        pkg = open(os.path.join(work, "Program.bin"), "rb").read()
        for where in ("tftp", "ftp/" + FTP_DIR, "http"):
            path = os.path.join(self.srv, where, "Program.bin")
            with open(path, "wb") as f:
                f.write(pkg)
            os.chmod(path, 0o644)
        self.package, self.images = pkg, imgs
        self.old = [_old_firmware(mtd, len(data) + OLD_MARGIN) for mtd, data in imgs]
        return pkg, imgs

    def fresh_recorders(self, n, tool=None):
        """n recorders with old firmware in their target partitions, each
        joined to its own namespace, running the rig's tool or `tool`."""
        for rec in self.recorders:
            rec._servers = None  # the namespace is the rig's, not the recorder's
            rec.close()
        self.recorders = []
        for i in range(n):
            rec = vreclib.Recorder(build_dir=self.build, version=INSTALLED, servers=True, ca_dir=self.ca,
                                   workdir=os.path.join(self.dir, "rec%d" % i), tool=tool)
            for (mtd, _), old in zip(self.images, self.old):
                rec.write_flash(mtd, old)
            rec._servers = self.hosts[i]  # command() joins this network namespace
            self.recorders.append(rec)
        return self.recorders

    # ----- faults ----------------------------------------------------------
    def nft_server(self, script):
        self.server_ns.run(["nft", "-f", "-"], input=script.encode())

    def clear_faults(self):
        self.switch.run(["nft", "flush", "ruleset"])
        self.server_ns.run(["nft", "flush", "ruleset"])
        # Counts each recorder's new connections (TFTP requests, FTP and HTTP
        # connections): the attempts and resumes seen by the server.
        self.nft_server("""
table inet fleet {
    set conns { type ipv4_addr; size 1024; flags dynamic; counter; }
    chain in {
        type filter hook input priority 10; policy accept;
        ct state new udp dport 69 add @conns { ip saddr }
        ct state new tcp dport { 21, 80, 443 } add @conns { ip saddr }
    }
}
""")

    def connections(self):
        """{recorder index: new connections or requests seen by the server}."""
        out = self.server_ns.run(["nft", "-j", "list", "set", "inet", "fleet", "conns"]).stdout
        counts = {}
        for item in json.loads(out)["nftables"]:
            for elem in item.get("set", {}).get("elem", []):
                e = elem["elem"]
                host = int(e["val"].rsplit(".", 1)[1]) - FIRST_HOST
                counts[host] = e["counter"]["packets"]
        return counts

    # Loss and cuts are made on the wire, in the switch's forwarding of the
    # server's port: a drop in the server's own output chain would fail the
    # server's send() (EPERM), which no real link does.
    def nft_switch(self, script):
        self.switch.run(["nft", "-f", "-"], input=script.encode())

    def set_loss(self, percent):
        self.nft_switch("""
table bridge loss {
    chain wire {
        type filter hook forward priority -10; policy accept;
        iifname "s0" counter
        oifname "s0" counter
        iifname "s0" numgen random mod 10000 < %d counter drop
        oifname "s0" numgen random mod 10000 < %d counter drop
    }
}
""" % (percent * 100, percent * 100))

    def loss_counts(self):
        """(frames that reached the server's port, frames dropped) of the
        loss table, or None without one."""
        res = self.switch.run(["nft", "-j", "list", "table", "bridge", "loss"], check=False)
        if res.returncode != 0:
            return None
        packets = [next(e["counter"]["packets"] for e in x["rule"]["expr"] if "counter" in e)
                   for x in json.loads(res.stdout)["nftables"] if "rule" in x]
        return packets[0] + packets[1], packets[2] + packets[3]

    def partition(self, on):
        if on:
            self.nft_switch("""
table bridge cut {
    chain wire { type filter hook forward priority -20; policy accept; iifname "s0" drop; oifname "s0" drop; }
}
""")
        else:
            self.switch.run(["nft", "delete", "table", "bridge", "cut"])

    def set_delay(self, delay):
        """Delay `delay` ("MS+JITTER", each way) in every recorder's link."""
        self._filter([("v%d" % i, str(i)) for i in range(self.n)], ["-d", delay])

    def set_server_rate(self, rate):
        """Limits the server's link to `rate` bytes a second each way."""
        self._filter([("s0", "s")], ["-b", str(int(rate)), "-c", str(SWITCH_BUFFER)])

    def _filter(self, ports, args):
        """Moves each switch port to a bridge of its own with tap A of a vde
        hub whose wirefilter (with args) plugs into tap B on the switch's
        bridge (see the module text)."""
        lines = []
        for port, k in ports:
            lines += ["tuntap add dev ta%s mode tap" % k, "tuntap add dev tb%s mode tap" % k,
                      "link add bx%s type bridge" % k, "link set bx%s up" % k,
                      "link set %s nomaster" % port, "link set %s master bx%s" % (port, k),
                      "link set ta%s master bx%s up" % (k, k), "link set tb%s master br0 up" % k]
        self.switch.ip_batch(lines)
        net = "--net=/proc/%d/ns/net" % self.switch.pid
        for port, k in ports:
            sock = os.path.join(self.dir, "vde" + k)
            log = open(os.path.join(self.dir, "vde%s.log" % k), "w")
            self.procs.append(subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "nsenter", net, "vde_switch",
                                                "--hub", "--tap", "ta" + k, "--sock", sock],
                                               stdin=subprocess.PIPE, stdout=log, stderr=log))
            for _ in range(300):  # bounded: until the hub's control socket is there
                if os.path.exists(os.path.join(sock, "ctl")):
                    break
                time.sleep(0.01)
            self.procs.append(subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "nsenter", net, "wirefilter",
                                                "-v", "%s:tap://tb%s" % (sock, k), *args],
                                               stdin=subprocess.PIPE, stdout=log, stderr=log))
            self.filtered.append((port, k))

    def clear_filters(self):
        for p in self.procs:
            p.kill()
            p.wait()
        self.procs = []
        lines = []
        for port, k in self.filtered:
            lines += ["link set %s nomaster" % port, "link set %s master br0" % port, "link del bx" + k,
                      "link del ta" + k, "link del tb" + k]
            shutil.rmtree(os.path.join(self.dir, "vde" + k), ignore_errors=True)
        if lines:
            self.switch.ip_batch(lines)
        self.filtered = []

    def restart_nginx(self):
        """Stops nginx as a service restart does (SIGTERM: connections end)
        and starts it again on the same configuration."""
        run = os.path.dirname(self.nginx_conf)
        if getattr(self, "procs_nginx", None):
            pid = self.procs_nginx.pid
        else:  # the first nginx: a child of the servers' PID 1, by its host PID
            kids = open("/proc/%d/task/%d/children" % (self.server_ns.pid, self.server_ns.pid)).read().split()
            pids = [int(k) for k in kids if open("/proc/%s/comm" % k).read().strip() == "nginx"]
            if len(pids) != 1:
                raise RuntimeError("nginx master not found among %r" % kids)
            pid = pids[0]
        os.kill(pid, signal.SIGTERM)
        for _ in range(500):  # bounded: until the master has gone (or is a zombie)
            try:
                if open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            except OSError:
                break
            time.sleep(0.01)
        if getattr(self, "procs_nginx", None):
            self.procs_nginx.wait()
        self.procs_nginx = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "nsenter", "--target", str(self.server_ns.pid), "--net", "--mount",
             "/usr/sbin/nginx", "-c", self.nginx_conf, "-p", run, "-e", os.path.join(run, "nginx-error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        for _ in range(500):  # bounded: until the new nginx listens again
            with open("/proc/%d/net/tcp" % self.server_ns.pid) as f:
                if any(r.split()[1].endswith(":0050") and r.split()[3] == "0A" for r in list(f)[1:]):
                    return
            time.sleep(0.01)
        raise RuntimeError("nginx did not come back after its restart")

    def measure_rtt(self, count=20):
        """Median time in ms from recorder 0 to open a TCP connection to the
        server's port 80 (one round trip), or None."""
        probe = ("import socket, statistics, time\n"
                 "t = []\n"
                 "for _ in range(%d):\n"
                 "    s = socket.socket(); s.settimeout(5); a = time.monotonic()\n"
                 "    try:\n"
                 "        s.connect((%r, 80)); t.append((time.monotonic() - a) * 1000)\n"
                 "    except OSError:\n"
                 "        pass\n"
                 "    s.close(); time.sleep(0.02)\n"
                 "print(statistics.median(t) if t else -1)\n") % (count, SERVER)
        out = self.hosts[0].run([vreclib.DEBIAN_PYTHON, "-I", "-c", probe], check=False).stdout
        try:
            v = float(out)
        except ValueError:
            return None
        return v if v >= 0 else None

    def close(self):
        for rec in self.recorders:
            rec._servers = None
            rec.close()
        for p in self.procs + [getattr(self, "procs_nginx", None)]:
            if p:
                p.kill()
                p.wait()
        for ns in self.hosts if hasattr(self, "hosts") else []:
            ns.kill()
            ns.wait()
        if hasattr(self, "servers"):
            self.servers.kill()
            self.servers.wait()
        self.switch.kill()
        self.switch.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def _old_firmware(mtd, length):
    """Recognisable old contents of partition mtd (neither erased nor new)."""
    unit = (b"old firmware of mtd%d " % mtd).ljust(32, b".")
    return (unit * (length // len(unit) + 1))[:length]


def command(proto):
    if proto == "tftp":
        return ["/usr/bin/update", "-tftp", SERVER, "all", "-wait"]
    if proto == "ftp":
        return ["/usr/bin/update", "-ftp", SERVER, "-u", "nvr", "-p", "secret", "-path", FTP_DIR, "all", "-wait"]
    host = vreclib.SERVER_NAME if proto == "https" else SERVER
    return ["/usr/bin/update", "-mycloud", "%s://%s/Program.bin" % (proto, host), "all", "-wait"]


def gated(argv):
    """argv behind the start gate: the recorder's shell waits until the host
    opens /results/go (a FIFO) and closes it again."""
    return ["/bin/sh", "-c", 'read x < /results/go; exec "$@"', "gate"] + list(argv)


def release(gate):
    """Starts the job waiting on gate; False while nobody waits there yet."""
    try:
        fd = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:  # ENXIO: no reader yet
        return False
    os.close(fd)
    return True


def judge(rec, rc, images, old):
    """The verdict on one recorder: (outcome, flash states) where outcome is
    "installed", "clean failure" or "unclean" and each partition's state is
    "new", "old", "erased" or "torn"."""
    states = []
    for (mtd, data), before in zip(images, old):
        got = rec.read_flash(mtd, 0, len(before))
        if got[:len(data)] == data:
            states.append("new")
        elif got == before:
            states.append("old")
        elif got[:len(data)] == b"\xff" * len(data):
            states.append("erased")
        else:
            states.append("torn")
    if rc == 0:
        return ("installed" if all(s == "new" for s in states) else "unclean"), states
    return ("clean failure" if all(s == "old" for s in states) else "unclean"), states


FAIL_WORDS = ("fail", "err", "Fail", "timeout", "Timeout")


def run_scenario(rig, name, n=None, log=print, tool=None, rule="timeout"):
    """Runs one scenario on the rig (with `tool` instead of the rig's, whose
    resume rule is `rule`); returns its record (settings, per-recorder rows,
    progress samples, fault times)."""
    sc = dict(SCENARIOS[name])
    n = min(n or rig.n, rig.n)
    if "n" in sc:
        n = min(sc["n"], rig.n)
    recs = rig.fresh_recorders(n, tool)
    rig.clear_faults()
    if sc.get("delay"):
        rig.set_delay(sc["delay"])
    if sc.get("rate"):
        rig.set_server_rate(sc["rate"])
    if sc.get("loss"):
        rig.set_loss(sc["loss"])
    rtt = rig.measure_rtt()
    rig.server_ns.run(["nft", "flush", "set", "inet", "fleet", "conns"])  # the probe's connections
    argv = command(sc["proto"])
    size = len(rig.package)
    base = nic_bytes(rig.switch.pid)
    fetched = lambda now: [now["v%d" % i][1] - base["v%d" % i][1] for i in range(n)]
    samples, events = [], []
    procs, started, ended, outs = [None] * n, [None] * n, [None] * n, [None] * n
    # Every sandbox boots first and waits on a FIFO in its results folder;
    # opening the FIFO's other end starts its job. Booting 128 sandboxes
    # takes seconds, so "together" would otherwise mean "in boot order".
    gates = []
    for i, rec in enumerate(recs):
        gates.append(os.path.join(rec.results, "go"))
        os.mkfifo(gates[i])
        outs[i] = open(os.path.join(rec.dir, "console.txt"), "wb")
        procs[i] = subprocess.Popen(rec.command(gated(argv)), stdin=subprocess.DEVNULL, stdout=outs[i],
                                    stderr=subprocess.STDOUT, start_new_session=True)
    t0 = time.monotonic()
    stagger = sc.get("stagger", 0)
    fault_done = not (sc.get("partition") or sc.get("restart"))
    fault_done_fetching = None  # recorders through their transfer when the fault came
    next_start = 0
    deadline = t0 + RUN_LIMIT
    while time.monotonic() < deadline:
        now = time.monotonic() - t0
        while next_start < n and now >= next_start * stagger:
            if not release(gates[next_start]) and procs[next_start].poll() is None:
                break  # not waiting yet: try again at the next poll
            started[next_start] = time.monotonic() - t0
            next_start += 1
        now = time.monotonic() - t0
        for i in range(next_start):
            if ended[i] is None and procs[i].poll() is not None:
                ended[i] = now
                outs[i].close()
        got = fetched(nic_bytes(rig.switch.pid))
        samples.append((now, got))
        # Mid-transfer: once every recorder has started and half of them
        # have fetched that share of the package.
        if not fault_done and next_start == n and sorted(got)[n // 2] >= sc.get("at", 0.3) * size:
            fault_done_fetching = sum(g >= size for g in got)
            if sc.get("partition"):
                rig.partition(True)
                events.append(("link cut", now))
                threading.Timer(sc["partition"], lambda: (rig.partition(False),
                                                          events.append(("link back", time.monotonic() - t0)))).start()
            else:
                rig.restart_nginx()
                events.append(("nginx restarted", now))
            fault_done = True
        if next_start == n and all(e is not None for e in ended):
            break
        if next_start == 0:
            t0 = time.monotonic()  # the clock starts at the first start
            samples = []
        time.sleep(0.05)
    for i in range(n):
        if started[i] is None:
            started[i] = time.monotonic() - t0
        if ended[i] is None:  # the run's time limit: killed, counted as failed
            try:
                os.killpg(procs[i].pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            procs[i].wait()
            ended[i] = time.monotonic() - t0
            outs[i].close()
    time.sleep(0.2 if not sc.get("partition") else 0)
    if sc.get("partition") and not any(e[0] == "link back" for e in events):
        time.sleep(max(0, sc["partition"] - (time.monotonic() - t0 - events[0][1])) + 0.5)
    conns = rig.connections()
    lost = rig.loss_counts()
    final = fetched(nic_bytes(rig.switch.pid))
    rows = []
    for i, rec in enumerate(recs):
        rc = procs[i].returncode if procs[i] else None
        rc = rc - 256 if rc is not None and rc > 127 else rc
        outcome, states = judge(rec, rc, rig.images, rig.old)
        console = open(os.path.join(rec.dir, "console.txt"), "rb").read().decode("utf-8", "replace")
        msgs = [l.strip() for l in console.replace("\r", "").split("\n") if any(w in l for w in FAIL_WORDS)]
        rows.append({"recorder": i, "rc": rc, "outcome": outcome, "flash": states, "wire_bytes": final[i],
                     "connections": conns.get(i, 0), "resumes": console.count("err is 28/"),
                     "retries": sum(RETRY_LINE in l and RETRY_WAIT in l for l in console.split("\n")),
                     "start": started[i], "end": ended[i], "time": ended[i] - started[i], "messages": msgs[:8]})
    rig.clear_filters()
    rig.clear_faults()
    for rec in recs:
        rec._servers = rig.hosts[recs.index(rec)]
    record = {"name": name, "title": sc["title"], "settings": sc, "rule": rule, "n": n, "package": size, "rtt_ms": rtt,
              "rows": rows, "frames_lost": lost, "done_at_fault": fault_done_fetching,
              "samples": samples[::max(1, len(samples) // 600)], "events": events,
              "load": open("/proc/loadavg").read().split()[:3]}
    s = record["summary"] = summary(record)  # what the report reads
    log("%-26s %-9s N=%3d  installed %3d  clean failures %3d  unclean %d  median %.1f s  worst %.1f s  bytes %.2f"
        "  rtt %s ms  events %s" % (name, rule, n, s["installed"], s["clean"], s["unclean"], s["median"], s["worst"],
                                    s["ratio"], "%.2f" % rtt if rtt else "?", events))
    return record


def summary(record):
    rows = record["rows"]
    times = [r["time"] for r in rows]
    return {"installed": sum(r["outcome"] == "installed" for r in rows),
            "clean": sum(r["outcome"] == "clean failure" for r in rows),
            "unclean": sum(r["outcome"] == "unclean" for r in rows),
            "median": statistics.median(times) if times else 0, "worst": max(times) if times else 0,
            "ratio": sum(r["wire_bytes"] for r in rows) / (len(rows) * record["package"]) if rows else 0}


def check(record):
    """The rehearsal's two rules; returns the breaches as texts."""
    bad = []
    name = record["name"] + ("" if record.get("rule", "timeout") == "timeout" else " (%s)" % record["rule"])
    for r in record["rows"]:
        if r["rc"] == 0 and r["outcome"] != "installed":
            bad.append("%s: recorder %d reported success with flash %s" % (name, r["recorder"], r["flash"]))
        elif r["outcome"] == "unclean":
            bad.append("%s: recorder %d failed (exit %s) with flash %s" % (name, r["recorder"], r["rc"], r["flash"]))
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("n", type=int, nargs="?", default=32, help="recorders (default 32, at most %d)" % MAX_RECORDERS)
    ap.add_argument("--scenario", action="append", choices=sorted(SCENARIOS), help="run only these (repeatable)")
    ap.add_argument("--big", type=int, default=MAX_RECORDERS, help="recorders of the *-many runs (default %d)" %
                    MAX_RECORDERS)
    ap.add_argument("--build", help="build directory (default build/host)")
    ap.add_argument("--transient", metavar="BUILD", help="also run every scenario with this build's tool "
                    "(UPDATE_HTTP_RESUME=transient, e.g. build/host-transient)")
    ap.add_argument("--json", default=None, help="write the raw results here (default build/fleet/results.json)")
    ap.add_argument("--doc", default=None, help="write the report here (default: none; fleet.sh: docs/fleet.md)")
    a = ap.parse_args()
    names = a.scenario or list(SCENARIOS)
    for sc in SCENARIOS.values():
        if "n" in sc:
            sc["n"] = a.big
    need = max([a.n] + [SCENARIOS[x].get("n", 0) for x in names])
    top = os.path.dirname(HERE)
    out_json = a.json or os.path.join(top, "build", "fleet", "results.json")
    os.makedirs(os.path.dirname(out_json), exist_ok=True)
    rig = Rig(need, build_dir=a.build, workdir=os.path.dirname(out_json))
    builds = [(None, resume_rule(rig.build))]
    if a.transient:
        other = vreclib.find_build(a.transient)
        if resume_rule(other) != "transient":
            raise SystemExit("fleet: %s is no UPDATE_HTTP_RESUME=transient build" % other)
        builds.append((os.path.join(other, "src", "app", "update"), "transient"))
    # The report names the sources the rehearsal ran, not those it is written from.
    import fleetreport
    made = {"commit": fleetreport._commit(), "when": time.strftime("%Y-%m-%d %H:%M", time.gmtime())}
    records, bad = [], []
    try:
        rig.make_package()
        for name in names:
            for tool, rule in builds:
                rec = run_scenario(rig, name, n=a.n, tool=tool, rule=rule)
                records.append(rec)
                bad += check(rec)
            with open(out_json, "w") as f:
                json.dump({"records": records, "cores": len(os.sched_getaffinity(0)), "machine_cores": os.cpu_count(),
                           "max_recorders": MAX_RECORDERS, **made}, f)
    finally:
        rig.close()
    if a.doc:
        # The report reads the results file only, in a process of its own.
        subprocess.run([vreclib.DEBIAN_PYTHON, os.path.join(HERE, "fleetreport.py"), out_json, a.doc], check=True)
    for b in bad:
        print("fleet: " + b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
