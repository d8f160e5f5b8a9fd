#!/usr/bin/env python3
"""Opens many keep-alive connections to an HTTP(S) server and holds them.

Opens --count connections, --batch at a time; on each it sends one GET of
--path (HTTP/1.1, keep-alive) and reads the whole answer, so every connection
then idles between requests as a browser's would. Prints "open N" once all
are open, then holds them until SIGTERM or SIGINT (or --hold seconds), closes
them all and prints "closed N". A connection the server refuses or closes
counts as failed; the line "failed K" says how many.

Usage: hold_conns.py --port P [--host 127.0.0.1] [--count 10000] [--batch 200]
                     [--path /healthz] [--tls] [--hold 0]
"""
import argparse
import resource
import selectors
import signal
import socket
import ssl
import sys
import time


def read_answer(sock):
    """Reads one answer with a Content-Length; returns whether it came."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


def open_batch(args, n, context):
    socks = []
    for _ in range(n):
        s = socket.create_connection((args.host, args.port), timeout=30)
        if context is not None:
            s = context.wrap_socket(s, server_hostname=args.host)
        socks.append(s)
    request = (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}\r\n"
               "Connection: keep-alive\r\n\r\n").encode()
    for s in socks:
        s.sendall(request)
    ok = []
    for s in socks:
        try:
            if read_answer(s):
                ok.append(s)
                continue
        except OSError:
            pass
        s.close()
    return ok, len(socks) - len(ok)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--batch", type=int, default=200)
    p.add_argument("--path", default="/healthz")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--hold", type=float, default=0)
    args = p.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    held, failed = [], 0
    start = time.monotonic()
    while len(held) + failed < args.count and not stop:
        n = min(args.batch, args.count - len(held) - failed)
        try:
            ok, bad = open_batch(args, n, context)
        except OSError as e:
            print(f"open failed after {len(held)}: {e}", file=sys.stderr, flush=True)
            failed += n
            break
        held += ok
        failed += bad
    print(f"open {len(held)} in {time.monotonic() - start:.1f}s", flush=True)
    print(f"failed {failed}", flush=True)

    # Watches the held connections: one the server closes is counted.
    sel = selectors.DefaultSelector()
    for s in held:
        sel.register(s, selectors.EVENT_READ)
    closed_by_server = 0
    deadline = time.monotonic() + args.hold if args.hold > 0 else None
    while not stop and (deadline is None or time.monotonic() < deadline):
        for key, _ in sel.select(timeout=0.5):
            sel.unregister(key.fileobj)
            closed_by_server += 1
    if closed_by_server:
        print(f"closed by the server {closed_by_server}", flush=True)
    for s in held:
        s.close()
    print(f"closed {len(held)}", flush=True)


if __name__ == "__main__":
    main()
