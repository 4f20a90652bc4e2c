#!/usr/bin/env bash
# The watch over a long run: several hundred checks at a one-second interval in the lab, and the
# resident memory of quarlo after the first ten check rounds and after the last. A watch that runs
# for months must not grow: the goal is the two within 5 %. Prints figures; never fails on them.
#
# usage: bench/watch_bench.sh [BUILD_DIR]   (default build/release; needs root)
set -euo pipefail

# shellcheck source=bench/lab_start.sh
source "$(dirname "$0")/lab_start.sh"
ROUNDS=${WATCH_BENCH_ROUNDS:-60}
OUT=$(mktemp -d /tmp/quarlo-watch-bench.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

# In the client's namespace: -watch-top 4 of both families is eight addresses a round, each a
# probe and a one-second download sample; the resident set is read after round 10 and the last.
cat >"$OUT/bench.sh" <<SCRIPT
rounds() { grep -c 检查正常 watch.txt || true; }
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' /proc/\$1/status; }
quarlo -gui=false -watch 1s -watch-top 4 -watch-sample 1s > watch.txt 2>&1 &
pid=\$!
i=0
while [ "\$(rounds)" -lt 10 ]; do i=\$((i+1)); [ \$i -gt 600 ] && { kill \$pid; exit 1; }; sleep 0.5; done
rss \$pid > rss-first
checks=\$(grep -c ',check,' result/AS0-0-0.watch.csv)
while [ "\$(rounds)" -lt $ROUNDS ]; do i=\$((i+1)); [ \$i -gt 2400 ] && break; sleep 0.5; done
rss \$pid > rss-last
grep -c ',check,' result/AS0-0-0.watch.csv > checks
kill -TERM \$pid; wait \$pid || true
SCRIPT
"$REPO/lab/quarlo-lab" run --name wbench --out "$OUT" e2e-watch "$BUILD" -- sh "$OUT/bench.sh" >/dev/null
first=$(cat "$OUT/rss-first") last=$(cat "$OUT/rss-last") checks=$(cat "$OUT/checks")
rounds=$(grep -c 检查正常 "$OUT/watch.txt" || true)
echo "watch: $checks checks in $rounds rounds at a 1 s interval"
awk -v a="$first" -v b="$last" 'BEGIN {
  printf "resident memory after 10 rounds: %.1f MiB, after the last: %.1f MiB (%+.1f %%; goal: within 5 %%)\n",
    a / 1024, b / 1024, (b - a) * 100 / a }'
