#!/usr/bin/env bash
# The catalogue each quarlo-server instance holds in memory: what a candidate costs (the
# server's RSS with CANDIDATES stored against an empty catalogue, on SQLite), and how long an
# import takes to be served by every instance of three sharing one PostgreSQL database in the
# lab (IMPORTS imports, each timed from the end of the import command to the first /iata reply
# of each instance that lists it). Figures only: never fails on a time.
#
# usage: bench/catalogue_bench.sh [BUILD_DIR]   (default build/release)
# knobs: CANDIDATES (200000), IMPORTS (10); the lab part needs root and is skipped without it
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build/release}
server="$build/quarlo-server"
candidates=${CANDIDATES:-200000}
imports=${IMPORTS:-10}
[ -x "$server" ] || { echo "catalogue_bench: $server is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/quarlo-catalogue-bench-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# RSS in KiB of a server holding the catalogue of $1, once it listens and has answered /ip.
rss_serving() {
  "$server" serve -db "sqlite:$1" -listen http://127.0.0.1:0 2>"$work/serve.log" &
  server_pid=$!
  local base=""
  for _ in $(seq 1 600); do
    base=$(sed -n 's/^quarlo-server: listening on //p' "$work/serve.log")
    [ -n "$base" ] && break
    sleep 0.1
  done
  [ -n "$base" ] || { echo "catalogue_bench: the server did not start: $(cat "$work/serve.log")" >&2; exit 1; }
  awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"
  kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

python3 - "$candidates" >"$work/catalogue.csv" <<'PY'
import sys
codes = ["HKG", "NRT", "SIN", "LAX", "FRA", "AMS", "SJC", "ICN", "TPE", "SYD"]
print("ip,port,iata,asn,tls,source_port,tcp_delay,speed")
for i in range(int(sys.argv[1])):
    print("104.%d.%d.%d,%d,%s,%d,%s,%d,%d,%d" % (16 + i // 65536, (i // 256) % 256, i % 256, [443, 2053, 80, 8080][i % 4],
          codes[i % len(codes)], [13335, 209242][i % 2], "true" if i % 4 < 2 else "false", 0, 30000000 + i, 0))
PY
"$server" import candidates "$work/catalogue.csv" -db "sqlite:$work/full.db" >/dev/null
"$server" import candidates /dev/null -db "sqlite:$work/empty.db" >/dev/null 2>&1 || true
empty=$(rss_serving "$work/empty.db")
full=$(rss_serving "$work/full.db")
awk -v e="$empty" -v f="$full" -v n="$candidates" 'BEGIN {
  printf "catalogue in memory: RSS %.1f MiB empty, %.1f MiB with %d candidates: %.0f bytes a candidate\n",
    e / 1024, f / 1024, n, (f - e) * 1024 / n }'

if [ "$(id -u)" -ne 0 ]; then
  echo "import reaching three instances on one PostgreSQL: skipped (the lab needs root)"
  exit 0
fi
cat >"$work/imports.sh" <<'SH'
set -u
. "$LAB_STATE/lab.env"
db=$(cat "$LAB_STATE/database.url")
url() { awk -F'\t' -v n="$1" '$1 == n { print $2 }' "$LAB_STATE/instances.tsv"; }
for k in $(seq 1 "$1"); do
  code=$(printf 'Z%02d' "$k" | tr 0-9 A-J)
  printf 'ip,port,iata,asn,tls\n198.19.98.%d,443,%s,13335,true\n' "$k" "$code" > new.csv
  quarlo-server import candidates new.csv -db "$db" > /dev/null
  start=$(date +%s%N)
  # Every instance is asked in each round, so none waits for the others to be seen first.
  left="one two three"
  for i in $(seq 1 1000); do
    [ -z "$left" ] && break
    still=""
    for n in $left; do
      if curl -s --max-time 2 -A "QUARLO/$LAB_CLIENT_TOKEN" "$(url $n)/iata" | grep "$code" >/dev/null; then
        echo "$n $((($(date +%s%N) - start) / 1000000))"
      else
        still="$still $n"
      fi
    done
    left=$still
    sleep 0.005
  done
  for n in $left; do echo "$n never"; done
done
SH
out=$(mktemp -d /tmp/quarlo-catalogue-bench-lab-XXXXXX)
lab/quarlo-lab run --name catalogue-bench --out "$out" e2e-shared "$build" -- bash "$work/imports.sh" "$imports" \
  >"$work/lab.txt" 2>&1 || { echo "catalogue_bench: the lab run failed:"; tail -n 5 "$work/lab.txt"; exit 1; }
sort -t' ' -k2 -n "$work/lab.txt" | awk -v n="$imports" '
  $2 ~ /^[0-9]+$/ { v[++c] = $2 } $2 == "never" { never++ }
  END {
    printf "import served by each of 3 instances on one PostgreSQL (%d imports): ", n
    if (c == 0) { print "never"; exit }
    printf "median %d ms, p90 %d ms, max %d ms", v[int((c + 1) / 2)], v[int(c * 0.9 + 0.5)], v[c]
    printf " (each includes one request over the lab wire, whose round trips to the instances are 8 to 24 ms)"
    if (never) printf ", %d never", never
    print ""
  }'
rm -rf "$out"
