#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
#
#   scripts/install-deps.sh          the build, tests and benchmarks
#   scripts/install-deps.sh image    only what scripts/image.sh needs to make,
#                                    build and run the container images (the
#                                    build itself runs inside them)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libboost-context1.81-dev libboost-system1.81-dev
  libssl-dev zlib1g-dev libbrotli-dev libzstd-dev libxxhash-dev
  libyaml-cpp-dev libtomlplusplus-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libicu-dev libspdlog-dev libfmt-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  prometheus
  wrk curl openssl testssl.sh ccache clang-format lld valgrind
  clang libclang-rt-14-dev python3
  thrift-compiler python3-thrift
  # Independent decoders of the compressed answers (test/edge_e2e.sh).
  python3-brotli python3-zstandard brotli zstd
  # HTTP/2: the codec, and the clients and hostile-frame tests that check it.
  libnghttp2-dev nghttp2-client python3-h2
  # The OpenAPI checks and the console's browser test (scripts/conformance.sh).
  nodejs chromium
)
# The OpenAPI checks and the manifest check (test/deploy) run on Node.js and
# npm; a Node.js build that bundles npm (and conflicts with Debian's npm) will
# do.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi
if [ "${1:-}" = image ]; then
  packages=(podman runc conmon netavark aardvark-dns iptables catatonit debootstrap curl)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
