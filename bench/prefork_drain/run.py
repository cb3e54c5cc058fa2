"""A prefork worker of 8 children draining no-op jobs, on each store, set beside one or more other builds of
the module on the same machine in one run: each pair runs the builds one after the other (in turn first),
so a burst of outside load slows both alike, and the figure is the median of the per-pair ratios.

    source .services/env
    KESTRO_BENCH_OTHER=/work/prefork-old:/work/baseline /usr/bin/python3 bench/prefork_drain/run.py

KESTRO_BENCH_OTHER: a colon list of repository roots whose kestro/ holds a built module (each is named
by its last path part); without it only this build runs (KESTRO_BENCH_THIS: another root in its place). KESTRO_BENCH_JOBS (default 20000),
KESTRO_BENCH_PAIRS (default 5), KESTRO_BENCH_OWN_PRIORITY (1: no two jobs share a priority and due time), KESTRO_BENCH_STORES (default sqlite,postgres,redis; the servers' from
KESTRO_TEST_PG_URL and KESTRO_TEST_REDIS_URL), KESTRO_BENCH_CHILDREN (default 8). Each run enqueues every
job to fall due at one instant, a moment after its worker has started, and times the drain from that
instant until the store counts every job complete; then checks that each completed once with no retry.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
N = int(os.environ.get("KESTRO_BENCH_JOBS", "20000"))
PAIRS = int(os.environ.get("KESTRO_BENCH_PAIRS", "5"))
STORES = (os.environ.get("KESTRO_BENCH_STORES") or "sqlite,postgres,redis").split(",")
CHILDREN = int(os.environ.get("KESTRO_BENCH_CHILDREN", "8"))
OTHERS = [p for p in (os.environ.get("KESTRO_BENCH_OTHER") or "").split(":") if p]
PG_URL = os.environ.get("KESTRO_TEST_PG_URL")
REDIS_URL = os.environ.get("KESTRO_TEST_REDIS_URL")

# One drain in a process of its own, on the module of the root it is given.
DRIVER = r'''
import json, os, sys, threading, time
root, kwargs, n, children, app = sys.argv[1], eval(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
sys.path.insert(0, root)
import cloudpickle
import kestro._kestro as k

EMPTY = cloudpickle.dumps(((), None))
q = k.PyQueue(**kwargs, workers=children, scheduler_batch_size=32, scheduler_poll_interval_ms=5)
# Every job falls due at once, once the children have had time to start.
due = time.time() + 4.0 + n / 20000
ids = []
for at in range(0, n, 1000):
    m = min(1000, n - at)
    # KESTRO_BENCH_OWN_PRIORITY=1: each job a priority of its own, in enqueue order, so that no two jobs
    # share a priority and due time (as jobs enqueued one by one at different moments).
    own = [-(at + i) for i in range(m)] if os.environ.get("KESTRO_BENCH_OWN_PRIORITY") == "1" else None
    ids += [j.id for j in q.enqueue_batch(["b.nothing"] * m, [EMPTY] * m, priorities=own,
                                          delay_seconds_list=[due - time.time()] * m)]
span = {}

def watch():
    while time.time() < due:
        time.sleep(0.001)
    span["from"] = time.monotonic()
    while q.stats()["completed"] < n:
        time.sleep(0.01)
    span["to"] = time.monotonic()
    q.request_shutdown()

t = threading.Thread(target=watch)
t.start()
q.run_worker({}, [], pool="prefork", app_path=app, worker_id="bench-prefork-drain")
t.join()
bad = sum(1 for i in ids if (lambda j: (j.status, j.retry_count))(q.get_job(i)) != ("complete", 0))
print(json.dumps({"rate": n / (span["to"] - span["from"]), "bad": bad}))
'''


def store_kwargs(kind, tmp):
    """The queue kwargs of a fresh store of `kind`, and the call that removes it again."""
    if kind == "sqlite":
        return {"db_path": os.path.join(tmp, f"drain-{uuid.uuid4().hex[:8]}.db")}, lambda: None
    if kind == "postgres":
        schema = "kb_drain_" + uuid.uuid4().hex[:12]

        def drop():
            subprocess.run(["psql", PG_URL, "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                           check=False, capture_output=True)
        return {"backend": "postgres", "db_url": PG_URL, "schema": schema, "pool_size": 4}, drop
    url = REDIS_URL.rsplit("/", 1)[0] + "/14"

    def flush():
        subprocess.run(["redis-cli", "-u", url, "FLUSHDB"], check=False, capture_output=True)
    flush()
    return {"backend": "redis", "db_url": url}, flush


def drain(root, kind, tmp, app):
    kwargs, cleanup = store_kwargs(kind, tmp)
    try:
        out = subprocess.run([PYTHON, "-c", DRIVER, root, repr(kwargs), str(N), str(CHILDREN), app],
                             capture_output=True, text=True, timeout=600,
                             env=dict(os.environ, PYTHONPATH=root, KESTRO_PYTHON=PYTHON))
    finally:
        cleanup()
    if out.returncode != 0:
        raise SystemExit(f"drain on {kind} with {root} failed:\n{out.stderr[-3000:]}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    if result["bad"]:
        raise SystemExit(f"drain on {kind} with {root}: {result['bad']} jobs did not complete once")
    return result["rate"]


def main():
    builds = [("this", os.environ.get("KESTRO_BENCH_THIS") or ROOT)] + [(os.path.basename(p.rstrip("/")), p) for p in OTHERS]
    stores = [s for s in STORES if s == "sqlite" or (s == "postgres" and PG_URL) or (s == "redis" and REDIS_URL)]
    with tempfile.TemporaryDirectory() as tmp:
        app = os.path.join(tmp, "drainapp.py")
        with open(app, "w") as f:
            f.write("def nothing():\n    return None\n\ntask_registry = {'b.nothing': nothing}\n")
        app += ":task_registry"
        print(f"machine: {os.cpu_count()} cores; {N} no-op jobs, prefork {CHILDREN} children, {PAIRS} pairs")
        print(f"{'store':<9} {'build':<14} {'jobs/s (median)':>16} {'range':>20} {'ratio this/build':>17}")
        for kind in stores:
            rates = {name: [] for name, _ in builds}
            for pair in range(PAIRS):
                order = builds if pair % 2 == 0 else builds[::-1]
                for name, root in order:
                    rates[name].append(drain(root, kind, tmp, app))
            for name, _ in builds:
                r = rates[name]
                ratio = "" if name == "this" else \
                    f"{statistics.median(a / b for a, b in zip(rates['this'], r)):.3f}"
                print(f"{kind:<9} {name:<14} {statistics.median(r):>16,.0f} "
                      f"{min(r):>9,.0f}-{max(r):<10,.0f} {ratio:>17}", flush=True)
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
