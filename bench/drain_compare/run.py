"""The worker's drains on the three stores, two or more builds of the module side by side in one run: a
change to the worker's path set beside the build before it, as ratios.

    source .services/env
    KESTRO_BENCH_MODULES=/work/base-main:/work/wt-mine /usr/bin/python3 bench/drain_compare/run.py

KESTRO_BENCH_MODULES: a colon list of checkouts whose kestro/ holds a built module (default this checkout);
the first is the reference every ratio is taken against. Each measurement runs in processes of its own,
with PYTHONPATH set to one checkout, on a fresh store (a new SQLite file, a new PostgreSQL schema, a
flushed Redis database). The builds take turns, A B then B A, pair after pair, so that a burst of outside
load hits both alike; a row gives the median of the pairs and the median of the per-pair ratios.

Rows, per store:
  async   the async pool (8 workers, batch 32, poll 5 ms) drains KESTRO_BENCH_JOBS no-op jobs (default
          10000) stored beforehand with enqueue_batch, timed from run_worker's start until the last job
          completed (its stored completion time); on PostgreSQL and Redis by 1 and by 4 worker processes
          (KESTRO_BENCH_PROCESSES, default 1,4) started together on the one backlog.
  prefork bench/prefork_drain's drain with 4 children (KESTRO_BENCH_PREFORK_JOBS, default 5000; 0 leaves
          the row out).
  sync    KESTRO_BENCH_SYNC_JOBS jobs (default 400) that sleep 5 ms, on workers=2 (batch 32, poll 5 ms),
          timed from the first job's start until the last one completed; beside the rate, the share of
          that time the two slots were busy (the bodies' summed time over 2 x the drain's time).
Every drain is checked: each job completed once, with no retry.

KESTRO_BENCH_PAIRS (default 3), KESTRO_BENCH_STORES (default sqlite,postgres,redis; the servers from
KESTRO_BENCH_PG_URL / KESTRO_TEST_PG_URL and KESTRO_BENCH_REDIS_URL / KESTRO_TEST_REDIS_URL) and
KESTRO_BENCH_ROWS (default async,prefork,sync) choose the work; KESTRO_BENCH_EXPIRES (seconds, default
none) stores the async and sync rows' jobs with that expiry. Targets, counted for the last build
only: its async rows at 0.95 or more of the first build, its sync slots busy 85 % of the drain or more.
"""
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
MODULES = [os.path.abspath(m) for m in (os.environ.get("KESTRO_BENCH_MODULES") or ROOT).split(":") if m]
N = int(os.environ.get("KESTRO_BENCH_JOBS", "10000"))
PREFORK_JOBS = int(os.environ.get("KESTRO_BENCH_PREFORK_JOBS", "5000"))
SYNC_JOBS = int(os.environ.get("KESTRO_BENCH_SYNC_JOBS", "400"))
PAIRS = int(os.environ.get("KESTRO_BENCH_PAIRS", "3"))
STORES = (os.environ.get("KESTRO_BENCH_STORES") or "sqlite,postgres,redis").split(",")
ROWS = (os.environ.get("KESTRO_BENCH_ROWS") or "async,prefork,sync").split(",")
PROCESSES = [int(p) for p in (os.environ.get("KESTRO_BENCH_PROCESSES") or "1,4").split(",")]
EXPIRES = float(os.environ["KESTRO_BENCH_EXPIRES"]) if os.environ.get("KESTRO_BENCH_EXPIRES") else None
PG_URL = os.environ.get("KESTRO_BENCH_PG_URL") or os.environ.get("KESTRO_TEST_PG_URL")
REDIS_URL = os.environ.get("KESTRO_BENCH_REDIS_URL") or os.environ.get("KESTRO_TEST_REDIS_URL")
SYNC_SLEEP = 0.005
WANT_RATIO = 0.95
WANT_BUSY = 0.85


def load_prefork_drain():
    """bench/prefork_drain's module: its fresh stores and its prefork drain, sized for this run."""
    found = importlib.util.spec_from_file_location(
        "prefork_drain_run", os.path.join(ROOT, "bench", "prefork_drain", "run.py"))
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    mod.N, mod.CHILDREN, mod.PG_URL, mod.REDIS_URL = PREFORK_JOBS, 4, PG_URL, REDIS_URL
    return mod


PD = load_prefork_drain()

# One worker process of a drain. Process 0 stores the backlog; every process opens its queue, says it is
# ready and waits for the go, so that the processes' imports and connections stay out of the clock.
# Process 0 watches for the end (stats every 50 ms), then every process stops; the end is read from the
# jobs' stored completion times, so the watching's granularity does not count.
CHILD = r'''
import json, os, sys, threading, time
cfg = json.loads(sys.argv[1])
sys.path.insert(0, cfg["root"])
import cloudpickle
import kestro._kestro as k

me, n, signals = cfg["index"], cfg["jobs"], cfg["signals"]
path = lambda name: os.path.join(signals, name)

def wait_for(name):
    while not os.path.exists(path(name)):
        time.sleep(0.001)

bodies = []

def nothing():
    return None

def short():
    began = time.time()
    time.sleep(cfg["sleep"])
    bodies.append((began, time.time() - began))

if me:
    wait_for("enqueued")
q = k.PyQueue(**cfg["kwargs"], workers=cfg["workers"], scheduler_batch_size=cfg["batch"],
              scheduler_poll_interval_ms=cfg["poll_ms"])
ids = []
if me == 0:
    empty = cloudpickle.dumps(((), None))
    for at in range(0, n, 1000):
        m = min(1000, n - at)
        expiry = {"expires_list": [cfg["expires"]] * m} if cfg["expires"] is not None else {}
        ids += [j.id for j in q.enqueue_batch([cfg["task"]] * m, [empty] * m, **expiry)]
    open(path("enqueued"), "w").close()
open(path(f"ready-{me}"), "w").close()
wait_for("go")

def watch():
    if me == 0:
        while q.stats()["completed"] < n:
            time.sleep(0.05)
        open(path("done"), "w").close()
    else:
        wait_for("done")
    q.request_shutdown()

watcher = threading.Thread(target=watch, daemon=True)
watcher.start()
start = time.time()
q.run_worker({"b.nothing": nothing, "b.short": short}, [], worker_id=f"bench-compare-{me}")
watcher.join()
out = {"start": start, "busy": sum(b for _, b in bodies), "first_body": min((a for a, _ in bodies), default=None)}
if me == 0:
    # Every job complete, none retried. Paging through the completed jobs is the cheaper read on the SQL
    # stores, a read by id on Redis.
    if cfg["kwargs"].get("backend") == "redis":
        jobs = [q.get_job(i) for i in ids]
    else:
        jobs, after = [], None
        while True:
            page, after = q.list_jobs_after(status="complete", limit=1000, after=after)
            jobs += page
            if after is None:
                break
    ended = {j.id: j.completed_at for j in jobs if j.status == "complete" and j.retry_count == 0}
    bad = sum(1 for i in ids if i not in ended)
    out.update(bad=bad, end=max(ended.values(), default=0) / 1000.0)
print(json.dumps(out))
'''


def worker_drain(root, kind, tmp, processes, task, jobs, workers, at_go=None):
    """One drain by `processes` async-pool worker processes of the build at `root`: (jobs/s, busy share).
    `at_go`, when given, is called with the drain's signal folder just before the go (its "done" file
    appears once every job has completed)."""
    kwargs, cleanup = PD.store_kwargs(kind, tmp)
    kwargs.pop("pool_size", None)  # the queue's own pool, as users and the other async drains run it
    signals = tempfile.mkdtemp(dir=tmp)
    env = dict(os.environ, PYTHONPATH=root, KESTRO_PYTHON=PYTHON)
    procs, outs = [], []
    try:
        for i in range(processes):
            cfg = {"root": root, "index": i, "jobs": jobs, "signals": signals, "kwargs": kwargs, "task": task,
                   "workers": workers, "batch": 32, "poll_ms": 5, "sleep": SYNC_SLEEP, "expires": EXPIRES}
            out = open(os.path.join(signals, f"out-{i}"), "w+")
            err = open(os.path.join(signals, f"err-{i}"), "w+")
            outs.append((out, err))
            procs.append(subprocess.Popen([PYTHON, "-c", CHILD, json.dumps(cfg)], stdout=out, stderr=err, env=env))
        deadline = time.monotonic() + 120
        while not all(os.path.exists(os.path.join(signals, f"ready-{i}")) for i in range(processes)):
            if time.monotonic() > deadline or any(p.poll() is not None for p in procs):
                raise RuntimeError("a worker process did not get ready")
            time.sleep(0.005)
        if at_go:
            at_go(signals)
        open(os.path.join(signals, "go"), "w").close()
        for p in procs:
            p.wait(timeout=600)
        if any(p.returncode for p in procs):
            raise RuntimeError("a worker process failed")
        results = []
        for out, _ in outs:
            out.seek(0)
            results.append(json.loads(out.read().strip().splitlines()[-1]))
    except (RuntimeError, subprocess.TimeoutExpired, ValueError, IndexError) as e:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        errors = ""
        for i, (_, err) in enumerate(outs):
            err.seek(0)
            errors += f"--- process {i}:\n{err.read()[-2000:]}\n"
        raise SystemExit(f"drain on {kind} with {root} ({processes} processes, {task}): {e}\n{errors}")
    finally:
        for out, err in outs:
            out.close()
            err.close()
        cleanup()
        if kind == "sqlite":
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(kwargs["db_path"] + suffix):
                    os.remove(kwargs["db_path"] + suffix)
    if results[0]["bad"]:
        raise SystemExit(f"drain on {kind} with {root}: {results[0]['bad']} jobs did not complete once")
    if task == "b.short":
        # From the first body's start: the busy share is the slots' waits between jobs, not the worker's start.
        start = min(r["first_body"] for r in results if r["first_body"] is not None)
    else:
        start = min(r["start"] for r in results)
    took = results[0]["end"] - start
    busy = sum(r["busy"] for r in results) / (workers * processes * took)
    return jobs / took, busy


class Row:
    """One measurement on one store, taken for every build: rates (and busy shares) per pair."""

    def __init__(self, label, run, busy=False, target=False):
        self.label, self.run, self.has_busy, self.target = label, run, busy, target
        self.rates = {m: [] for m in MODULES}
        self.busy = {m: [] for m in MODULES}


def rows_for(kind, tmp, app):
    rows = []
    if "async" in ROWS:
        for p in (PROCESSES if kind != "sqlite" else [1]):
            rows.append(Row(f"async 8x32, {p} process{'es' if p > 1 else ''}",
                            lambda root, p=p: worker_drain(root, kind, tmp, p, "b.nothing", N, 8), target=True))
    if "prefork" in ROWS and PREFORK_JOBS:
        rows.append(Row("prefork 4 children", lambda root: (PD.drain(root, kind, tmp, app), None)))
    if "sync" in ROWS:
        rows.append(Row("sync 5 ms, workers=2",
                        lambda root: worker_drain(root, kind, tmp, 1, "b.short", SYNC_JOBS, 2), busy=True))
    return rows


def label_of(i):
    return f"{chr(ord('A') + i)} {os.path.basename(MODULES[i].rstrip('/'))}"


def print_table(kind, rows):
    """The store's table; whether the last build met its targets."""
    print(f"\n{kind}")
    lines = [("row", "build", "jobs/s (median)", "range", "ratio to A", "slots busy", "target")]
    met = True
    for row in rows:
        for i, m in enumerate(MODULES):
            rates = row.rates[m]
            ratio = statistics.median(a / b for a, b in zip(rates, row.rates[MODULES[0]]))
            busy = statistics.median(row.busy[m]) if row.has_busy else None
            verdict = ""
            if i == len(MODULES) - 1 and row.target and i > 0:
                verdict = f">= {WANT_RATIO:.2f} of A {'ok' if ratio >= WANT_RATIO else 'MISSED'}"
                met = met and ratio >= WANT_RATIO
            if i == len(MODULES) - 1 and row.has_busy:
                verdict = f"busy >= {WANT_BUSY:.0%} {'ok' if busy >= WANT_BUSY else 'MISSED'}"
                met = met and busy >= WANT_BUSY
            lines.append((row.label if i == 0 else "", label_of(i), f"{statistics.median(rates):,.0f}",
                          f"{min(rates):,.0f}-{max(rates):,.0f}", f"{ratio:.2f}" if i else "",
                          "" if busy is None else f"{busy:.0%}", verdict))
    widths = [max(len(line[c]) for line in lines) for c in range(len(lines[0]))]
    for line in lines:
        cells = [f"{cell:<{w}}" if c < 2 or c == 6 else f"{cell:>{w}}" for c, (cell, w) in enumerate(zip(line, widths))]
        print("  ".join(cells).rstrip())
    return met


def main():
    began = time.monotonic()
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    stores = [s for s in STORES if s == "sqlite" or (s == "postgres" and PG_URL) or (s == "redis" and REDIS_URL)]
    print(f"drain_compare: {N} no-op jobs (async), {PREFORK_JOBS} (prefork), {SYNC_JOBS} of 5 ms (sync); "
          f"{PAIRS} pairs, medians; every drain checked complete once")
    if EXPIRES is not None:
        print(f"the async and sync rows' jobs expire {EXPIRES:g} s after they are stored")
    print(f"machine: {os.cpu_count()} cores, load average {load} at the start")
    for i, m in enumerate(MODULES):
        print(f"build {label_of(i)}: {m}")
    met = True
    with tempfile.TemporaryDirectory() as tmp:
        app = os.path.join(tmp, "drainapp.py")
        with open(app, "w") as f:
            f.write("def nothing():\n    return None\n\ntask_registry = {'b.nothing': nothing}\n")
        app += ":task_registry"
        for kind in stores:
            rows = rows_for(kind, tmp, app)
            for row in rows:
                for pair in range(PAIRS):
                    for m in (MODULES if pair % 2 == 0 else MODULES[::-1]):
                        rate, busy = row.run(m)
                        row.rates[m].append(rate)
                        row.busy[m].append(busy)
                        extra = f", busy {busy:.0%}" if busy is not None and row.has_busy else ""
                        print(f"  {kind} {row.label} {m}: {rate:,.0f} jobs/s{extra}", file=sys.stderr, flush=True)
            met = print_table(kind, rows) and met
            sys.stdout.flush()
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"\nload average {load} at the end; took {time.monotonic() - began:.0f} s")
    print("targets met" if met else "targets MISSED")


if __name__ == "__main__":
    main()
