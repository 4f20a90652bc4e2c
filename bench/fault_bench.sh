#!/usr/bin/env bash
# quarlo-server under load and faults, on PostgreSQL over loopback. While wrk measures /ip (one
# cached filter) and /ping, 500 slowloris connections trickle headers, 200 connections request
# /locations and never read, and random /ip filters keep arriving; midway PostgreSQL is frozen
# (SIGSTOP) for STALL seconds. Prints throughput and p99 before, during and after the stall,
# the server's peak RSS, whether it answers normally afterwards, and how long a SIGTERM during
# a second stall takes to end it. Then subscription storage, on PostgreSQL and on SQLite: uploads
# of SUB_ENTRIES results from SUB_UPLOADERS addresses of 127.0.0.0/8 (a /24 holds 256, so the
# rest come from the next /24; client sockets bound to each address), from as many IPv6
# addresses of one /48 and of one /64 (named by X-Forwarded-For through -trusted-proxy
# 127.0.0.1), with the default caps and with -sub-per-network lifted; prints the rows stored and
# the size of the table and database after. Then, each on a server of its own: 200 connections
# sending 1 MiB bodies to /ping and to the upload (RSS before, at peak, after), 12,000
# long-target requests while nobody reads standard error (RSS) and a SIGTERM then (time to
# exit), and 200 connections from one address past its cap while 127.0.0.2 asks for /ping. Load
# comes from many loopback addresses. Figures only: never fails on a time.
#
# usage: bench/fault_bench.sh [BUILD_DIR]   (default build/release)
# knobs: PHASE (10, seconds per phase), STALL (10), SLOWLORIS (500), NON_READERS (200),
#        WORKERS (4), GRACE (5, the server's -shutdown-grace), SUB_UPLOADERS (300),
#        SUB_ENTRIES (1000, results per upload: -sub-max-entries' default)
set -euo pipefail

build=${1:-build/release}
server="$build/quarlo-server"
phase=${PHASE:-10}
stall=${STALL:-10}
slowloris=${SLOWLORIS:-500}
non_readers=${NON_READERS:-200}
workers=${WORKERS:-4}
grace=${GRACE:-5}
sub_uploaders=${SUB_UPLOADERS:-300}
sub_entries=${SUB_ENTRIES:-1000}

[ -x "$server" ] || { echo "fault_bench: $server is not built" >&2; exit 1; }
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "fault_bench: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -n "$pg_bin" ] || { echo "fault_bench: no PostgreSQL server under /usr/lib/postgresql" >&2; exit 1; }
ulimit -n 8192 2>/dev/null || true

work=$(mktemp -d /tmp/quarlo-fault-bench-XXXXXX)
server_pid="" pg_pid="" load_pid=""
# PostgreSQL and everything it forked, stopped or continued.
pg_signal() {
  [ -n "$pg_pid" ] || return 0
  pkill "-$1" -P "$pg_pid" 2>/dev/null || true
  kill "-$1" "$pg_pid" 2>/dev/null || true
}
cleanup() {
  pg_signal CONT
  for pid in $load_pid $server_pid ${front_pid:-}; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  if [ -n "$pg_pid" ]; then
    kill -INT "$pg_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ---- a throwaway PostgreSQL cluster (as "postgres" when run as root: it refuses root)
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  as_pg=(setpriv --reuid=postgres --regid=postgres --clear-groups)
  chown postgres: "$work"
fi
head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/pw"
[ "$(id -u)" -eq 0 ] && chown postgres: "$work/pw"
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg" -U quarlo --pwfile="$work/pw" -A scram-sha-256 -E UTF8 --locale=C -N \
  >"$work/initdb.log" 2>&1 || { echo "fault_bench: initdb failed" >&2; cat "$work/initdb.log" >&2; exit 1; }
pg_port=$(free_port)
"${as_pg[@]}" "$pg_bin/postgres" -D "$work/pg" -p "$pg_port" -c listen_addresses=127.0.0.1 \
  -c unix_socket_directories="$work" -c max_connections=50 >"$work/postgres.log" 2>&1 &
pg_pid=$!
for _ in $(seq 1 100); do "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" && break; sleep 0.1; done
export QUARLO_BENCH_DB="postgresql://quarlo:$(cat "$work/pw")@127.0.0.1:$pg_port/postgres"

# ---- a catalogue of 5,000 candidates and a location table of 2 MB (a reply worth holding back)
awk 'BEGIN { srand(11); split("HKG NRT SIN FRA AMS LAX SJC", c, " "); split("443 2053 8443 80", p, " ");
  print "ip,port,iata,asn";
  for (i = 1; i <= 5000; i++) printf "104.%d.%d.%d,%s,%s,%d\n", 16 + int(i / 65536), int(i / 256) % 256, i % 256,
    p[1 + int(rand() * 4)], c[1 + int(rand() * 7)], (rand() < 0.7) ? 13335 : 209242 }' > "$work/candidates.csv"
awk 'BEGIN { printf "["; for (i = 0; i < 20000; i++) printf "%s{\"iata\":\"X%05d\",\"lat\":1.5,\"lon\":2.5,\"cca2\":\"ZZ\",\"region\":\"Somewhere far away\",\"city\":\"Town number %d\"}", (i ? "," : ""), i, i; print "]" }' \
  > "$work/locations.json"
"$server" import candidates "$work/candidates.csv" -db-env QUARLO_BENCH_DB >/dev/null
"$server" import locations "$work/locations.json" -db-env QUARLO_BENCH_DB >/dev/null

# Extra arguments go to serve.
start_server() {
  "$server" serve -db-env QUARLO_BENCH_DB -listen http://127.0.0.1:0 -workers "$workers" \
    -shutdown-grace "$grace" "$@" 2>"$work/server.log" &
  server_pid=$!
  base=""
  for _ in $(seq 1 100); do
    base=$(sed -n 's/^quarlo-server: listening on //p' "$work/server.log" | head -1)
    [ -n "$base" ] && break
    sleep 0.1
  done
  [ -n "$base" ] || { echo "fault_bench: the server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
  port=${base##*:}
}
start_server

# ---- the abusive clients, for the whole measured run (bounded by its own deadline)
cat > "$work/load.py" <<'PY'
import random, socket, sys, time
port, slow, still, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
deadline = time.monotonic() + seconds
request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000 + b"\r\n\r\n"
sources = 0
def connect(rcvbuf=None):
    # From 127.0.1.1 on, a few connections per address: the server's per-client cap is not what is measured here.
    global sources
    s = socket.socket()
    if rcvbuf: s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(2)
    sources = (sources + 1) % 10000
    try: s.bind(("127.0.%d.%d" % (1 + sources // 250, 1 + sources % 250), 0)); s.connect(("127.0.0.1", port)); s.setblocking(False); return s
    except OSError: s.close(); return None
def non_reader():
    s = connect(4096)
    if s:
        try: s.send(b"GET /locations HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        except OSError: pass
    return s
trickling = [[connect(), 0] for _ in range(slow)]
silent = [non_reader() for _ in range(still)]
reconnects = 0
filters = 0
while time.monotonic() < deadline:
    for entry in trickling:  # one more header byte each, a new connection when the server gave up
        s, sent = entry
        try:
            if s is None: raise OSError
            s.send(request[sent:sent + 1]); entry[1] = (sent + 1) % len(request)
        except OSError:
            if s: s.close()
            entry[0], entry[1] = connect(), 0; reconnects += 1
    for i, s in enumerate(silent):  # keep 'still' connections holding a /locations reply
        try:
            if s is None or s.recv(1, socket.MSG_PEEK) == b"": raise OSError
        except BlockingIOError: pass
        except OSError:
            if s: s.close()
            silent[i] = non_reader()
    for _ in range(20):  # distinct filters that each answer a tiny reply
        f = connect()
        if f:
            try: f.send(b"GET /ip?ASN=%d&Port=%d&IATA=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % (random.randrange(1, 4294967295), random.randrange(1, 65536))); filters += 1
            except OSError: pass
            f.close()
    time.sleep(0.2)
print(f"load: {slow} slowloris ({reconnects} reconnects), {still} non-readers of /locations, {filters} random /ip filters sent")
PY
measure_s=$((3 * phase + stall + 2))
python3 "$work/load.py" "$port" "$slowloris" "$non_readers" "$measure_s" > "$work/load.txt" 2>&1 &
load_pid=$!
sleep 2

# Runs wrk on /ip and /ping side by side for $phase seconds; prints "<label> <req/s> <p99>" each.
measure() {
  local label=$1 seconds=$2
  wrk -t1 -c16 -d"${seconds}s" --timeout 15s --latency "$base/ip?ASN=13335&Port=443&IATA=0" > "$work/ip.txt" 2>&1 &
  local ip=$!
  wrk -t1 -c16 -d"${seconds}s" --timeout 15s --latency "$base/ping" > "$work/ping.txt" 2>&1
  wait "$ip" || true
  for f in ip ping; do
    printf '%-8s %-6s %10s req/s   p99 %10s   %s\n' "$label" "/$f" \
      "$(awk '/^Requests\/sec:/ {print $2}' "$work/$f.txt")" "$(awk '$1 == "99%" {print $2}' "$work/$f.txt")" \
      "$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' "$work/$f.txt")"
  done
}

echo "quarlo-server fault run: -workers $workers, PostgreSQL on loopback, $(nproc) CPUs, phases ${phase}s, stall ${stall}s"
measure before "$phase"
pg_signal STOP
measure during "$stall"
pg_signal CONT
measure after "$phase"
wait "$load_pid" || true
load_pid=""
cat "$work/load.txt"
echo "peak RSS: $(awk '/^VmHWM/ {print $2, $3}' "/proc/$server_pid/status")"
ping=$(curl -s --noproxy '*' "$base/ping")
as=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "$base/as")
loc=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code} %{size_download}' "$base/locations")
echo "afterwards: /ping $ping, /as $as, /locations $loc bytes"

# ---- SIGTERM while the database is frozen: must end within the grace time
pg_signal STOP
curl -s --noproxy '*' -m 30 -o /dev/null "$base/ip?ASN=209242&Port=80&IATA=HKG" &
curl_pid=$!
sleep 0.5
t0=$(date +%s.%N)
kill -TERM "$server_pid"
for _ in $(seq 1 $(( (grace + 10) * 10 ))); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
t1=$(date +%s.%N)
if kill -0 "$server_pid" 2>/dev/null; then
  echo "SIGTERM during a stall: still running after $((grace + 10)) s (grace ${grace} s)"
else
  wait "$server_pid" && status=0 || status=$?
  server_pid=""
  printf 'SIGTERM during a stall: ended after %.2f s with status %s (grace %s s); last line: %s\n' \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$status" "$grace" "$(tail -1 "$work/server.log")"
fi
pg_signal CONT
wait "$curl_pid" 2>/dev/null || true

# ---- subscription storage: many uploaders of one network, each with a full result list
cat > "$work/uploads.py" <<'PY'
import http.client, json, sys, time
port, token, kind, count, entries = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
body = json.dumps([{"Ip": "104.16.%d.%d" % (i // 256, i % 256), "Port": 443, "SourcePort": 0, "TLS": True,
                    "DataCenter": "HKG", "Region": "Asia Pacific", "Country": "HK", "City": "Hong Kong",
                    "TcpDuration": 35000000, "DownloadSpeed": 2048.5} for i in range(entries)], separators=(",", ":"))
def client(i):  # (address to bind, X-Forwarded-For)
    if kind == "v4": return ("127.0.%d.%d" % (5 + i // 256, i % 256), None)
    if kind == "v6-48": return ("127.0.0.1", "2001:2:0:%x::1" % (i + 1))
    return ("127.0.0.1", "2001:2:0:1::%x" % (i + 1))  # v6-64
statuses, codes, start = {}, set(), time.monotonic()
for i in range(count):
    source, forwarded = client(i)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
    headers = {"X-Forwarded-For": forwarded} if forwarded else {}
    try:
        c.request("POST", "/sub-%s/ip" % token, body, headers)
        r = c.getresponse()
        reply = r.read()
        statuses[r.status] = statuses.get(r.status, 0) + 1
        if r.status == 200: codes.add(json.loads(reply)["sub_link"])
    except OSError as e:
        statuses[type(e).__name__] = statuses.get(type(e).__name__, 0) + 1
    finally:
        c.close()
elapsed = time.monotonic() - start
served = 0
for code in codes:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", "/sub/" + code)
        served += c.getresponse().status == 200
    except OSError:
        pass
    finally:
        c.close()
print("%d uploads of %d bytes in %.1f s, statuses %s, %d distinct codes, %d still served" % (
    count, len(body), elapsed, " ".join("%s:%s" % kv for kv in sorted(statuses.items(), key=str)), len(codes),
    served), end="")
PY
sub_token=3f2a9c1e-7b4d-4e8f-a1c2-5d6e7f8a9b0c
psql_bench() { PGPASSWORD=$(cat "$work/pw") "$pg_bin/psql" -h 127.0.0.1 -p "$pg_port" -U quarlo -At "$@"; }
kib() { awk -v b="$1" 'BEGIN { printf "%.0f KiB", b / 1024 }'; }
# Rows and sizes of the database QUARLO_BENCH_DB names ($1: its PostgreSQL name, or empty for SQLite).
sub_figures() {
  if [ -n "$1" ]; then
    local row
    row=$(psql_bench -d "$1" -F ' ' -c "SELECT count(*), pg_total_relation_size('subscriptions'), pg_database_size('$1') FROM subscriptions")
    set -- $row
    printf 'rows %s, table %s, database %s' "$1" "$(kib "$2")" "$(kib "$3")"
  else
    local file=${QUARLO_BENCH_DB#sqlite:}
    printf 'rows %s, file %s + WAL %s' "$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM subscriptions").fetchone()[0])' "$file")" \
      "$(kib "$(stat -c %s "$file")")" "$(kib "$(stat -c %s "$file-wal" 2>/dev/null || echo 0)")"
  fi
}
echo "subscription storage: $sub_uploaders uploaders per case, $sub_entries results per upload; figures once the server stopped"
case_no=0
for backend in postgresql sqlite; do
  for setting in "default v4" "default v6-48" "default v6-64" "uncapped v4" "uncapped v6-48"; do
    read -r caps kind <<<"$setting"
    case_no=$((case_no + 1))
    if [ "$backend" = postgresql ]; then
      pg_db=subs$case_no
      psql_bench -d postgres -c "CREATE DATABASE $pg_db" >/dev/null
      export QUARLO_BENCH_DB="postgresql://quarlo:$(cat "$work/pw")@127.0.0.1:$pg_port/$pg_db"
    else
      pg_db=""
      export QUARLO_BENCH_DB="sqlite:$work/subs$case_no.db"
    fi
    extra=()
    [ "$caps" = default ] || extra=(-sub-per-network 1000000)
    QUARLO_SUB_TOKEN=$sub_token start_server -trusted-proxy 127.0.0.1 "${extra[@]}"
    case $kind in
      v4) what="addresses of 127.0.5.0/24 and on" ;;
      v6-48) what="IPv6 /64s of one /48" ;;
      v6-64) what="IPv6 addresses of one /64" ;;
    esac
    printf '%-10s %-8s %s %s: ' "$backend" "$caps" "$sub_uploaders" "$what"
    python3 "$work/uploads.py" "$port" "$sub_token" "$kind" "$sub_uploaders" "$sub_entries"
    kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
    server_pid=""
    printf '\n%-19s %s\n' "" "$(sub_figures "$pg_db")"
  done
done

# ---- the front's own bounds, each on a server of its own: request bodies, a stalled log reader,
# the per-client connection cap. Load comes from many loopback addresses (127.0.x.y), so the
# per-client cap hides nothing but where it is what is measured.
cat > "$work/front.py" <<'PY'
import socket, sys, threading, time
def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"): return int(line.split()[1]) // 1024
    return 0
def source(i): return "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)
def connect(port, src, timeout=10):
    s = socket.socket(); s.settimeout(timeout); s.bind((src, 0)); s.connect(("127.0.0.1", port)); return s
def status_of(s):
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk: break
            data += chunk
    except OSError: pass
    return data.split(b" ")[1].decode() if data.startswith(b"HTTP/1.1 ") else "none"
def bodies(port, pid, target, label, count, size):
    # `count` connections each send a request with a body of `size` bytes at once; RSS sampled meanwhile.
    body = b"[" + b'{"Ip":"10.0.0.1","Port":443}' + b"]" + b" " * (size - 31)
    head = b"POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % (target.encode(), len(body))
    statuses, peak, done = {}, [rss(pid)], threading.Event()
    def sample():
        while not done.is_set(): peak[0] = max(peak[0], rss(pid)); time.sleep(0.02)
    def one(i):
        try:
            s = connect(port, source(i))
            try: s.sendall(head + body)
            except OSError: pass
            st = status_of(s); s.close()
        except OSError: st = "refused"
        statuses[st] = statuses.get(st, 0) + 1
    before = rss(pid)
    sampler = threading.Thread(target=sample); sampler.start()
    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads: t.start()
    for t in threads: t.join()
    took = time.monotonic() - start
    done.set(); sampler.join(); time.sleep(0.5)
    print(f"{count} x {size >> 20} MiB bodies to {label}: RSS {before} MB before, "
          f"{peak[0]} MB peak, {rss(pid)} MB after; {took:.1f} s; replies {dict(sorted(statuses.items()))}")
def targets(port, pid, count, length, conns):
    # `count` requests with targets of `length` bytes over `conns` kept-alive connections.
    before, per = rss(pid), count // conns
    request = b"GET /ping?" + b"x" * length + b" HTTP/1.1\r\nHost: x\r\n\r\n"
    answered, start = [0], time.monotonic()
    def one(i):
        s = connect(port, source(i)); f = s.makefile("rb")
        for _ in range(per):
            s.sendall(request)
            line = f.readline()
            while f.readline() not in (b"\r\n", b""): pass
            f.read(4)  # "pong"
            if line.startswith(b"HTTP/1.1 200"): answered[0] += 1
        s.close()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(conns)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(f"{per * conns} requests with {length}-byte targets, log reader stalled: {answered[0]} answered in "
          f"{time.monotonic() - start:.1f} s; RSS {before} MB before, {rss(pid)} MB after")
def cap(port, greedy, count, other):
    # `count` connections from `greedy`, held; how many the server closed at once, and a request from `other` meanwhile.
    held = []
    for _ in range(count):
        try: held.append(connect(port, greedy, 2))
        except OSError: pass
    time.sleep(0.5)
    closed = 0
    for s in held:
        s.setblocking(False)
        try: closed += s.recv(1) == b""
        except BlockingIOError: pass
        except OSError: closed += 1
    start = time.monotonic()
    s = connect(port, other, 5); s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    st = status_of(s); s.close()
    print(f"{count} connections from {greedy}: {count - closed} held, {closed} closed on accept; meanwhile /ping from "
          f"{other}: {st} in {1000 * (time.monotonic() - start):.1f} ms")
    for s in held: s.close()
cmd = sys.argv[1]
if cmd == "bodies": bodies(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]), int(sys.argv[7]))
elif cmd == "targets": targets(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
elif cmd == "cap": cap(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5])
PY
export QUARLO_SUB_TOKEN=fault-bench-token
front_pid=""

# Starts a server with standard error to $1 (a file, or a FIFO already open for reading on fd 3,
# read up to the listening line and then never again); the rest of the arguments are its options.
# Sets front_pid, front_base, front_port, front_metrics.
start_front_server() {
  local err=$1 line=""
  shift
  "$server" serve -db-env QUARLO_BENCH_DB -listen http://127.0.0.1:0 -metrics-listen http://127.0.0.1:0 \
    -workers "$workers" -shutdown-grace "$grace" "$@" 2>"$err" &
  front_pid=$!
  front_base="" front_metrics=""
  for _ in $(seq 1 100); do
    if [ -p "$err" ]; then
      IFS= read -r -t 5 -u 3 line || break
    else
      line=$(cat "$err"); sleep 0.1
    fi
    [ -z "$front_metrics" ] && front_metrics=$(printf '%s\n' "$line" | sed -n 's/^quarlo-server: metrics on //p' | head -1)
    [ -z "$front_base" ] && front_base=$(printf '%s\n' "$line" | sed -n 's/^quarlo-server: listening on //p' | head -1)
    [ -n "$front_base" ] && [ -n "$front_metrics" ] && break
  done
  [ -n "$front_base" ] || { echo "fault_bench: a server did not start" >&2; exit 1; }
  front_port=${front_base##*:}
}
stop_front_server() {
  kill -TERM "$front_pid" 2>/dev/null && wait "$front_pid" 2>/dev/null || true
  front_pid=""
}

# 200 connections sending 1 MiB bodies at once: to /ping (refused unread) and to the upload
# (read within the shared body budget).
bench_request_bodies() {
  start_front_server "$work/bodies.log"
  python3 "$work/front.py" bodies "$front_port" "$front_pid" /ping /ping 200 $((1 << 20))
  python3 "$work/front.py" bodies "$front_port" "$front_pid" "/sub-$QUARLO_SUB_TOKEN/ip" "the upload" 200 \
    $((1 << 20))
  stop_front_server
}

# 12,000 requests with long targets while nobody reads standard error, then SIGTERM.
bench_stalled_log_reader() {
  mkfifo "$work/stalled"
  exec 3<>"$work/stalled"
  start_front_server "$work/stalled"
  python3 "$work/front.py" targets "$front_port" "$front_pid" 12000 6000 20
  local t0 t1 status
  t0=$(date +%s.%N)
  kill -TERM "$front_pid"
  for _ in $(seq 1 $(( (grace + 10) * 10 ))); do kill -0 "$front_pid" 2>/dev/null || break; sleep 0.1; done
  t1=$(date +%s.%N)
  if kill -0 "$front_pid" 2>/dev/null; then
    echo "SIGTERM with the log reader stalled: still running after $((grace + 10)) s"
    kill -KILL "$front_pid"
  else
    wait "$front_pid" && status=0 || status=$?
    printf 'SIGTERM with the log reader stalled: ended after %.2f s with status %s\n' \
      "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$status"
  fi
  front_pid=""
  exec 3<&-
}

# One address past its cap (the default 64) while another loopback address is served.
bench_per_client_cap() {
  start_front_server "$work/cap.log"
  python3 "$work/front.py" cap "$front_port" 127.0.0.3 200 127.0.0.2
  echo "refused per client: $(curl -s --noproxy '*' "$front_metrics" |
    awk '/^quarlo_server_connections_refused_total\{reason="per-client"\}/ {print $2}')"
  stop_front_server
}

echo "front bounds (a server of its own each, PostgreSQL on loopback):"
bench_request_bodies
bench_stalled_log_reader
bench_per_client_cap
