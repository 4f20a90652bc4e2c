# The watch test's script, run in the lab's client namespace: the watch runs while the lab changes
# the network under it. Every step waits for what it expects, within a bound; `mark` splits the
# output into the phases the test reads.
mark() { echo "== $1 ==" >> watch.txt; }
# waitnew PATTERN SECONDS: until one line more than now holds PATTERN.
waitnew() {
  want=$(( $(grep -c -- "$1" watch.txt) + 1 )); i=0
  while [ "$(grep -c -- "$1" watch.txt)" -lt $want ]; do
    i=$((i + 1)); [ $i -gt "$2" ] && return 1; sleep 1
  done
}
# Every edge's bandwidth moved at random by up to ten per cent of its plan.
noise() {
  quarlo-lab-tool alter "$LAB_STATE" $(python3 -c '
import json, random
for e in json.load(open("lab-truth.json"))["edges"]:
    print("bandwidth", e["ip"], "%.3f" % random.uniform(0.9, 1.1))')
}
: > watch.txt
quarlo -gui=false -gost -sub -dns "$LAB_AUTH_DNS" -dns-name "$LAB_AUTH_DNS_NAME" \
  -dns-key "$LAB_AUTH_DNS_KEYS/update.key" -watch 10s -watch-top 1 -watch-sample 1s \
  -notify "$LAB_NOTIFY_URL" >> watch.txt 2>&1 &
pid=$!
waitnew 开始监视 90 || { kill $pid; exit 1; }
mark noise
kill -HUP $pid
for n in 1 2 3 4 5; do noise; sleep 10; done
mark slow
quarlo-lab-tool alter "$LAB_STATE" bandwidth all 1 bandwidth 198.19.40.1 0.2
waitnew 更换发布的IP 60
sleep 3
mark down
quarlo-lab-tool alter "$LAB_STATE" down
sleep 30
quarlo-lab-tool alter "$LAB_STATE" up
mark up
waitnew 检查正常 90
mark kill
quarlo-lab-tool alter "$LAB_STATE" kill 2001:2::40:1
waitnew 更换发布的IP 60
sleep 3
mark term
kill -TERM $pid
t0=$(date +%s%N); wait $pid; echo $? > status
echo $(( ($(date +%s%N) - t0) / 1000000 )) > stop-ms
