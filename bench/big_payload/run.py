"""A big payload's way through the engine, on each store, with a build or two side by side (the two
take turns): the enqueue of one job of N MB and the worker's take of it, each in a fresh process,
beside the store's own write and read of the same bytes.

    source .services/env
    KESTRO_BENCH_MODULES=/work/base:$PWD /usr/bin/python3 bench/big_payload/run.py

Each case runs four processes in turn, each measuring its one step: its time and its peak memory
growth (the peak resident size, reset just before the step and read after it, less the size before
it; the payload is already made, the queue or the connection already open, so only the step's own
copies show):
  enqueue    `PyQueue.enqueue` of the pickled payload;
  take       one async-pool worker started on it: seconds to the task's body holding the payload
             ("to body", the growth measured there, so it holds the pickled payload and its
             unpickled argument: about two payloads is the floor) and to the store counting it
             completed ("to done");
  own write  the store's own write of the same bytes: Python's sqlite3 inserting them into a table of
             an id and a blob (WAL, synchronous NORMAL, as the store opens it); a binary COPY of them
             through psycopg2 (streamed from the payload's buffer); a raw RESP SET over a socket,
             written from the payload's buffer;
  own read   the store's own read of them back: a sqlite3 SELECT; a psycopg2 SELECT (bytea comes as
             hex text); a raw RESP GET into one buffer.
The Redis job document holds the payload as a JSON array of byte values (about 3.6 bytes a byte),
which the store's own SET of the raw bytes does not pay.

On Redis the take also reads what the server spent (INFO commandstats after a CONFIG RESETSTAT, taken
just before the worker starts): the server's time in EVALSHA, GET/GETRANGE/MGET and the rest, and the
slowest commands of SLOWLOG (each command over 10 ms). The Redis server should serve this benchmark
alone (its database is flushed).

Environment: KESTRO_BENCH_MODULES (builds' roots, ':'-separated; default this checkout),
KESTRO_BENCH_SIZES (MB, default 5,40,100), KESTRO_BENCH_STORES (default sqlite,postgres,redis),
KESTRO_BENCH_ROUNDS (default 1; medians), KESTRO_TEST_PG_URL, KESTRO_TEST_REDIS_URL.
Needs python3-psycopg2 for the PostgreSQL own write and read (`scripts/setup bench`).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULES = [m for m in (os.environ.get("KESTRO_BENCH_MODULES") or ROOT).split(":") if m]
SIZES = [int(s) for s in (os.environ.get("KESTRO_BENCH_SIZES") or "5,40,100").split(",")]
STORES = (os.environ.get("KESTRO_BENCH_STORES") or "sqlite,postgres,redis").split(",")
ROUNDS = int(os.environ.get("KESTRO_BENCH_ROUNDS", "1"))
PG_URL = os.environ.get("KESTRO_TEST_PG_URL")
REDIS_URL = os.environ.get("KESTRO_TEST_REDIS_URL")

CASE = r'''
import json, os, resource, sys, threading, time
import cloudpickle
from resp_client import Resp

part, kwargs, mb = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
store = kwargs.get("backend", "sqlite")


def peak_mb():
    # The peak resident size since the last reset_peak(): ru_maxrss would keep the peak of making the
    # payload (which holds it twice) and hide a step's growth below it.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return peak_mb()


def payload():
    # The same bytes every part: the write and read parts run in other processes.
    import random
    blob = random.Random(mb).randbytes(mb << 20)
    return cloudpickle.dumps(((blob,), None))


def enqueue():
    import kestro._kestro as k
    if store == "redis":
        Resp(kwargs["db_url"]).call("FLUSHDB")
    q = k.PyQueue(**kwargs, workers=1)
    q.stats()  # the store opened, its connections made
    data = payload()
    before = reset_peak()
    t0 = time.monotonic()
    q.enqueue("b.big", data)
    return {"enqueue_s": time.monotonic() - t0, "enqueue_mb": peak_mb() - before, "payload_mb": len(data) / 2**20}


def take():
    import kestro._kestro as k
    redis = Resp(kwargs["db_url"]) if store == "redis" else None
    q = k.PyQueue(**kwargs, workers=1, scheduler_poll_interval_ms=10)
    q.stats()
    seen = {}

    def big(data):
        seen["body"] = time.monotonic()
        seen["body_mb"] = peak_mb()
        seen["len"] = len(data)
        return len(data)

    def watch():
        # Counts, not the job: reading the job back would move its payload once more on every look.
        while "body" not in seen or q.stats()["completed"] < 1:
            time.sleep(0.02)
        seen["done"] = time.monotonic()
        q.request_shutdown()

    if redis:
        redis.call("CONFIG", "SET", "slowlog-log-slower-than", "10000")
        redis.call("SLOWLOG", "RESET")
        redis.call("CONFIG", "RESETSTAT")
    threading.Thread(target=watch, daemon=True).start()
    before = reset_peak()
    started = time.monotonic()
    q.run_worker({"b.big": big}, [], pool="async")
    assert seen["len"] == mb << 20, seen
    out = {"body_s": seen["body"] - started, "done_s": seen["done"] - started, "take_mb": seen["body_mb"] - before}
    if redis:
        stats = redis.call("INFO", "commandstats").decode()
        usec = {}
        for line in stats.splitlines():
            if line.startswith("cmdstat_"):
                name, rest = line[8:].split(":", 1)
                fields = dict(kv.split("=") for kv in rest.split(","))
                usec[name] = int(fields["usec"]) / 1e6
        out["server_s"] = usec
        slow = []
        for entry in redis.call("SLOWLOG", "GET", "20"):
            args = [a.decode(errors="replace")[:40] for a in entry[3][:4]]
            slow.append([entry[2] / 1e6, args])
        out["slowlog"] = slow
    return out


class Stream:
    """A binary COPY of one row (id, payload), read from the payload's buffer a piece at a time."""

    def __init__(self, data):
        import struct
        head = b"PGCOPY\n\xff\r\n\x00" + struct.pack("!ii", 0, 0) + struct.pack("!h", 2)
        head += struct.pack("!i", 4) + b"own1" + struct.pack("!i", len(data))
        self.parts = [memoryview(head), memoryview(data), memoryview(struct.pack("!h", -1))]

    def read(self, n=1 << 20):
        while self.parts and len(self.parts[0]) == 0:
            self.parts.pop(0)
        if not self.parts:
            return b""
        piece, self.parts[0] = self.parts[0][:n], self.parts[0][n:]
        return piece.tobytes()


def own_write():
    data = payload()
    if store == "sqlite":
        import sqlite3
        con = sqlite3.connect(kwargs["db_path"] + ".own")
        con.execute("PRAGMA journal_mode = WAL")
        con.execute("PRAGMA synchronous = NORMAL")
        con.execute("CREATE TABLE IF NOT EXISTS own (id TEXT PRIMARY KEY, payload BLOB NOT NULL)")
        before = reset_peak()
        t0 = time.monotonic()
        with con:
            con.execute("INSERT INTO own VALUES (?, ?)", ("own1", data))
    elif store == "postgres":
        import psycopg2
        con = psycopg2.connect(kwargs["db_url"])
        cur = con.cursor()
        cur.execute(f'CREATE SCHEMA IF NOT EXISTS "{kwargs["schema"]}"')
        cur.execute(f'CREATE TABLE "{kwargs["schema"]}".own (id text PRIMARY KEY, payload bytea NOT NULL)')
        con.commit()
        before = reset_peak()
        t0 = time.monotonic()
        cur.copy_expert(f'COPY "{kwargs["schema"]}".own FROM STDIN (FORMAT binary)', Stream(data))
        con.commit()
    else:
        r = Resp(kwargs["db_url"])
        before = reset_peak()
        t0 = time.monotonic()
        r.sock.sendall(b"*3\r\n$3\r\nSET\r\n$4\r\nown1\r\n$%d\r\n" % len(data))
        r.sock.sendall(memoryview(data))
        r.sock.sendall(b"\r\n")
        assert r._reply() == "OK"
    return {"own_write_s": time.monotonic() - t0, "own_write_mb": peak_mb() - before}


def own_read():
    if store == "sqlite":
        import sqlite3
        con = sqlite3.connect(kwargs["db_path"] + ".own")
        before = reset_peak()
        t0 = time.monotonic()
        (data,) = con.execute("SELECT payload FROM own WHERE id = 'own1'").fetchone()
    elif store == "postgres":
        import psycopg2
        con = psycopg2.connect(kwargs["db_url"])
        cur = con.cursor()
        before = reset_peak()
        t0 = time.monotonic()
        cur.execute(f'SELECT payload FROM "{kwargs["schema"]}".own WHERE id = %s', ("own1",))
        (data,) = cur.fetchone()
    else:
        r = Resp(kwargs["db_url"])
        before = reset_peak()
        t0 = time.monotonic()
        r.sock.sendall(Resp.encode("GET", "own1"))
        head = b""
        while not head.endswith(b"\r\n"):
            head += r.sock.recv(1)
        n = int(head[1:-2])
        data = bytearray(n + 2)
        view, got = memoryview(data), 0
        while got < n + 2:
            got += r.sock.recv_into(view[got:])
    assert len(data) >= mb << 20
    return {"own_read_s": time.monotonic() - t0, "own_read_mb": peak_mb() - before}


print(json.dumps({"enqueue": enqueue, "take": take, "own_write": own_write, "own_read": own_read}[part]()))
'''

PARTS = ("own_write", "own_read", "enqueue", "take")


def kwargs_for(store, tmp):
    if store == "sqlite":
        return {"db_path": os.path.join(tmp, f"{uuid.uuid4().hex}.db")}, None
    if store == "postgres":
        schema = "kb_" + uuid.uuid4().hex[:12]
        drop = ["psql", PG_URL, "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE']
        return {"backend": "postgres", "db_url": PG_URL, "schema": schema}, drop
    return {"backend": "redis", "db_url": REDIS_URL}, None


def run_case(root, store, mb, script, tmp):
    kwargs, drop = kwargs_for(store, tmp)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.path.join(ROOT, "bench")]))
    out = {}
    try:
        for part in PARTS:
            p = subprocess.run([sys.executable, script, part, json.dumps(kwargs), str(mb)], env=env,
                               capture_output=True, text=True, timeout=900)
            if p.returncode != 0:
                raise SystemExit(f"{store} {mb} MB {part} on {root} failed:\n{p.stderr[-3000:]}")
            out.update(json.loads(p.stdout.strip().splitlines()[-1]))
    finally:
        if drop:
            subprocess.run(drop, capture_output=True)
        if "db_path" in kwargs:
            for name in (kwargs["db_path"], kwargs["db_path"] + ".own"):
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(name + suffix):
                        os.remove(name + suffix)
    return out


def main():
    stores = [s for s in STORES if (s != "postgres" or PG_URL) and (s != "redis" or REDIS_URL)]
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "case.py")
        with open(script, "w") as f:
            f.write(CASE)
        for r in range(ROUNDS):
            for mb in SIZES:
                for store in stores:
                    for root in (MODULES if r % 2 == 0 else MODULES[::-1]):
                        out = run_case(root, store, mb, script, tmp)
                        results.setdefault((root, store, mb), []).append(out)
                        print(f"  {store} {mb} MB ({root}): {json.dumps(out)}", file=sys.stderr, flush=True)
    print(f"big_payload: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}, {ROUNDS} round(s), medians;"
          " growth in payloads (peak growth / payload size), times in s")
    print(f"{'store':<9} {'MB':>4} {'build':<28} {'enqueue s':>9} {'own write s':>11} {'ratio':>5} "
          f"{'enq growth':>10} {'own growth':>10} {'to body s':>9} {'own read s':>10} {'take growth':>11} "
          f"{'own growth':>10} {'to done s':>9} {'EVALSHA s':>9}")
    for (root, store, mb), runs in sorted(results.items(), key=lambda x: (x[0][2], x[0][1], x[0][0])):
        med = lambda key: statistics.median(r[key] for r in runs)
        x = lambda key: statistics.median(r[key] / r["payload_mb"] for r in runs)
        ev = statistics.median(r.get("server_s", {}).get("evalsha", 0) + r.get("server_s", {}).get("eval", 0)
                               for r in runs) if store == "redis" else float("nan")
        print(f"{store:<9} {mb:>4} {root[-28:]:<28} {med('enqueue_s'):>9.2f} {med('own_write_s'):>11.2f} "
              f"{med('enqueue_s') / med('own_write_s'):>5.2f} {x('enqueue_mb'):>10.2f} {x('own_write_mb'):>10.2f} "
              f"{med('body_s'):>9.2f} {med('own_read_s'):>10.2f} {x('take_mb'):>11.2f} {x('own_read_mb'):>10.2f} "
              f"{med('done_s'):>9.2f} {ev:>9.2f}")


if __name__ == "__main__":
    main()
