#!/usr/bin/env bash
# The /locations reply of a server with nothing imported (the compiled-in table), fetched once
# as the tool fetches it: bytes on the wire (status line, headers, body) and the time of the
# fetch over loopback, then the tool's decode of it (locations_bench). Prints figures.
#
# usage: bench/locations_bench.sh [BUILD_DIR]   (default build/release)
set -euo pipefail

build=${1:-build/release}
server="$build/quarlo-server"
[ -x "$server" ] || { echo "locations_bench: $server is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/quarlo-locations-bench-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$server" serve -db "sqlite:$work/bench.db" -listen http://127.0.0.1:0 2>"$work/serve.log" &
server_pid=$!
base=""
for _ in $(seq 1 100); do
  base=$(sed -n 's/^quarlo-server: listening on //p' "$work/serve.log" | head -1)
  [ -n "$base" ] && break
  sleep 0.05
done
[ -n "$base" ] || { echo "locations_bench: the server did not start: $(cat "$work/serve.log")" >&2; exit 1; }

for _ in 1 2 3 4 5; do
  curl -s -o /dev/null -A "QUARLO/" -w '%{time_total} %{size_header} %{size_download}\n' "$base/locations"
done | sort -n | awk '{ line[NR] = $0 } END {
  split(line[int((NR + 1) / 2)], m, " ")
  printf "GET /locations: %d bytes on the wire (%d of headers, %d of body), fetched in %.2f ms (median of %d)\n",
         m[2] + m[3], m[2], m[3], m[1] * 1000, NR }'
[ -x "$build/bench/locations_bench" ] && "$build/bench/locations_bench"
