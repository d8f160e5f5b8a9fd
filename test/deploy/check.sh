#!/usr/bin/env bash
# The manifest check: installs its npm packages (package-lock.json) when they
# are missing or older than the lock file, then checks deploy/qel-bff-api.yaml
# (or the manifest given) and, with --broken, that broken copies of it fail.
#
#   test/deploy/check.sh [MANIFEST [DOCKERFILE]]
#   test/deploy/check.sh --broken
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stamp=$here/node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ "$here/package-lock.json" -nt "$stamp" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) >&2
fi
if [ "${1:-}" = --broken ]; then
  exec node --test "$here/check.test.js"
fi
exec node "$here/check.js" "$@"
