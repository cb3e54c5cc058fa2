"""A big payload's take, end to end: one job of N MB enqueued, then one async-pool worker started;
seconds from the worker's start to the task's body holding the payload, and to the job archived
Complete, on each store, with a build or two side by side (the two take turns).

    source .services/env
    KESTRO_BENCH_MODULES=/work/base:$PWD /usr/bin/python3 bench/big_payload/run.py

On Redis it also reads what the server spent (INFO commandstats after a CONFIG RESETSTAT, taken
just before the worker starts): the server's time in EVALSHA, GET/GETRANGE/MGET and the rest, and
the slowest commands of SLOWLOG (each command over 10 ms), so a cost on the server tells apart from
one in the client. The Redis server should serve this benchmark alone (its database is flushed).

Environment: KESTRO_BENCH_MODULES (builds' roots, ':'-separated; default this checkout),
KESTRO_BENCH_SIZES (MB, default 5,40,100), KESTRO_BENCH_STORES (default sqlite,postgres,redis),
KESTRO_BENCH_ROUNDS (default 1; medians), KESTRO_TEST_PG_URL, KESTRO_TEST_REDIS_URL.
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
import json, os, sys, threading, time
import cloudpickle
import kestro._kestro as k
from resp_client import Resp

kwargs, mb = json.loads(sys.argv[1]), int(sys.argv[2])
redis = Resp(kwargs["db_url"]) if kwargs.get("backend") == "redis" else None
if redis:
    redis.call("FLUSHDB")
q = k.PyQueue(**kwargs, workers=1, scheduler_poll_interval_ms=10)
blob = os.urandom(mb << 20)
t0 = time.monotonic()
job = q.enqueue("b.big", cloudpickle.dumps(((blob,), None))).id
enqueue_s = time.monotonic() - t0
del blob
seen = {}

def big(data):
    seen["body"] = time.monotonic()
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
started = time.monotonic()
q.run_worker({"b.big": big}, [], pool="async")
assert seen["len"] == mb << 20, seen
out = {"enqueue_s": enqueue_s, "body_s": seen["body"] - started, "done_s": seen["done"] - started}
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
print(json.dumps(out))
'''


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
    try:
        p = subprocess.run([sys.executable, script, json.dumps(kwargs), str(mb)], env=env,
                           capture_output=True, text=True, timeout=900)
    finally:
        if drop:
            subprocess.run(drop, capture_output=True)
        if "db_path" in kwargs:
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(kwargs["db_path"] + suffix):
                    os.remove(kwargs["db_path"] + suffix)
    if p.returncode != 0:
        raise SystemExit(f"{store} {mb} MB on {root} failed:\n{p.stderr[-3000:]}")
    return json.loads(p.stdout.strip().splitlines()[-1])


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
    print(f"big_payload: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}, {ROUNDS} round(s), medians")
    print(f"{'store':<9} {'MB':>4} {'build':<28} {'enqueue s':>9} {'to body s':>9} {'to done s':>9} {'server EVALSHA s':>16}")
    for (root, store, mb), runs in sorted(results.items(), key=lambda x: (x[0][2], x[0][1], x[0][0])):
        med = lambda key: statistics.median(r[key] for r in runs)
        ev = statistics.median(r.get("server_s", {}).get("evalsha", 0) + r.get("server_s", {}).get("eval", 0)
                               for r in runs) if store == "redis" else float("nan")
        print(f"{store:<9} {mb:>4} {root[-28:]:<28} {med('enqueue_s'):>9.2f} {med('body_s'):>9.2f} "
              f"{med('done_s'):>9.2f} {ev:>16.2f}")


if __name__ == "__main__":
    main()
