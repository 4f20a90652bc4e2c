# The lab's authoritative DNS server for dynamic updates: Knot DNS on addresses of its own in the
# network's namespace, serving LAB_AUTH_DNS_ZONE, where a TSIG key made for this lab run may
# change the A and AAAA records of LAB_AUTH_DNS_NAME and nothing else. The plan writes its
# configuration (knot.conf, knot.zone) and its addresses; this makes the keys and runs it.
# Sourced by quarlo-lab; uses its STATE, NNS, say, die and start_in.
#
# In $STATE/authdns: update.key (the key, as `keymgr -t` prints it, which knot.conf includes and
# quarlo reads), wrong.key (the same key name with another secret), unknown.key (a key name the
# server does not know), and Knot's journal and control socket.

auth_dns_start() {
  [ -n "${LAB_AUTH_DNS:-}" ] || return 0
  if ! command -v knotd >/dev/null || ! command -v keymgr >/dev/null; then
    die "the scenario needs Knot DNS (knotd, keymgr): scripts/install-deps installs it"
  fi
  local d="$STATE/authdns"
  mkdir -p "$d/journal" "$d/run"
  (
    umask 077
    keymgr -t quarlo-update hmac-sha256 >"$d/update.key" &&
      keymgr -t quarlo-update hmac-sha256 >"$d/wrong.key" &&
      keymgr -t quarlo-other hmac-sha256 >"$d/unknown.key"
  ) || die "keymgr could not make the lab's TSIG keys"
  start_in "$NNS" authdns knotd -c "$STATE/knot.conf"
  AUTH_DNS_PID=$STARTED_PID
}

auth_dns_wait() {
  [ -n "${LAB_AUTH_DNS:-}" ] || return 0
  local _
  for _ in $(seq 1 200); do
    grep -q "server started" "$STATE/authdns.log" 2>/dev/null && return 0
    if ! kill -0 "$AUTH_DNS_PID" 2>/dev/null; then
      say "Knot DNS ended before it was ready:"
      tail -n 20 "$STATE/authdns.log" >&2
      exit 125
    fi
    sleep 0.05
  done
  die "Knot DNS was not ready within 10s"
}
