#!/usr/bin/env bash
# quarlo-server throughput: requests per second and p99 latency of
#   GET /ip?ASN=0&Port=0&IATA=0 with 10,000 stored candidates, and GET /ping,
# on SQLite and on PostgreSQL (a throwaway cluster from the distribution's packages), measured
# with wrk over loopback. Prints figures; never fails on a time.
#
# usage: bench/server_bench.sh [BUILD_DIR]   (default build/release)
# knobs: DURATION (10s), CONNECTIONS for /ping (32), IP_CONNECTIONS for /ip (4 and 32),
#        WRK_THREADS (2), WORKERS (4), CANDIDATES (10000)
set -euo pipefail

build=${1:-build/release}
server="$build/quarlo-server"
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
# Each /ip reply is megabytes: with many at once the figure mostly measures loopback copying.
ip_connections=${IP_CONNECTIONS:-4 32}
wrk_threads=${WRK_THREADS:-2}
workers=${WORKERS:-4}
candidates=${CANDIDATES:-10000}

[ -x "$server" ] || { echo "server_bench: $server is not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "server_bench: wrk is not installed (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d /tmp/quarlo-server-bench-XXXXXX)
server_pid=""
pg_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  if [ -n "$pg_pid" ]; then
    kill -INT "$pg_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 10,000 candidates shaped like a real catalogue: two /13 ranges, real ports and colo codes.
awk -v n="$candidates" 'BEGIN {
  srand(7); split("HKG NRT KIX SIN ICN TPE SYD BOM DXB FRA AMS LHR CDG MAD LAX SJC SEA ORD DFW EWR IAD YYZ GRU JNB", c, " ");
  split("443 2053 2083 2087 2096 8443 80 8080 8880 2052", p, " "); split("13335 209242 132892 395747", a, " ");
  print "ip,port,iata,asn,tls,source_port,tcp_delay,speed";
  for (i = 0; i < n; i++) {
    b = (i % 2 == 0) ? 104 * 16777216 + 16 * 65536 : 172 * 16777216 + 64 * 65536; x = b + int(i / 2) + 1;
    port = p[1 + int(rand() * 10)];
    printf "%d.%d.%d.%d,%s,%s,%s,%s,%d,%d,%d\n", int(x / 16777216), int(x / 65536) % 256, int(x / 256) % 256, x % 256,
      port, c[1 + int(rand() * 24)], a[1 + int(rand() * 4)], (port == 80 || port >= 8080 && port != 8443 || port == 2052) ? "false" : "true",
      40000 + int(rand() * 20000), 5000000 + int(rand() * 300000000), int(rand() * 80000) }
}' > "$work/candidates.csv"

# Runs one wrk measurement and prints "<label>  <req/s>  <p99>".
measure() {
  local label=$1 url=$2 conns=$3 out
  out=$(wrk -t"$wrk_threads" -c"$conns" -d"$duration" --timeout 10s --latency "$url")
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  printf '%-44s %10s req/s   p99 %10s   %s\n' "$label, $conns conns" "$rps" "$p99" "$errors"
}

# Imports, serves on a free loopback port, measures both targets, stops the server.
run_backend() {
  local name=$1 db_env=$2
  "$server" import candidates "$work/candidates.csv" -db-env "$db_env" -replace >/dev/null
  "$server" serve -db-env "$db_env" -listen http://127.0.0.1:0 -workers "$workers" 2>"$work/$name.log" &
  server_pid=$!
  local base=""
  for _ in $(seq 1 100); do
    base=$(sed -n 's/^quarlo-server: listening on //p' "$work/$name.log" | head -1)
    [ -n "$base" ] && break
    sleep 0.1
  done
  [ -n "$base" ] || { echo "server_bench: $name server did not start:" >&2; cat "$work/$name.log" >&2; return 1; }
  local bytes
  bytes=$(curl -s --noproxy '*' "$base/ip?ASN=0&Port=0&IATA=0" | wc -c)
  wrk -t1 -c1 -d1s "$base/ping" >/dev/null  # warm up
  local c
  for c in $ip_connections; do
    measure "$name /ip (${candidates}, ${bytes} B)" "$base/ip?ASN=0&Port=0&IATA=0" "$c"
  done
  measure "$name /ping" "$base/ping" "$connections"
  kill "$server_pid"; wait "$server_pid" || true
  server_pid=""
}

echo "quarlo-server on loopback: wrk -t$wrk_threads -d$duration, server -workers $workers, $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg)"

export QUARLO_BENCH_DB="sqlite:$work/bench.db"
run_backend sqlite QUARLO_BENCH_DB

# A throwaway PostgreSQL cluster; PostgreSQL refuses to run as root, so it runs as "postgres".
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [ -z "$pg_bin" ]; then
  echo "postgresql: skipped (no server under /usr/lib/postgresql)"
  exit 0
fi
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || { echo "postgresql: skipped (no postgres user)"; exit 0; }
  as_pg=(setpriv --reuid=postgres --regid=postgres --clear-groups)
  chown postgres: "$work"
fi
password=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "$password" > "$work/pw"
[ "$(id -u)" -eq 0 ] && chown postgres: "$work/pw"
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg" -U quarlo --pwfile="$work/pw" -A scram-sha-256 -E UTF8 --locale=C -N \
  >"$work/initdb.log" 2>&1 || { echo "postgresql: skipped (initdb failed)"; exit 0; }
pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"${as_pg[@]}" "$pg_bin/postgres" -D "$work/pg" -p "$pg_port" -c listen_addresses=127.0.0.1 \
  -c unix_socket_directories="$work" -c max_connections=50 >"$work/postgres.log" 2>&1 &
pg_pid=$!
export QUARLO_BENCH_DB="postgresql://quarlo:$password@127.0.0.1:$pg_port/postgres"
ready=""
for _ in $(seq 1 100); do
  if "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port"; then ready=1; break; fi
  sleep 0.1
done
[ -n "$ready" ] || { echo "postgresql: skipped (server did not start)"; exit 0; }
run_backend postgresql QUARLO_BENCH_DB
