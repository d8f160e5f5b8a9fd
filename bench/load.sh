#!/usr/bin/env bash
# Load benchmark of the service against a direct C++ gRPC client. Starts a
# backend and the service on free loopback ports, then in turns, for a few
# rounds: drives one service route with wrk, and drives the backend directly
# with grpc_load making the same backend calls, in the same order, that the
# route makes, at the same concurrency. Prints per round and as medians both
# throughputs and their ratio, p50/p99 of both and their ratio, the service's
# CPU time per request and the direct client's CPU time per operation (from
# /proc/<pid>/stat) and their ratio, and the service's peak resident memory.
#
# Settings (environment):
#   BENCH_BACKEND   fixed (default): bench/fixed_backend, whose answers are
#                   copied from fixed messages and cost almost nothing, so the
#                   figures show the service's own cost; dev: the dev backend
#                   tools/cascading-dev with its demo data.
#   BENCH_SCENARIO  current (default): GET /v1/nodes/current?details_required=true
#                     against one GetCurrentNode;
#                   children: GET /v2/node/children/info?offset=0&limit=20
#                     against GetCurrentNodeChildrenNodes,
#                     CountCurrentNodeChildrenNodes, QueryContracts by id;
#                   trust-source: GET /v2/contract/trust/source?offset=0&limit=50
#                     against GetCurrentNode, CountContracts, QueryContracts,
#                     QueryNodes;
#                   invoke: GET /v1/invokes/http/nodes/<id>?serviceName=... against
#                     one InvokeNodeService (fixed backend only);
#                   upload: the service's peak resident memory while it takes
#                     BENCH_UPLOADS (4) uploads of BENCH_UPLOAD_MIB (50) MiB,
#                     BENCH_UPLOAD_PARALLEL (2) at a time, on POST
#                     /v2/process/formdata with MaxBytes raised to fit, against
#                     its idle figure.
#                   idle: the service's resident memory per idle keep-alive
#                     connection: BENCH_IDLE_CONNS (10000) connections opened
#                     200 at a time by bench/hold_conns.py, each after one
#                     request of the current node, held open; and how long
#                     a request takes while they are (HTTPS with BENCH_TLS=on);
#                   spike: the same with BENCH_IDLE_CONNS (15000), then all
#                     closed: the service's resident memory before, at the
#                     peak and 5 s and 30 s after, and its open descriptors.
#   BENCH_BACKEND_DELAY_MS (0): the fixed backend sends every answer this long
#   after the call came (a backend that takes its time; the direct client
#   waits as long); with BENCH_CONNECTIONS=1000 and 20 the figures show the
#   cost per request with many requests in flight.
#   BENCH_SECONDS (10) per side and round, BENCH_ROUNDS (3),
#   BENCH_CONNECTIONS (64), BENCH_CHILDREN (20) and BENCH_CONTRACTS (50) for
#   the fixed backend's pages, BUILD_DIR (build-bench, configured for Release
#   when new), BENCH_SERVICE_ENV: extra environment of the service, for
#   trying a change without rebuilding (e.g. LD_PRELOAD=... of an allocator),
#   BENCH_SERVICE_BIN: another service binary to measure (an older build),
#   BENCH_VS: a second service binary (an older build) run beside the first
#   with the same settings; the two take turns with wrk in alternate rounds
#   (no direct client) and the figures are CPU per request of each and the
#   ratio (first / second) per round and as a median: the paired A/B
#   measure of one change, since a change in the machine's speed weighs on
#   both alike. BENCH_TRACE_UNIT=off switches the Trace unit off in both.
#   BENCH_HOP: bare: in the service's place, bench/bare_hop, the same hop
#   with no features (current scenario only): the floor of the figures;
#   BENCH_OPS: on: what an operator runs (access lines to a file log under
#   the work directory, request metrics and statistics); off: no access log,
#   no metrics, no statistics; unset: access lines on the console. Load
#   shedding is off in every case: the figures are the service's own cost.
#   BENCH_TRACE: off (default): no Telemetry block; otlphttp: the service
#   exports its spans with the otlphttp batcher to bench/span_sink at
#   BENCH_SAMPLER (1.0); compare: two services on the same backend, one
#   without tracing and one as otlphttp, driven in alternate rounds with wrk
#   (no direct client): CPU per request of each and their ratio (target
#   <= 1.10), and the spans the sink took. BENCH_COLLECTOR: up (default);
#   down: the Endpoint is a port nothing listens on; stalled: the sink takes
#   each export and never answers. Both show whether a failing collector
#   slows requests (it must not: spans are dropped and counted instead).
#   BENCH_TLS: on (current scenario, the service itself): a second service
#   with CertFile/KeyFile (a CA and a certificate made with openssl) beside
#   the plain one on the same backend; both are driven with wrk in turns,
#   with keep-alive (HTTPS throughput against plain HTTP's) and with
#   Connection: close on every request (new connections per second: the
#   full TLS handshake against plain TCP accept). Each line gives the
#   service's CPU time per request and its share of the machine's busy CPU.
# Everything runs on this machine's loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
build_dir=${BUILD_DIR:-build-bench}
backend=${BENCH_BACKEND:-fixed}
scenario=${BENCH_SCENARIO:-current}
children=${BENCH_CHILDREN:-20}
contracts=${BENCH_CONTRACTS:-50}

case "$backend" in
  fixed) backend_target=fixed_backend ;;
  dev) backend_target=qel-cascading-dev ;;
  *) echo "BENCH_BACKEND must be fixed or dev, not '$backend'" >&2; exit 2 ;;
esac

case "$scenario" in
  current)
    path="/v1/nodes/current?details_required=true"
    ;;
  children)
    path="/v2/node/children/info?offset=0&limit=20"
    ;;
  trust-source)
    path="/v2/contract/trust/source?offset=0&limit=50"
    ;;
  invoke)
    if [ "$backend" != fixed ]; then
      echo "the invoke scenario needs the fixed backend: the dev backend calls real services" >&2
      exit 2
    fi
    invoke_node=node-0000
    path="/v1/invokes/http/nodes/$invoke_node?serviceName=bench&servicePort=8080&serviceApiPath=/api/ping"
    ;;
  upload)
    path="/v2/process/formdata"
    ;;
  idle | spike)
    path="/v1/nodes/current?details_required=true"
    ;;
  *)
    echo "BENCH_SCENARIO must be current, children, trust-source, invoke, upload, idle or spike, not '$scenario'" >&2
    exit 2
    ;;
esac

# A build directory that exists keeps its own settings.
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
fi
hop=${BENCH_HOP:-service}
case "$hop" in
  service) hop_target=qel-bff-api ;;
  bare)
    hop_target=bare_hop
    if [ "$scenario" != current ]; then
      echo "BENCH_HOP=$hop serves the current scenario only" >&2
      exit 2
    fi
    ;;
  *) echo "BENCH_HOP must be service or bare, not '$hop'" >&2; exit 2 ;;
esac
trace=${BENCH_TRACE:-off}
case "$trace" in
  off | otlphttp | compare) ;;
  *) echo "BENCH_TRACE must be off, otlphttp or compare, not '$trace'" >&2; exit 2 ;;
esac
if [ "$trace" != off ] && { [ "$hop" != service ] || [ "$scenario" = upload ]; }; then
  echo "BENCH_TRACE needs the service (not BENCH_HOP=bare) and a request scenario" >&2
  exit 2
fi
vs_bin=${BENCH_VS:+$(realpath "$BENCH_VS")}
if [ -n "$vs_bin" ] && { [ "$trace" != off ] || [ "$hop" != service ] || [ "$scenario" = upload ]; }; then
  echo "BENCH_VS needs the service without BENCH_TRACE and a request scenario" >&2
  exit 2
fi
cmake --build "$build_dir" -j "$(nproc)" --target "$hop_target" "$backend_target" grpc_load \
  span_sink >/dev/null

service_bin=${BENCH_SERVICE_BIN:-$build_dir/cmd/qel-bff-api/qel-bff-api}
load_bin=$build_dir/bench/grpc_load

# shellcheck source=scripts/free-port.sh
. scripts/free-port.sh

# Many connections need many descriptors, on both sides.
if [ "$scenario" = idle ] || [ "$scenario" = spike ] || [ "$connections" -gt 512 ]; then
  ulimit -Hn 1048576 2>/dev/null || true
  ulimit -n 65536 2>/dev/null || true
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

backend_port=$(free_port)
service_port=$(free_port)
while [ "$service_port" = "$backend_port" ]; do service_port=$(free_port); done

if [ "$backend" = fixed ]; then
  "$build_dir/bench/fixed_backend" --listen "127.0.0.1:$backend_port" --children "$children" \
    --contracts "$contracts" --delay-ms "${BENCH_BACKEND_DELAY_MS:-0}" >"$work/backend.log" 2>&1 &
else
  "$build_dir/tools/cascading-dev/qel-cascading-dev" --listen "127.0.0.1:$backend_port" \
    >"$work/backend.log" 2>&1 &
fi
backend_pid=$!
pids+=("$backend_pid")

max_bytes=1048576
if [ "$scenario" = upload ]; then
  upload_mib=${BENCH_UPLOAD_MIB:-50}
  max_bytes=$(((upload_mib + 1) * 1048576))
fi
case "${BENCH_OPS:-}" in
  on) ops=$'Log:\n  Mode: file\n  Path: logs\n  Encoding: plain\n  Level: info\nMiddlewares:\n  Shedding: false' ;;
  off) ops=$'Log:\n  Mode: console\n  Encoding: plain\n  Level: info\n  Stat: false\nMiddlewares:\n  Shedding: false\n  Log: false\n  Prometheus: false\n  Metrics: false' ;;
  '') ops=$'Log:\n  Mode: console\n  Encoding: plain\n  Level: info\nMiddlewares:\n  Shedding: false' ;;
  *) echo "BENCH_OPS must be on or off, not '$BENCH_OPS'" >&2; exit 2 ;;
esac
case "${BENCH_TRACE_UNIT:-on}" in
  on) ;;
  off) ops+=$'\n  Trace: false' ;;
  *) echo "BENCH_TRACE_UNIT must be on or off" >&2; exit 2 ;;
esac
# The service's configuration on port $1, with the YAML $2 appended.
service_config() {
  cat <<EOF
Name: qel-bff-api-bench
Host: 127.0.0.1
Port: $1
Timeout: 3000
MaxBytes: $max_bytes
$ops
DevServer:
  Enabled: false
cascading-grpc:
  name: cascading
  target: 127.0.0.1:$backend_port
  insecure: true
  retry:
    retries: 3
    interval: 200ms
  MaxCallRecvMsgSize: 16777216
  MaxCallSendMsgSize: 16777216
ping-client-interval: 10s
lang: en
$2
EOF
}
traced=''
collector=${BENCH_COLLECTOR:-up}
case "$collector" in
  up | down | stalled) ;;
  *) echo "BENCH_COLLECTOR must be up, down or stalled, not '$collector'" >&2; exit 2 ;;
esac
if [ "$trace" != off ]; then
  sink_port=$(free_port)
  while [ "$sink_port" = "$service_port" ] || [ "$sink_port" = "$backend_port" ]; do
    sink_port=$(free_port)
  done
  if [ "$collector" = down ]; then
    # Nothing listens there: every export is refused.
    echo "requests=0 (no collector)" >"$work/sink.out"
    sink_pid=''
  else
    sink_args=(--listen "127.0.0.1:$sink_port")
    [ "$collector" = stalled ] && sink_args+=(--stall)
    "$build_dir/bench/span_sink" "${sink_args[@]}" >"$work/sink.out" 2>&1 &
    sink_pid=$!
    pids+=("$sink_pid")
  fi
  traced=$'Telemetry:\n  Batcher: otlphttp\n  Endpoint: 127.0.0.1:'$sink_port$'\n  Sampler: '${BENCH_SAMPLER:-1.0}
fi
if [ "$trace" = otlphttp ]; then
  service_config "$service_port" "$traced" >"$work/service.yaml"
else
  service_config "$service_port" "" >"$work/service.yaml"
fi
service_bin=$(realpath "$service_bin")
# shellcheck disable=SC2086
if [ "$hop" != service ]; then
  bare_bin=$(realpath "$build_dir/bench/$hop_target")
  # shellcheck disable=SC2086
  (cd "$work" && exec env ${BENCH_SERVICE_ENV:-} "$bare_bin" \
    --listen "127.0.0.1:$service_port" --target "127.0.0.1:$backend_port" >service.log 2>&1) &
else
  (cd "$work" && exec env ${BENCH_SERVICE_ENV:-} "$service_bin" -f service.yaml >service.log 2>&1) &
fi
service_pid=$!
pids+=("$service_pid")

# Memory figures of the service, in MiB.
mem_mib() { awk -v k="$1:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$service_pid/status"; }

# Both programs start at once; the backend may still be coming up. The
# readiness probe asks the benchmarked route itself (the upload route, which
# answers "ok" to anything, is probed through the current node).
probe_url="http://127.0.0.1:$service_port$path"
probe_ok='"code":0'
case "$scenario" in
  invoke) probe_ok='"ok":true' ;;
  upload) probe_url="http://127.0.0.1:$service_port/v1/nodes/current?details_required=true" ;;
esac
# Waits up to 10 s for URL ($1) to answer with $probe_ok into FILE ($2);
# otherwise prints the answer and the logs named after it and stops the run.
await_answer() {
  local url=$1 out=$2
  shift 2
  for _ in $(seq 1 100); do
    if curl -sf -o "$out" "$url" 2>/dev/null && grep -q "$probe_ok" "$out"; then return; fi
    sleep 0.1
  done
  echo "the service does not answer $url with $probe_ok:" >&2
  cat "$out" "$@" >&2 2>/dev/null || true
  exit 1
}
await_answer "$probe_url" "$work/first.json" "$work/service.log" "$work/backend.log"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "nan"; else printf "%.3f\n", a / b}'; }

# A second service with CertFile/KeyFile (a CA and a certificate made with
# openssl) beside the plain one on the same backend: tls_pid, tls_port and
# tls_url (of $path) once it answers.
start_tls_service() {
  (
    cd "$work"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=bench CA" -keyout ca-key.pem -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
      -keyout server-key.pem -out server.csr 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
      -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n') -out server.pem 2>/dev/null
  )
  tls_port=$(free_port)
  sed -e "s/^Port: .*/Port: $tls_port/" -e "s/^Name: .*/&\nCertFile: server.pem\nKeyFile: server-key.pem/" \
    "$work/service.yaml" >"$work/tls.yaml"
  # shellcheck disable=SC2086
  (cd "$work" && exec env ${BENCH_SERVICE_ENV:-} "$service_bin" -f tls.yaml >tls.log 2>&1) &
  tls_pid=$!
  pids+=("$tls_pid")
  tls_url="https://localhost:$tls_port$path"
  for _ in $(seq 1 100); do
    if curl -sf --cacert "$work/ca.pem" -o "$work/tls_first.json" "$tls_url" 2>/dev/null &&
      grep -q "$probe_ok" "$work/tls_first.json"; then
      break
    fi
    sleep 0.1
  done
  if ! grep -q "$probe_ok" "$work/tls_first.json" 2>/dev/null; then
    echo "the HTTPS service does not answer $tls_url:" >&2
    cat "$work/tls.log" >&2
    exit 1
  fi
}

echo "service: $hop   backend: $backend   scenario: $scenario   connections: $connections   rounds: $rounds x ${seconds}s"
echo "machine: $(uptime)"

if [ "$scenario" = idle ] || [ "$scenario" = spike ]; then
  if [ "$scenario" = idle ]; then held=${BENCH_IDLE_CONNS:-10000}; else held=${BENCH_IDLE_CONNS:-15000}; fi
  target_pid=$service_pid target_port=$service_port target_url=$probe_url tls_flag=() curl_tls=()
  if [ "${BENCH_TLS:-off}" = on ]; then
    start_tls_service
    target_pid=$tls_pid target_port=$tls_port target_url=$tls_url tls_flag=(--tls)
    curl_tls=(--cacert "$work/ca.pem")
  fi
  rss_kib() { awk '$1 == "VmRSS:" {print $2}' "/proc/$target_pid/status"; }
  fds() { find "/proc/$target_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
  # The median time of 5 requests, in ms, each on a new connection.
  probe_ms() {
    for _ in 1 2 3 4 5; do
      curl -s -o /dev/null -w '%{time_total}\n' "${curl_tls[@]}" "$target_url"
    done | awk '{print $1 * 1000}' | median
  }
  sleep 1
  rss_before=$(rss_kib) fds_before=$(fds) probe_before=$(probe_ms)
  python3 bench/hold_conns.py --port "$target_port" --count "$held" --path "$path" \
    "${tls_flag[@]}" >"$work/hold.out" 2>&1 &
  hold_pid=$!
  pids+=("$hold_pid")
  for _ in $(seq 1 1200); do
    grep -q '^open ' "$work/hold.out" && break
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.5
  done
  sleep 2
  rss_open=$(rss_kib) fds_open=$(fds) probe_open=$(probe_ms)
  opened=$(awk '$1 == "open" {print $2}' "$work/hold.out")
  echo
  echo "connections held:                ${opened:-0} of $held ($(awk '$1 == "failed" {print $2}' "$work/hold.out") failed) $(grep '^open' "$work/hold.out" | cut -d' ' -f3-)"
  echo "service resident memory:         $((rss_before / 1024)) MiB before, $((rss_open / 1024)) MiB with them open"
  echo "per idle connection:             $(awk -v a="$rss_before" -v b="$rss_open" -v n="${opened:-0}" 'BEGIN {if (n > 0) printf "%.2f KiB", (b - a) / n; else print "n/a"}')"
  echo "a request on a new connection:   ${probe_before} ms before, ${probe_open} ms with them open (medians of 5)"
  echo "service descriptors:             $fds_before before, $fds_open with them open"
  if [ "$scenario" = spike ]; then
    kill "$hold_pid" 2>/dev/null || true
    wait "$hold_pid" 2>/dev/null || true
    sleep 5
    rss_5=$(rss_kib)
    sleep 25
    rss_30=$(rss_kib) fds_after=$(fds)
    probe_after=$(probe_ms)
    echo "after they closed:               $((rss_5 / 1024)) MiB at 5 s, $((rss_30 / 1024)) MiB at 30 s ($(ratio "$rss_30" "$rss_before") of before; target <= 1.25)"
    echo "service descriptors after:       $fds_after (before: $fds_before)"
    echo "a request after:                 ${probe_after} ms"
  fi
  exit 0
fi

if [ "$scenario" = upload ]; then
  uploads=${BENCH_UPLOADS:-4}
  parallel=${BENCH_UPLOAD_PARALLEL:-2}
  idle_hwm=$(mem_mib VmHWM)
  head -c "$((upload_mib * 1048576))" /dev/urandom >"$work/upload.bin"
  : >"$work/upload.codes"
  start=$(date +%s.%N)
  seq 1 "$uploads" | xargs -P "$parallel" -I{} curl -s -o /dev/null -w '%{http_code}\n' \
    -F "file=@$work/upload.bin;filename=upload-{}.bin" \
    "http://127.0.0.1:$service_port$path" >>"$work/upload.codes"
  took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", e - s}')
  stored=$(find "$work/uploads" -type f 2>/dev/null | wc -l)
  echo
  echo "uploads:                         $uploads x $upload_mib MiB, $parallel at a time, in ${took}s"
  echo "answers:                         $(sort "$work/upload.codes" | uniq -c | awk '{printf "%s x %s  ", $1, $2}')"
  echo "files stored under ./uploads:    $stored"
  echo "service peak resident memory:    idle $idle_hwm MiB, while uploading $(mem_mib VmHWM) MiB (VmHWM; now $(mem_mib VmRSS) MiB)"
  exit 0
fi

# CPU time (user plus system) of a process so far, in clock ticks.
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
ticks_per_s=$(getconf CLK_TCK)

# wrk writes latencies with units (us, ms, s); these are turned into ms.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n = n / 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n = n * 1000
    printf "%.3f", n }'
}
wrk_pct() { to_ms "$(awk -v p="$1%" '$1 == p {print $2}' "$2")"; }
grpc_val() { tr ' ' '\n' <"$2" | awk -F= -v k="$1" '$1 == k {print $2}'; }

url="http://127.0.0.1:$service_port$path"
load_args=(--target "127.0.0.1:$backend_port" --scenario "$scenario" --concurrency "$connections")
if [ "$scenario" = invoke ]; then
  load_args+=(--node-id "$invoke_node" --service-name bench --service-port 8080 --service-api-path /api/ping)
fi

if [ "$trace" = compare ] || [ -n "$vs_bin" ]; then
  # A second service beside the first: the same binary with tracing on, or
  # another binary with the same settings. Both share the backend and take
  # turns, so a change in the machine's speed weighs on both alike.
  second_port=$(free_port)
  prom_port=$(free_port)
  mkdir -p "$work/second"
  if [ "$trace" = compare ]; then
    second_bin=$service_bin
    first_label="tracing off"
    second_label="tracing on (otlphttp)"
    # Its metrics endpoint tells what became of the spans.
    service_config "$second_port" "$traced"$'\nPrometheus:\n  Host: 127.0.0.1\n  Port: '$prom_port \
      >"$work/second/service.yaml"
  else
    second_bin=$vs_bin
    first_label="first binary"
    second_label="second binary"
    service_config "$second_port" "" >"$work/second/service.yaml"
  fi
  # shellcheck disable=SC2086
  (cd "$work/second" && exec env ${BENCH_SERVICE_ENV:-} "$second_bin" -f service.yaml \
    >service.log 2>&1) &
  second_pid=$!
  pids+=("$second_pid")
  second_url="http://127.0.0.1:$second_port$path"
  await_answer "$second_url" "$work/second.json" "$work/second/service.log"
  echo "== warm-up"
  wrk -t2 -c"$connections" -d2s "$url" >/dev/null
  wrk -t2 -c"$connections" -d2s "$second_url" >/dev/null
  printf '\n%-6s %-26s %10s %9s %9s %12s\n' "round" "" "req/s" "p50 ms" "p99 ms" "CPU us/req"
  : >"$work/first_cpu"
  : >"$work/second_cpu"
  : >"$work/ratio.cpu"
  : >"$work/first_rps"
  : >"$work/second_rps"
  : >"$work/first_p99"
  : >"$work/second_p99"
  : >"$work/ratio.p99"
  requests_second=0
  # One wrk run against `$2` (pid `$3`): appends its CPU per request to `$4`,
  # its throughput to `$5` and its p99 to the same file ending _p99, not _rps.
  drive() {
    local w=$work/wrk.$1 t0 t1 n rps us
    t0=$(cpu_ticks "$3")
    wrk -t2 -c"$connections" -d"${seconds}s" --latency "$2" >"$w"
    t1=$(cpu_ticks "$3")
    n=$(awk '/requests in/ {print $1}' "$w")
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$w")
    us=$(awk -v t=$((t1 - t0)) -v n="$n" -v hz="$ticks_per_s" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
    echo "$us" >>"$4"
    echo "$rps" >>"$5"
    echo "$(wrk_pct 99 "$w")" >>"${5%_rps}_p99"
    printf '%-6s %-26s %10s %9s %9s %12s\n' "$6" "$7" "$rps" "$(wrk_pct 50 "$w")" \
      "$(wrk_pct 99 "$w")" "$us"
  }
  # The ratio is traced over untraced, or first binary over second.
  # The two swap places every round, so neither always runs on the machine
  # as the other left it.
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
      drive "first.$round" "$url" "$service_pid" "$work/first_cpu" "$work/first_rps" "$round" \
        "$first_label"
      drive "second.$round" "$second_url" "$second_pid" "$work/second_cpu" "$work/second_rps" "" \
        "$second_label"
    else
      drive "second.$round" "$second_url" "$second_pid" "$work/second_cpu" "$work/second_rps" \
        "$round" "$second_label"
      drive "first.$round" "$url" "$service_pid" "$work/first_cpu" "$work/first_rps" "" \
        "$first_label"
    fi
    requests_second=$((requests_second + $(awk '/requests in/ {print $1}' "$work/wrk.second.$round")))
    if [ "$trace" = compare ]; then
      ratio "$(tail -1 "$work/second_cpu")" "$(tail -1 "$work/first_cpu")" >>"$work/ratio.cpu"
      printf '%-6s %-26s %10s %9s %9s %12s\n' "" "ratio (on / off)" "" "" "" "$(tail -1 "$work/ratio.cpu")"
    else
      ratio "$(tail -1 "$work/first_cpu")" "$(tail -1 "$work/second_cpu")" >>"$work/ratio.cpu"
      ratio "$(tail -1 "$work/first_p99")" "$(tail -1 "$work/second_p99")" >>"$work/ratio.p99"
      printf '%-6s %-26s %10s %9s %9s %12s\n' "" "ratio (first / second)" "" "" \
        "$(tail -1 "$work/ratio.p99")" "$(tail -1 "$work/ratio.cpu")"
    fi
  done
  med() { median <"$1" | xargs printf '%.2f'; }
  rounds_of() { tr '\n' ' ' <"$1"; }
  echo
  if [ -n "$vs_bin" ]; then
    echo "first:  $service_bin"
    echo "second: $vs_bin"
    echo "CPU us per request, first:           $(med "$work/first_cpu")   (rounds: $(rounds_of "$work/first_cpu"))"
    echo "CPU us per request, second:          $(med "$work/second_cpu")   (rounds: $(rounds_of "$work/second_cpu"))"
    echo "CPU per request (first / second):    $(median <"$work/ratio.cpu" | xargs printf '%.3f')   (rounds: $(rounds_of "$work/ratio.cpu"))"
    echo "throughput, first / second:          $(med "$work/first_rps") / $(med "$work/second_rps") req/s"
    echo "p99 ms, first / second:              $(med "$work/first_p99") / $(med "$work/second_p99")"
    echo "p99 (first / second):                $(median <"$work/ratio.p99" | xargs printf '%.3f')   (rounds: $(rounds_of "$work/ratio.p99"))"
    echo "machine: $(uptime)"
    exit 0
  fi
  span_figures=$(curl -s "http://127.0.0.1:$prom_port/metrics" | grep '^qel_trace_' | tr '\n' ' ')
  # The sink prints what it took when it ends; the traced service flushes
  # its queue on its stop first.
  kill "$second_pid" && wait "$second_pid" 2>/dev/null || true
  if [ -n "$sink_pid" ]; then kill "$sink_pid" && wait "$sink_pid" 2>/dev/null || true; fi
  echo "CPU us per request, tracing off:     $(med "$work/first_cpu")   (rounds: $(rounds_of "$work/first_cpu"))"
  echo "CPU us per request, tracing on:      $(med "$work/second_cpu")   (rounds: $(rounds_of "$work/second_cpu"); Sampler ${BENCH_SAMPLER:-1.0}, otlphttp)"
  echo "CPU per request (on / off):          $(med "$work/ratio.cpu")   (rounds: $(rounds_of "$work/ratio.cpu"); target <= 1.10)"
  echo "throughput, off / on:                $(med "$work/first_rps") / $(med "$work/second_rps") req/s"
  echo "collector ($collector), what it took: $(cat "$work/sink.out") (requests traced in the timed rounds: $requests_second, warm-up and probes besides)"
  echo "traced service's span figures:      $span_figures"
  echo "machine: $(uptime)"
  exit 0
fi
if [ "${BENCH_TLS:-off}" = on ]; then
  if [ "$scenario" != current ] || [ "$hop" != service ]; then
    echo "BENCH_TLS=on measures the service on the current scenario only" >&2
    exit 2
  fi
  start_tls_service
  # Busy and total CPU ticks of the whole machine, from /proc/stat.
  machine_ticks() { awk '$1 == "cpu" {busy = $2 + $3 + $4 + $7 + $8; print busy, busy + $5 + $6}' /proc/stat; }
  # run NAME PID URL [wrk args...]: one wrk run; prints req/s, p50, p99, the
  # service's CPU us per request and its share of the machine's busy CPU.
  run() {
    local name=$1 pid=$2 target=$3
    shift 3
    local w=$work/wrk.$name.$round s0 s1 m0 m1
    s0=$(cpu_ticks "$pid")
    m0=$(machine_ticks)
    wrk -t2 -c"$connections" -d"${seconds}s" --latency "$@" "$target" >"$w"
    s1=$(cpu_ticks "$pid")
    m1=$(machine_ticks)
    local rps n us share
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$w")
    n=$(awk '/requests in/ {print $1}' "$w")
    us=$(awk -v t=$((s1 - s0)) -v n="$n" -v hz="$ticks_per_s" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
    share=$(awk -v t=$((s1 - s0)) -v a="${m0% *}" -v b="${m1% *}" 'BEGIN {printf "%.0f%%", 100 * t / (b - a)}')
    printf '%-6s %-26s %10s %9s %9s %12s %10s\n' "$round" "$name" "$rps" "$(wrk_pct 50 "$w")" \
      "$(wrk_pct 99 "$w")" "$us" "$share"
    echo "$rps" >>"$work/rps.$name"
    echo "$us" >>"$work/cpu.$name"
    if grep -q 'Socket errors' "$w"; then echo "       wrk: $(grep 'Socket errors' "$w")"; fi
  }
  echo "service: HTTPS and HTTP   backend: $backend   scenario: $scenario   connections: $connections   rounds: $rounds x ${seconds}s"
  echo "machine: $(uptime)"
  echo "== warm-up"
  wrk -t2 -c"$connections" -d2s "$url" >/dev/null
  wrk -t2 -c"$connections" -d2s "$tls_url" >/dev/null
  printf '\n%-6s %-26s %10s %9s %9s %12s %10s\n' "round" "" "req/s" "p50 ms" "p99 ms" "CPU us/req" "CPU share"
  for round in $(seq 1 "$rounds"); do
    run http-keepalive "$service_pid" "$url"
    run https-keepalive "$tls_pid" "$tls_url"
    run http-new-connection "$service_pid" "$url" -H "Connection: close"
    run https-new-connection "$tls_pid" "$tls_url" -H "Connection: close"
  done
  med_of() { median <"$work/$1" | xargs printf '%.1f'; }
  keep=$(ratio "$(med_of rps.https-keepalive)" "$(med_of rps.http-keepalive)")
  fresh=$(ratio "$(med_of rps.https-new-connection)" "$(med_of rps.http-new-connection)")
  echo
  echo "keep-alive req/s, HTTPS / HTTP:        $(med_of rps.https-keepalive) / $(med_of rps.http-keepalive) = $keep   (target >= 0.85)"
  echo "CPU us per request, HTTPS / HTTP:      $(med_of cpu.https-keepalive) / $(med_of cpu.http-keepalive)"
  echo "new connections per second (a request each), HTTPS handshake / TCP accept:"
  echo "                                       $(med_of rps.https-new-connection) / $(med_of rps.http-new-connection) = $fresh"
  echo "CPU us per new connection, HTTPS / HTTP: $(med_of cpu.https-new-connection) / $(med_of cpu.http-new-connection)"
  echo "machine: $(uptime)"
  exit 0
fi

echo "== warm-up"
wrk -t2 -c"$connections" -d2s "$url" >/dev/null
"$load_bin" "${load_args[@]}" --seconds 1 --warmup-seconds 1 >/dev/null

# The two sides run in turns, so a change in the machine's speed (other
# guests, frequency) weighs on both alike; the medians of the rounds count.
printf '\n%-6s %-22s %10s %9s %9s %12s %12s\n' "round" "" "req/s" "p50 ms" "p99 ms" "CPU us/req" "backend us"
for f in rps p99 cpu; do : >"$work/ratio.$f"; done
: >"$work/service_cpu"
: >"$work/direct_cpu"
non2xx_total=0
errors_total=0
for round in $(seq 1 "$rounds"); do
  w=$work/wrk.$round
  g=$work/grpc.$round
  s0=$(cpu_ticks "$service_pid")
  b0=$(cpu_ticks "$backend_pid")
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "$url" >"$w"
  s1=$(cpu_ticks "$service_pid")
  b1=$(cpu_ticks "$backend_pid")
  # A round with backend errors still has figures (and counts them below);
  # one without figures has no ratio to give, so the run stops and says why.
  "$load_bin" "${load_args[@]}" --seconds "$seconds" --warmup-seconds 0 >"$g" 2>"$g.err" || true
  b2=$(cpu_ticks "$backend_pid")
  if [ -z "$(grpc_val requests "$g")" ]; then
    echo "round $round: the direct client gave no figures:" >&2
    cat "$g.err" >&2
    kill -0 "$backend_pid" 2>/dev/null || echo "the backend is no longer running; its log:" >&2
    tail -20 "$work/backend.log" >&2
    exit 1
  fi

  http_rps=$(awk '/^Requests\/sec:/ {print $2}' "$w")
  http_n=$(awk '/requests in/ {print $1}' "$w")
  grpc_rps=$(grpc_val rps "$g")
  grpc_n=$(grpc_val requests "$g")
  service_us=$(awk -v t=$((s1 - s0)) -v n="$http_n" -v hz="$ticks_per_s" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
  direct_us=$(grpc_val cpu_us_per_op "$g")
  backend_http_us=$(awk -v t=$((b1 - b0)) -v n="$http_n" -v hz="$ticks_per_s" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
  backend_grpc_us=$(awk -v t=$((b2 - b1)) -v n="$grpc_n" -v hz="$ticks_per_s" 'BEGIN {if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "nan"}')
  printf '%-6s %-22s %10s %9s %9s %12s %12s\n' "$round" "service (HTTP, wrk)" "$http_rps" \
    "$(wrk_pct 50 "$w")" "$(wrk_pct 99 "$w")" "$service_us" "$backend_http_us"
  printf '%-6s %-22s %10s %9s %9s %12s %12s\n' "" "direct (gRPC, C++)" "$grpc_rps" \
    "$(grpc_val p50_ms "$g")" "$(grpc_val p99_ms "$g")" "$direct_us" "$backend_grpc_us"
  ratio "$http_rps" "$grpc_rps" >>"$work/ratio.rps"
  ratio "$(wrk_pct 99 "$w")" "$(grpc_val p99_ms "$g")" >>"$work/ratio.p99"
  ratio "$service_us" "$direct_us" >>"$work/ratio.cpu"
  echo "$service_us" >>"$work/service_cpu"
  echo "$direct_us" >>"$work/direct_cpu"
  printf '%-6s %-22s %10s %9s %9s %12s\n' "" "ratio" "$(tail -1 "$work/ratio.rps")" "" \
    "$(tail -1 "$work/ratio.p99")" "$(tail -1 "$work/ratio.cpu")"
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$w")
  non2xx_total=$((non2xx_total + ${non2xx:-0}))
  errors_total=$((errors_total + $(grpc_val errors "$g")))
  if grep -q 'Socket errors' "$w"; then echo "       wrk: $(grep 'Socket errors' "$w")"; fi
done

med() { median <"$1" | xargs printf '%.2f'; }
list() { tr '\n' ' ' <"$1"; }
# The targets of each scenario; the bare hop is the floor and has none.
case "$hop:$scenario" in
  service:current) t_rps="target >= 0.70" t_p99="target <= 1.20" t_cpu="target <= 1.40" ;;
  service:children | service:trust-source) t_rps="target >= 0.80" t_p99="no target" t_cpu="no target" ;;
  service:invoke) t_rps="target: within 10 % of the current scenario's" t_p99="no target" t_cpu="no target" ;;
  *) t_rps="no target" t_p99="no target" t_cpu="no target" ;;
esac
echo
echo "throughput ratio (service / direct): $(med "$work/ratio.rps")   (rounds: $(list "$work/ratio.rps"); $t_rps)"
echo "p99 ratio (service / direct):        $(med "$work/ratio.p99")   (rounds: $(list "$work/ratio.p99"); $t_p99)"
echo "CPU per request (service / direct):  $(med "$work/ratio.cpu")   (rounds: $(list "$work/ratio.cpu"); $t_cpu)"
echo "CPU us per request, service:         $(med "$work/service_cpu")   direct client per operation: $(med "$work/direct_cpu")"
echo "service peak resident memory:        $(mem_mib VmHWM) MiB (VmHWM; now $(mem_mib VmRSS) MiB; target < 40 MB)"
echo "non-2xx answers from the service:    $non2xx_total"
echo "gRPC errors:                         $errors_total"
echo "machine: $(uptime)"
