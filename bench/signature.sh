#!/usr/bin/env bash
# Cost of request signatures (Signature), on the service against
# bench/fixed_backend, GET /v1/nodes/current (one backend call):
#
# 1. CPU per request, signed with a cached key against unsigned: paired
#    rounds in turn with wrk, the service's CPU time (from /proc/<pid>/stat)
#    over the requests served; per round and as a median, the ratio
#    signed / unsigned (target <= 1.15).
# 2. A flood of new keys: the p99 of a client whose key is cached, alone
#    and while a second wrk sends requests each signed under a key of its
#    own (every one an RSA unwrap), in paired rounds (alone, then flooded)
#    so that the load of other programs drifts little within a pair; per
#    round and as a median, the ratio flooded / alone (target <= 2).
#
# Settings (environment): BENCH_SECONDS (5) per run, BENCH_ROUNDS (5),
# BENCH_CONNECTIONS (16) of the measured client, BENCH_FLOOD_CONNECTIONS
# (32), BENCH_FLOOD_KEYS (10000 new keys per round), BENCH_PARTS ("cpu
# flood": which to run), BUILD_DIR (build-bench, configured for Release
# when new), SERVICE_BINARY (BUILD_DIR's service; another build's, made
# with the same flags, for a before/after comparison). Needs the npm
# packages of test/signatures (installed here when missing) and wrk.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-5}
connections=${BENCH_CONNECTIONS:-16}
flood_connections=${BENCH_FLOOD_CONNECTIONS:-32}
flood_keys=${BENCH_FLOOD_KEYS:-10000}
parts=${BENCH_PARTS:-cpu flood}

# shellcheck source=bench/common.sh
. bench/common.sh
service_binary=${SERVICE_BINARY:-$build_dir/cmd/qel-bff-api/qel-bff-api}
bench_build qel-bff-api fixed_backend
[ -d test/signatures/node_modules/http-message-signatures ] ||
  (cd test/signatures && npm install --no-package-lock --no-save --no-audit --no-fund --loglevel=error)

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
fingerprint=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | sha256sum | cut -c1-64)
bench_start_backend
service_port=$(free_port)
sed -e "s/^Port:.*/Port: $service_port/" \
    -e "s/^\([[:space:]]*target:\).*/\1 127.0.0.1:$backend_port/" \
    -e "s/^Host:.*/Host: 127.0.0.1/" \
    -e "s/^  Level:.*/  Level: error/" etc/qelbffapiservice.yaml > "$work/service.yaml"
cat >> "$work/service.yaml" <<CONF
Mode: dev
DevServer:
  Enabled: false
Signature:
  PrivateKeys:
    - Fingerprint: "$fingerprint"
      KeyFile: $work/key.pem
CONF
"$service_binary" -f "$work/service.yaml" >"$work/service.log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
service=http://127.0.0.1:$service_port
target=/v1/nodes/current
for _ in $(seq 1 300); do
  curl -s -o /dev/null "$service$target" && break
  sleep 0.1
done

node bench/signature_requests.mjs reuse 1 "$service" "$target" "$work/key.pem" >"$work/cached.txt"
IFS=$'\t' read -r cached_input cached_signature <"$work/cached.txt"
signed=(-H "Signature-Input: $cached_input" -H "Signature: $cached_signature")
status=$(curl -s -o /dev/null -w '%{http_code}' "${signed[@]}" "$service$target")
[ "$status" = 200 ] || { echo "a signed request was answered $status" >&2; exit 1; }

# Runs wrk with the given arguments; prints "requests p99_ms".
drive() {
  wrk --latency "$@" | awk '
    / requests in / {requests = $1}
    $1 == "99%" {v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
                 p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v}
    END {print requests, p99}'
}

if [[ " $parts " == *" cpu "* ]]; then
  echo "== CPU per request, signed with a cached key / unsigned ($rounds rounds of ${seconds}s each)"
  ratios=()
  for round in $(seq 1 "$rounds"); do
    per=()
    for side in unsigned signed; do
      args=(-t 1 -c "$connections" -d "${seconds}s")
      [ "$side" = signed ] && args+=("${signed[@]}")
      before=$(cpu_ticks "$service_pid")
      read -r requests _ < <(drive "${args[@]}" "$service$target")
      after=$(cpu_ticks "$service_pid")
      per+=("$(per_request $((after - before)) "$requests")")
    done
    ratio=$(ratio "${per[1]}" "${per[0]}")
    ratios+=("$ratio")
    echo "round $round: unsigned ${per[0]} us/request, signed ${per[1]} us/request, ratio $ratio"
  done
  echo "median ratio $(printf '%s\n' "${ratios[@]}" | median) (target <= 1.15)"
fi

if [[ " $parts " == *" flood "* ]]; then
  echo "== p99 of a client with a cached key, alone / under a flood of new keys ($rounds rounds)"
  node bench/signature_requests.mjs new "$((flood_keys * rounds))" "$service" "$target" \
    "$work/key.pem" >"$work/flood.txt"
  ratios=()
  for round in $(seq 1 "$rounds"); do
    # Each round floods with keys of its own, none of them cached yet.
    sed -n "$(((round - 1) * flood_keys + 1)),$((round * flood_keys))p" "$work/flood.txt" \
      >"$work/flood-$round.txt"
    read -r _ alone < <(drive -t 1 -c "$connections" -d "${seconds}s" "${signed[@]}" \
      "$service$target")
    wrk -t 1 -c "$flood_connections" -d "$((seconds + 2))s" -s bench/signature_requests.lua \
      "$service" -- "$work/flood-$round.txt" "$target" >"$work/flood.out" &
    flood_pid=$!
    sleep 1
    read -r _ flooded < <(drive -t 1 -c "$connections" -d "${seconds}s" "${signed[@]}" \
      "$service$target")
    wait "$flood_pid"
    flood_requests=$(awk '/ requests in / {print $1}' "$work/flood.out")
    flood_refused=$(awk '/Non-2xx/ {print $NF}' "$work/flood.out")
    ratio=$(ratio "$flooded" "$alone")
    ratios+=("$ratio")
    echo "round $round: alone p99 ${alone} ms, flooded p99 ${flooded} ms, ratio $ratio;" \
      "the flood sent $flood_requests requests, ${flood_refused:-0} answered 503," \
      "load $(cut -d' ' -f1 /proc/loadavg)"
    [ "$flood_requests" -le "$flood_keys" ] ||
      echo "  (more flood requests than keys: the later ones had cached keys; raise BENCH_FLOOD_KEYS)"
  done
  echo "median ratio $(printf '%s\n' "${ratios[@]}" | median) (target <= 2)"
fi
