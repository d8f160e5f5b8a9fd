#!/usr/bin/env bash
# Soak run on loopback: SOAK_CONNECTIONS (256) keep-alive connections drive a
# mix of routes for SOAK_SECONDS (60); the dev backend is killed a third of the
# way in and started again at the half; SIGTERM reaches the service under load
# near the end. Prints requests sent, answers by HTTP status and envelope code,
# answers missing, the service's resident memory at start, middle and end, and
# the time from the backend's return to the first good answer and to the last
# refused or failed one (503 or 200009).
#
# Exit status 1 when an answer is missing, an answer is not one of the
# documented ones, the first good answer comes later than one ping period
# after the backend's return, or refusals go on past the ping period plus the
# breaker's window. BUILD_DIR (build-bench) is configured for Release when new.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-bench}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target qel-bff-api qel-cascading-dev >/dev/null

exec python3 - "$build_dir" "${SOAK_SECONDS:-60}" "${SOAK_CONNECTIONS:-256}" <<'PY'
import asyncio, collections, json, os, signal, socket, subprocess, sys, tempfile, time

build_dir, seconds, connections = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
service_bin = os.path.abspath(f"{build_dir}/cmd/qel-bff-api/qel-bff-api")
backend_bin = os.path.abspath(f"{build_dir}/tools/cascading-dev/qel-cascading-dev")
PING = 2.0  # the service's ping period in this run
BREAKER_WINDOW = 10.0  # the breaker's sliding window


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


work = tempfile.mkdtemp(prefix="soak.")
backend_port, service_port = free_port(), free_port()
with open(f"{work}/service.yaml", "w") as f:
    f.write(f"""Name: qel-bff-api-soak
Host: 127.0.0.1
Port: {service_port}
Timeout: 3000
Log:
  Mode: console
  Encoding: plain
  Level: error
DevServer:
  Enabled: false
Middlewares:
  Shedding: false
cascading-grpc:
  name: cascading
  target: 127.0.0.1:{backend_port}
  insecure: true
  retry:
    retries: 3
    interval: 200ms
  MaxCallRecvMsgSize: 16777216
  MaxCallSendMsgSize: 16777216
ping-client-interval: {int(PING * 1000)}ms
lang: en
""")

procs = []


def start_backend():
    p = subprocess.Popen([backend_bin, "--listen", f"127.0.0.1:{backend_port}"],
                         stdout=open(f"{work}/backend.log", "a"), stderr=subprocess.STDOUT)
    procs.append(p)
    return p


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


ROUTES = [
    "/v1/nodes/current?details_required=true",
    "/v1/nodes/current/children?details_required=true&paging_config.limit=5",
    "/v1/nodes/current/parent",
    "/v1/nodes/tree",
    "/v1/nodes/tree/level",
    "/v1/nodes?id=east-a",
    "/v1/nodes?id=no-such-node",
    "/v1/contracts/c-south",
    "/v2/contract/trust/source?offset=0&limit=50",
]

stats = collections.Counter()
answers = collections.Counter()
refusals_after_back = collections.Counter()
state = {"stop": False, "backend_back": None, "recovered": None, "down": False,
         "terminating": False, "last_refusal": 0.0}


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for l in lines[1:]:
        if ":" in l:
            k, v = l.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    return status, headers, body


async def client(i):
    n = i
    while not state["stop"]:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", service_port)
        except OSError:
            stats["connect refused"] += 1
            await asyncio.sleep(0.05)
            continue
        reused = False
        pending = None
        while not state["stop"]:
            path = pending or ROUTES[n % len(ROUTES)]
            n += 1
            writer.write(f"GET {path} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
            if pending is None:
                stats["sent"] += 1
            try:
                status, headers, body = await asyncio.wait_for(read_answer(reader), 15)
            except (asyncio.IncompleteReadError, ConnectionError) as e:
                got = getattr(e, "partial", b"")
                if reused and not got and pending is None:
                    # Closed while idle, before any byte of the answer: a client
                    # sends it again on a new connection (RFC 9112, 9.3.1).
                    stats["resent after keep-alive close"] += 1
                    pending = path
                else:
                    stats["missing"] += 1
                    pending = None
                break
            except asyncio.TimeoutError:
                stats["missing"] += 1
                break
            pending = None
            reused = True
            code = "-"
            if status == 200:
                try:
                    code = json.loads(body)["code"]
                except Exception:
                    code = "not an envelope"
            answers[(status, code)] += 1
            if state["backend_back"] and not state["terminating"]:
                since_back = time.monotonic() - state["backend_back"]
                if (status, code) == (200, 0) and state["recovered"] is None:
                    state["recovered"] = since_back
                if status == 503 or code == 200009:
                    state["last_refusal"] = since_back
                    refusals_after_back[(int(since_back), status, code)] += 1
            if headers.get("connection", "").lower() == "close":
                break
        writer.close()
        if pending is not None and not state["stop"]:
            # The resend goes first on the next connection.
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", service_port)
            except OSError:
                stats["resend refused (service stopping)"] += 1
                continue
            writer.write(f"GET {pending} HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n".encode())
            try:
                status, headers, body = await asyncio.wait_for(read_answer(reader), 15)
                code = json.loads(body)["code"] if status == 200 else "-"
                answers[(status, code)] += 1
            except Exception:
                stats["missing"] += 1
            writer.close()


async def main():
    backend = start_backend()
    service = subprocess.Popen([service_bin, "-f", "service.yaml"], cwd=work,
                               stdout=open(f"{work}/service.log", "w"), stderr=subprocess.STDOUT)
    procs.append(service)
    for _ in range(100):
        try:
            r, w = await asyncio.open_connection("127.0.0.1", service_port)
            w.write(f"GET {ROUTES[0]} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
            s, h, b = await read_answer(r)
            w.close()
            if s == 200 and json.loads(b)["code"] == 0:
                break
        except Exception:
            pass
        await asyncio.sleep(0.1)
    else:
        sys.exit("the service does not answer; see " + work)

    t0 = time.monotonic()
    tasks = [asyncio.create_task(client(i)) for i in range(connections)]
    rss = {}
    kill_at, back_at, term_at = seconds / 3, seconds / 2, seconds - 5

    async def until(t):
        await asyncio.sleep(max(0, t0 + t - time.monotonic()))

    samples = []

    async def sample_rss():
        # Every 5 s until the SIGTERM, to tell warm-up from growth.
        t = 5
        while t < term_at:
            await until(t)
            samples.append((t, rss_kb(service.pid)))
            t += 5

    sampler = asyncio.create_task(sample_rss())
    await until(5)
    rss["start (5 s)"] = rss_kb(service.pid)
    await until(kill_at)
    backend.kill()
    backend.wait()
    await until(back_at)
    start_backend()
    state["backend_back"] = time.monotonic()
    rss["middle"] = rss_kb(service.pid)
    await until(term_at - 0.5)
    rss["end"] = rss_kb(service.pid)
    await until(term_at)
    sent_before_term = stats["sent"]
    state["terminating"] = True
    service.send_signal(signal.SIGTERM)
    term = time.monotonic()
    while service.poll() is None and time.monotonic() - term < 30:
        await asyncio.sleep(0.05)
    exit_after = time.monotonic() - term
    state["stop"] = True
    await asyncio.sleep(0.5)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)

    print(f"soak: {connections} connections, {seconds:.0f} s; backend killed at {kill_at:.0f} s, "
          f"back at {back_at:.0f} s; SIGTERM at {term_at:.0f} s")
    print(f"requests sent            {stats['sent']}  ({sent_before_term} before SIGTERM)")
    for (status, code), n in sorted(answers.items(), key=lambda kv: -kv[1]):
        print(f"answers {status} code {code!s:<12} {n}")
    print(f"answers missing          {stats['missing']}")
    for k in ("resent after keep-alive close", "resend refused (service stopping)",
              "connect refused"):
        print(f"{k:<35} {stats[k]}")
    for k, v in rss.items():
        print(f"RSS {k:<20} {v / 1024:.1f} MiB")
    await sampler
    print("RSS every 5 s (MiB)     " + " ".join(f"{v / 1024:.1f}" for _, v in samples))
    rec = state["recovered"]
    print(f"recovery after backend   {'%.2f s' % rec if rec is not None else 'never'} "
          f"(ping period {PING:.0f} s)")
    # The last 503 or 200009 after the backend's return: until then some
    # requests were still refused (the breaker) or still failed.
    full = state["last_refusal"]
    print(f"last refusal after back  {full:.2f} s")
    for sec in sorted({k[0] for k in refusals_after_back}):
        kinds = ", ".join(f"{n} x {status} code {code}"
                          for (s, status, code), n in sorted(refusals_after_back.items())
                          if s == sec)
        print(f"  in second {sec} after back: {kinds}")
    print(f"service exit after TERM  {exit_after:.2f} s, status {service.returncode}")
    # Envelopes (any code: the routes' own errors, 200009 while the backend
    # is down) and the 503 of the documented limits; nothing else.
    odd = {k: v for k, v in answers.items()
           if k != (503, "-") and (k[0] != 200 or k[1] == "not an envelope")}
    # Every route serves again within the ping period and the breaker's
    # window after the backend's return.
    ok = (stats["missing"] == 0 and not odd and service.returncode == 0 and rec is not None
          and rec <= PING and full <= PING + BREAKER_WINDOW)
    print("result                  ", "pass" if ok else "FAIL", f"(logs in {work})")
    return 0 if ok else 1


try:
    rc = asyncio.run(main())
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
sys.exit(rc)
PY
