# SPDX-License-Identifier: Apache-2.0
"""Servers of one virtual recorder, run by the launcher as PID 1 of a fresh
network and PID namespace (outside any user namespace when the launcher is
root: the TFTP server changes its groups). The recorder's sandbox joins the
network namespace, so every sandbox has its own servers on the standard
ports at one fixed address:
  TFTP  69   Debian's tftpd-hpa, serving srv/tftp
  FTP   21   pyftpdlib with one user and password, serving srv/ftp
  HTTP  80, HTTPS 443   this file, serving srv/http with Range requests;
        srv/http_rules.json (read on every request) makes a path answer
        with a status and short page, a redirect, a chunked reply without a
        length, a stall after N bytes, a connection closed (FIN) or reset
        (RST) after N bytes of the body, no reply at all, extra header
        fields, or another file's bytes; a "sequence" of rules applies one
        to each request of the path in turn (the last one to every request
        after). Requests are logged to srv/http.log.
Chosen per recorder instead of the two servers above, the servers recorders
meet in the field:
  "nginx"   Debian's nginx on 80 (HTTP/1.1) and 443 (HTTPS with HTTP/1.1 and
            HTTP/2), serving srv/http; the recorder may add directives to its server block. Its
            access log is srv/http.log too, one JSON object a request.
  "vsftpd"  Debian's vsftpd with one local user (its password may hold any
            character but a line end) whose home is srv/ftp. The user exists
            only in this namespace: its passwd, shadow and PAM entries are
            bound over the host's in a private mount namespace.
Prints "ready" when every port listens; ends with its namespace, and every
server with it.

Usage: python3 -I servers.py CONF.json   (written by vreclib.Recorder)
"""

import fcntl
import http.server
import json
import logging
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.path.append("/usr/lib/python3/dist-packages")
from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402


def net_up(address):
    """Loopback up, and the servers' address on it alone: with a wider prefix
    the kernel would answer every address of the prefix on loopback, so a
    wrong address in the test range would still reach the servers."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", 1 | 8 | 0x40, b""))  # SIOCSIFFLAGS up
        sin = lambda a: struct.pack("HH4s8s", socket.AF_INET, 0, socket.inet_aton(a), b"")
        fcntl.ioctl(s, 0x8916, struct.pack("16s16s", b"lo:1", sin(address)))  # SIOCSIFADDR
        fcntl.ioctl(s, 0x891C, struct.pack("16s16s", b"lo:1", sin("255.255.255.255")))  # SIOCSIFNETMASK
    finally:
        s.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    srv = None

    def log_message(self, fmt, *args):
        pass

    def _log(self, status):
        entry = {"method": self.command, "path": self.path, "range": self.headers.get("Range"),
                 "status": status, "tls": isinstance(self.connection, ssl.SSLSocket)}
        with open(os.path.join(self.srv, "http.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _rule(self):
        try:
            with open(os.path.join(self.srv, "http_rules.json")) as f:
                rule = json.load(f).get(self.path.split("?", 1)[0], {})
        except (OSError, ValueError):
            return {}
        steps = rule.get("sequence")
        if not steps:
            return rule
        # The requests of this path logged so far pick the step.
        try:
            with open(os.path.join(self.srv, "http.log")) as f:
                seen = sum(json.loads(line)["path"] == self.path for line in f if line.strip())
        except OSError:
            seen = 0
        return steps[min(seen, len(steps) - 1)]

    def _short(self, status, body, extra=()):
        data = body.encode()
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self._log(status)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        rule = self._rule()
        if rule.get("empty"):  # the connection closes before any reply
            self._log(0)
            self.close_connection = True
            return
        if "redirect" in rule:
            return self._short(rule.get("redirect_status", 302), "<html><body>moved</body></html>",
                               [("Location", rule["redirect"])])
        if "status" in rule:
            return self._short(rule["status"], rule.get("body", "<html><body>%d</body></html>" % rule["status"]))
        path = os.path.join(self.srv, "http", rule.get("serve", self.path.split("?", 1)[0]).lstrip("/"))
        if ".." in self.path or not os.path.isfile(path):
            return self._short(404, "<html><body>404 Not Found</body></html>")
        with open(path, "rb") as f:
            data = f.read()
        start, end, status = 0, len(data), 200
        want = self.headers.get("Range")
        if want and not rule.get("no_range"):
            wanted = want.strip().removeprefix("bytes=")
            first, _, last = wanted.partition("-")
            try:
                start = int(first) if first else max(0, len(data) - int(last))
                end = int(last) + 1 if first and last else len(data)
            except ValueError:
                start = -1
            if start < 0 or start >= len(data) or end <= start:
                return self._short(416, "<html><body>416</body></html>", [("Content-Range", "bytes */%d" % len(data))])
            end, status = min(end, len(data)), 206
        self._send_body(rule, data[start:end], status, start, len(data))

    def _send_body(self, rule, body, status, start, total):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        for k, v in rule.get("headers", []):
            self.send_header(k, v)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, start + len(body) - 1, total))
        chunked = rule.get("chunked")
        self.send_header("Transfer-Encoding", "chunked") if chunked else self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self._log(status)
        if self.command == "HEAD":
            return
        stall = rule.get("stall_after")
        if stall is not None:
            body = body[:stall]
        cut = rule.get("drop_after", rule.get("reset_after"))
        if cut is not None:
            body = body[:cut]
        try:
            for i in range(0, len(body), 16384):
                piece = body[i:i + 16384]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            if stall is not None:
                self.wfile.flush()
                time.sleep(rule.get("stall_seconds", 30))
                self.close_connection = True
                return
            if cut is not None:
                self._cut("reset_after" in rule)
                return
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


    def _cut(self, reset):
        """Ends the connection in the middle of the body: a close (FIN), or a
        reset (RST) once the client has had time to read what was sent."""
        self.wfile.flush()
        self.close_connection = True
        sock = self.connection
        if reset:
            time.sleep(0.3)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.server.resets.add(sock)
        else:
            sock.shutdown(socket.SHUT_RDWR)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args):
        super().__init__(*args)
        self.resets = set()  # connections to end with a reset

    def handle_error(self, request, client_address):
        # A client that ends a connection in the middle (as the tool does
        # with an answer it refuses) is no server fault.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)

    def shutdown_request(self, request):
        # The usual shutdown would send a FIN first: a reset is a close alone.
        if request in self.resets:
            self.resets.discard(request)
            self.close_request(request)
        else:
            super().shutdown_request(request)


def serve_http(conf):
    Handler.srv = conf["srv"]
    plain = Server(("0.0.0.0", 80), Handler)
    tls = Server(("0.0.0.0", 443), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(conf["cert"], conf["key"])
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    for s in (plain, tls):
        threading.Thread(target=s.serve_forever, daemon=True).start()


def serve_ftp(conf):
    logging.basicConfig(level=logging.CRITICAL)  # keeps pyftpdlib from logging each session
    auth = DummyAuthorizer()
    auth.add_user(conf["ftp_user"], conf["ftp_password"], os.path.join(conf["srv"], "ftp"), perm="elr")
    handler = type("Handler", (FTPHandler,), {"authorizer": auth, "banner": "vrec ftp", "auth_failed_timeout": 0})
    server = FTPServer(("0.0.0.0", 21), handler)
    threading.Thread(target=server.serve_forever, kwargs={"handle_exit": False}, daemon=True).start()


NGINX_CONF = """daemon off;
worker_processes 1;
user root root;
pid %(run)s/nginx.pid;
error_log %(run)s/nginx-error.log warn;
events { worker_connections %(connections)d; }
http {
    log_format vrec escape=json '{"method":"$request_method","path":"$request_uri","range":"$http_range",'
                                '"status":"$status","tls":"$https","proto":"$server_protocol"}';
    access_log %(srv)s/http.log vrec;
    client_body_temp_path %(run)s/body;
    proxy_temp_path %(run)s/proxy;
    fastcgi_temp_path %(run)s/fastcgi;
    uwsgi_temp_path %(run)s/uwsgi;
    scgi_temp_path %(run)s/scgi;
    default_type application/octet-stream;
    server {
        listen 80;
        listen 443 ssl http2;
        server_name %(name)s;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        root %(srv)s/http;
%(server)s
    }
}
"""


def serve_nginx(conf):
    """Starts nginx (workers as root: the recorder's files are private to its
    user, and a user namespace maps no one else)."""
    run = os.path.join(conf["run"], "nginx")
    os.makedirs(run, exist_ok=True)
    path = os.path.join(run, "nginx.conf")
    with open(path, "w") as f:
        f.write(NGINX_CONF % {"run": run, "srv": conf["srv"], "name": conf["name"], "cert": conf["cert"],
                              "key": conf["key"], "server": conf.get("nginx_server") or "",
                              "connections": conf.get("nginx_connections", 64)})
    return subprocess.Popen(["/usr/sbin/nginx", "-c", path, "-p", run, "-e", os.path.join(run, "nginx-error.log")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


VSFTPD_CONF = """listen=YES
listen_ipv6=NO
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=NO
local_root=%(home)s
pam_service_name=vsftpd
nopriv_user=nobody
secure_chroot_dir=%(empty)s
seccomp_sandbox=NO
chroot_local_user=NO
allow_writeable_chroot=YES
use_localtime=NO
xferlog_enable=YES
vsftpd_log_file=%(run)s/vsftpd.log
"""


def bind_over(src, target):
    if subprocess.run(["mount", "--bind", src, target], stdout=subprocess.DEVNULL).returncode != 0:
        raise SystemExit("servers: cannot bind %s over %s" % (src, target))


def serve_vsftpd(conf):
    """Starts vsftpd with the recorder's FTP user. The user is root (uid 0)
    in this namespace's passwd: a user namespace maps only root, and the
    recorder's files are private to it."""
    run = os.path.join(conf["run"], "vsftpd")
    empty = os.path.join(run, "empty")
    os.makedirs(empty, exist_ok=True)
    os.chmod(empty, 0o555)
    home = os.path.join(conf["srv"], "ftp")
    user = conf["ftp_user"]
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=conf["ftp_password"].encode() + b"\n",
                            capture_output=True, check=True).stdout.decode().strip()
    with open("/etc/passwd") as f:
        users = [line for line in f if not line.startswith(user + ":")]
    files = {"passwd": "".join(users) + "%s:x:0:0::%s:/bin/sh\n" % (user, home),
             "shadow": "%s:%s:19000:0:99999:7:::\n" % (user, hashed),
             "pam": "auth required pam_unix.so\naccount required pam_permit.so\nsession required pam_permit.so\n",
             "vsftpd.conf": VSFTPD_CONF % {"home": home, "empty": empty, "run": run}}
    for name, text in files.items():
        with open(os.path.join(run, name), "w") as f:
            f.write(text)
    os.chmod(os.path.join(run, "shadow"), 0o600)
    bind_over(os.path.join(run, "passwd"), "/etc/passwd")
    bind_over(os.path.join(run, "shadow"), "/etc/shadow")
    bind_over(os.path.join(run, "pam"), "/etc/pam.d/vsftpd")
    return subprocess.Popen(["/usr/sbin/vsftpd", os.path.join(run, "vsftpd.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def udp_listening(port):
    with open("/proc/self/net/udp") as f:
        rows = [line.split() for line in list(f)[1:]]
    return any(len(r) > 1 and r[1].endswith(":%04X" % port) for r in rows)


def tcp_listening(port):
    with open("/proc/self/net/tcp") as f:
        rows = [line.split() for line in list(f)[1:]]
    return any(len(r) > 3 and r[1].endswith(":%04X" % port) and r[3] == "0A" for r in rows)


def main():
    with open(sys.argv[1]) as f:
        conf = json.load(f)
    net_up(conf["address"])
    # in.tftpd leaves when given an address in a fresh namespace; it listens
    # on every address instead. It serves as "nobody" from inside its root.
    argv, env = ["/usr/sbin/in.tftpd", "--foreground", "--secure"], None
    if conf.get("nogroups"):  # a user namespace of an unprivileged launcher: only root is mapped
        argv += ["--user", "root"]
        env = dict(os.environ, LD_PRELOAD=conf["nogroups"])
    tftpd = subprocess.Popen(argv + [os.path.join(conf["srv"], "tftp")], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    procs = {"tftpd": tftpd}
    if conf.get("http") == "nginx":
        procs["nginx"] = serve_nginx(conf)
    else:
        serve_http(conf)
    if conf.get("ftp") == "vsftpd":
        procs["vsftpd"] = serve_vsftpd(conf)
    else:
        serve_ftp(conf)
    listening = lambda: udp_listening(69) and all(tcp_listening(p) for p in (21, 80, 443))
    for _ in range(2500):
        if listening() or any(p.poll() is not None for p in procs.values()):
            break
        time.sleep(0.002)
    failed = [name for name, p in procs.items() if p.poll() is not None]
    print("%s failed" % ",".join(failed) if failed else "ready" if listening() else "not listening", flush=True)
    # PID 1 of the namespace: reaps what ends, until the launcher kills it.
    while True:
        try:
            os.wait()
        except ChildProcessError:
            time.sleep(3600)


if __name__ == "__main__":
    main()
