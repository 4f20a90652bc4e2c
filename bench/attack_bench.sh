#!/usr/bin/env bash
# quarlo-server under attack from one host: each attack runs against a server at its defaults
# while a legitimate client at another address measures the success rate and p50/p99 latency of
# an upload, a feed lookup, a page lookup, a cached /ip filter (at most 1,000 candidates) and
# /ping. The attacks: request bodies declared and never sent, wrong codes (from the user's own
# address, then from 100,000 addresses), connections from one IPv6 /56 and idle connections to
# the metrics listener, uncached catalogue filters of a 200,000-candidate catalogue, and
# uploads of over-long fields (with the database size after them). Everything runs inside a
# network namespace of its own, where 2001:db8::/32 is routed locally and nowhere else; the
# attackers' IPv6 blocks come from several /48s of it, their IPv4 addresses from 127.0.0.0/8.
# Prints figures; never fails on a time.
#
# usage: bench/attack_bench.sh [BUILD_DIR]   (default build/release; needs root for the namespace)
# knobs: ATTACK_SECONDS (12), CANDIDATES (200000), FLOOD_ADDRESSES (100000), ATTACKS (all of them:
#   none bodies wrong-codes-own wrong-codes-flood connections catalogue record-size)
set -euo pipefail

build=${1:-build/release}
server="$(cd "$(dirname "$build/quarlo-server")" && pwd)/quarlo-server"
seconds=${ATTACK_SECONDS:-12}
candidates=${CANDIDATES:-200000}
flood=${FLOOD_ADDRESSES:-100000}
here=$(cd "$(dirname "$0")" && pwd)

[ -x "$server" ] || { echo "attack_bench: $server is not built" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "attack_bench: skipped, a network namespace needs root" >&2; exit 0; }
command -v python3 >/dev/null || { echo "attack_bench: python3 is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/quarlo-attack-bench-XXXXXX)
ns="qattack$$"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" -6 route add local 2001:db8::/32 dev lo
ip netns exec "$ns" sysctl -qw net.ipv6.ip_nonlocal_bind=1 net.ipv4.ip_local_port_range="10000 65000" \
  net.core.somaxconn=4096
in_ns() { ip netns exec "$ns" "$@"; }

awk -v n="$candidates" 'BEGIN {
  srand(7); split("HKG NRT KIX SIN ICN TPE SYD BOM DXB FRA AMS LHR CDG MAD LAX SJC SEA ORD DFW EWR IAD YYZ GRU JNB", c, " ");
  split("443 2053 2083 2087 2096 8443 80 8080 8880 2052", p, " "); split("13335 209242 132892 395747", a, " ");
  print "ip,port,iata,asn,tls,source_port,tcp_delay,speed";
  for (i = 0; i < n; i++) {
    b = (i % 2 == 0) ? 104 * 16777216 + 16 * 65536 : 172 * 16777216 + 64 * 65536; x = b + int(i / 2) + 1;
    port = p[1 + int(rand() * 10)];
    printf "%d.%d.%d.%d,%s,%s,%s,true,%d,%d,%d\n", int(x / 16777216), int(x / 65536) % 256, int(x / 256) % 256, x % 256,
      port, c[1 + int(rand() * 24)], a[1 + int(rand() * 4)], 40000 + int(rand() * 20000), 5000000 + int(rand() * 300000000), int(rand() * 80000) }
}' > "$work/candidates.csv"

db="sqlite:$work/quarlo.db"
"$server" import candidates "$work/candidates.csv" -db "$db" >/dev/null

export QUARLO_SUB_TOKEN=3f2a9c1e-7b4d-4e8f-a1c2-5d6e7f8a9b0c
ulimit -n "$(ulimit -Hn)"
port=2052
metrics_port=9109
# Each attack gets a fresh server (at its defaults) so none inherits another's state.
start_server() {
  in_ns "$server" serve -db "$db" -listen "http://127.0.0.1:$port" -listen "http://[2001:db8:ffff::1]:$port" \
    -metrics-listen "http://127.0.0.1:$metrics_port" >>"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 300); do
    in_ns python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "attack_bench: the server did not start" >&2; tail -5 "$work/server.log" >&2; exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

echo "attack_bench: $server, $candidates candidates, ${seconds}s per attack, legitimate client 127.200.0.1"
printf '%-34s %-12s %8s %9s %9s\n' "attack" "request" "success" "p50 ms" "p99 ms"
for attack in ${ATTACKS:-none bodies wrong-codes-own wrong-codes-flood connections catalogue record-size}; do
  start_server
  in_ns python3 "$here/attack_bench.py" "$attack" "$port" "$metrics_port" "$seconds" "$flood" "$work"
  stop_server
done
