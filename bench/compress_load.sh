#!/usr/bin/env bash
# What compressed answers cost the service under load: the 20-row children
# view (GET /v2/node/children/info?offset=0&limit=20) against
# bench/fixed_backend, driven with wrk in alternate rounds without
# Accept-Encoding and with each coding. Prints the answer's size in each
# coding and its ratio to the plain one, and per round and as medians the
# service's CPU time per request (from /proc/<pid>/stat) with its ratio to
# the plain rounds'.
#
# Settings (environment): BENCH_SECONDS (10) per run, BENCH_ROUNDS (3),
# BENCH_CONNECTIONS (64), BENCH_CODINGS ("br zstd gzip"), BUILD_DIR
# (build-bench, configured for Release when new).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
codings=${BENCH_CODINGS:-br zstd gzip}
. bench/common.sh
bench_build qel-bff-api fixed_backend
bench_start_backend --children 20
bench_start_service
url="http://127.0.0.1:$port/v2/node/children/info?offset=0&limit=20"
bench_await "$url"

plain_bytes=$(curl -s "$url" | wc -c)
echo "answer: plain $plain_bytes bytes"
for c in $codings; do
  bytes=$(curl -s -H "Accept-Encoding: $c" "$url" | wc -c)
  awk -v c="$c" -v b="$bytes" -v p="$plain_bytes" \
    'BEGIN {printf "answer: %s %d bytes, %.1fx smaller\n", c, b, p / b}'
done

# run CODING: one wrk run ("plain" sends no Accept-Encoding); prints the
# service's CPU microseconds per request.
run() {
  local header=() t0 t1 n
  [ "$1" = plain ] || header=(-H "Accept-Encoding: $1")
  t0=$(cpu_ticks "$service_pid")
  n=$(wrk -t2 -c"$connections" -d"${seconds}s" "${header[@]}" "$url" |
    awk '/requests in/ {print $1}')
  t1=$(cpu_ticks "$service_pid")
  per_request $((t1 - t0)) "$n"
}
wrk -t2 -c"$connections" -d2s "$url" >/dev/null
declare -A figures
for r in $(seq 1 "$rounds"); do
  v=$(run plain)
  figures[plain]+=" $v"
  line="round $r: plain $v us"
  for c in $codings; do
    v=$(run "$c")
    figures[$c]+=" $v"
    line+=", $c $v us"
  done
  echo "$line CPU per request"
done
plain_median=$(echo "${figures[plain]}" | median)
echo "median CPU per request: plain $plain_median us"
for c in $codings; do
  m=$(echo "${figures[$c]}" | median)
  awk -v c="$c" -v m="$m" -v p="$plain_median" \
    'BEGIN {printf "median CPU per request: %s %s us, %.2fx plain\n", c, m, m / p}'
done
