# The lab's authoritative DNS server for dynamic updates: Knot DNS, on addresses of its own in the
# network's namespace, serving LAB_AUTH_DNS_ZONE with one name, LAB_AUTH_DNS_NAME, that a TSIG key
# made for this lab run may update (its A and AAAA records, nothing else). The zone's
# configuration is the one quarlo(1) gives for Knot. Sourced by quarlo-lab; uses its STATE, NNS,
# say, die and start_in.
#
# Files in $STATE/authdns: update.key (the key, as `keymgr -t` prints it, which knot.conf includes
# and quarlo reads), wrong.key (the same key name with another secret), unknown.key (a key name
# the server does not know), knot.conf, the zone file and Knot's journal.

# Before the wire starts: the silent server's address is a black hole.
auth_dns_wire_rules() {
  [ -n "${LAB_AUTH_DNS:-}" ] || return 0
  echo "$LAB_AUTH_DNS_SILENT drop" >>"$STATE/wire.rules"
  echo "$LAB_AUTH_DNS_SILENT drop" >>"$STATE/wire.live.rules"
}

# After the network's interfaces are up: the keys, the zone and the server.
auth_dns_start() {
  [ -n "${LAB_AUTH_DNS:-}" ] || return 0
  command -v knotd >/dev/null && command -v keymgr >/dev/null ||
    die "the scenario needs Knot DNS (knotd, keymgr): scripts/install-deps installs it"
  local d="$STATE/authdns" i
  mkdir -p "$d/zones" "$d/journal" "$d/run"
  (
    umask 077
    keymgr -t quarlo-update hmac-sha256 >"$d/update.key" &&
      keymgr -t quarlo-update hmac-sha256 >"$d/wrong.key" &&
      keymgr -t quarlo-other hmac-sha256 >"$d/unknown.key"
  ) || die "keymgr could not make the lab's TSIG keys"
  cat >"$d/zones/$LAB_AUTH_DNS_ZONE.zone" <<EOF
\$ORIGIN $LAB_AUTH_DNS_ZONE.
\$TTL 300
@   SOA ns hostmaster 1 3600 600 86400 60
@   NS  ns
ns  A   $LAB_AUTH_DNS
ns  AAAA $LAB_AUTH_DNS6
EOF
  cat >"$d/knot.conf" <<EOF
server:
    rundir: "$d/run"
    listen: [ $LAB_AUTH_DNS@53, $LAB_AUTH_DNS6@53 ]
log:
  - target: stderr
    any: info
database:
    storage: "$d/journal"
include: "$d/update.key"
acl:
  - id: quarlo-update
    key: quarlo-update
    action: update
    update-owner: name
    update-owner-match: equal
    update-owner-name: [$LAB_AUTH_DNS_NAME.]
    update-type: [A, AAAA]
template:
  - id: default
    storage: "$d/zones"
    zonefile-sync: -1
    journal-content: changes
zone:
  - domain: $LAB_AUTH_DNS_ZONE
    acl: quarlo-update
EOF
  ip -n "$NNS" addr add "$LAB_AUTH_DNS/32" dev lo &&
    ip -n "$NNS" addr add "$LAB_AUTH_DNS6/128" dev lo nodad &&
    ip -n "$NNS" addr add "$LAB_AUTH_DNS_SILENT/32" dev lo || die "cannot add the authoritative server's addresses"
  start_in "$NNS" authdns knotd -c "$d/knot.conf"
  AUTH_DNS_PID=$STARTED_PID
}

auth_dns_wait() {
  [ -n "${LAB_AUTH_DNS:-}" ] || return 0
  for i in $(seq 1 200); do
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
