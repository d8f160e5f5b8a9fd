#!/usr/bin/env bash
# Instructions per request of the service, counted by callgrind, for one or
# two service binaries taking the same requests against the fixed backend.
# Counts do not drift with the machine's speed or its other load, so two
# builds can be compared on a shared machine where CPU times cannot; they
# leave out what the kernel does for the process (sockets, epoll), which the
# CPU time of bench/load.sh includes.
#
#   bench/count.sh NEW_BIN [OLD_BIN]
#
# Each binary runs under callgrind once to start, answer one request and stop,
# and once per scenario and round to do the same around COUNT_REQUESTS (2000)
# more requests, sent by curl's keep-alive over COUNT_CONNECTIONS (4)
# connections; the difference of the two counts over the requests is what one
# request costs. Printed per scenario and round, with NEW/OLD for two binaries.
# Settings: COUNT_SCENARIOS (current children invoke), COUNT_ROUNDS (1),
# COUNT_TRACE (on; off switches the Trace unit off in both, which leaves out
# the request's trace ids and the traceparent sent to the backend),
# BUILD_DIR (build) for bench/fixed_backend.
set -euo pipefail
cd "$(dirname "$0")/.."

new_bin=$(realpath "${1:?usage: bench/count.sh NEW_BIN [OLD_BIN]}")
old_bin=${2:+$(realpath "$2")}
requests=${COUNT_REQUESTS:-2000}
conns=${COUNT_CONNECTIONS:-4}
rounds=${COUNT_ROUNDS:-1}
scenarios=${COUNT_SCENARIOS:-current children invoke}
case "${COUNT_TRACE:-on}" in
  on) trace_unit=true ;;
  off) trace_unit=false ;;
  *) echo "COUNT_TRACE must be on or off" >&2; exit 2 ;;
esac
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 2; }
# The developer build's fixed backend unless BUILD_DIR says otherwise.
BUILD_DIR=${BUILD_DIR:-build}
# shellcheck source=bench/common.sh
. bench/common.sh
cmake --build "$build_dir" --target fixed_backend >/dev/null
bench_start_backend --children 20 --contracts 50

path_of() {
  case "$1" in
    current) echo "/v1/nodes/current?details_required=true" ;;
    children) echo "/v2/node/children/info?offset=0&limit=20" ;;
    invoke) echo "/v1/invokes/http/nodes/node-0000?serviceName=bench&servicePort=8080&serviceApiPath=/api/ping" ;;
    *) echo "unknown scenario $1" >&2; exit 2 ;;
  esac
}

# Sends N requests to URL over the keep-alive connections; fails unless every
# answer is 200.
send() {
  local url=$1 per=$(($2 / conns)) i senders=()
  for i in $(seq 1 "$conns"); do
    (
      args=()
      # curl's -o names the output of one URL: each URL takes its own, or
      # every answer body after the first would land among the codes.
      for _ in $(seq 1 "$per"); do args+=(-o /dev/null "$url"); done
      curl -s -w '%{http_code}\n' "${args[@]}" >"$work/codes.$i"
    ) &
    senders+=($!)
  done
  wait "${senders[@]}"
  if cat "$work"/codes.* | grep -qv '^200$'; then
    echo "answers other than 200 from $url:$(cat "$work"/codes.* | sort | uniq -c | tr -s ' \n' ' ')" >&2
    exit 1
  fi
  rm -f "$work"/codes.*
}

service_conf() {
  printf '%s\n' "Name: qel-bff-api-count" "Host: 127.0.0.1" "Port: $1" "Timeout: 60000" \
    "Log:" "  Mode: console" "  Level: error" "  Stat: false" \
    "Middlewares:" "  Shedding: false" "  Log: false" "  Trace: $trace_unit" \
    "DevServer:" "  Enabled: false" \
    "cascading-grpc:" "  name: cascading" "  target: 127.0.0.1:$backend_port" "  insecure: true" \
    "  retry:" "    retries: 3" "    interval: 200ms" \
    "  MaxCallRecvMsgSize: 16777216" "  MaxCallSendMsgSize: 16777216" \
    "ping-client-interval: 1h" "lang: en"
}

# Instructions of BIN from its start to its stop, around N requests to the
# scenario's route beyond the first.
total() {
  local bin=$1 scenario=$2 n=$3 port pid url up=
  port=$(free_port)
  service_conf "$port" >"$work/service.yaml"
  rm -f "$work/callgrind.out"
  (cd "$work" && exec valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
    "$bin" -f service.yaml >"$work/service.log" 2>&1) &
  pid=$!
  url="http://127.0.0.1:$port$(path_of "$scenario")"
  # Under callgrind the start alone takes a while.
  for _ in $(seq 1 600); do
    if curl -sf -o /dev/null "$url" 2>/dev/null; then up=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if [ -z "$up" ]; then
    echo "the service did not answer $url:" >&2
    cat "$work/service.log" >&2
    exit 1
  fi
  if [ "$n" -gt 0 ]; then send "$url" "$n"; fi
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  awk '/^(summary|totals):/ {print $2; exit}' "$work/callgrind.out"
}

# Instructions per request of BIN on the scenario's route, given its count
# without the requests.
count() {
  local t
  t=$(total "$1" "$2" "$requests")
  awk -v t="$t" -v b="$3" -v n="$requests" 'BEGIN {printf "%d", (t - b) / n}'
}

echo "requests per count: $requests over $conns connections; rounds: $rounds; Trace unit: ${COUNT_TRACE:-on}"
new_base=$(total "$new_bin" current 0)
old_base=
if [ -n "$old_bin" ]; then old_base=$(total "$old_bin" current 0); fi
printf '%-13s %-6s %12s %12s %8s\n' scenario round new old new/old
for scenario in $scenarios; do
  for r in $(seq 1 "$rounds"); do
    n=$(count "$new_bin" "$scenario" "$new_base")
    if [ -n "$old_bin" ]; then
      o=$(count "$old_bin" "$scenario" "$old_base")
      printf '%-13s %-6s %12s %12s %8s\n' "$scenario" "$r" "$n" "$o" \
        "$(awk -v a="$n" -v b="$o" 'BEGIN {printf "%.4f", a / b}')"
    else
      printf '%-13s %-6s %12s\n' "$scenario" "$r" "$n"
    fi
  done
done
