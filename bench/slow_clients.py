#!/usr/bin/env python3
"""Latency of normal requests to kiv-server while slow clients hold connections open.

Opens TRICKLERS connections from as many loopback addresses (127.4.x.y; Linux routes all of
127/8 to the loopback interface), each starting a request and then sending one byte a second:
three in four an unfinished head, one in four a small body. Meanwhile it times REQUESTS normal
requests (GET /api/auth/me with a session, a new connection each, given up after 10 s),
first without tricklers, then with them, and prints the median and the maximum of each. Used by bench/slow_clients.sh.

  slow_clients.py URL TOKEN [TRICKLERS] [REQUESTS]
"""
import http.client
import socket
import statistics
import sys
import threading
import time
import urllib.parse


def timed_requests(host, port, token, count, timeout):
    times, failures = [], 0
    for _ in range(count):
        start = time.monotonic()
        try:
            conn = http.client.HTTPConnection(host, port, timeout=timeout)
            conn.request("GET", "/api/auth/me", headers={"Authorization": "Bearer " + token})
            res = conn.getresponse()
            body = res.read()
            conn.close()
            if res.status != 200 or b"bench@example.org" not in body:
                failures += 1
        except OSError:
            failures += 1
        times.append(time.monotonic() - start)
        time.sleep(0.02)
    return times, failures


def report(label, times, failures):
    ms = [t * 1000 for t in times]
    line = f"{label}: median {statistics.median(ms):.1f} ms, max {max(ms):.1f} ms over {len(ms)} requests"
    if failures:
        line += f", {failures} failed or timed out"
    print(line, flush=True)


def main():
    url, token = sys.argv[1], sys.argv[2]
    tricklers = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    requests = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    parsed = urllib.parse.urlparse(url)
    host, port = parsed.hostname, parsed.port

    report("without tricklers", *timed_requests(host, port, token, requests, 10))

    conns = []
    for i in range(tricklers):
        src = f"127.4.{i // 250}.{i % 250 + 1}"
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((src, 0))
        s.settimeout(5)
        try:
            s.connect((host, port))
        except OSError as e:
            print(f"trickler {i} could not connect: {e}", file=sys.stderr)
            continue
        s.setblocking(False)
        if i % 4 == 0:
            start = b"POST /api/auth/magic-link HTTP/1.1\r\nHost: b\r\nContent-Length: 4000\r\n\r\n{"
        else:
            start = b"GET /api/auth/me HTTP/1.1\r\nHost: b\r\nX-Slow: "
        try:
            s.send(start)
        except OSError:
            pass
        conns.append(s)

    stop = threading.Event()
    cut = [0]

    def trickle():
        while not stop.is_set():
            for s in conns:
                if s.fileno() < 0:
                    continue
                try:
                    s.send(b"a")
                except OSError:
                    s.close()
                    cut[0] += 1
            stop.wait(1.0)

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    time.sleep(1.5)  # every trickler has sent a byte or two
    report(f"with {len(conns)} tricklers", *timed_requests(host, port, token, requests, 10))
    stop.set()
    t.join()
    print(f"tricklers cut off by the server meanwhile: {cut[0]}")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
