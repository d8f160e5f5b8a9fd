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
build_dir=${BUILD_DIR:-build-bench}

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
[ -d "$build_dir" ] || cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target qel-bff-api fixed_backend >/dev/null

# shellcheck source=scripts/free-port.sh
. scripts/free-port.sh
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

backend_port=$(free_port)
port=$(free_port)
"$build_dir/bench/fixed_backend" --listen "127.0.0.1:$backend_port" --children 20 \
  >"$work/backend.log" 2>&1 &
pids+=($!)
cat >"$work/service.yaml" <<CONF
Name: qel-bff-api-bench
Host: 127.0.0.1
Port: $port
Log:
  Mode: console
  Encoding: plain
  Level: error
  Stat: false
Middlewares:
  Shedding: false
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
lang: en
CONF
"$build_dir/cmd/qel-bff-api/qel-bff-api" -f "$work/service.yaml" >"$work/service.log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
url="http://127.0.0.1:$port/v2/node/children/info?offset=0&limit=20"
for _ in $(seq 1 100); do
  curl -s "$url" 2>/dev/null | grep -q '"code":0' && break
  sleep 0.1
done

plain_bytes=$(curl -s "$url" | wc -c)
echo "answer: plain $plain_bytes bytes"
for c in $codings; do
  bytes=$(curl -s -H "Accept-Encoding: $c" "$url" | wc -c)
  awk -v c="$c" -v b="$bytes" -v p="$plain_bytes" \
    'BEGIN {printf "answer: %s %d bytes, %.1fx smaller\n", c, b, p / b}'
done

cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
ticks_per_s=$(getconf CLK_TCK)
# run CODING: one wrk run ("plain" sends no Accept-Encoding); prints the
# service's CPU microseconds per request.
run() {
  local header=() t0 t1 n
  [ "$1" = plain ] || header=(-H "Accept-Encoding: $1")
  t0=$(cpu_ticks "$service_pid")
  n=$(wrk -t2 -c"$connections" -d"${seconds}s" "${header[@]}" "$url" |
    awk '/requests in/ {print $1}')
  t1=$(cpu_ticks "$service_pid")
  awk -v t=$((t1 - t0)) -v n="$n" -v hz="$ticks_per_s" 'BEGIN {printf "%.2f", t / hz / n * 1e6}'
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
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
plain_median=$(echo "${figures[plain]}" | median)
echo "median CPU per request: plain $plain_median us"
for c in $codings; do
  m=$(echo "${figures[$c]}" | median)
  awk -v c="$c" -v m="$m" -v p="$plain_median" \
    'BEGIN {printf "median CPU per request: %s %s us, %.2fx plain\n", c, m, m / p}'
done
