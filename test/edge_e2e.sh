#!/usr/bin/env bash
# What a browser meets end to end, with the service and the dev backend as
# real processes: answers compressed in each coding and decoded by decoders
# no one here wrote (curl --compressed, the gzip, brotli and zstd tools,
# python3's brotli and zstandard modules) to the plain body byte for byte;
# the proxy's pass-through answer, already encoded by the remote, sent as it
# came; strong ETags and 304; CORS preflights for an allowed and a refused
# origin.
#
# Usage: edge_e2e.sh SERVICE_BIN BACKEND_BIN. Loopback only.
set -uo pipefail
service_bin=$(realpath "$1")
backend_bin=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=test/e2e_lib.sh
. "$root/test/e2e_lib.sh"

# Debian's python3, whose brotli and zstandard modules install-deps.sh puts
# in (another python3 first on PATH may lack them).
py=/usr/bin/python3

backend_port=$(free_port)
"$backend_bin" --listen "127.0.0.1:$backend_port" >backend.log 2>&1 &
pids+=($!)
port=$(free_port)
cat >service.yaml <<CONF
Name: qel-bff-api
Host: 127.0.0.1
Port: $port
Log:
  Encoding: plain
DevServer:
  Enabled: false
Cors:
  Enabled: true
  AllowOrigins: ["http://localhost:5173"]
cascading-grpc:
  name: cascading
  target: 127.0.0.1:$backend_port
  insecure: true
  retry:
    retries: 2
    interval: 100ms
  MaxCallRecvMsgSize: 16777216
  MaxCallSendMsgSize: 16777216
lang: en
CONF
start_service service.yaml service.log "$port" || exit 1
base="http://127.0.0.1:$port"
url="$base/v1/nodes/tree"
for _ in $(seq 1 50); do
  curl -s "$url" | grep -q '"code":0' && break
  sleep 0.1
done

header() {  # header FILE NAME: the value of header NAME in a curl -D dump
  tr -d '\r' <"$1" | awk -v n="$(echo "$2" | tr 'A-Z' 'a-z')" -F': ' \
    'tolower($1) == n {sub(/^[^:]*: /, ""); print; exit}'
}

# The plain answer: curl sends no Accept-Encoding unless told.
curl -s -D plain.h -o plain.json "$url"
plain_bytes=$(wc -c <plain.json)
check "the plain answer is a success of at least 1 KiB, not encoded" \
  bash -c "grep -q '\"code\":0' plain.json && [ $plain_bytes -ge 1024 ] && [ -z \"\$(grep -i '^content-encoding' plain.h)\" ]"

for coding in gzip br zstd; do
  curl -s -H "Accept-Encoding: $coding" -D "$coding.h" -o "$coding.bin" "$url"
  check "$coding: Content-Encoding $coding and Vary: Accept-Encoding" \
    bash -c "[ \"$(header "$coding.h" content-encoding)\" = $coding ] && header_vary=\"$(header "$coding.h" vary)\" && [[ \"\$header_vary\" == *Accept-Encoding* ]]"
  echo "   $coding: $plain_bytes -> $(wc -c <"$coding.bin") bytes"
done
check "gzip decodes to the plain body (gzip -d)" bash -c "gzip -dc <gzip.bin | cmp -s - plain.json"
check "br decodes to the plain body (brotli -d)" bash -c "brotli -dc <br.bin | cmp -s - plain.json"
check "br decodes to the plain body (python3 brotli)" bash -c "$py -c '
import brotli, sys
sys.stdout.buffer.write(brotli.decompress(open(\"br.bin\", \"rb\").read()))' | cmp -s - plain.json"
check "zstd decodes to the plain body (zstd -d)" bash -c "zstd -dcq <zstd.bin | cmp -s - plain.json"
check "zstd decodes to the plain body (python3 zstandard)" bash -c "$py -c '
import zstandard, sys
sys.stdout.buffer.write(zstandard.ZstdDecompressor().decompressobj().decompress(open(\"zstd.bin\", \"rb\").read()))' | cmp -s - plain.json"
check "curl --compressed gets the plain body" bash -c "curl -s --compressed '$url' | cmp -s - plain.json"
check "weights choose: gzip over br when br weighs less" \
  bash -c "curl -s -o /dev/null -D - -H 'Accept-Encoding: br;q=0.2, gzip' '$url' | tr -d '\r' | grep -qi '^content-encoding: gzip$'"

# The proxy calls this very service through the dev backend, which sends the
# client's headers on: the remote's answer comes back encoded already and is
# passed on as it is, decoded once.
proxied="$base/v1/invokes/http/nodes/east-a?serviceName=self&servicePort=$port&serviceApiPath=/v1/nodes/tree"
curl -s -H 'Accept-Encoding: br' -D proxy.h -o proxy.bin "$proxied"
check "a pass-through answer already encoded is not encoded again" \
  bash -c "[ \"$(header proxy.h content-encoding)\" = br ] && brotli -dc <proxy.bin | grep -q '\"code\":0'"

plain_tag=$(header plain.h etag)
br_tag=$(header br.h etag)
check "GET answers carry a strong ETag, one per coding" \
  bash -c "[[ '$plain_tag' =~ ^\\\"[0-9a-f]{32}\\\"\$ ]] && [[ '$br_tag' =~ ^\\\"[0-9a-f]{32}\\\"\$ ]] && [ '$plain_tag' != '$br_tag' ]"
check "If-None-Match with the tag: 304 without a body" \
  bash -c "[ \"\$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'If-None-Match: $plain_tag' '$url')\" = '304 0' ]"
check "the br tag holds for a br request" \
  bash -c "[ \"\$(curl -s -o /dev/null -w '%{http_code}' -H 'Accept-Encoding: br' -H 'If-None-Match: $br_tag' '$url')\" = 304 ]"
check "another tag: the full answer" \
  bash -c "[ \"\$(curl -s -o /dev/null -w '%{http_code}' -H 'If-None-Match: \"0\"' '$url')\" = 200 ]"

preflight() {  # preflight ORIGIN: the preflight's answer head
  curl -s -o /dev/null -D - -X OPTIONS -H "Origin: $1" -H 'Access-Control-Request-Method: PUT' \
    -H 'Access-Control-Request-Headers: content-type' "$base/v1/nodes" | tr -d '\r'
}
check "an allowed origin's preflight is answered 204 with CORS headers" \
  bash -c "$(declare -f preflight); base=$base; preflight http://localhost:5173 | grep -q '^HTTP/1.1 204' && preflight http://localhost:5173 | grep -qi '^access-control-allow-origin: http://localhost:5173$'"
check "a refused origin's preflight gets no CORS header" \
  bash -c "$(declare -f preflight); base=$base; h=\$(preflight http://evil.example); echo \"\$h\" | grep -q '^HTTP/1.1 204' && ! echo \"\$h\" | grep -qi '^access-control-'"
check "an allowed origin reads the answer and its ETag" \
  bash -c "curl -s -o /dev/null -D - -H 'Origin: http://localhost:5173' '$url' | tr -d '\r' | grep -qi '^access-control-expose-headers: ETag$'"

finish
