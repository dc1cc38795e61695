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
        length, or a stall after N bytes. Requests are logged to srv/http.log.
Prints "ready" when every port listens; ends with its namespace.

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
    """Loopback up, and the servers' address on it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", 1 | 8 | 0x40, b""))  # SIOCSIFFLAGS up
        sin = lambda a: struct.pack("HH4s8s", socket.AF_INET, 0, socket.inet_aton(a), b"")
        fcntl.ioctl(s, 0x8916, struct.pack("16s16s", b"lo:1", sin(address)))  # SIOCSIFADDR
        fcntl.ioctl(s, 0x891C, struct.pack("16s16s", b"lo:1", sin("255.255.255.0")))  # SIOCSIFNETMASK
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
                return json.load(f).get(self.path.split("?", 1)[0], {})
        except (OSError, ValueError):
            return {}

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
        if "redirect" in rule:
            return self._short(rule.get("redirect_status", 302), "<html><body>moved</body></html>",
                               [("Location", rule["redirect"])])
        if "status" in rule:
            return self._short(rule["status"], rule.get("body", "<html><body>%d</body></html>" % rule["status"]))
        path = os.path.join(self.srv, "http", self.path.split("?", 1)[0].lstrip("/"))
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
        try:
            for i in range(0, len(body), 16384):
                piece = body[i:i + 16384]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            if stall is not None:
                self.wfile.flush()
                time.sleep(rule.get("stall_seconds", 30))
                self.close_connection = True
                return
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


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


def udp_listening(port):
    with open("/proc/self/net/udp") as f:
        rows = [line.split() for line in list(f)[1:]]
    return any(len(r) > 1 and r[1].endswith(":%04X" % port) for r in rows)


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
    serve_http(conf)
    serve_ftp(conf)
    for _ in range(500):
        if udp_listening(69) or tftpd.poll() is not None:
            break
        time.sleep(0.002)
    print("ready" if tftpd.poll() is None else "tftpd failed", flush=True)
    tftpd.wait()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
