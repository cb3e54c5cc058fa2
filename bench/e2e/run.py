"""End-to-end throughput and latency of one worker on SQLite: enqueue, process, enqueue-to-start latency.
With KESTRO_BENCH_REDIS_URL set, the same enqueue and processing rows on Redis too (1 and 4 worker
processes), beside redis-benchmark's PING rate as the server's own limit in the same run. With
KESTRO_BENCH_PG_URL set, the same rows on PostgreSQL, in a schema of the bench's own (dropped after).

    KESTRO_BENCH_JOBS=20000 KESTRO_BENCH_REDIS_URL=redis://127.0.0.1:6379/11 \\
        KESTRO_BENCH_PG_URL=postgresql://postgres@127.0.0.1:5432/kestro_test /usr/bin/python3 bench/e2e/run.py
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)
import cloudpickle  # noqa: E402

import kestro._kestro as k  # noqa: E402

N = int(os.environ.get("KESTRO_BENCH_JOBS", "20000"))
LATENCY_SAMPLES = int(os.environ.get("KESTRO_BENCH_LATENCY_SAMPLES", "100"))
# Only the Redis and PostgreSQL rows (those whose URL is set), without the SQLite ones.
SERVERS_ONLY = os.environ.get("KESTRO_BENCH_SERVERS_ONLY") == "1"
EMPTY = cloudpickle.dumps(((), None))
STARTS = {}


def nothing():
    return None


def stamp(i):
    STARTS[i] = time.time()


REGISTRY = {"b.nothing": nothing, "b.stamp": stamp}


def run_until(q, done, **kwargs):
    def watch():
        try:
            while not done():
                time.sleep(0.05)
        finally:
            q.request_shutdown()

    t = threading.Thread(target=watch)
    t.start()
    q.run_worker(REGISTRY, [], **kwargs)
    t.join()


def check_all_complete(q, ids):
    # Complete with no retry: each ran exactly once.
    bad = [i for i in ids if (lambda j: (j.status, j.retry_count))(q.get_job(i)) != ("complete", 0)]
    if bad:
        raise SystemExit(f"{len(bad)} jobs did not complete (first {bad[0]})")


def enqueue(q, batched):
    started = time.monotonic()
    if batched:
        ids = []
        for at in range(0, N, 1000):
            n = min(1000, N - at)
            ids += [j.id for j in q.enqueue_batch(["b.nothing"] * n, [EMPTY] * n)]
    else:
        ids = [q.enqueue("b.nothing", EMPTY).id for _ in range(N)]
    return ids, N / (time.monotonic() - started)


def process(tmp, pool, batch, app, workers):
    q = k.PyQueue(db_path=os.path.join(tmp, f"p-{pool}-{batch}-{workers}.db"), workers=workers,
                  scheduler_batch_size=batch, scheduler_poll_interval_ms=5)
    ids, _ = enqueue(q, True)
    pending = {"n": len(ids)}

    def done():
        st = q.stats()
        return st["completed"] + st["dead"] + st["cancelled"] >= len(ids)

    started = time.monotonic()
    run_until(q, done, pool=pool, app_path=app, worker_id=f"bench-{pool}-{batch}-{workers}")
    rate = pending["n"] / (time.monotonic() - started)
    check_all_complete(q, ids)
    return rate


def latency(tmp, poll):
    kwargs = {} if poll is None else {"scheduler_poll_interval_ms": poll}
    q = k.PyQueue(db_path=os.path.join(tmp, f"lat-{poll}.db"), workers=1, **kwargs)
    STARTS.clear()
    enqueued = {}
    ready = threading.Event()

    def feed():
        ready.wait()
        time.sleep(0.5)
        for i in range(LATENCY_SAMPLES):
            enqueued[i] = (time.time(), q.enqueue("b.stamp", cloudpickle.dumps(((i,), None))).id)
            time.sleep(0.03)  # idle worker: one job at a time

    def done():
        if not ready.is_set() and q.list_workers():
            ready.set()
        return len(STARTS) == LATENCY_SAMPLES

    feeder = threading.Thread(target=feed)
    feeder.start()
    run_until(q, done, worker_id=f"lat-{poll}")
    feeder.join()
    check_all_complete(q, [job_id for _, job_id in enqueued.values()])
    ms = sorted((STARTS[i] - enqueued[i][0]) * 1000 for i in range(LATENCY_SAMPLES))
    return ms[len(ms) // 2], ms[min(len(ms) - 1, int(len(ms) * 0.99))]


SERVER_WORKER = """
import json, sys, threading, time
sys.path.insert(0, {root!r})
import kestro._kestro as k

def nothing():
    return None

q = k.PyQueue(**json.loads(sys.argv[2]), workers={workers}, scheduler_batch_size={batch}, scheduler_poll_interval_ms=5)

def watch():
    while True:
        st = q.stats()
        if st["completed"] + st["dead"] + st["cancelled"] >= {n}:
            break
        time.sleep(0.05)
    q.request_shutdown()

threading.Thread(target=watch, daemon=True).start()
q.run_worker({{"b.nothing": nothing}}, [], worker_id=sys.argv[1])
"""


class Server:
    """A store on a server: the queue kwargs, and how to empty it between rows."""

    def __init__(self, name, kwargs, empty, targets, workers=1):
        self.name, self.kwargs, self.empty, self.targets = name, kwargs, empty, targets
        # Jobs in flight per worker process.
        self.workers = workers


def redis_server(url):
    def empty():
        subprocess.run(["redis-cli", "-u", url, "FLUSHDB"], check=True, capture_output=True)

    return Server("redis", {"backend": "redis", "db_url": url}, empty,
                  {"enqueue one call each": 10000, (4, 32): 18000})


def postgres_server(url):
    schema = "kestro_bench"

    def empty():
        subprocess.run(["psql", url, "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                       check=True, capture_output=True)

    return Server("postgres", {"backend": "postgres", "db_url": url, "schema": schema}, empty,
                  {"enqueue one call each": 2600, (4, 32): 10500}, workers=8)


def server_process(tmp, server, processes, batch):
    server.empty()
    q = k.PyQueue(**server.kwargs)
    ids, _ = enqueue(q, True)
    script = os.path.join(tmp, "server_worker.py")
    with open(script, "w") as f:
        f.write(SERVER_WORKER.format(root=ROOT, batch=batch, n=len(ids), workers=server.workers))
    started = time.monotonic()
    procs = [subprocess.Popen([sys.executable, script, f"bench-{i}", json.dumps(server.kwargs)])
             for i in range(processes)]
    for p in procs:
        p.wait()
    rate = len(ids) / (time.monotonic() - started)
    check_all_complete(q, ids)
    return rate


def redis_ping_rate(url):
    host_port = url.split("://", 1)[1].split("/", 1)[0].rsplit("@", 1)[-1]
    host, port = host_port.rsplit(":", 1)
    out = subprocess.run(["redis-benchmark", "-h", host, "-p", port, "-t", "ping", "-n", "200000", "-q"],
                         capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1] if out.strip() else "redis-benchmark not available"


def verdict(rate, want):
    return "" if want is None else f">= {want:,} {'ok' if rate >= want else 'MISSED'}"


def server_rows(tmp, server):
    rows = []
    if server.name == "redis":
        rows.append(("redis-benchmark PING (server limit)",
                     redis_ping_rate(server.kwargs["db_url"]).replace("\r", " ").split(":")[-1].strip(), ""))
    for batched in (False, True):
        server.empty()
        q = k.PyQueue(**server.kwargs)
        _, rate = enqueue(q, batched)
        label = "batch 1000" if batched else "one call each"
        rows.append((f"{server.name} enqueue {label}", f"{rate:,.0f} jobs/s",
                     verdict(rate, server.targets.get(f"enqueue {label}"))))
    for processes in (1, 4):
        for batch in (1, 32):
            rate = server_process(tmp, server, processes, batch)
            rows.append((f"{server.name} process {processes} worker process(es), workers={server.workers}, batch {batch}",
                         f"{rate:,.0f} jobs/s", verdict(rate, server.targets.get((processes, batch)))))
    server.empty()
    return rows


def main():
    with tempfile.TemporaryDirectory() as tmp:
        app = os.path.join(tmp, "app.py")
        with open(app, "w") as f:
            f.write(textwrap.dedent("""
                def nothing():
                    return None
                task_registry = {"b.nothing": nothing}
            """))
        os.environ.setdefault("KESTRO_PYTHON", sys.executable)
        os.environ["PYTHONPATH"] = ROOT + os.pathsep + os.environ.get("PYTHONPATH", "")
        rows = [] if SERVERS_ONLY else sqlite_rows(tmp, app)
        redis_url = os.environ.get("KESTRO_BENCH_REDIS_URL")
        if redis_url:
            rows += server_rows(tmp, redis_server(redis_url))
        pg_url = os.environ.get("KESTRO_BENCH_PG_URL")
        if pg_url:
            rows += server_rows(tmp, postgres_server(pg_url))
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    stores = ", ".join(([] if SERVERS_ONLY else ["SQLite"]) + (["Redis"] if redis_url else [])
                       + (["PostgreSQL"] if pg_url else []))
    print(f"e2e: {N} no-op jobs, {stores}; every job checked complete exactly once")
    print(f"machine: {os.cpu_count()} cores, load average at the end {load}")
    width = max(len(r[0]) for r in rows)
    for name, value, verdict in rows:
        print(f"{name:<{width}}  {value:<28}  {verdict}")


def sqlite_rows(tmp, app):
    rows = []
    for batched in (False, True):
        q = k.PyQueue(db_path=os.path.join(tmp, f"e-{batched}.db"))
        _, rate = enqueue(q, batched)
        rows.append((f"enqueue {'batch 1000' if batched else 'one call each'}", f"{rate:,.0f} jobs/s", ""))
    # (pool, workers, batch): target jobs/s, set for an 8-core machine.
    runs = {("async", 1, 1): None, ("async", 1, 32): 10000, ("async", 8, 32): 20000,
            ("prefork", 4, 1): 4000, ("prefork", 4, 32): 4000, ("prefork", 8, 32): 10000}
    for (pool, workers, batch), want in runs.items():
        rate = process(tmp, None if pool == "async" else "prefork", batch, f"{app}:task_registry", workers)
        verdict = "" if want is None else f">= {want:,} {'ok' if rate >= want else 'MISSED'}"
        label = (f"async pool, {workers} worker{'s' if workers > 1 else ''}" if pool == "async"
                 else f"prefork pool, {workers} children")
        rows.append((f"process {label}, batch {batch}", f"{rate:,.0f} jobs/s", verdict))
    for poll in (None, 5):
        p50, p99 = latency(tmp, poll)
        verdict = f"p99 < 220 ms {'ok' if p99 < 220 else 'MISSED'}" if poll is None else ""
        label = "default poll" if poll is None else "poll 5 ms"
        rows.append((f"latency enqueue->start, {label}", f"p50 {p50:.1f} ms, p99 {p99:.1f} ms", verdict))
    return rows


if __name__ == "__main__":
    main()
