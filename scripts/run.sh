#!/usr/bin/env bash
# Builds the service and the dev backend, runs both together against the
# sample configuration, and stops both on Ctrl-C.
# Arguments go to the dev backend, e.g. ./scripts/run.sh --seed my-nodes.yaml
# Environment: BUILD_DIR (default build), DEV_CONTROL (control surface
# address, default the backend's port plus one).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
config=etc/qelbffapiservice.yaml

# Same compiler cache keys and generator as scripts/test.sh, so either
# command reuses what the other compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target qel-cascading-dev qel-bff-api

# The dev backend listens where the configuration points the service.
backend=$(sed -n 's/^[[:space:]]*target:[[:space:]]*//p' "$config" | head -n 1 | tr -d "\"'\r ")
backend=${backend:-127.0.0.1:50051}
control=${DEV_CONTROL:-${backend%:*}:$((${backend##*:} + 1))}
port=$(sed -n 's/^[Pp]ort:[[:space:]]*//p' "$config" | head -n 1 | tr -d "\"'\r ")
port=${port:-8888}

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

"$build_dir/tools/cascading-dev/qel-cascading-dev" --listen "$backend" --control "$control" "$@" &
pids+=($!)
service="$build_dir/cmd/qel-bff-api/qel-bff-api"
# The dev configuration: the sample one with the browser console on, and
# CORS on for front ends served by their own dev servers on this machine
# (DEV_ORIGINS, space-separated, replaces the usual ports' origins).
dev_origins=${DEV_ORIGINS:-}
if [ -z "$dev_origins" ]; then
  for p in 3000 4200 5173 8080; do
    dev_origins+=" http://localhost:$p http://127.0.0.1:$p"
  done
fi
dev_config="$build_dir/run-dev.yaml"
{
  cat "$config"
  printf 'Console: true\nCors:\n  Enabled: true\n  AllowOrigins:\n'
  for o in $dev_origins; do printf '    - "%s"\n' "$o"; done
} > "$dev_config"
if [ -x "$service" ]; then
  "$service" -f "$dev_config" &
  pids+=($!)
else
  echo "qel-bff-api is not built yet: running the dev backend alone" >&2
fi

cat <<TRY

qel-bff-api on http://localhost:$port, dev backend on $backend (control on $control).
Console: http://localhost:$port/console/   API document: http://localhost:$port/openapi.json
Pages of these origins may call the API (CORS):$dev_origins
Try:
  curl -s 'localhost:$port/v1/nodes/current?details_required=true'
  curl -s 'localhost:$port/v1/nodes/tree'
  curl -s 'localhost:$port/v2/node/children/info?offset=0&limit=10'
  curl -si --compressed 'localhost:$port/v2/node/children/info?offset=0&limit=20'
  curl -s 'localhost:$port/v2/node/untrusted'
  curl -s -X DELETE localhost:$port/v1/node/pre -H 'Content-Type: application/json' -d '{"node_id":"east-b"}'
  curl -s 'localhost:$port/v2/contract/connect/unconfirmed?offset=0&limit=10'
  curl -s 'localhost:$port/v1/contracts?filter_option.type_filters=1&paging_config.limit=5'
  curl -s -H 'Accept-Language: zh-CN' 'localhost:$port/v1/nodes?id=nowhere'
  curl -si 'localhost:$port/v1/invokes/http/nodes/east-a?serviceName=self&servicePort=$port&serviceApiPath=/v1/nodes/tree/level'
  curl -s -F 'file=@README.md' localhost:$port/v2/process/formdata
Steer the dev backend:
  curl -s -X POST $control/faults -d '{"method":"GetNodeTree","code":"UNAVAILABLE","sub_code":"ServerInternalError"}'
  curl -s -X POST $control/reset
Ctrl-C stops both.

TRY

# When either program ends, stop the other one too.
set +e
wait -n
status=$?
stop
exit "$status"
