"""The first open, by a build, of a SQLite file an earlier version filled (KESTRO_BENCH_WAITING waiting
jobs, default 1,000,000, without idx_jobs_namespace_dequeue), while a producer of the earlier version
enqueues one job every 0.1 s from another process: how long each enqueue waited, and how many failed.

    KESTRO_BENCH_MODULES=/work/base:/work/wt-sqlite-index /usr/bin/python3 bench/sqlite_upgrade_open/run.py

Each build in KESTRO_BENCH_MODULES (a folder holding kestro/_kestro*.so; default this checkout) opens its
own copy of one template file. The template is made once with this checkout's build (KESTRO_BENCH_DIR
keeps it between runs; default a temporary folder): the waiting jobs, of no namespace, 200-byte payloads,
in queue "default", and KESTRO_BENCH_OWN (default 50) jobs of namespace "bench" behind them in the
same queue; then the index is dropped, as a file of a version before it has none.

The producer is the first build of the list opened without migrating (a process of the earlier version
does not build the index): it enqueues on a 0.1 s clock from a second before the open until two seconds
after it. Rows per build:
  open s          the migrating PyQueue() of the build, wall time
  index           whether the file has the index after the open
  enqueues        the producer's enqueues over that span; failed: how many raised (and the first error)
  max / p99 ms    the longest and the 99th-percentile enqueue
  drain jobs/s    then a worker of namespace "bench" (the build's own, sync slots, default poll) drains the
                  KESTRO_BENCH_OWN jobs beside the waiting ones, run_worker's start to the last completion:
                  what the takes cost with the file as the open left it
The target is the upgrade's promise: no enqueue fails or waits a second because the build opened the file.
"""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
WAITING = int(os.environ.get("KESTRO_BENCH_WAITING", "1000000"))
OWN = int(os.environ.get("KESTRO_BENCH_OWN", "50"))
MODULES = (os.environ.get("KESTRO_BENCH_MODULES") or ROOT).split(":")
INDEX = "idx_jobs_namespace_dequeue"

FILL = r'''
import os, sys
import cloudpickle
import kestro._kestro as k
path, waiting, own = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
q = k.PyQueue(db_path=path)
blob = os.urandom(200)
for at in range(0, waiting, 20000):
    m = min(20000, waiting - at)
    q.enqueue_batch(["b.nothing"] * m, [blob] * m)
mine = k.PyQueue(db_path=path, namespace="bench")
empty = cloudpickle.dumps(((), None))
mine.enqueue_batch(["b.nothing"] * own, [empty] * own)
'''

PRODUCER = r'''
import json, os, sys, time
import kestro._kestro as k
path, stop = sys.argv[1], sys.argv[2]
q = k.PyQueue(db_path=path, auto_migrate=False)
waits, errors = [], []
print("ready", flush=True)
tick = time.monotonic()
while not os.path.exists(stop):
    start = time.monotonic()
    try:
        q.enqueue("producer.tick", b"x")
    except Exception as e:
        errors.append(str(e))
    waits.append(time.monotonic() - start)
    tick += 0.1
    time.sleep(max(0.0, tick - time.monotonic()))
print(json.dumps({"waits": waits, "errors": errors}), flush=True)
'''

OPENER = r'''
import json, sys, time
import kestro._kestro as k
start = time.monotonic()
k.PyQueue(db_path=sys.argv[1])
print(json.dumps({"open": time.monotonic() - start}), flush=True)
'''

DRAIN = r'''
import json, sys, threading, time
import kestro._kestro as k
path, own = sys.argv[1], int(sys.argv[2])
q = k.PyQueue(db_path=path, namespace="bench")
ran = []

def nothing():
    ran.append(1)

def watch():
    while len(ran) < own:
        time.sleep(0.005)
    while q.stats()["completed"] < own:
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
assert len(done) == own and all(j.retry_count == 0 for j in done), len(done)
print(json.dumps({"rate": own / (max(j.completed_at for j in done) / 1000.0 - start)}), flush=True)
'''


def child(root, code, *args, **kw):
    return subprocess.Popen([PYTHON, "-c", code, *map(str, args)], env=dict(os.environ, PYTHONPATH=root),
                            cwd=tempfile.gettempdir(), stdout=subprocess.PIPE, text=True, **kw)


def last_json(p, what):
    out, _ = p.communicate(timeout=3600)
    if p.returncode != 0:
        raise SystemExit(f"{what} failed ({p.returncode})")
    return json.loads(out.strip().splitlines()[-1])


def has_index(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", (INDEX,)).fetchone() is not None


def template(folder):
    path = os.path.join(folder, f"upgrade-{WAITING}-{OWN}.db")
    if os.path.exists(path):
        return path
    made = path + ".making"
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(made + suffix):
            os.remove(made + suffix)
    started = time.monotonic()
    last_json_free = child(ROOT, FILL, made, WAITING, OWN)
    last_json_free.communicate(timeout=7200)
    if last_json_free.returncode != 0:
        raise SystemExit("filling the template failed")
    db = sqlite3.connect(made)
    db.execute(f"DROP INDEX {INDEX}")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    os.rename(made, path)
    print(f"  template of {WAITING:,} waiting jobs made in {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
    return path


def run_build(root, producer_root, source, folder):
    path = os.path.join(folder, "open.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    shutil.copyfile(source, path)
    # Read once, so both builds meet the file in the page cache alike.
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass
    stop = os.path.join(folder, "stop")
    if os.path.exists(stop):
        os.remove(stop)
    producer = child(producer_root, PRODUCER, path, stop)
    assert producer.stdout.readline().strip() == "ready"
    time.sleep(1.0)
    opened = last_json(child(root, OPENER, path), f"the open of {root}")
    time.sleep(2.0)
    open(stop, "w").close()
    produced = last_json(producer, "the producer")
    waits = sorted(produced["waits"])
    row = {
        "open": opened["open"],
        "index": has_index(path),
        "enqueues": len(waits),
        "failed": len(produced["errors"]),
        "first_error": produced["errors"][0] if produced["errors"] else "",
        "max_ms": 1000 * waits[-1],
        "p99_ms": 1000 * waits[min(len(waits) - 1, int(0.99 * len(waits)))],
        "median_ms": 1000 * statistics.median(waits),
    }
    row["drain"] = last_json(child(root, DRAIN, path, OWN), f"the drain of {root}")["rate"]
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return row


def main():
    keep = os.environ.get("KESTRO_BENCH_DIR")
    folder = keep or tempfile.mkdtemp(prefix="kestro-upgrade-open-")
    os.makedirs(folder, exist_ok=True)
    try:
        source = template(folder)
        rows = []
        for root in MODULES:
            rows.append((root, run_build(root, MODULES[0], source, folder)))
            print(f"  {root}: {json.dumps(rows[-1][1])}", file=sys.stderr, flush=True)
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"sqlite_upgrade_open: {os.cpu_count()} cores, load average at the end {os.getloadavg()[0]:.1f}; "
          f"{WAITING:,} waiting jobs without {INDEX}, {OWN} of namespace bench; producer: {MODULES[0]}, "
          f"not migrating, an enqueue every 0.1 s")
    print(f"{'build':<28} {'open s':>7} {'index':>6} {'enqueues':>9} {'failed':>7} {'max ms':>8} {'p99 ms':>8} "
          f"{'median ms':>10} {'drain jobs/s':>13}")
    met = True
    for root, r in rows:
        print(f"{root[-28:]:<28} {r['open']:>7.1f} {str(r['index']):>6} {r['enqueues']:>9} {r['failed']:>7} "
              f"{r['max_ms']:>8.0f} {r['p99_ms']:>8.0f} {r['median_ms']:>10.1f} {r['drain']:>13,.1f}")
        if r["first_error"]:
            print(f"    first error: {r['first_error']}")
        ok = r["failed"] == 0 and r["max_ms"] < 1000
        met = met and (ok or root != ROOT)
        print(f"    no enqueue failed or waited 1 s: {'met' if ok else 'MISSED'}")
    print("targets met" if met else "targets MISSED")


if __name__ == "__main__":
    main()
