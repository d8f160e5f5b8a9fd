# Shared by the shell end-to-end tests (sourced; `root` is the repository):
# a work directory that is the current one and is removed at exit with the
# processes in `pids`, `check NAME COMMAND...` counting what passed and
# failed, `start_service CONFIG LOG PORT`, and `finish` for the summary and
# the exit status.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}

# shellcheck source=../scripts/free-port.sh
. "$root/scripts/free-port.sh"

# start_service CONFIG LOG PORT: the service ($service_bin) in the
# background, until it says it serves PORT.
start_service() {
  "$service_bin" -f "$1" >"$2" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do
    grep -q "Starting server at 127.0.0.1:$3" "$2" && return 0
    sleep 0.05
  done
  echo "the service did not start:"
  cat "$2"
  return 1
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
