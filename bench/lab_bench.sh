#!/usr/bin/env bash
# The lab's benchmarks: the real quarlo binary in the simulated network, against the truth.
# Prints figures; never fails on a time.
#   - the wire: what it adds to a connect with 1,000 handshakes a second going through it;
#   - the connectivity phase for 2,000 TLS candidates 40 ms away with -max 500 on 1, 2 and all
#     threads, against its lower bound: the per-probe critical path of connects, handshakes and
#     requests times ceil(candidates / max), or quarlo's CPU time over the cores if that is more;
#   - measured TcpDuration minus the true round trip;
#   - measured download speed of paced edges against their true bandwidth (5 s downloads);
#   - quarlo's peak memory.
# The figures belong to this machine at this moment: other work on it shows up in them.
#
# usage: bench/lab_bench.sh [BUILD_DIR]   (default build/release; needs root)
set -euo pipefail

# shellcheck source=bench/lab_start.sh
source "$(dirname "$0")/lab_start.sh"
LAB="$REPO/lab/quarlo-lab"
TOOL="$BUILD/lab/quarlo-lab-tool"
[ -x "$TOOL" ] || { echo "lab_bench: $TOOL is not built" >&2; exit 1; }
OUT=$(mktemp -d /tmp/quarlo-lab-bench.XXXXXX)

field() {  # FILE KEY: a number from a one-line JSON object
  sed -n "s/.*\"$2\":\([-0-9.]*\).*/\1/p" "$1"
}

echo "== wire: 1,000 connects a second for 10 s to an edge 20 ms away"
"$LAB" run --name bench-wire --out "$OUT/wire" bench-wire "$BUILD" -- sh -c '
  wire=$(head -n1 "$LAB_STATE/wire.ready")
  kill -USR1 "$wire"; sleep 0.3   # the lateness figures start afresh here
  quarlo-lab-tool connect-load 198.19.1.1 80 1000 10 20
  kill -USR1 "$wire"; sleep 0.3
  cp "$LAB_STATE/wire.stats" wire.stats' 2>/dev/null | sed 's/^/  /'
if [ -f "$OUT/wire/wire.stats" ]; then
  s="$OUT/wire/wire.stats"
  echo "  the wire's own lateness (packet released after its due time), $(field "$s" packets) packets:" \
    "p50 $(field "$s" late_p50_us) µs, p99 $(field "$s" late_p99_us) µs, p99.9 $(field "$s" late_p999_us) µs, max $(field "$s" late_max_us) µs"
fi

echo
# A TLS probe's critical path is 10 round trips: the connect; the trace over it (handshake,
# request); the source-port check (connect, handshake, request); the WebSocket check (connect,
# handshake, upgrade, echo). ceil(2000 / 500) = 4 waves. The CPU bound is quarlo's CPU time
# spread over the cores; the phase cannot end before the larger of the two.
for threads in $(printf '%s\n' 1 2 "$(nproc)" | sort -nu); do
  echo "== connectivity phase: 2,000 TLS candidates 40 ms away, -max 500, no speed test, QUARLO_THREADS=$threads"
  "$LAB" run --name bench-conn --out "$OUT/conn$threads" bench-connectivity "$BUILD" -- \
    bash -c "QUARLO_THREADS=$threads quarlo-lab-tool stamp quarlo -gui=false -max 500 -speedtest 0; times" \
    >"$OUT/conn$threads.txt" 2>/dev/null || true
  # The phase starts once the location table is in and ends with the bar's final line.
  start=$(grep 'locations.json' "$OUT/conn$threads.txt" | tail -n1 | cut -d' ' -f1)
  end=$(grep '连通性检测' "$OUT/conn$threads.txt" | tail -n1 | cut -d' ' -f1)
  # `times` ends the output: the shell's own times, then its children's (quarlo's) user and system.
  cpu=$(tail -n1 "$OUT/conn$threads.txt" | awk '{
    n = 0
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] }
    print n
  }')
  awk -v s="${start:-0}" -v e="${end:-0}" -v cpu="${cpu:-0}" -v cores="$(nproc)" 'BEGIN {
    latency = 4 * 10 * 0.040
    machine = cpu / cores
    bound = latency > machine ? latency : machine
    if (e > s) printf "  wall time %.3f s; latency bound %.3f s, quarlo CPU %.2f s (%.2f ms per probe) / %d cores = %.3f s; ratio to the larger %.2f\n", e - s, latency, cpu, cpu / 2000 * 1000, cores, machine, (e - s) / bound
    else print "  no phase timing (did quarlo run?)"
  }'
  grep '^# exit' "$OUT/conn$threads.txt" | sed 's/^# /  quarlo: /'
  if [ -f "$OUT/conn$threads/result/AS0-0-0.csv" ]; then
    "$TOOL" report "$OUT/conn$threads/lab-truth.json" "$OUT/conn$threads/result/AS0-0-0.csv" --top 0 |
      grep -E '^(candidates|TCP time)' | sed 's/^/  /'
  fi
  echo
done

echo "== speed: 20 edges paced at 1 to 80 MB/s, 10 to 120 ms away, 5 s downloads, 5 workers"
"$LAB" run --name bench-speed --out "$OUT/speed" bench-speed "$BUILD" -- \
  quarlo-lab-tool stamp quarlo -gui=false >"$OUT/speed.txt" 2>/dev/null || true
grep '^# exit' "$OUT/speed.txt" | sed 's/^# /  quarlo: /'
if [ -f "$OUT/speed/result/AS0-0-0.csv" ]; then
  "$TOOL" report "$OUT/speed/lab-truth.json" "$OUT/speed/result/AS0-0-0.csv" --top 20 | sed 's/^/  /'
fi
echo
echo "(outputs and the lab's logs: $OUT)"
