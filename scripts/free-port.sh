# shellcheck shell=bash
# Sourced by the scripts that start programs on loopback.
#
# free_port prints a loopback port nothing listens on. It picks below the
# kernel's range of ephemeral ports (net.ipv4.ip_local_port_range, 32768 up
# by default), where the local end of an outgoing connection can hold a port
# that a connect test does not see and a later bind then fails on.
free_port() {
  local p low
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 100); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no free loopback port found" >&2
  return 1
}
