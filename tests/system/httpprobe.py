# SPDX-License-Identifier: Apache-2.0
"""One HTTP(S) request from the host side of a sandbox network (run by the
rig's tests through Recorder.servers_exec), following redirects by hand.
Prints one JSON object: the chain of statuses, the last reply's headers,
the body received and whether reading it timed out.

Usage: python3 httpprobe.py URL [RANGE] [CAFILE] [TIMEOUT]"""

import http.client
import json
import socket
import ssl
import sys
import urllib.parse


def fetch(url, rng, cafile, timeout):
    chain = []
    for _ in range(10):
        u = urllib.parse.urlsplit(url)
        if u.scheme == "https":
            ctx = ssl.create_default_context(cafile=cafile)
            conn = http.client.HTTPSConnection(u.hostname, u.port or 443, timeout=timeout, context=ctx)
        else:
            conn = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=timeout)
        conn.request("GET", u.path or "/", headers={"Range": rng} if rng else {})
        resp = conn.getresponse()
        chain.append(resp.status)
        if resp.status in (301, 302, 303, 307, 308):
            url = urllib.parse.urljoin(url, resp.getheader("Location"))
            resp.read()
            continue
        body, timed_out = b"", False
        try:
            while True:
                piece = resp.read1(65536) if hasattr(resp, "read1") else resp.read(65536)
                if not piece:
                    break
                body += piece
        except (socket.timeout, TimeoutError):
            timed_out = True
        return {"chain": chain, "headers": {k.lower(): v for k, v in resp.getheaders()},
                "body": body.decode("latin-1"), "timed_out": timed_out}
    return {"chain": chain, "error": "too many redirects"}


def main():
    url = sys.argv[1]
    rng = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    cafile = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    try:
        out = fetch(url, rng, cafile, timeout)
    except OSError as e:
        out = {"error": type(e).__name__}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
