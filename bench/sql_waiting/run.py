"""Kestro on the SQL stores: what another namespace's backlog costs a worker, this build side by side
with another (KESTRO_BENCH_COMPARE, e.g. a build of the main branch), the two taking turns.

    source .services/env
    KESTRO_BENCH_COMPARE=/work/base-main /usr/bin/python3 bench/sql_waiting/run.py

Each case runs in a process of its own, with the build under test on its import path (run from a
scratch directory, so that no kestro/ in the current one shadows it), on a fresh store (a new SQLite
file, a new PostgreSQL schema). A worker with the queue's defaults (a sync slot per core, the default
poll interval) drains KESTRO_BENCH_JOBS no-op jobs of its own (default 1500), enqueued one at a time
as an application does, timed from run_worker's start to the last job's stored completion; every job
must have completed once, without a retry.

Rows, per store:
  alone ns / neighbour ns            a worker in namespace "bench", with nothing else waiting (alone), and
                                     beside namespace "other"'s KESTRO_BENCH_WAITING jobs (default 20000,
                                     1 KB payloads, enqueued first in the same queue, no worker of theirs),
                                     which must all still be waiting afterwards (neighbour)
  alone default / neighbour default  the same for a worker of no namespace beside namespace "other"
The last lines give each build's neighbour/alone ratios against the 0.50 target.
Environment: KESTRO_BENCH_ROUNDS (default 3; medians), KESTRO_BENCH_STORES (default sqlite,postgres;
PostgreSQL from KESTRO_BENCH_PG_URL or KESTRO_TEST_PG_URL), KESTRO_BENCH_COMPARE.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
ROUNDS = int(os.environ.get("KESTRO_BENCH_ROUNDS", "3"))
JOBS = int(os.environ.get("KESTRO_BENCH_JOBS", "1500"))
WAITING = int(os.environ.get("KESTRO_BENCH_WAITING", "20000"))
STORES = (os.environ.get("KESTRO_BENCH_STORES") or "sqlite,postgres").split(",")
PG_URL = os.environ.get("KESTRO_BENCH_PG_URL") or os.environ.get("KESTRO_TEST_PG_URL")
OTHER = os.environ.get("KESTRO_BENCH_COMPARE")
TARGET = 0.5

CASE = r'''
import json, os, sys, threading, time
import cloudpickle
import kestro._kestro as k

assert k.__file__.startswith(os.environ["PYTHONPATH"]), k.__file__
kwargs, case, jobs, waiting = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
own_ns = "bench" if case.endswith("_ns") else None

ran = []

def nothing():
    ran.append(1)

if case.startswith("neighbour"):
    theirs = k.PyQueue(**kwargs, namespace="other")
    blob = cloudpickle.dumps(((os.urandom(1024),), None))
    for at in range(0, waiting, 1000):
        m = min(1000, waiting - at)
        theirs.enqueue_batch(["b.nothing"] * m, [blob] * m)
q = k.PyQueue(**kwargs, namespace=own_ns)
empty = cloudpickle.dumps(((), None))
ids = [q.enqueue("b.nothing", empty).id for _ in range(jobs)]

def watch():
    # The counts read every waiting job (without a namespace, stats() counts every namespace's): asked
    # only once every body has run, so that they cost the drain nothing.
    while len(ran) < jobs:
        time.sleep(0.005)
    while q.stats()["completed"] < jobs:
        time.sleep(0.01)
    q.request_shutdown()

threading.Thread(target=watch, daemon=True).start()
start = time.time()
q.run_worker({"b.nothing": nothing}, [])
done, after = [], None
while True:
    page, after = q.list_jobs_after(status="complete", limit=1000, after=after)
    done += page
    if after is None:
        break
ended = {j.id: j.completed_at for j in done if j.retry_count == 0}
assert all(i in ended for i in ids), "a job did not complete once"
pending = k.PyQueue(**kwargs).stats()["pending"]
assert pending == (waiting if case.startswith("neighbour") else 0), pending
print(json.dumps({"rate": jobs / (max(ended.values()) / 1000.0 - start)}))
'''


def store_kwargs(kind, tmp):
    if kind == "sqlite":
        return {"db_path": os.path.join(tmp, f"waiting-{uuid.uuid4().hex[:8]}.db")}, lambda: None
    schema = "kb_waiting_" + uuid.uuid4().hex[:12]

    def drop():
        subprocess.run(["psql", PG_URL, "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                       check=False, capture_output=True)
    return {"backend": "postgres", "db_url": PG_URL, "schema": schema}, drop


def run_case(root, kind, case, tmp):
    kwargs, cleanup = store_kwargs(kind, tmp)
    try:
        p = subprocess.run([PYTHON, "-c", CASE, json.dumps(kwargs), case, str(JOBS), str(WAITING)],
                           env=dict(os.environ, PYTHONPATH=root), cwd=tmp, capture_output=True, text=True, timeout=900)
    finally:
        cleanup()
        if kind == "sqlite":
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(kwargs["db_path"] + suffix):
                    os.remove(kwargs["db_path"] + suffix)
    if p.returncode != 0:
        raise SystemExit(f"{case} on {kind} with {root} failed:\n{p.stderr[-3000:]}")
    return json.loads(p.stdout.strip().splitlines()[-1])["rate"]


def main():
    builds = [("this", ROOT)] + ([("other", OTHER)] if OTHER else [])
    stores = [s for s in STORES if s == "sqlite" or (s == "postgres" and PG_URL)]
    cases = ["alone_ns", "neighbour_ns", "alone_default", "neighbour_default"]
    rates = {(b, s, c): [] for b, _ in builds for s in stores for c in cases}
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(ROUNDS):
            for kind in stores:
                for case in cases:
                    for name, root in (builds if n % 2 == 0 else builds[::-1]):
                        rates[(name, kind, case)].append(run_case(root, kind, case, tmp))
                        print(f"  {kind} {case} ({name}): {rates[(name, kind, case)][-1]:,.1f}", file=sys.stderr, flush=True)
    print(f"sql_waiting: {os.cpu_count()} cores, load average at the end {os.getloadavg()[0]:.1f}, {ROUNDS} rounds, "
          f"medians (range); {JOBS} own jobs, {WAITING} waiting; this = {ROOT}" + (f", other = {OTHER}" if OTHER else ""))
    med = {key: statistics.median(v) for key, v in rates.items()}
    print(f"{'measurement':<36} {'this jobs/s':>22} {'other jobs/s':>22} {'this/other':>11}")
    for kind in stores:
        for case in cases:
            label = f"{kind} {case.replace('_', ' ')}"
            line = f"{label:<36}"
            for name, _ in builds:
                v = rates[(name, kind, case)]
                line += f" {med[(name, kind, case)]:>9,.1f} ({min(v):,.0f}-{max(v):,.0f})".rjust(23)
            if OTHER:
                line += f" {med[('this', kind, case)] / med[('other', kind, case)]:>11.3f}"
            print(line)
    met = True
    for kind in stores:
        for side in ("ns", "default"):
            for name, _ in builds:
                ratio = med[(name, kind, f"neighbour_{side}")] / med[(name, kind, f"alone_{side}")]
                ok = ratio >= TARGET
                met = met and (ok or name != "this")
                print(f"{kind} neighbour {side}/alone {side} ({name}): {ratio:.3f} "
                      f"(target >= {TARGET:.2f}: {'met' if ok else 'MISSED'})")
    print("targets met" if met else "targets MISSED")


if __name__ == "__main__":
    main()
