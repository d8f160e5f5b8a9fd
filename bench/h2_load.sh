#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1 on the same service, and a rapid-reset flood, on
# GET /v1/nodes/current?details_required=true against bench/fixed_backend.
#
# 1. CPU per request, in alternate rounds: wrk with BENCH_CONNECTIONS (64)
#    HTTP/1.1 connections, and h2load with as many HTTP/2 clients of
#    BENCH_STREAMS (8) streams each (h2c with prior knowledge; with
#    BENCH_TLS=on both over HTTPS, h2 chosen by ALPN). Prints the service's
#    CPU time per request (from /proc/<pid>/stat) and the throughput of each
#    per round, their medians and the ratio HTTP/2 / HTTP/1.1 (target
#    <= 1.1).
# 2. Rapid reset (plain only; BENCH_RESET=off skips it): bench/rapid_reset.py
#    opens streams and resets each at once, as fast as it can, for
#    BENCH_SECONDS, while wrk (16 connections) measures another client. Prints
#    that client's p99 alone and during the flood and their ratio (target
#    <= 2), the service's resident memory before and its highest during, and
#    the streams the flood opened.
#
# Settings (environment): BENCH_SECONDS (10), BENCH_ROUNDS (3),
# BENCH_CONNECTIONS (64), BENCH_STREAMS (8), BENCH_TLS (off),
# BENCH_RESET (on), BUILD_DIR (build-bench, configured for Release when new),
# BENCH_SERVICE_BIN (another service binary).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
streams=${BENCH_STREAMS:-8}
tls=${BENCH_TLS:-off}
. bench/common.sh
bench_build qel-bff-api fixed_backend

bench_start_backend
extra=""
scheme=http
curl_args=()
if [ "$tls" = on ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  extra="CertFile: $work/cert.pem
KeyFile: $work/key.pem"
  scheme=https
  curl_args=(-k)
fi
bench_start_service "$extra"
url="$scheme://127.0.0.1:$port/v1/nodes/current?details_required=true"
bench_await "$url" "${curl_args[@]}"

# run h1|h2: one run; prints CPU microseconds per request and requests/s.
run() {
  local t0 t1 n out
  t0=$(cpu_ticks "$service_pid")
  if [ "$1" = h1 ]; then
    out=$(wrk -t2 -c"$connections" -d"${seconds}s" "$url")
    n=$(awk '/requests in/ {print $1}' <<<"$out")
  else
    out=$(h2load -t2 -c"$connections" -m"$streams" -D"$seconds" "$url" 2>&1)
    n=$(awk '/^requests:/ {print $8}' <<<"$out")
  fi
  t1=$(cpu_ticks "$service_pid")
  echo "$(per_request $((t1 - t0)) "$n") $(awk -v n="$n" -v s="$seconds" 'BEGIN {printf "%.0f", n / s}')"
}
wrk -t2 -c"$connections" -d2s "$url" >/dev/null
h2load -t2 -c"$connections" -m"$streams" -D2 "$url" >/dev/null 2>&1
h1_cpu=()
h2_cpu=()
for r in $(seq 1 "$rounds"); do
  read -r c1 q1 <<<"$(run h1)"
  read -r c2 q2 <<<"$(run h2)"
  h1_cpu+=("$c1")
  h2_cpu+=("$c2")
  echo "round $r: HTTP/1.1 $c1 us/request ($q1 req/s), HTTP/2 $c2 us/request ($q2 req/s)," \
    "ratio $(ratio "$c2" "$c1")"
done
m1=$(echo "${h1_cpu[*]}" | median)
m2=$(echo "${h2_cpu[*]}" | median)
echo "median CPU per request ($scheme): HTTP/1.1 $m1 us, HTTP/2 $m2 us, ratio $(ratio "$m2" "$m1")"

[ "${BENCH_RESET:-on}" = on ] && [ "$tls" != on ] || exit 0
rss_kib() { awk '$1 == "VmRSS:" {print $2}' "/proc/$service_pid/status"; }
p99_ms() {
  wrk -t1 -c16 -d"${seconds}s" --latency "$url" |
    awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) sub(/ms$/, "", v); else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}'
}
alone=$(p99_ms)
before=$(rss_kib)
/usr/bin/python3 bench/rapid_reset.py 127.0.0.1 "$port" /v1/nodes/current "$((seconds + 1))" \
  >"$work/flood.txt" &
flood=$!
peak=$before
(while kill -0 "$flood" 2>/dev/null; do rss_kib; sleep 0.2; done) >"$work/rss.txt" &
sampler=$!
sleep 0.5
during=$(p99_ms)
wait "$flood"
wait "$sampler" || true
peak=$(sort -n "$work/rss.txt" | tail -1)
echo "rapid reset: $(cat "$work/flood.txt")"
echo "rapid reset: another client's p99 alone $alone ms, during the flood $during ms," \
  "ratio $(ratio "$during" "$alone")"
echo "rapid reset: service RSS before $((before / 1024)) MiB, highest during $((peak / 1024)) MiB"
