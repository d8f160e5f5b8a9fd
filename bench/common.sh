# Shared by the benchmark scripts (sourced from the repository's root): the
# build of the programs, the fixed backend and the service on free loopback
# ports, the service's CPU time, and medians and ratios.
#
# Sets: build_dir, work (a directory removed at exit), pids (stopped at
# exit), backend_port, port, service_pid.

# shellcheck source=../scripts/free-port.sh
. scripts/free-port.sh

build_dir=${BUILD_DIR:-build-bench}
work=$(mktemp -d)
pids=()
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# bench_build TARGET...: builds the targets in build_dir (Release when new).
bench_build() {
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
  [ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target "$@" >/dev/null
}

# bench_start_backend ARG...: bench/fixed_backend with the arguments.
bench_start_backend() {
  backend_port=$(free_port)
  "$build_dir/bench/fixed_backend" --listen "127.0.0.1:$backend_port" "$@" \
    >"$work/backend.log" 2>&1 &
  pids+=($!)
}

# bench_start_service [YAML]: the service on the backend, with its logs and
# load shedding off; YAML (more settings) is added to its configuration.
bench_start_service() {
  port=$(free_port)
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
${1:-}
CONF
  "${BENCH_SERVICE_BIN:-$build_dir/cmd/qel-bff-api/qel-bff-api}" -f "$work/service.yaml" \
    >"$work/service.log" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
}

# bench_await URL [CURL_ARG...]: until URL answers an envelope with code 0.
bench_await() {
  local url=$1
  shift
  for _ in $(seq 1 100); do
    curl -s "$@" "$url" 2>/dev/null | grep -q '"code":0' && return 0
    sleep 0.1
  done
  echo "the service did not answer $url" >&2
  tail -20 "$work/service.log" >&2
  return 1
}

# cpu_ticks PID: user plus system time of a process, in clock ticks.
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
ticks_per_s=$(getconf CLK_TCK)
# per_request TICKS REQUESTS: microseconds of CPU per request.
per_request() { awk -v t="$1" -v n="$2" -v hz="$ticks_per_s" 'BEGIN {printf "%.2f", t / hz / n * 1e6}'; }
# Median of the numbers on stdin (one per line or separated by spaces).
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "nan"; else printf "%.3f\n", a / b}'; }
