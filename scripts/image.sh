#!/usr/bin/env bash
# Builds the container images from the project's Dockerfile with podman and
# smoke-tests them the way the Kubernetes manifests run the service.
#
#   scripts/image.sh
#
# 1. Installs podman (with runc, netavark, aardvark-dns) and debootstrap.
# 2. Writes a containers.conf for this machine into $IMAGE_STATE_DIR: runc, the
#    cgroup manager and events logger that fit the machine (cgroupfs and a
#    file unless systemd runs), and default ulimits no higher than the limits
#    podman's own processes get here. `export CONTAINERS_CONF=<that file>` to
#    run podman by hand with it.
# 3. Makes the base image the Dockerfile's FROM lines name when it is
#    missing: `debootstrap --variant=minbase` from the Debian archive this
#    machine's apt uses, imported with `podman import` and tagged with each
#    name.
# 4. Builds the service image and the dev backend image (the Dockerfile's
#    `dev-backend` stage) with --pull=never, under nice, and prints their size;
#    the service image may be at most IMAGE_MAX_MB (120) MB.
# 5. Smoke test: a pod on a private network of its own, as in a Kubernetes
#    pod with the dev backend beside the service. The service runs with the
#    configuration the manifest's ConfigMap carries, mounted read-only at
#    /app/etc, as user 10001 with a read-only root, no capabilities, and
#    tmpfs volumes for /tmp, /app/logs and /app/uploads; the backend name
#    of that configuration resolves to the pod's loopback, where the dev
#    backend listens. The README's tour is sent through the published port,
#    the health and metrics paths through the diagnostics port, one request
#    with Accept-Language: zh-CN; then `podman stop` with the default grace
#    period: the health path must turn 503 while requests are still served
#    (DevServer.DrainDelay), and the service must end by itself with status 0.
#
# Every step's time is printed at the end. What the smoke test started (pod,
# containers, network, files) is removed on exit; the images stay.
#
# Environment: IMAGE (qel-bff-api:latest), BACKEND_IMAGE
# (qel-cascading-dev:latest), IMAGE_STATE_DIR (build-image), IMAGE_MAX_MB (120),
# IMAGE_NICE (15).
set -euo pipefail
cd "$(dirname "$0")/.."

image=${IMAGE:-qel-bff-api:latest}
backend_image=${BACKEND_IMAGE:-qel-cascading-dev:latest}
state_dir=${IMAGE_STATE_DIR:-build-image}
max_mb=${IMAGE_MAX_MB:-120}
niceness=${IMAGE_NICE:-15}
manifest=deploy/qel-bff-api.yaml
config_key=qelbffapiservice.yaml
smoke=qel-bff-api-smoke # prefix of the pod, its containers and network

mkdir -p "$state_dir"
state_dir=$(cd "$state_dir" && pwd)
export CONTAINERS_CONF=$state_dir/containers.conf

step_names=()
step_times=()
step_started=0
step_name=""
begin() {
  finish_step
  step_name=$1
  step_started=$(date +%s.%N)
  printf '\n== %s\n' "$1"
}
finish_step() {
  if [ -n "$step_name" ]; then
    step_names+=("$step_name")
    step_times+=("$(awk -v a="$step_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')")
    step_name=""
  fi
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
summary() {
  finish_step
  [ ${#step_names[@]} -gt 0 ] || return 0
  printf '\n%-44s %9s\n' step seconds
  local i
  for i in "${!step_names[@]}"; do printf '%-44s %9s\n' "${step_names[$i]}" "${step_times[$i]}"; done
}

cleanup() {
  local status=$?
  if command -v podman >/dev/null 2>&1 && [ -f "$CONTAINERS_CONF" ]; then
    podman rm -f -t 0 "$smoke-limits" >/dev/null 2>&1 || true
    podman pod rm -f "$smoke" >/dev/null 2>&1 || true
    podman network rm -f "$smoke" >/dev/null 2>&1 || true
  fi
  rm -rf "$state_dir/smoke" "$state_dir/base-rootfs"
  summary
  if [ "$status" -eq 0 ]; then echo "image.sh: passed"; else echo "image.sh: FAILED" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- packages
begin "install podman and debootstrap"
./scripts/install-deps.sh image
[ "$(id -u)" -eq 0 ] || fail "run as root: the images are built and run by root's podman"

# ---------------------------------------------------------------- podman configuration
begin "configure podman for this machine"
# cgroup v2 (cgroup2fs) or v1/hybrid (tmpfs); systemd as cgroup manager and
# journald as events logger only when systemd runs the machine.
cgroup_fs=$(stat -fc %T /sys/fs/cgroup)
case $cgroup_fs in
  cgroup2fs) cgroup_layout="v2 (unified)" ;;
  tmpfs) cgroup_layout="v1$([ -d /sys/fs/cgroup/unified ] && echo ' (hybrid)')" ;;
  *) cgroup_layout=$cgroup_fs ;;
esac
if [ -d /run/systemd/system ]; then
  cgroup_manager=systemd events_logger=journald
else
  cgroup_manager=cgroupfs events_logger=file
fi

write_conf() { # [nofile nproc]
  {
    echo "# Written by scripts/image.sh for this machine: cgroups $cgroup_layout."
    echo "[containers]"
    if [ $# -eq 2 ]; then
      echo "# The limits podman's own processes have here; a container asking for"
      echo "# more fails to start (runc: error setting rlimits, operation not permitted)."
      echo "default_ulimits = [\"nofile=$1:$1\", \"nproc=$2:$2\"]"
    fi
    echo "[engine]"
    echo "runtime = \"runc\""
    echo "cgroup_manager = \"$cgroup_manager\""
    echo "events_logger = \"$events_logger\""
    echo "[network]"
    echo "network_backend = \"netavark\""
  } >"$CONTAINERS_CONF.new"
  mv "$CONTAINERS_CONF.new" "$CONTAINERS_CONF"
}
# The ulimits need a look inside a container (below), which needs a base
# image: until then only the rest is written.
if ! grep -q default_ulimits "$CONTAINERS_CONF" 2>/dev/null; then write_conf; fi
echo "$(podman --version): cgroups $cgroup_layout, cgroup_manager $cgroup_manager, events_logger $events_logger"

# ---------------------------------------------------------------- base image
# Base names of the Dockerfile's FROM lines, less its own stages and scratch.
mapfile -t bases < <(awk 'toupper($1) == "FROM" { from[$2] = 1; if (toupper($3) == "AS") stage[$4] = 1 }
  END { for (b in from) if (!(b in stage) && b != "scratch") print b }' Dockerfile | sort)
[ ${#bases[@]} -gt 0 ] || fail "the Dockerfile names no base image"
wanted=()
for name in "${bases[@]}"; do podman image exists "$name" || wanted+=("$name"); done

# Debian entries of apt's sources ("URI SUITE COMPONENT..."), one-line and
# deb822 formats.
apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//p' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = uris = suites = comps = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          key = tolower(line); sub(/:.*/, "", key)
          value = line; sub(/^[^:]*:[[:space:]]*/, "", value)
          if (key == "types") types = value
          else if (key == "uris") uris = value
          else if (key == "suites") suites = value
          else if (key == "components") comps = value
          else if (key == "enabled") enabled = tolower(value)
        }
        if (enabled == "no" || (" " types " ") !~ / deb /) next
        n = split(uris, u, /[[:space:]]+/); m = split(suites, s, /[[:space:]]+/)
        for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) print u[a], s[b], comps
      }' "$f"
  done
}

if [ ${#wanted[@]} -gt 0 ]; then
  begin "make base image ${wanted[*]}"
  . /etc/os-release
  codename=${VERSION_CODENAME:?/etc/os-release names no codename}
  for name in "${wanted[@]}"; do
    case ${name##*:} in
      "$VERSION_ID" | "$VERSION_ID"-* | "$codename" | "$codename"-*) ;;
      *) fail "$name is not Debian $VERSION_ID ($codename) like this machine: make it another way" ;;
    esac
  done
  mapfile -t sources < <(apt_sources | awk -v c="$codename" '$2 == c || index($2, c "-") == 1')
  mirror=$(printf '%s\n' "${sources[@]}" | awk -v c="$codename" '$2 == c { print $1; exit }')
  [ -n "$mirror" ] || fail "no apt source for $codename in /etc/apt/sources.list*"
  echo "debootstrap $codename from $mirror"
  rootfs=$state_dir/base-rootfs
  rm -rf "$rootfs"
  debootstrap --variant=minbase "$codename" "$rootfs" "$mirror" >"$state_dir/debootstrap.log" 2>&1 ||
    { tail -n 20 "$state_dir/debootstrap.log" >&2; fail "debootstrap (log: $state_dir/debootstrap.log)"; }
  # apt in the image reaches the same archive, updates and security included.
  printf 'deb %s\n' "${sources[@]}" >"$rootfs/etc/apt/sources.list"
  rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/* "$rootfs"/var/log/*.log
  first=${wanted[0]}
  tar --numeric-owner -C "$rootfs" -c . |
    podman import --change 'CMD ["/bin/bash"]' --message "debootstrap --variant=minbase $codename $mirror" - "$first" >/dev/null
  for name in "${wanted[@]:1}"; do podman tag "$first" "$name"; done
  rm -rf "$rootfs"
  podman images --format '{{.Repository}}:{{.Tag}} {{.Size}}' | grep -F -e "${wanted[0]#*/}" || true
fi

if ! grep -q default_ulimits "$CONTAINERS_CONF"; then
  begin "read the limits podman's processes get"
  # Podman lowers its own limits below the host's hard ones (it caps the
  # processes at 32768), and every container's process inherits them from
  # conmon: a container asking for more cannot start. Read them off the
  # conmon of a container started with small limits.
  podman run -d --rm --pull=never --network none --name "$smoke-limits" \
    --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 "${bases[0]}" sleep 60 >/dev/null
  limits=$(cat "/proc/$(podman inspect --format '{{.State.ConmonPid}}' "$smoke-limits")/limits")
  podman rm -f -t 0 "$smoke-limits" >/dev/null
  nofile=$(awk '/^Max open files/ { print $5 }' <<<"$limits")
  nproc=$(awk '/^Max processes/ { print $4 }' <<<"$limits")
  [ "$nofile" = unlimited ] && nofile=1048576
  [ "$nproc" = unlimited ] && nproc=4194304
  echo "open files $nofile, processes $nproc (this shell's hard limits: $(ulimit -Hn), $(ulimit -Hu))"
  write_conf "$nofile" "$nproc"
fi
grep default_ulimits "$CONTAINERS_CONF"

# ---------------------------------------------------------------- build
begin "build $image"
nice -n "$niceness" podman build --pull=never --layers -t "$image" .
begin "build $backend_image (stage dev-backend)"
nice -n "$niceness" podman build --pull=never --layers --target dev-backend -t "$backend_image" .

begin "image sizes and contents"
size_of() { podman image inspect --format '{{.Size}}' "$1"; }
image_bytes=$(size_of "$image")
backend_bytes=$(size_of "$backend_image")
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
root=$(podman image mount "$image")
files=$(cd "$root" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort)
podman image unmount "$image" >/dev/null
echo "$image: $(mb "$image_bytes") MB, $(grep -c -v '/$' <<<"$files") files and links:"
grep -v '/$' <<<"$files" | grep -v -E '^(usr/)?lib(64)?/' | sed 's/^/  /'
echo "  and $(grep -c -E '^(usr/)?lib(64)?/.+[^/]$' <<<"$files") shared libraries and links under /usr/lib, /usr/lib64"
echo "$backend_image: $(mb "$backend_bytes") MB"
if grep -q -E '^(usr/)?s?bin/' <<<"$files"; then fail "$image holds programs besides the service"; fi
[ "$image_bytes" -le $((max_mb * 1048576)) ] || fail "$image is $(mb "$image_bytes") MB, more than $max_mb MB"

# ---------------------------------------------------------------- smoke test
begin "smoke test: start the pod"
podman pod rm -f "$smoke" >/dev/null 2>&1 || true
podman network rm -f "$smoke" >/dev/null 2>&1 || true
mkdir -p "$state_dir/smoke/etc"
# The configuration the ConfigMap carries: the block under its key.
awk -v key="$config_key: |" '
  !on { i = index($0, key); if (i && substr($0, 1, i - 1) ~ /^ *$/) { on = 1; key_indent = i - 1 } next }
  NF { match($0, /^ */); if (RLENGTH <= key_indent) exit; if (!indent) indent = RLENGTH }
  { print substr($0, indent + 1) }
' "$manifest" >"$state_dir/smoke/etc/$config_key"
[ -s "$state_dir/smoke/etc/$config_key" ] || fail "no $config_key in the ConfigMap of $manifest"
yaml_value() { # KEY [BLOCK]: a scalar at the top of the configuration or in a top-level block
  awk -v k="$1" -v p="${2:-}" '
    { line = $0; sub(/[[:space:]]+#.*$/, "", line) }
    line ~ /^[^[:space:]]/ { top = line; sub(/:.*/, "", top) }
    match(line, /^[[:space:]]*[^:[:space:]]+:/) {
      indented = line ~ /^[[:space:]]/
      name = substr(line, 1, RLENGTH - 1); gsub(/^[[:space:]]+/, "", name)
      if (tolower(name) != tolower(k)) next
      if (p == "" ? indented : (!indented || tolower(top) != tolower(p))) next
      v = substr(line, RLENGTH + 1); gsub(/^[[:space:]"'\'']+|[[:space:]"'\'']+$/, "", v); print v; exit
    }' "$state_dir/smoke/etc/$config_key"
}
port=$(yaml_value Port)
diag_port=$(yaml_value Port DevServer)
diag_port=${diag_port:-6060}
health_path=$(yaml_value HealthPath DevServer)
health_path=${health_path:-/healthz}
metrics_path=$(yaml_value MetricsPath DevServer)
metrics_path=${metrics_path:-/metrics}
target=$(yaml_value target cascading-grpc)
backend_host=${target%:*}
echo "ConfigMap configuration: port $port, diagnostics $diag_port ($health_path, $metrics_path), backend $target"

podman network create "$smoke" >/dev/null
podman pod create --name "$smoke" --network "$smoke" --add-host "$backend_host:127.0.0.1" \
  -p "127.0.0.1::$port" -p "127.0.0.1::$diag_port" >/dev/null
restricted=(--read-only --read-only-tmpfs=false --user 10001:10001 --cap-drop all
  --security-opt no-new-privileges)
podman run -d --pull=never --pod "$smoke" --name "$smoke-backend" "${restricted[@]}" \
  "$backend_image" --listen "127.0.0.1:${target##*:}" >/dev/null
podman run -d --pull=never --pod "$smoke" --name "$smoke-service" "${restricted[@]}" \
  --tmpfs /tmp:rw,mode=1777 --tmpfs /app/logs:rw,mode=1777 --tmpfs /app/uploads:rw,mode=1777 \
  -v "$state_dir/smoke/etc:/app/etc:ro" "$image" -f "/app/etc/$config_key" >/dev/null
infra=$(podman pod inspect --format '{{.InfraContainerID}}' "$smoke")
published() { podman port "$infra" "$1/tcp" | head -n 1 | sed 's/.*://'; }
api=127.0.0.1:$(published "$port")
diag=127.0.0.1:$(published "$diag_port")
echo "service on $api, diagnostics on $diag"
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$diag$health_path")" = 200 ] && break
  if [ "$(podman inspect --format '{{.State.Running}}' "$smoke-service")" != true ]; then
    podman logs "$smoke-service" >&2
    fail "the service ended at start"
  fi
  sleep 0.2
done

begin "smoke test: the tour through the published port"
checks=0
expect() { # NAME TEXT CURL-ARGS...: the answer must be HTTP 200 and hold TEXT
  local name=$1 text=$2 out code
  shift 2
  out=$(curl -s -w '\n%{http_code}' --max-time 10 "$@") || fail "$name: curl $*"
  code=${out##*$'\n'}
  body=${out%$'\n'*}
  [ "$code" = 200 ] || fail "$name: HTTP $code: $body"
  grep -q -F -- "$text" <<<"$body" || fail "$name: no '$text' in: $body"
  checks=$((checks + 1))
  printf '  %-44s %s\n' "$name" "$(head -c 100 <<<"$body" | tr '\n' ' ')"
}
ok='"code":0,'
json() { # NAME METHOD PATH BODY
  expect "$1" "$ok" -X "$2" "$api$3" -H 'Content-Type: application/json' -d "$4"
}
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$body"; }
expect "current node" '"node_id":"east"' "$api/v1/nodes/current?details_required=true"
json "contract: apply to join east" POST /v1/contracts \
  '{"source_meta":{"address":"10.70.0.1","port":"9443","name":"Dock"},"target_meta":{"address":"10.20.0.1","port":"9443"}}'
id=$(field contract_id)
json "contract: accept" PUT "/v1/contracts/$id/accept" '{"contract_id":"'"$id"'"}'
key=$(field public_key)
json "contract: confirm" PUT "/v1/contracts/$id/confirm" '{"contract_id":"'"$id"'","public_key":"'"$key"'"}'
expect "contract: completed" '"contract_status":6' "$api/v1/contracts/$id"
json "trust: create" POST /v1/contracts/trust '{"node_id":"east-a","audit_node_ids":["root"],"apply_message":"share"}'
trust=$(field contract_id)
json "trust: accept" POST /v1/contracts/trust/accept '{"contract_id":"'"$trust"'"}'
json "trust: pre-remove" DELETE /v1/contract/trust/pre '{"contract_id":"'"$trust"'"}'
json "trust: reject removal" DELETE /v1/contract/trust/reject '{"contract_id":"'"$trust"'"}'
expect "trust: listed" "\"id\":\"$trust\"" "$api/v1/contracts?filter_option.contract_id_filters=$trust"
for view in connect/unconfirmed trust/source trust/target trust/audit/confirmed trust/audit/unconfirmed; do
  expect "view $view" "$ok" "$api/v2/contract/$view?offset=0&limit=10"
done
expect "children" '"east-b"' "$api/v2/node/children/info?offset=0&limit=10"
expect "parent" "$ok" "$api/v2/node/parent/info"
expect "untrusted" "$ok" "$api/v2/node/untrusted"
json "node: check removal" POST /v1/node/checkremove '{"node_id":"east-b"}'
json "node: pre-remove" DELETE /v1/node/pre '{"node_id":"east-b"}'
json "node: reject removal" DELETE /v1/node/reject '{"node_id":"east-b"}'
expect "invoke proxy to the service itself" '"node_id":"east"' \
  "$api/v1/invokes/http/nodes/east-a?serviceName=self&servicePort=$port&serviceApiPath=/v1/nodes/current%3Fdetails_required%3Dtrue"
expect "upload (to /app/uploads)" ok -F "file=@$manifest" "$api/v2/process/formdata"
expect "Accept-Language: zh-CN" '节点不存在' -H 'Accept-Language: zh-CN' "$api/v1/nodes?id=nope"
expect "health on the diagnostics port" OK "$diag$health_path"
expect "metrics on the diagnostics port" 'qel_http_requests_total{method="GET",route="/v1/nodes/current",code="200"}' \
  "$diag$metrics_path"
echo "$checks answers checked"

begin "smoke test: user, read-only root, SIGTERM drain"
pid=$(podman inspect --format '{{.State.Pid}}' "$smoke-service")
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
[ "$uid" = 10001 ] || fail "the service runs as uid $uid, not 10001"
[ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$smoke-service")" = true ] ||
  fail "the root file system is writable"
echo "service process $pid runs as uid $uid on a read-only root"
stop_started=$(date +%s.%N)
podman stop "$smoke-service" >"$state_dir/smoke/stop.log" 2>&1 &
stopper=$!
health=""
for _ in $(seq 50); do
  health=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$diag$health_path" || true)
  [ "$health" = 503 ] && break
  sleep 0.1
done
[ "$health" = 503 ] || fail "the health path answered $health after the stop signal, not 503"
echo "health path answers 503 after SIGTERM"
expect "served while draining" '"node_id":"east"' "$api/v1/nodes/current?details_required=true"
wait "$stopper" || { cat "$state_dir/smoke/stop.log" >&2; fail "podman stop"; }
stop_seconds=$(awk -v a="$stop_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
status=$(podman inspect --format '{{.State.ExitCode}}' "$smoke-service")
podman logs "$smoke-service" 2>&1 | tail -n 4 | sed 's/^/  | /'
if grep -q -i kill "$state_dir/smoke/stop.log"; then
  cat "$state_dir/smoke/stop.log" >&2
  fail "podman stop had to kill the service"
fi
[ "$status" = 0 ] || fail "the service ended with status $status"
echo "the service drained and ended by itself with status 0 in ${stop_seconds}s"
podman stop "$smoke-backend" >/dev/null
finish_step
echo
echo "$image: $(mb "$image_bytes") MB (at most $max_mb); $backend_image: $(mb "$backend_bytes") MB"
