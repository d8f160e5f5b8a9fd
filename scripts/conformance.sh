#!/usr/bin/env bash
# Checks the OpenAPI document with tools no one here wrote, against the dev
# stack: Redocly lints docs/openapi.json, the served document must equal it,
# and a request per documented operation (a success and a failure each) goes
# through Prism's validating proxy to the service, every answer checked
# against the document. With --browser it then runs the console's browser
# test (headless Chromium driven by puppeteer-core) on the same stack, and a
# page of a second origin calling the API (CORS), allowed and refused.
#
# The npm packages are those test/openapi/package.json pins, installed
# without a lock file (their own dependencies as npm resolves them). Logs and
# screenshots go to $BUILD_DIR/openapi-checks.
set -euo pipefail
cd "$(dirname "$0")/.."
browser=0
for arg in "$@"; do
  case "$arg" in
    --browser) browser=1 ;;
    *) echo "usage: $0 [--browser]" >&2; exit 2 ;;
  esac
done
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
out=$build_dir/openapi-checks
mkdir -p "$out"

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target qel-bff-api qel-cascading-dev

(cd test/openapi && npm install --no-package-lock --no-save --no-audit --no-fund --loglevel=error)
bin=test/openapi/node_modules/.bin

echo "== lint (Redocly)"
"$bin/redocly" lint --config test/openapi/redocly.yaml docs/openapi.json

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
backend_port=$(free_port)
control_port=$(free_port)
service_port=$(free_port)
prism_port=$(free_port)
page_port=$(free_port)

# The sample configuration, pointed at this run's backend and port, with the
# console on, the diagnostics port (fixed, shared) off, and CORS on for the
# browser test's page origin.
config=$out/service.yaml
sed -e "s/^Port:.*/Port: $service_port/" \
    -e "s/^\([[:space:]]*target:\).*/\1 127.0.0.1:$backend_port/" \
    -e "s/^Host:.*/Host: 127.0.0.1/" etc/qelbffapiservice.yaml > "$config"
printf 'DevServer:\n  Enabled: false\nConsole: true\n' >> "$config"
printf 'Cors:\n  Enabled: true\n  AllowOrigins: ["http://127.0.0.1:%s"]\n' "$page_port" >> "$config"

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT

"$build_dir/tools/cascading-dev/qel-cascading-dev" --listen "127.0.0.1:$backend_port" \
  --control "127.0.0.1:$control_port" >"$out/backend.log" 2>&1 &
pids+=($!)
"$build_dir/cmd/qel-bff-api/qel-bff-api" -f "$config" >"$out/service.log" 2>&1 &
pids+=($!)
"$bin/prism" proxy docs/openapi.json "http://127.0.0.1:$service_port" --host 127.0.0.1 \
  --port "$prism_port" --errors=false >"$out/prism.log" 2>&1 &
pids+=($!)

wait_for() {
  for _ in $(seq 1 300); do
    if curl -s -o /dev/null "$1"; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}
wait_for "http://127.0.0.1:$control_port/health"
wait_for "http://127.0.0.1:$service_port/openapi.json"
wait_for "http://127.0.0.1:$prism_port/v1/nodes/tree"

echo "== served document"
curl -s "http://127.0.0.1:$service_port/openapi.json" | cmp - docs/openapi.json
echo "the service serves docs/openapi.json as it is"

echo "== conformance (Prism proxy)"
node test/openapi/conformance.mjs docs/openapi.json "http://127.0.0.1:$prism_port" \
  "http://127.0.0.1:$service_port" "http://127.0.0.1:$control_port"

if [ "$browser" = 1 ]; then
  echo "== console in headless Chromium"
  curl -s -X POST "http://127.0.0.1:$control_port/reset" >/dev/null
  node test/openapi/console.test.mjs "http://127.0.0.1:$service_port" "$out/screenshots"
  echo "== a page of another origin in headless Chromium (CORS)"
  node test/openapi/cors.test.mjs "http://127.0.0.1:$service_port" "$page_port"
fi
