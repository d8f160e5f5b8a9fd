#!/usr/bin/env bash
# Scans the service's HTTPS port with Debian's testssl.sh and fails when any
# finding is rated above LOW. Not part of CI: it takes a few minutes.
#
# Without arguments it makes a CA and a server certificate with openssl,
# starts the service (build/, or BUILD_DIR) with them on a free loopback port
# against an unused backend address, and scans that. With HOST:PORT and a CA
# file it scans a service that is already running:
#
#   scripts/tls-scan.sh [HOST:PORT CA_FILE]
#
# The full testssl.sh report stays in the work directory it prints.
# Loopback only when it starts the service itself.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/free-port.sh
. scripts/free-port.sh
root=$PWD
command -v testssl >/dev/null || ./scripts/install-deps.sh

work=$(mktemp -d /tmp/tls-scan.XXXXXX)
pid=
cleanup() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

if [ $# -ge 2 ]; then
  target=$1
  ca=$(realpath "$2")
else
  build_dir=${BUILD_DIR:-build}
  if [ ! -x "$build_dir/cmd/qel-bff-api/qel-bff-api" ]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build_dir" -j "$(nproc)" --target qel-bff-api
  fi
  service_bin=$(realpath "$build_dir/cmd/qel-bff-api/qel-bff-api")
  cd "$work"
  # A CA and a server certificate as a public CA would issue one: 90 days
  # (the scanner rates fewer than 60 left as medium, fewer than 30 as high), server use only, a
  # revocation list named (it rates none as high too).
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 \
    -subj "/CN=qel scan CA" -keyout ca-key.pem -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout server-key.pem -out server.csr 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 90 \
    -extfile <(printf '%s\n' 'subjectAltName=DNS:localhost,IP:127.0.0.1' \
      'basicConstraints=critical,CA:FALSE' 'keyUsage=critical,digitalSignature' \
      'extendedKeyUsage=serverAuth' 'crlDistributionPoints=URI:http://localhost/qel-scan.crl') \
    -out server.pem 2>/dev/null
  ca=$work/ca.pem
  port=$(free_port)
  cat >service.yaml <<CONF
Name: qel-bff-api
Host: 127.0.0.1
Port: $port
CertFile: server.pem
KeyFile: server-key.pem
Log:
  Encoding: plain
  Level: error
DevServer:
  Enabled: false
cascading-grpc:
  name: cascading
  target: 127.0.0.1:1
  insecure: true
  retry:
    retries: 1
    interval: 100ms
  MaxCallRecvMsgSize: 1048576
  MaxCallSendMsgSize: 1048576
lang: en
CONF
  "$service_bin" -f service.yaml >service.log 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    grep -q "Starting server" service.log && break
    sleep 0.1
  done
  target=localhost:$port
  cd "$root"
fi

echo "scanning $target (report in $work)"
# --add-ca: the test CA is trusted like a public one. A localhost target is
# scanned on 127.0.0.1 with no DNS lookups at all. The checks are the TLS
# ones: protocols (-p), cipher categories (-s), forward secrecy (-f), server
# preference (-P), certificate and server defaults (-S), vulnerabilities (-U,
# BREACH included); not the HTTP security headers or client simulations.
ip_args=()
case "$target" in localhost:*) ip_args=(--ip 127.0.0.1 --nodns none) ;; esac
testssl --quiet --color 0 --warnings off --add-ca "$ca" "${ip_args[@]}" -p -s -f -P -S -U \
  --severity LOW --jsonfile "$work/findings.json" --logfile "$work/testssl.log" \
  "$target" >"$work/testssl.out" 2>&1 || true

python3 - "$work/findings.json" <<'PY'
import json, sys
findings = json.load(open(sys.argv[1]))
rank = {"INFO": 0, "OK": 0, "LOW": 1, "MEDIUM": 2, "HIGH": 3, "CRITICAL": 4}
above = [f for f in findings if rank.get(f.get("severity"), 0) > rank["LOW"]]
low = [f for f in findings if f.get("severity") == "LOW"]
for f in low:
    print(f"LOW      {f['id']}: {f['finding']}")
for f in above:
    print(f"{f['severity']:<8} {f['id']}: {f['finding']}")
print(f"{len(above)} findings above LOW, {len(low)} LOW")
sys.exit(1 if above else 0)
PY
