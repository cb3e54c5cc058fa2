"""Quick jobs beside a rate-limited task's backlog: how much of a worker's rate its other jobs keep while
jobs of one of its tasks wait for that task's rate limit.

    KESTRO_BENCH_MODULES=/path/to/old,/path/to/new KESTRO_BENCH_REDIS_URL=redis://127.0.0.1:6379/11 \\
        KESTRO_BENCH_PG_URL=postgresql://postgres@127.0.0.1:5432/kestro_test /usr/bin/python3 bench/rate_limited_backlog/run.py

Each measurement runs in a process of its own, on a fresh store, with PYTHONPATH set to one of
KESTRO_BENCH_MODULES (the directories holding a built kestro package; default this checkout), so that
two builds are measured side by side in one run: the modules take turns within each round.

A measurement enqueues D jobs (1 KB payloads) of a task configured with PyTaskConfig(rate_limit="1/h")
and its default on_excess (defer), then KESTRO_BENCH_JOBS no-op jobs (default 3000) of another task,
and runs one worker with the queue's defaults (workers = cores, poll 50 ms, batch 1). The rate is the
no-op jobs completed over the time from the worker's start until the last of them completed, or until
KESTRO_BENCH_SECONDS (default 10) passed. After a finished drain it checks that every no-op job completed
once without a retry, and that at most one limited job ran (the bucket holds one token an hour).

Rows: per store, module and D, the median rate over KESTRO_BENCH_ROUNDS (default 3) with its range,
the ratio to the same module's D=0 rate of the same round (median of the rounds; target >= 0.70), and,
with two modules, the last module's rate over the first's at the same D.

Stores: SQLite (a temp file) always; Redis with KESTRO_BENCH_REDIS_URL (or KESTRO_TEST_REDIS_URL; the
database is flushed between measurements); PostgreSQL with KESTRO_BENCH_PG_URL (or KESTRO_TEST_PG_URL;
in a schema of the bench's own, dropped between measurements). KESTRO_BENCH_DEFERRED (default
0,10,40,1000) and KESTRO_BENCH_STORES (default sqlite,redis,postgres) choose the work.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
N = int(os.environ.get("KESTRO_BENCH_JOBS", "3000"))
SECONDS = float(os.environ.get("KESTRO_BENCH_SECONDS", "10"))
ROUNDS = int(os.environ.get("KESTRO_BENCH_ROUNDS", "3"))
DEFERRED = [int(x) for x in os.environ.get("KESTRO_BENCH_DEFERRED", "0,10,40,1000").split(",")]
MODULES = [os.path.abspath(m) for m in (os.environ.get("KESTRO_BENCH_MODULES") or ROOT).split(",")]
STORES = (os.environ.get("KESTRO_BENCH_STORES") or "sqlite,redis,postgres").split(",")
REDIS_URL = os.environ.get("KESTRO_BENCH_REDIS_URL") or os.environ.get("KESTRO_TEST_REDIS_URL")
PG_URL = os.environ.get("KESTRO_BENCH_PG_URL") or os.environ.get("KESTRO_TEST_PG_URL")
PG_SCHEMA = "kestro_bench_rl"
WANT = 0.70


def child(kwargs, deferred):
    """One measurement, in this process, with the module PYTHONPATH gives."""
    import threading

    import cloudpickle
    import kestro._kestro as k

    def nothing():
        return None

    def limited(blob):
        return None

    q = k.PyQueue(**kwargs)
    if deferred:
        payload = cloudpickle.dumps((("x" * 1024,), None))
        for at in range(0, deferred, 1000):
            n = min(1000, deferred - at)
            q.enqueue_batch(["b.limited"] * n, [payload] * n)
    empty = cloudpickle.dumps(((), None))
    ids = []
    for at in range(0, N, 1000):
        n = min(1000, N - at)
        ids += [j.id for j in q.enqueue_batch(["b.nothing"] * n, [empty] * n)]
    # At most one limited job completes (the bucket's one token), so N more than that means all no-ops.
    ran_limited = 1 if deferred else 0
    clock = {}

    def watch():
        try:
            while True:
                done = q.stats()["completed"]
                elapsed = time.monotonic() - clock["start"]
                if done >= N + ran_limited or elapsed >= SECONDS:
                    clock["end"], clock["done"] = elapsed, done
                    return
                time.sleep(0.02)
        finally:
            q.request_shutdown()

    clock["start"] = time.monotonic()
    watcher = threading.Thread(target=watch)
    watcher.start()
    q.run_worker({"b.nothing": nothing, "b.limited": limited}, [k.PyTaskConfig("b.limited", rate_limit="1/h")])
    watcher.join()
    finished = clock["done"] >= N + ran_limited
    if finished:
        bad = [i for i in ids if (lambda j: (j.status, j.retry_count))(q.get_job(i)) != ("complete", 0)]
        if bad:
            raise SystemExit(f"{len(bad)} no-op jobs did not complete exactly once (first {bad[0]})")
    noops = min(N, clock["done"]) if finished else max(0, clock["done"] - ran_limited)
    print(json.dumps({"rate": noops / clock["end"], "finished": finished}))


def empty_store(store):
    if store == "redis":
        subprocess.run(["redis-cli", "-u", REDIS_URL, "FLUSHDB"], check=True, capture_output=True)
    elif store == "postgres":
        subprocess.run(["psql", PG_URL, "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{PG_SCHEMA}" CASCADE'],
                       check=True, capture_output=True)


def measure(tmp, store, module, deferred, serial):
    empty_store(store)
    if store == "sqlite":
        kwargs = {"db_path": os.path.join(tmp, f"rl-{serial}.db")}
    elif store == "redis":
        kwargs = {"backend": "redis", "db_url": REDIS_URL}
    else:
        kwargs = {"backend": "postgres", "db_url": PG_URL, "schema": PG_SCHEMA}
    env = dict(os.environ, PYTHONPATH=module)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(kwargs), str(deferred)],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{store} {module} D={deferred} failed:\n{out.stdout}\n{out.stderr}")
    empty_store(store)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    stores = [s for s in STORES if s == "sqlite" or (s == "redis" and REDIS_URL) or (s == "postgres" and PG_URL)]
    # rates[store][module][deferred] = [rate per round]
    rates = {s: {m: {d: [] for d in DEFERRED} for m in MODULES} for s in stores}
    unfinished = set()
    serial = 0
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(ROUNDS):
            for store in stores:
                for deferred in DEFERRED:
                    for module in MODULES:
                        serial += 1
                        got = measure(tmp, store, module, deferred, serial)
                        rates[store][module][deferred].append(got["rate"])
                        print(f"  {store} D={deferred} {module}: {got['rate']:,.0f} jobs/s", file=sys.stderr)
                        if not got["finished"]:
                            unfinished.add((store, module, deferred))
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"rate_limited_backlog: {N} no-op jobs beside D jobs of a task limited to 1/h (defer), "
          f"default worker settings, {ROUNDS} rounds (median [min-max])")
    print(f"machine: {os.cpu_count()} cores, load average at the end {load}")
    for i, m in enumerate(MODULES):
        print(f"module {chr(ord('A') + i)}: {m}")
    rows = []
    met = True
    for store in stores:
        for i, module in enumerate(MODULES):
            label = chr(ord("A") + i)
            base = rates[store][module].get(0)
            for deferred in DEFERRED:
                got = rates[store][module][deferred]
                value = f"{statistics.median(got):,.0f} jobs/s [{min(got):,.0f}-{max(got):,.0f}]"
                if (store, module, deferred) in unfinished:
                    value += f" (cut at {SECONDS:g} s)"
                verdict = ratio = ""
                if base and deferred:
                    r = statistics.median(g / b for g, b in zip(got, base))
                    ratio = f"{r:.2f} of D=0"
                    ok = r >= WANT
                    met = met and (ok or i < len(MODULES) - 1)
                    verdict = f">= {WANT:.2f} {'ok' if ok else 'MISSED'}"
                if len(MODULES) > 1 and i == len(MODULES) - 1:
                    first = rates[store][MODULES[0]][deferred]
                    vs = ("n/a (A ran none)" if min(first) == 0
                          else f"{statistics.median(g / f for g, f in zip(got, first)):.2f}x A")
                    ratio += f"{', ' if ratio else ''}{vs}"
                rows.append((f"{store} {label} D={deferred}", value, ratio, verdict))
    widths = [max(len(r[c]) for r in rows) for c in range(3)]
    for row in rows:
        print("  ".join(f"{row[c]:<{widths[c]}}" for c in range(3)) + "  " + row[3])
    print("targets met" if met else "targets MISSED")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(json.loads(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
