#!/usr/bin/python3
"""HTTP/2 against the service end to end, frames sent with python's h2 (a
codec no one here wrote): answers equal to HTTP/1.1's, streams at once,
the limits per stream, and the protections a browser-facing server needs
(rapid reset, acknowledgement floods, empty frames, a window held at zero,
oversized heads), then the graceful stop with GOAWAY.

Usage: h2_e2e.py SERVICE_BIN BACKEND_BIN. Loopback only.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings

SERVICE_BIN, BACKEND_BIN = (os.path.realpath(p) for p in sys.argv[1:3])
MAX_BYTES = 65536
MAX_CONNS = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """One HTTP/2 connection with prior knowledge."""

    def __init__(self, port, settings=None, recv_buffer=None):
        self.port = port
        self.sock = socket.socket()
        if recv_buffer:
            # A small receive buffer: what the server sends backs up soon.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, recv_buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.streams = {}
        self.goaway = None
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def send(self, path, method="GET", headers=(), body=None, end=True):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "http"),
                (":authority", f"127.0.0.1:{self.port}")] + list(headers)
        self.conn.send_headers(sid, hdrs, end_stream=end and body is None)
        self.streams[sid] = {"status": None, "headers": {}, "body": b"", "ended": False,
                             "reset": None}
        if body is not None:
            self.send_body(sid, body, end)
        self.flush()
        return sid

    def send_body(self, sid, body, end):
        """Sends body in frames the windows allow, reading while they are shut."""
        while True:
            s = self.streams[sid]
            if s["ended"] or s["reset"] is not None:
                return
            room = min(self.conn.local_flow_control_window(sid),
                       self.conn.max_outbound_frame_size, len(body))
            if room == 0 and body:
                self.flush()
                self.pump(lambda: self.conn.local_flow_control_window(sid) > 0
                          or s["ended"] or s["reset"] is not None)
                continue
            last = room == len(body)
            self.conn.send_data(sid, body[:room], end_stream=end and last)
            body = body[room:]
            if last:
                return

    def pump(self, until, timeout=10.0):
        """Reads and handles frames until until() holds or the connection ends."""
        deadline = time.monotonic() + timeout
        while not until() and not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer in time")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, BrokenPipeError):
                data = b""
            if not data:
                self.closed = True
                break
            for ev in self.conn.receive_data(data):
                self.handle(ev)
            try:
                self.flush()
            except (BrokenPipeError, ConnectionResetError):
                self.closed = True

    def handle(self, ev):
        s = self.streams.get(getattr(ev, "stream_id", None))
        if isinstance(ev, h2.events.ResponseReceived):
            d = dict(ev.headers)
            s["status"] = int(d.pop(":status"))
            s["headers"] = d
        elif isinstance(ev, h2.events.DataReceived):
            s["body"] += ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            s["ended"] = True
        elif isinstance(ev, h2.events.StreamReset):
            if s is not None:
                s["reset"] = ev.error_code
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.goaway = ev

    def done(self, *sids):
        return lambda: all(self.streams[i]["ended"] or self.streams[i]["reset"] is not None
                           for i in sids)

    def get(self, path, **kw):
        sid = self.send(path, **kw)
        self.pump(self.done(sid))
        return self.streams[sid]

    def close(self):
        self.sock.close()


passed = 0
failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok: {name}")
    else:
        failed += 1
        print(f"FAILED: {name} {detail}")


def frame(kind, flags, stream, payload):
    """One raw HTTP/2 frame."""
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) +
            stream.to_bytes(4, "big") + payload)


def flood(port, one):
    """Sends `one` over and over without reading, then reads what came back:
    the frames sent, whether the server closed, and its GOAWAY's code."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, b""))
    sock.settimeout(2)
    sent = 0
    try:
        for _ in range(200):
            sock.sendall(one * 10000)
            sent += 10000
    except (socket.timeout, BrokenPipeError, ConnectionResetError):
        pass
    data = b""
    closed = False
    sock.settimeout(40)
    while True:
        try:
            got = sock.recv(1 << 20)
        except ConnectionResetError:
            closed = True
            break
        except socket.timeout:
            break
        if not got:
            closed = True
            break
        data += got
    sock.close()
    code = None
    at = 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        if data[at + 3] == 0x7 and at + 9 + 8 <= len(data):
            code = int.from_bytes(data[at + 13:at + 17], "big")
        at += 9 + length
    return sent, closed, code


def control(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        text = r.read()
        return json.loads(text) if text else None


def http1(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.status, r.read()


def main():
    work = tempfile.mkdtemp()
    backend_port, control_port, port = free_port(), free_port(), free_port()
    backend = subprocess.Popen(
        [BACKEND_BIN, "--listen", f"127.0.0.1:{backend_port}", "--control",
         f"127.0.0.1:{control_port}"],
        stdout=open(os.path.join(work, "backend.log"), "w"), stderr=subprocess.STDOUT)
    config = os.path.join(work, "service.yaml")
    with open(config, "w") as f:
        f.write(f"""Name: qel-bff-api
Host: 127.0.0.1
Port: {port}
MaxBytes: {MAX_BYTES}
MaxConns: {MAX_CONNS}
Timeout: 10000
Log:
  Encoding: plain
DevServer:
  Enabled: false
cascading-grpc:
  name: cascading
  target: 127.0.0.1:{backend_port}
  insecure: true
  retry:
    retries: 2
    interval: 100ms
  MaxCallRecvMsgSize: 16777216
  MaxCallSendMsgSize: 16777216
lang: en
""")
    log_path = os.path.join(work, "service.log")
    service = subprocess.Popen([SERVICE_BIN, "-f", config], cwd=work,
                               stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
    try:
        for _ in range(400):
            if f"Starting server at 127.0.0.1:{port}" in open(log_path).read():
                break
            time.sleep(0.05)
        else:
            print(open(log_path).read()[-3000:])
            raise SystemExit("the service did not start")
        run(port, control_port, service, log_path)
    finally:
        for p in (service, backend):
            if p.poll() is None:
                p.kill()
            p.wait()
    print(f"{passed} passed, {failed} failed")
    if failed:
        print(open(log_path).read()[-3000:])
    return 1 if failed else 0


def run(port, control_port, service, log_path):
    tree = "/v1/nodes/tree"

    # The same answer as HTTP/1.1, byte for byte; several streams at once.
    status1, body1 = http1(port, tree)
    c = Client(port)
    sids = [c.send(tree) for _ in range(20)]
    c.pump(c.done(*sids))
    check("20 streams at once all answered 200",
          all(c.streams[i]["status"] == 200 for i in sids))
    check("the body is HTTP/1.1's byte for byte",
          status1 == 200 and all(c.streams[i]["body"] == body1 for i in sids))
    check("no connection fields in HTTP/2 answers",
          not any(k in c.streams[sids[0]]["headers"]
                  for k in ("connection", "keep-alive", "transfer-encoding")))

    # Limits per stream: the connection goes on after each refusal.
    big = [(f"x-big-{i}", "v" * 8000) for i in range(10)]
    r = c.get(tree, headers=big)
    check("a head over the header limit is answered 431", r["status"] == 431, r)
    r = c.get("/v1/nodes", method="POST", headers=[("content-type", "application/json"),
                                                   ("content-length", str(MAX_BYTES + 1))],
              end=False)
    check("a declared body over MaxBytes is answered 413", r["status"] == 413, r)
    r = c.get("/v1/nodes", method="POST", headers=[("content-type", "application/json")],
              body=b"{" + b" " * MAX_BYTES + b"}")
    check("a body over MaxBytes without a length is answered 413", r["status"] == 413, r)
    r = c.get(tree)
    check("the connection still serves after the refusals", r["status"] == 200, r)
    c.close()

    # curl sends the whole of a body over the limit and still gets the 413
    # (what it sends after the answer is dropped for a while, not reset at
    # once).
    with open(os.path.join(tempfile.gettempdir(), f"h2-big-{port}"), "wb") as f:
        f.write(b"x" * (4 * MAX_BYTES))
        big_file = f.name
    out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                          "%{http_version} %{http_code}", "-F", f"f=@{big_file}",
                          f"http://127.0.0.1:{port}/v2/process/formdata"],
                         capture_output=True, text=True, timeout=30).stdout
    os.unlink(big_file)
    check("curl's upload over MaxBytes gets its 413", out == "2 413", out)
    c = Client(port)
    c.close()

    # A window held at zero: the answer waits, other clients do not.
    stuck = Client(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    sid = stuck.send(tree)
    stuck.pump(lambda: stuck.streams[sid]["status"] is not None)
    other = Client(port)
    r = other.get(tree)
    check("a client holding its window at zero holds up nobody else",
          r["status"] == 200 and stuck.streams[sid]["body"] == b"")
    other.close()
    stuck.close()

    # MaxConns counts streams: of 40 requests at once on one connection, each
    # held by the backend, MaxConns are served and the rest answered 503.
    control(control_port, "POST", "/faults",
            {"method": "GetNodeTree", "times": -1, "delay_ms": 500})
    c = Client(port)
    sids = [c.send(tree) for _ in range(40)]
    c.pump(c.done(*sids))
    statuses = sorted(c.streams[i]["status"] for i in sids)
    check("MaxConns bounds the streams served at once",
          statuses.count(200) == MAX_CONNS and statuses.count(503) == 40 - MAX_CONNS, statuses)
    c.close()
    control(control_port, "DELETE", "/faults")

    # Rapid reset: streams opened and reset at once, every call held by the
    # backend. The connection is ended, and no backend call of a reset stream
    # keeps running.
    control(control_port, "DELETE", "/calls")
    control(control_port, "POST", "/faults",
            {"method": "GetNodeTree", "times": -1, "delay_ms": 3000})
    c = Client(port)
    opened = 0
    try:
        for _ in range(40):
            for _ in range(50):
                sid = c.conn.get_next_available_stream_id()
                c.conn.send_headers(sid, [(":method", "GET"), (":path", tree),
                                          (":scheme", "http"),
                                          (":authority", f"127.0.0.1:{port}")], end_stream=True)
                c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
                opened += 1
            c.flush()
            time.sleep(0.01)
    except (BrokenPipeError, ConnectionResetError, h2.exceptions.ProtocolError):
        pass
    try:
        c.pump(lambda: c.goaway is not None, timeout=5)
    except TimeoutError:
        pass
    check("a rapid-reset flood ends its connection with ENHANCE_YOUR_CALM",
          c.goaway is not None and c.goaway.error_code == h2.errors.ErrorCodes.ENHANCE_YOUR_CALM,
          f"after {opened} streams: {c.goaway}")
    c.close()
    other = Client(port)
    r = other.get("/v1/nodes/current?details_required=true")
    check("other clients are answered during and after it", r["status"] == 200, r)
    other.close()
    calls = {}
    for _ in range(50):
        calls = control(control_port, "GET", "/calls").get("GetNodeTree", {})
        if calls.get("count", 0) == calls.get("cancelled", 0):
            break
        time.sleep(0.1)
    check("every backend call of a reset stream was cancelled",
          calls.get("count", 0) == calls.get("cancelled", 0),
          f"{calls.get('count')} calls, {calls.get('cancelled')} cancelled")
    control(control_port, "DELETE", "/faults")

    # Floods of frames the server must acknowledge, as raw frames from a
    # client that does not read: the server stops taking them rather than
    # queueing its acknowledgements, says so with a GOAWAY and closes. (With
    # megabytes of the flood still unread on the server's side, the close is
    # a reset, which may discard the GOAWAY before this client reads it.)
    ping = frame(0x6, 0, 0, b"12345678")
    settings = frame(0x4, 0, 0, (3).to_bytes(2, "big") + (50).to_bytes(4, "big"))
    for name, one in (("PING", ping), ("SETTINGS", settings)):
        sent, closed, code = flood(port, one)
        check(f"a {name} flood from a client that does not read ends its connection",
              closed and code in (None, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM),
              f"sent {sent} frames, closed {closed}, GOAWAY code {code}")

    # Empty DATA frames: cost the server a frame each, carry nothing.
    c = Client(port)
    sid = c.send("/v1/nodes", method="POST", headers=[("content-type", "application/json")],
                 end=False)
    try:
        for _ in range(300):
            c.conn.send_data(sid, b"", end_stream=False)
        c.flush()
        c.pump(lambda: c.goaway is not None, timeout=5)
    except (BrokenPipeError, ConnectionResetError, TimeoutError):
        pass
    check("a flood of empty DATA frames ends its connection with ENHANCE_YOUR_CALM",
          c.goaway is not None and c.goaway.error_code == h2.errors.ErrorCodes.ENHANCE_YOUR_CALM,
          c.goaway)
    c.close()

    # The graceful stop: an idle connection is told GOAWAY with NO_ERROR, and
    # a stream begun before the stop (a backend call still running) is
    # answered after it; curl is the client of that one.
    control(control_port, "POST", "/faults",
            {"method": "GetNodeTree", "times": -1, "delay_ms": 1500})
    idle = Client(port)
    idle.get("/v1/nodes/current?details_required=true")
    slow = subprocess.Popen(["curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null",
                             "-w", "%{http_version} %{http_code}",
                             f"http://127.0.0.1:{port}{tree}"],
                            stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    service.send_signal(signal.SIGTERM)
    idle.pump(lambda: idle.goaway is not None, timeout=10)
    check("the stop sends GOAWAY with NO_ERROR",
          idle.goaway is not None and idle.goaway.error_code == h2.errors.ErrorCodes.NO_ERROR,
          idle.goaway)
    idle.pump(lambda: False, timeout=10)
    check("then the idle connection closes", idle.closed)
    out, _ = slow.communicate(timeout=20)
    check("a stream begun before the stop is answered after it", out == "2 200", out)
    try:
        service.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    check("and the service exits", service.poll() == 0, service.poll())
    idle.close()


if __name__ == "__main__":
    sys.exit(main())
