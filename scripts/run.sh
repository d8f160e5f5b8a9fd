#!/usr/bin/env bash
# Builds the service and the dev backend and runs both together.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
if [ ! -x "$build_dir/cmd/qel-bff-api/qel-bff-api" ]; then
  echo "the service binary is not built yet: the entry point is still missing" >&2
  exit 1
fi
exec "$build_dir/cmd/qel-bff-api/qel-bff-api" -f etc/qelbffapiservice.yaml
