#!/usr/bin/env bash
# HTTPS and the TLS backend link end to end, as an operator sees them: a CA
# and certificates made here with openssl, the dev backend serving TLS, the
# service serving HTTPS and dialling the backend with insecure false. Checked
# with curl and openssl s_client: answers through both TLS links, TLS 1.1
# refused, a stalled handshake closed at its timeout, a plain-HTTP request to
# the HTTPS port answered 400 and closed, SIGHUP rotation (and a bad new pair
# kept out), and a backend CA that does not verify answered with 200009.
#
# Usage: tls_e2e.sh SERVICE_BIN BACKEND_BIN. Loopback only.
set -uo pipefail
service_bin=$(realpath "$1")
backend_bin=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=test/e2e_lib.sh
. "$root/test/e2e_lib.sh"

# CA, server certificates (two, for the rotation), a CA that signs nothing here.
make_ca() {  # make_ca NAME
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=$1" -keyout "$1-key.pem" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
}
make_cert() {  # make_cert NAME CA
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$1-key.pem" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') \
    -out "$1.pem" 2>/dev/null
}
make_ca ca && make_ca wrong-ca && make_cert first ca && make_cert second ca && make_cert backend ca ||
  { echo "openssl could not make the certificates"; exit 1; }
cp first.pem server.pem && cp first-key.pem server-key.pem

backend_port=$(free_port)
"$backend_bin" --listen "127.0.0.1:$backend_port" --tls-cert backend.pem --tls-key backend-key.pem \
  >backend.log 2>&1 &
pids+=($!)

write_config() {  # write_config FILE PORT CA_FILE
  cat >"$1" <<CONF
Name: qel-bff-api
Host: 127.0.0.1
Port: $2
CertFile: server.pem
KeyFile: server-key.pem
Log:
  Encoding: plain
DevServer:
  Enabled: false
cascading-grpc:
  name: cascading
  target: localhost:$backend_port
  insecure: false
  CaFile: $3
  retry:
    retries: 2
    interval: 100ms
  MaxCallRecvMsgSize: 16777216
  MaxCallSendMsgSize: 16777216
lang: en
CONF
}

port=$(free_port)
write_config service.yaml "$port" ca.pem
start_service service.yaml service.log "$port" || exit 1
service_pid=${pids[-1]}

# A stalled handshake, from now on: closed at the 10 s handshake timeout.
stall_start=$(date +%s.%N)
(exec 3<>"/dev/tcp/127.0.0.1/$port"; cat <&3 >/dev/null; date +%s.%N >stall.end) &
stall_pid=$!

url="https://localhost:$port/v1/nodes/current?details_required=true"
answered() {
  for _ in $(seq 1 50); do
    curl -s --cacert ca.pem "$url" >answer.json 2>curl.err && grep -q '"code":0' answer.json && return 0
    sleep 0.1
  done
  cat answer.json curl.err
  return 1
}
check "curl with the CA gets an answer through HTTPS and the TLS backend link" answered
check "curl without the CA refuses the server" \
  bash -c "! curl -s -o /dev/null '$url'"
check "ALPN http/1.1 with TLS 1.2 or 1.3" \
  bash -c "curl -sv --http1.1 --cacert ca.pem '$url' -o /dev/null 2>&1 | grep -q 'ALPN: server accepted http/1.1'"
# curl offers h2 first, as browsers do; the answer is HTTP/1.1's byte for byte.
over_h2() {
  [ "$(curl -s --cacert ca.pem -o h2.json -w '%{http_version}' "$url")" = 2 ] &&
    curl -s --http1.1 --cacert ca.pem -o h1.json "$url" && cmp -s h1.json h2.json
}
check "ALPN h2: the same answer over HTTP/2" over_h2
check "ALPN h2 over TLS 1.2 as well" \
  bash -c "curl -s --tlsv1.2 --tls-max 1.2 --cacert ca.pem -o /dev/null -w '%{http_version}' '$url' | grep -qx 2"
check "nghttp speaks h2 to it" \
  bash -c "nghttp -nv '$url' 2>&1 | grep -q ':status: 200'"
check "TLS 1.2 is served" \
  bash -c "openssl s_client -connect 127.0.0.1:$port -tls1_2 -CAfile ca.pem </dev/null 2>&1 | grep -q 'Verify return code: 0'"
check "TLS 1.1 is refused" \
  bash -c "openssl s_client -connect 127.0.0.1:$port -tls1_1 -cipher 'DEFAULT@SECLEVEL=0' </dev/null 2>&1 | grep -q 'alert protocol version'"
plain_answer() {
  curl -s -i "http://localhost:$port/v1/nodes/current" >plain.txt 2>/dev/null
  grep -q '^HTTP/1.0 400 Bad Request' plain.txt &&
    grep -q 'Client sent an HTTP request to an HTTPS server.' plain.txt && answered
}
check "a plain-HTTP request to the HTTPS port is answered 400 and harms nothing" plain_answer

subject() {
  openssl s_client -connect "127.0.0.1:$port" -servername localhost -CAfile ca.pem </dev/null 2>/dev/null |
    openssl x509 -noout -subject 2>/dev/null
}
rotated() {
  cp second.pem server.pem && cp second-key.pem server-key.pem
  kill -HUP "$service_pid"
  for _ in $(seq 1 50); do
    subject | grep -q 'CN = second' && grep -q 'TLS certificate reloaded' service.log && return 0
    sleep 0.1
  done
  subject
  return 1
}
check "SIGHUP serves the new certificate" rotated
bad_pair_kept_out() {
  cp first.pem server.pem  # the key of "second" stays: a pair that does not match
  kill -HUP "$service_pid"
  for _ in $(seq 1 50); do
    grep -q 'TLS certificate not reloaded, the one in force stays: key file server-key.pem does not match' \
      service.log && break
    sleep 0.1
  done
  grep -q 'TLS certificate not reloaded' service.log && subject | grep -q 'CN = second' && answered
}
check "a bad new pair on SIGHUP keeps the one in force" bad_pair_kept_out
cp second.pem server.pem

# A second service whose CA is not the backend's.
wrong_port=$(free_port)
write_config wrong.yaml "$wrong_port" wrong-ca.pem
start_service wrong.yaml wrong.log "$wrong_port" || exit 1
wrong_ca() {
  curl -s --cacert ca.pem "https://localhost:$wrong_port/v1/nodes/current?details_required=true" \
    >wrong.json
  grep -q '"code":200009' wrong.json && grep -q 'certificate verify failed' wrong.log ||
    { cat wrong.json; tail -5 wrong.log; return 1; }
}
check "a backend CA that does not verify answers 200009 and logs why" wrong_ca

stalled() {
  wait "$stall_pid"
  local took
  took=$(awk -v s="$stall_start" -v e="$(cat stall.end)" 'BEGIN {printf "%.1f", e - s}')
  echo "stalled handshake closed after ${took}s"
  awk -v t="$took" 'BEGIN {exit !(t >= 9.5 && t < 14)}'
}
check "a stalled handshake is closed at its 10 s timeout" stalled

kill -TERM "$service_pid"
check "stops on SIGTERM" wait "$service_pid"

finish
