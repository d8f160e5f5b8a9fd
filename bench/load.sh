#!/usr/bin/env bash
# Load benchmark of GET /v1/nodes/current?details_required=true: starts the dev
# backend and the service on free loopback ports, drives the service with wrk
# and the backend's GetCurrentNode directly with a C++ gRPC client, both at the
# same concurrency, and prints both throughputs, their ratio, the latency
# percentiles and the service's peak resident memory.
#
# The two sides run in turns for a few rounds and the medians count.
#
# Settings (environment): BENCH_SECONDS (10) per side and round, BENCH_ROUNDS
# (3), BENCH_CONNECTIONS (64), BUILD_DIR (build-bench, configured for Release
# when new). Everything runs on this machine's loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
build_dir=${BUILD_DIR:-build-bench}

# A build directory that exists keeps its own settings.
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target qel-bff-api qel-cascading-dev grpc_load >/dev/null

service_bin=$build_dir/cmd/qel-bff-api/qel-bff-api
backend_bin=$build_dir/tools/cascading-dev/qel-cascading-dev
load_bin=$build_dir/bench/grpc_load

# A loopback port nothing answers on.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "no free port found" >&2
  exit 1
}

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

"$backend_bin" --listen "127.0.0.1:$backend_port" >"$work/backend.log" 2>&1 &
pids+=($!)

cat >"$work/service.yaml" <<EOF
Name: qel-bff-api-bench
Host: 127.0.0.1
Port: $service_port
Timeout: 3000
Log:
  Mode: console
  Encoding: plain
  Level: info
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
EOF
(cd "$work" && exec "$OLDPWD/$service_bin" -f service.yaml >service.log 2>&1) &
service_pid=$!
pids+=("$service_pid")

url="http://127.0.0.1:$service_port/v1/nodes/current?details_required=true"
# Both programs start at once; the backend may still be coming up.
for _ in $(seq 1 100); do
  if curl -sf -o "$work/first.json" "$url" 2>/dev/null && grep -q '"code":0' "$work/first.json"; then
    break
  fi
  sleep 0.1
done
if ! grep -q '"code":0' "$work/first.json" 2>/dev/null; then
  echo "the service does not answer $url with code 0:" >&2
  cat "$work/first.json" "$work/service.log" "$work/backend.log" >&2 2>/dev/null || true
  exit 1
fi

# wrk writes latencies with units (us, ms, s); these are turned into ms.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n = n / 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n = n * 1000
    printf "%.3f", n }'
}
wrk_pct() { to_ms "$(awk -v p="$1%" '$1 == p {print $2}' "$2")"; }
grpc_val() { tr ' ' '\n' <"$2" | awk -F= -v k="$1" '$1 == k {print $2}'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "== warm-up"
wrk -t2 -c"$connections" -d2s "$url" >/dev/null
"$load_bin" --target "127.0.0.1:$backend_port" --concurrency "$connections" \
  --seconds 1 --warmup-seconds 1 >/dev/null

# The two sides run in turns, so a change in the machine's speed (other
# guests, frequency) weighs on both alike; the medians of the rounds count.
printf '\n%-6s %-22s %12s %10s %10s %10s %10s\n' "round" "" "req/s" "p50 ms" "p75 ms" "p90 ms" "p99 ms"
: >"$work/ratios"
: >"$work/p99_ratios"
non2xx_total=0
errors_total=0
for round in $(seq 1 "$rounds"); do
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "$url" >"$work/wrk.$round"
  "$load_bin" --target "127.0.0.1:$backend_port" --concurrency "$connections" \
    --seconds "$seconds" --warmup-seconds 0 >"$work/grpc.$round"
  w=$work/wrk.$round
  g=$work/grpc.$round
  http_rps=$(awk '/^Requests\/sec:/ {print $2}' "$w")
  grpc_rps=$(grpc_val rps "$g")
  printf '%-6s %-22s %12s %10s %10s %10s %10s\n' "$round" "service (HTTP, wrk)" "$http_rps" \
    "$(wrk_pct 50 "$w")" "$(wrk_pct 75 "$w")" "$(wrk_pct 90 "$w")" "$(wrk_pct 99 "$w")"
  printf '%-6s %-22s %12s %10s %10s %10s %10s\n' "" "backend (gRPC, C++)" "$grpc_rps" \
    "$(grpc_val p50_ms "$g")" "$(grpc_val p75_ms "$g")" "$(grpc_val p90_ms "$g")" "$(grpc_val p99_ms "$g")"
  awk -v a="$http_rps" -v b="$grpc_rps" 'BEGIN {printf "%.3f\n", a / b}' >>"$work/ratios"
  awk -v a="$(wrk_pct 99 "$w")" -v b="$(grpc_val p99_ms "$g")" 'BEGIN {printf "%.3f\n", a / b}' \
    >>"$work/p99_ratios"
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$w")
  non2xx_total=$((non2xx_total + ${non2xx:-0}))
  errors_total=$((errors_total + $(grpc_val errors "$g")))
  if grep -q 'Socket errors' "$w"; then echo "       wrk: $(grep 'Socket errors' "$w")"; fi
done
service_peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$service_pid/status")
service_rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status")

echo
echo "throughput ratio (service / direct): $(median <"$work/ratios" | xargs printf '%.2f')   (median of $rounds rounds: $(tr '\n' ' ' <"$work/ratios"); target >= 0.60)"
echo "p99 ratio (service / direct):        $(median <"$work/p99_ratios" | xargs printf '%.2f')   (median of $rounds rounds: $(tr '\n' ' ' <"$work/p99_ratios"); target <= 1.50)"
echo "service peak resident memory:        $((service_peak_kb / 1024)) MiB (VmHWM; now $((service_rss_kb / 1024)) MiB; target < 40 MB)"
echo "non-2xx answers from the service:    $non2xx_total"
echo "gRPC errors:                         $errors_total"
