"""One attack of bench/attack_bench.sh with the legitimate client's measurements beside it.

usage: attack_bench.py ATTACK PORT METRICS_PORT SECONDS FLOOD_ADDRESSES WORK_DIR
Run inside the bench's network namespace; every socket goes to the server there.
"""
import json
import os
import socket
import sys
import threading
import time

attack, port, metrics_port, seconds, flood, work = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                                   float(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
TOKEN = os.environ["QUARLO_SUB_TOKEN"]
LEGIT = "127.200.0.1"
V6_SERVER = "2001:db8:ffff::1"
CACHED_FILTER = "/ip?ASN=13335&Port=443&IATA=HKG"  # a few hundred candidates
stop = threading.Event()


def exchange(method, target, body=b"", src=LEGIT, dst="127.0.0.1", to_port=None, timeout=5.0, extra=""):
    """One request on a fresh connection: (status, body); status 0 when no reply came."""
    family = socket.AF_INET6 if ":" in dst else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((src, 0))
        s.connect((dst, to_port or port))
        head = (f"{method} {target} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
                f"Content-Length: {len(body)}\r\n{extra}\r\n")
        s.sendall(head.encode() + body)
        chunks = []
        while True:
            data = s.recv(1 << 20)
            if not data:
                break
            chunks.append(data)
        reply = b"".join(chunks)
        if not reply.startswith(b"HTTP/1."):
            return 0, b""
        head_end = reply.find(b"\r\n\r\n")
        return int(reply.split(b" ", 2)[1]), reply[head_end + 4:]
    except OSError:
        return 0, b""
    finally:
        s.close()


def upload(src=LEGIT, body=b'[{"Ip":"104.16.0.1","Port":443}]'):
    return exchange("POST", f"/sub-{TOKEN}/ip", body, src=src)


status, reply = upload()
code = json.loads(reply)["sub_link"] if status == 200 else "0" * 48
wrong = "f" * 48 if code != "f" * 48 else "e" * 48
exchange("GET", CACHED_FILTER)  # rendered once before the attack: the client measures a cached filter

legit_kinds = {
    "upload": lambda: upload()[0],
    "feed": lambda: exchange("GET", f"/sub/{code}")[0],
    "page": lambda: exchange("POST", "/subscribe", f"code={code}".encode(),
                             extra="Content-Type: application/x-www-form-urlencoded\r\n")[0],
    "/ip cached": lambda: exchange("GET", CACHED_FILTER)[0],
    "/ping": lambda: exchange("GET", "/ping")[0],
}
results = {kind: [] for kind in legit_kinds}
extra_rows = []


def legitimate(duration):
    end = time.time() + duration
    while time.time() < end:
        for kind, call in legit_kinds.items():
            started = time.perf_counter()
            ok = call() == 200
            results[kind].append((ok, (time.perf_counter() - started) * 1000))
        time.sleep(0.05)


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def report(label):
    for kind, rows in list(results.items()) + extra_rows:
        if not rows:
            continue
        ok = sum(1 for good, _ in rows if good)
        times = [t for _, t in rows]
        print(f"{label:34s} {kind:12s} {100 * ok / len(rows):7.1f}% {percentile(times, 50):9.1f} "
              f"{percentile(times, 99):9.1f}", flush=True)


def run_threads(targets):
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for t in threads:
        t.start()
    return threads


def bodies_attacker():
    # Bodies declared at the largest size and never sent, reopened as they time out.
    head = b"POST /subscribe HTTP/1.1\r\nHost: bench\r\nContent-Length: 1048576\r\n\r\n"
    while not stop.is_set():
        s = socket.socket()
        s.settimeout(1.0)
        try:
            s.bind(("127.1.0.1", 0))
            s.connect(("127.0.0.1", port))
            s.sendall(head)
            while not stop.is_set():
                try:
                    if not s.recv(4096):
                        break
                except socket.timeout:
                    continue
        except OSError:
            time.sleep(0.05)
        finally:
            s.close()


def wrong_codes_from(addresses, limit_seconds):
    end = time.time() + limit_seconds
    sent = 0
    for src in addresses:
        if stop.is_set() or time.time() > end:
            break
        exchange("GET", f"/sub/{wrong}", src=src, timeout=2)
        sent += 1
    return sent


def flood_addresses(part, parts):
    for i in range(part, flood, parts):
        yield f"127.{2 + i // 65536}.{(i // 256) % 256}.{i % 256 or 1}"


label = attack
if attack == "none":
    legitimate(seconds)
elif attack == "bodies":
    run_threads([bodies_attacker] * 64)
    time.sleep(1)
    legitimate(seconds)
elif attack == "wrong-codes-own":
    # 21 wrong codes from the user's own address (a page's <img> tags), then one a second.
    for _ in range(21):
        exchange("GET", f"/sub/{wrong}")
    def trickle():
        while not stop.is_set():
            exchange("GET", f"/sub/{wrong}")
            time.sleep(1)
    run_threads([trickle])
    legitimate(seconds)
elif attack == "wrong-codes-flood":
    # Fill the limiter's table with distinct addresses first (at most 40 s), then keep flooding
    # from fresh ones while the client measures.
    counts = [0] * 4
    def filler(part):
        counts[part] = wrong_codes_from(flood_addresses(part, 4), 40)
    fill_start = time.time()
    for t in run_threads([lambda p=p: filler(p) for p in range(4)]):
        t.join()
    filled = sum(counts)
    fill_rate = filled / max(time.time() - fill_start, 1e-9)
    label = f"wrong-codes-flood ({filled} addr)"
    def more():
        wrong_codes_from((f"127.9.{(i // 256) % 256}.{i % 256 or 1}" for i in range(1 << 16)), seconds)
    run_threads([more, more])
    legitimate(seconds)
    print(f"# wrong codes while filling: {fill_rate:.0f}/s from distinct addresses", flush=True)
elif attack == "connections":
    # Every /64 of one /56 (160 of them) holding 64 idle connections, and 16 idle connections to
    # the metrics listener from one client; then requests from another /48 and a scrape.
    held = []
    end = time.time() + seconds
    for block in range(160):
        for _ in range(64):
            if time.time() > end:
                break
            s = socket.socket(socket.AF_INET6)
            s.setblocking(False)
            try:
                s.bind((f"2001:db8:1:1{block:02x}::1", 0))
                s.connect_ex((V6_SERVER, port))
            except OSError:
                s.close()
                continue
            held.append(s)
    for _ in range(16):
        s = socket.socket()
        s.setblocking(False)
        s.bind(("127.3.0.1", 0))
        s.connect_ex(("127.0.0.1", metrics_port))
        held.append(s)
    time.sleep(1)
    other = []
    for i in range(40):
        started = time.perf_counter()
        ok = exchange("GET", "/ping", src=f"2001:db8:2:{i}::1", dst=V6_SERVER, timeout=2)[0] == 200
        other.append((ok, (time.perf_counter() - started) * 1000))
    scrapes = []
    for _ in range(10):
        started = time.perf_counter()
        ok = exchange("GET", "/metrics", src="127.3.0.2", to_port=metrics_port, timeout=2)[0] == 200
        scrapes.append((ok, (time.perf_counter() - started) * 1000))
    extra_rows = [("/48 /ping", other), ("scrape", scrapes)]
    label = f"connections ({len(held)} held)"
    legitimate(seconds)
    for s in held:
        s.close()
elif attack == "catalogue":
    filters = ["/ip?ASN=0&Port=0&IATA=0", "/ip?ASN=13335&Port=0&IATA=0", "/ip?ASN=209242&Port=0&IATA=0",
               "/ip?ASN=132892&Port=0&IATA=0"]
    def alternate(first):
        i = first
        while not stop.is_set():
            exchange("GET", filters[i % len(filters)], src="127.4.0.1", timeout=30)
            i += 1
    run_threads([lambda f=f: alternate(f) for f in range(4)])
    legitimate(seconds)
elif attack == "record-size":
    # Uploads of one over-long field each, from networks of their own, renewed in a loop.
    body = b'[{"Ip":"104.16.0.9","Port":443,"City":"' + b"<" * (1000 * 1000) + b'"}]'
    def uploader(n):
        while not stop.is_set():
            upload(src=f"127.5.{n}.1", body=body)
    run_threads([lambda n=n: uploader(n) for n in range(8)])
    legitimate(seconds)
stop.set()
time.sleep(0.2)
report(label)
if attack == "record-size":
    size = sum(os.path.getsize(os.path.join(work, f)) for f in os.listdir(work) if f.startswith("quarlo.db"))
    print(f"# database after the record-size attack: {size / 1e6:.1f} MB (8 uploaders of 1 MB fields)", flush=True)
