"""Kestro on Redis: what ordinary waiting and running jobs cost the others, this build side by side
with another (KESTRO_BENCH_COMPARE, e.g. a build of the main branch), the two taking turns.

    KESTRO_BENCH_REDIS_URL=redis://127.0.0.1:6379/0 KESTRO_BENCH_COMPARE=/work/baseline \\
        /usr/bin/python3 bench/redis_waiting/run.py

The server should serve this benchmark alone (the database given is flushed before each case): the
bytes it sent are its own counter (INFO stats total_net_output_bytes). Each case runs in a process of
its own with the build under test first on its import path.

Rows:
  capped ns    a worker in a namespace with queue_configs {"default": {"max_concurrent": 64}}, 40 jobs
               of the namespace archived before with results of 256 KB: 300 no-op jobs drained, jobs/s
               from the worker's start to the last completed, and the server's bytes sent per job.
  uncapped ns  the same without the cap, for scale.
  stats ns     PyQueue.stats() in that namespace over the same store (after the drain): seconds.
  own big job  one running job of 16 MB payload (its task sleeps 24 s) under the worker's own claim:
               from 11 s to 21 s after it started (its claim past the 10 s the worker's scan of its
               own claims waits, and before its ending reads it whole), the longest PING of a separate
               client and the server's bytes sent per second.
  small drain  2,000 no-op jobs, no namespace, no cap: jobs/s (no loss for ordinary small jobs).
  neighbour    a worker drains 500 no-op jobs of its own while another application's 2,000 jobs
               (1 KB payloads, enqueued first, no worker of theirs running) wait in the same queue:
               jobs/s and the server's bytes sent per job, beside the same drain with nothing
               else waiting (alone). Two sides: a worker in namespace "bench" beside namespace
               "other" (ns), and a worker of no namespace beside namespace "other" (default).
Environment: KESTRO_BENCH_ROUNDS (default 3; medians), KESTRO_BENCH_COMPARE (another build's root;
unset, only this build), KESTRO_BENCH_REDIS_URL (or KESTRO_TEST_REDIS_URL), KESTRO_BENCH_ROWS (a
comma-separated subset of capped, own, small, neighbour; default all).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROUNDS = int(os.environ.get("KESTRO_BENCH_ROUNDS", "3"))
URL = os.environ.get("KESTRO_BENCH_REDIS_URL") or os.environ.get("KESTRO_TEST_REDIS_URL")
OTHER = os.environ.get("KESTRO_BENCH_COMPARE")
ROWS = set((os.environ.get("KESTRO_BENCH_ROWS") or "capped,own,small,neighbour").split(","))

# One case, run in a child process: prints one JSON object of figures.
CASE = r'''
import json, os, sys, threading, time
import cloudpickle
import kestro._kestro as k
from resp_client import Resp

URL, CASE = sys.argv[1], sys.argv[2]
EMPTY = cloudpickle.dumps(((), None))

r = Resp(URL)

def sent():
    text = conn().call("INFO", "stats").decode()
    return int(text.split("total_net_output_bytes:")[1].split()[0])

def nothing():
    return None

def big_result():
    return os.urandom(256 * 1024)

def slow(_blob):
    time.sleep(24)

REGISTRY = {"b.nothing": nothing, "b.big": big_result, "b.slow": slow}

def run_until(q, done, **kw):
    """Runs a worker until done() holds; seconds from its start."""
    def watch():
        while not done():
            time.sleep(0.01)
        q.request_shutdown()
    t = threading.Thread(target=watch, daemon=True)
    started = time.monotonic()
    t.start()
    q.run_worker(REGISTRY, [], **kw)
    return time.monotonic() - started

_local = threading.local()

def conn():
    """A connection of this thread's own: the watch and the measuring threads read at once."""
    if not hasattr(_local, "r"):
        _local.r = Resp(URL)
    return _local.r

def archived():
    return conn().call("SCARD", "kestro:archived:status:2")

r.call("FLUSHDB")
out = {}
if CASE in ("capped", "uncapped"):
    q = k.PyQueue(backend="redis", db_url=URL, namespace="bench", scheduler_poll_interval_ms=5)
    q.enqueue_batch(["b.big"] * 40, [EMPTY] * 40)
    run_until(q, lambda: archived() >= 40)
    q.enqueue_batch(["b.nothing"] * 300, [EMPTY] * 300)
    before = sent()
    configs = '{"default": {"max_concurrent": 64}}' if CASE == "capped" else None
    took = run_until(q, lambda: archived() >= 340, queue_configs=configs)
    out["rate"] = 300 / took
    out["bytes_per_job"] = (sent() - before) / 300
    started = time.monotonic()
    s = q.stats()
    out["stats_s"] = time.monotonic() - started
    assert s["completed"] == 340, s
elif CASE == "own":
    q = k.PyQueue(backend="redis", db_url=URL, scheduler_poll_interval_ms=10)
    job = q.enqueue("b.slow", cloudpickle.dumps(((os.urandom(16 << 20),), None)))
    probe = Resp(URL)
    window = {}
    def measure():
        while conn().call("SCARD", "kestro:jobs:status:1") == 0:
            time.sleep(0.01)
        started = time.monotonic()
        while time.monotonic() - started < 11:
            time.sleep(0.05)
        window["bytes"], window["from"], worst = sent(), time.monotonic(), 0.0
        # Ends well before the job does: its ending reads the document whole, as it must.
        while time.monotonic() - started < 21:
            t0 = time.monotonic()
            probe.call("PING")
            worst = max(worst, time.monotonic() - t0)
            time.sleep(0.01)
        window["until"], window["bytes"] = time.monotonic(), sent() - window["bytes"]
        window["worst"] = worst
    m = threading.Thread(target=measure)
    m.start()
    run_until(q, lambda: archived() >= 1)
    m.join()
    out["ping_ms"] = window["worst"] * 1000
    out["bytes_per_s"] = window["bytes"] / (window["until"] - window["from"])
elif CASE == "small":
    q = k.PyQueue(backend="redis", db_url=URL, scheduler_poll_interval_ms=5)
    for _ in range(2):
        q.enqueue_batch(["b.nothing"] * 1000, [EMPTY] * 1000)
    took = run_until(q, lambda: archived() >= 2000)
    out["rate"] = 2000 / took
elif CASE.startswith(("neighbour", "alone")):
    own_ns = "bench" if CASE.endswith("_ns") else None
    if CASE.startswith("neighbour"):
        theirs = k.PyQueue(backend="redis", db_url=URL, namespace="other")
        blob = cloudpickle.dumps(((os.urandom(1024),), None))
        for _ in range(2):
            theirs.enqueue_batch(["b.nothing"] * 1000, [blob] * 1000)
    q = k.PyQueue(backend="redis", db_url=URL, namespace=own_ns, scheduler_poll_interval_ms=5)
    q.enqueue_batch(["b.nothing"] * 500, [EMPTY] * 500)
    before = sent()
    took = run_until(q, lambda: archived() >= 500)
    out["rate"] = 500 / took
    out["bytes_per_job"] = (sent() - before) / 500
    assert conn().call("SCARD", "kestro:jobs:status:0") == (2000 if CASE.startswith("neighbour") else 0)
print(json.dumps(out))
'''


def run_case(root, case, script):
    # The build under test first, then bench/ for the shared RESP client.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]))
    p = subprocess.run([sys.executable, script, URL, case], env=env, capture_output=True, text=True, timeout=600)
    if p.returncode != 0:
        raise SystemExit(f"{case} on {root} failed:\n{p.stderr[-3000:]}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def median(runs, key):
    return statistics.median(x[key] for x in runs)


def main():
    if not URL:
        print("redis_waiting: set KESTRO_BENCH_REDIS_URL (or run under scripts/with-services)")
        return
    builds = [("this", ROOT)] + ([("other", OTHER)] if OTHER else [])
    cases = [c for c, row in (("capped", "capped"), ("uncapped", "capped"), ("own", "own"), ("small", "small"),
                              ("alone_ns", "neighbour"), ("neighbour_ns", "neighbour"),
                              ("alone_default", "neighbour"), ("neighbour_default", "neighbour"))
             if row in ROWS]
    results = {(b, c): [] for b, _ in builds for c in cases}
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "case.py")
        with open(script, "w") as f:
            f.write(CASE)
        for _ in range(ROUNDS):
            for case in cases:
                for name, root in (builds if _ % 2 == 0 else builds[::-1]):
                    results[(name, case)].append(run_case(root, case, script))
                    print(f"  {case} ({name}): {results[(name, case)][-1]}", file=sys.stderr, flush=True)
    print(f"redis_waiting: {os.cpu_count()} cores, load average at the end {os.getloadavg()[0]:.1f}, "
          f"{ROUNDS} rounds, medians; this = {ROOT}" + (f", other = {OTHER}" if OTHER else ""))
    figures = [("capped", "rate", "capped ns: jobs/s", "{:,.1f}"), ("capped", "bytes_per_job", "capped ns: bytes sent per job", "{:,.0f}"),
               ("uncapped", "rate", "uncapped ns: jobs/s", "{:,.1f}"), ("capped", "stats_s", "stats ns: seconds", "{:.4f}"),
               ("own", "ping_ms", "own big job: longest ping ms", "{:.1f}"),
               ("own", "bytes_per_s", "own big job: bytes sent per s", "{:,.0f}"),
               ("small", "rate", "small drain: jobs/s", "{:,.0f}")]
    for side in ("ns", "default"):
        figures += [(f"alone_{side}", "rate", f"alone {side}: jobs/s", "{:,.1f}"),
                    (f"neighbour_{side}", "rate", f"neighbour {side}: jobs/s", "{:,.1f}"),
                    (f"neighbour_{side}", "bytes_per_job", f"neighbour {side}: bytes sent per job", "{:,.0f}")]
    print(f"{'measurement':<40} {'this':>16} {'other':>16} {'this/other':>11}")
    for case, key, label, fmt in figures:
        if case not in cases:
            continue
        mine = median(results[("this", case)], key)
        line = f"{label:<40} {fmt.format(mine):>16}"
        if OTHER:
            theirs = median(results[("other", case)], key)
            ratio = mine / theirs if theirs else float("inf")
            line += f" {fmt.format(theirs):>16} {ratio:>11.3f}"
        print(line)
    # The neighbour's backlog against the same build's drain alone, per build.
    for side in ("ns", "default"):
        if f"neighbour_{side}" not in cases:
            continue
        for name, _ in builds:
            alone = median(results[(name, f"alone_{side}")], "rate")
            beside = median(results[(name, f"neighbour_{side}")], "rate")
            met = "met" if beside >= 0.7 * alone else "MISSED"
            print(f"neighbour {side}/alone {side} ({name}): {beside / alone:.3f} (target >= 0.70: {met})")


if __name__ == "__main__":
    main()
