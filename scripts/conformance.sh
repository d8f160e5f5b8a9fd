#!/usr/bin/env bash
# Checks the OpenAPI document with tools no one here wrote, against the dev
# stack: Redocly lints docs/openapi.json; openapi-typescript and
# @hey-api/openapi-ts generate typed clients from it, strict tsc compiles a
# small program on each (test/openapi/clients), and the compiler's checker
# counts the weak answer types (client-types.mjs); the served document must
# equal it; a request per documented operation (a success and a failure
# each) goes through Prism's validating proxy to the service, every answer
# checked against the document; the two typed programs run against the
# service. Requests signed by an RFC 9421 library (npm
# http-message-signatures) then go to a second instance of the service on
# the same backend, with Strict signatures (test/signatures/interop.mjs).
# With --browser it then runs the console's browser test (headless Chromium
# driven by puppeteer-core) on the same stack, and a page of a second origin
# calling the API (CORS), allowed and refused.
#
# The npm packages are those test/openapi/package.json and
# test/signatures/package.json pin, installed without a lock file (their own
# dependencies as npm resolves them). The generated clients and the compiled
# programs go to test/openapi/generated (not versioned); logs and
# screenshots to $BUILD_DIR/openapi-checks.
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

for dir in test/openapi test/signatures; do
  (cd "$dir" && npm install --no-package-lock --no-save --no-audit --no-fund --loglevel=error)
done
bin=test/openapi/node_modules/.bin

echo "== lint (Redocly)"
"$bin/redocly" lint --config test/openapi/redocly.yaml docs/openapi.json

echo "== typed clients (openapi-typescript, @hey-api/openapi-ts; strict tsc)"
rm -rf test/openapi/generated
(
  cd test/openapi
  node_modules/.bin/openapi-typescript ../../docs/openapi.json --enum \
    -o generated/openapi-typescript/schema.ts
  node_modules/.bin/openapi-ts -f openapi-ts.config.mjs --silent
  node_modules/.bin/tsc -p tsconfig.json
)
node test/openapi/client-types.mjs docs/openapi.json test/openapi/generated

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

echo "== typed clients against the service"
for program in openapi_fetch hey_api; do
  curl -s -X POST "http://127.0.0.1:$control_port/reset" >/dev/null
  node "test/openapi/generated/js/clients/$program.js" "http://127.0.0.1:$service_port"
done

echo "== signed requests (http-message-signatures)"
# Three RSA keys: two configured (a rotation), the third unknown to the service.
sig_dir=$(cd "$out" && pwd)/signatures
rm -rf "$sig_dir" && mkdir -p "$sig_dir"
for name in retiring current unknown; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$sig_dir/$name.pem" 2>/dev/null
done
fingerprint() { openssl pkey -in "$1" -pubout -outform DER | sha256sum | cut -c1-64; }
signed_port=$(free_port)
sed -e "s/^Port:.*/Port: $signed_port/" \
    -e "s/^\([[:space:]]*target:\).*/\1 127.0.0.1:$backend_port/" \
    -e "s/^Host:.*/Host: 127.0.0.1/" etc/qelbffapiservice.yaml > "$sig_dir/service.yaml"
cat >> "$sig_dir/service.yaml" <<EOF
DevServer:
  Enabled: false
Signature:
  Strict: true
  PrivateKeys:
    - Fingerprint: "$(fingerprint "$sig_dir/retiring.pem")"
      KeyFile: $sig_dir/retiring.pem
    - Fingerprint: "$(fingerprint "$sig_dir/current.pem")"
      KeyFile: $sig_dir/current.pem
EOF
# Run from its own directory, so the upload probe stores under it.
service_bin=$(cd "$build_dir/cmd/qel-bff-api" && pwd)/qel-bff-api
(cd "$sig_dir" && exec "$service_bin" -f service.yaml >service.log 2>&1) &
pids+=($!)
wait_for "http://127.0.0.1:$signed_port/openapi.json"
node test/signatures/interop.mjs "http://127.0.0.1:$signed_port" "http://127.0.0.1:$control_port" \
  "$sig_dir/current.pem" "$(fingerprint "$sig_dir/current.pem")" "$sig_dir/unknown.pem" \
  "$sig_dir/uploads"
# Each refusal logs why, never the signature.
refused=$(grep -c "request signature refused" "$sig_dir/service.log" || true)
echo "$refused refusals logged"
[ "$refused" -ge 13 ]
if grep -E "sig=[:(]|$(fingerprint "$sig_dir/current.pem")\." "$sig_dir/service.log"; then
  echo "a signature reached the log" >&2
  exit 1
fi

if [ "$browser" = 1 ]; then
  echo "== console in headless Chromium"
  curl -s -X POST "http://127.0.0.1:$control_port/reset" >/dev/null
  node test/openapi/console.test.mjs "http://127.0.0.1:$service_port" "$out/screenshots"
  echo "== a page of another origin in headless Chromium (CORS)"
  node test/openapi/cors.test.mjs "http://127.0.0.1:$service_port" "$page_port"

  echo "== the console over HTTPS, HTTP/2 chosen by ALPN, in headless Chromium"
  h2_dir=$(cd "$out" && pwd)/h2
  rm -rf "$h2_dir" && mkdir -p "$h2_dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$h2_dir/key.pem" -out "$h2_dir/cert.pem" 2>/dev/null
  h2_port=$(free_port)
  sed -e "s/^Port:.*/Port: $h2_port/" \
      -e "s/^\([[:space:]]*target:\).*/\1 127.0.0.1:$backend_port/" \
      -e "s/^Host:.*/Host: 127.0.0.1/" etc/qelbffapiservice.yaml > "$h2_dir/service.yaml"
  printf 'DevServer:\n  Enabled: false\nConsole: true\nCertFile: %s\nKeyFile: %s\n' \
    "$h2_dir/cert.pem" "$h2_dir/key.pem" >> "$h2_dir/service.yaml"
  (cd "$h2_dir" && exec "$service_bin" -f service.yaml >service.log 2>&1) &
  pids+=($!)
  for _ in $(seq 1 300); do
    curl -sk -o /dev/null "https://127.0.0.1:$h2_port/openapi.json" && break
    sleep 0.1
  done
  curl -s -X POST "http://127.0.0.1:$control_port/reset" >/dev/null
  # The proxied call's remote is the plain service: the dev backend calls
  # nodes' services over plain HTTP.
  node test/openapi/console.test.mjs "https://localhost:$h2_port" "$out/screenshots-h2" \
    "$service_port"
fi
