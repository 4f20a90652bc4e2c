#!/usr/bin/env bash
# The scan's benchmark: `quarlo-server scan` of 65,536 addresses in the lab (a /112 whose every
# address is a plain edge 20 ms away, scenario bench-scan), beside the engine's own connectivity
# phase on the same addresses (`quarlo -f LIST -speedtest 0`), both with the same -max:
#   - wall time and addresses per second; for the engine, its connectivity phase alone;
#   - CPU per address of each process (user + system), and peak memory;
#   - what the lab itself spent meanwhile (the wire and the edge farm), since it shares the cores.
# The goal it reports against: the whole scan within 1.2x of the engine's phase, at most 64 MiB.
# Prints figures; never fails on a time. The figures belong to this machine at this moment.
#
# usage: bench/scan_bench.sh [BUILD_DIR]   (default build/release; needs root)
#        SCAN_BENCH_MAX=N sets -max (default 500)
set -euo pipefail

# shellcheck source=bench/lab_start.sh
source "$(dirname "$0")/lab_start.sh"
MAX=${SCAN_BENCH_MAX:-500}
[[ "$MAX" =~ ^[1-9][0-9]*$ ]] || { echo "scan_bench: SCAN_BENCH_MAX must be a positive number" >&2; exit 2; }
OUT=$(mktemp -d /tmp/quarlo-scan-bench.XXXXXX)

# Runs in the client's namespace. Each side gets the same list of 65,536 lines, one address each
# (a CIDR line would lose the block's lowest and highest address to sampling).
# shellcheck disable=SC2016
script='set -u
max=$1
for i in $(seq 0 65535); do printf "2001:2::b:%x asn=13335\n" "$i"; done > list
lab=$(basename "$LAB_STATE")
wire=$(head -n1 "$LAB_STATE/wire.ready")
farm=
# (a process name keeps 15 characters)
for p in $(ip netns pids "ql-$lab-n"); do [ "$(cat /proc/$p/comm)" = quarlo-lab-edge ] && farm=$p; done
ticks() { awk "{ print \$14 + \$15 }" "/proc/$1/stat" 2>/dev/null || echo 0; }
# NAME COMMAND...: the command time-stamped into NAME.txt, its CPU seconds into NAME.cpu, the
# lab'"'"'s CPU ticks meanwhile into NAME.lab
measure() {
  local name=$1 w0 f0
  shift
  w0=$(ticks "$wire"); f0=$(ticks "${farm:-0}")
  bash -c "quarlo-lab-tool stamp \"\$@\" > $name.txt 2>&1; times" _ "$@" | tail -n1 > "$name.cpu"
  echo "$(($(ticks "$wire") - w0)) $(($(ticks "${farm:-0}") - f0))" > "$name.lab"
}
measure engine quarlo -gui=false -f list -port 2052 -speedtest 0 -max "$max"
measure scan quarlo-server scan -db sqlite:scan.db -ranges list -ports 2052 -allow-reserved -max "$max" \
  -trace-host "$LAB_SPEEDTEST_HOST" -portcheck-host "$LAB_PORTCHECK_HOST"
quarlo-server export candidates catalogue.csv -db sqlite:scan.db > export.txt 2>&1 || true
'
echo "== 65,536 plain edges 20 ms away (one /112), -max $MAX: the engine's connectivity phase, then the scan"
"$REPO/lab/quarlo-lab" run --name bench-scan --out "$OUT" bench-scan "$BUILD" -- bash -c "$script" _ "$MAX" \
  >"$OUT/run.txt" 2>&1 || { echo "  the lab run failed:"; tail -n 5 "$OUT/run.txt" | sed 's/^/  /'; }

cpu() {  # NAME: seconds of user + system time from `times`' children line
  awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } print n }' "$OUT/$1.cpu" 2>/dev/null
}
stamp() {  # NAME PATTERN: the time stamp of the last line with PATTERN
  grep -a "$2" "$OUT/$1.txt" 2>/dev/null | tail -n1 | cut -d' ' -f1
}
exitLine() { grep -a '^# exit' "$OUT/$1.txt" 2>/dev/null | tail -n1; }
ticksPerSecond=$(getconf CLK_TCK)

engineStart=$(stamp engine 'locations.json')
engineEnd=$(stamp engine '连通性检测')
engineFound=$(($(wc -l <"$OUT/result/list-list.csv" 2>/dev/null || echo 1) - 1))
scanFound=$(($(wc -l <"$OUT/catalogue.csv" 2>/dev/null || echo 1) - 1))
awk -v engineExit="$(exitLine engine)" -v scanExit="$(exitLine scan)" \
  -v es="${engineStart:-0}" -v ee="${engineEnd:-0}" -v ecpu="$(cpu engine)" -v scpu="$(cpu scan)" \
  -v elab="$(cat "$OUT/engine.lab" 2>/dev/null)" -v slab="$(cat "$OUT/scan.lab" 2>/dev/null)" -v hz="$ticksPerSecond" \
  -v efound="$engineFound" -v sfound="$scanFound" -v cores="$(nproc)" 'BEGIN {
  n = 65536
  # "# exit 0 after 77.387 s, peak memory 63992 KiB"
  split(engineExit, e, " "); split(scanExit, s, " ")
  if (e[5] == "" || s[5] == "") { print "  no figures: a run did not finish (outputs below)"; exit }
  phase = ee - es
  printf "  engine (quarlo -f): exit %s, %d working; process %.1f s, connectivity phase %.1f s = %.0f addresses/s; CPU %.1f s = %.0f µs per address; peak %.1f MiB\n", e[3], efound, e[5], phase, n / phase, ecpu, ecpu / n * 1e6, e[9] / 1024
  printf "  scan (quarlo-server scan, SQLite): exit %s, %d stored; %.1f s = %.0f addresses/s; CPU %.1f s = %.0f µs per address; peak %.1f MiB\n", s[3], sfound, s[5], n / s[5], scpu, scpu / n * 1e6, s[9] / 1024
  split(elab, el, " "); split(slab, sl, " ")
  printf "  the lab meanwhile (CPU s, wire / edge farm): %.1f / %.1f beside the engine, %.1f / %.1f beside the scan (%d cores)\n", el[1] / hz, el[2] / hz, sl[1] / hz, sl[2] / hz, cores
  printf "  scan time / engine phase %.2f (goal <= 1.2); scan peak %.1f MiB (goal <= 64): %s, %s\n", s[5] / phase, s[9] / 1024, (s[5] / phase <= 1.2 ? "time met" : "time not met"), (s[9] / 1024 <= 64 ? "memory met" : "memory not met")
}'
echo "(outputs and the lab's logs: $OUT)"
