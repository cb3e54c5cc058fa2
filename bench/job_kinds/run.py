"""Sync and coroutine jobs through one async-pool worker on a temp SQLite file, this tree against an older
build (KESTRO_BENCH_OLD_ROOT, default /work/baseline, when it holds a built module), the two taking turns
in each round so that outside load slows both alike. Each run is its own process: it enqueues the jobs
in batches, runs the worker until the store counts every job finished, and checks each completed once.

| row | what it is |
|---|---|
| sync no-op, workers=8 | KESTRO_BENCH_JOBS sync jobs |
| mixed no-op, workers=8, async_concurrency=100 | as many jobs, sync and coroutine in turn |
| coroutines past busy sync slots | workers=2, both slots held 3 s by sleeping jobs, 200 sync jobs queued ahead of KESTRO_BENCH_JOBS / 10 coroutine jobs: the time until every coroutine job completed |

    KESTRO_BENCH_JOBS=5000 KESTRO_BENCH_ROUNDS=3 /usr/bin/python3 bench/job_kinds/run.py
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OLD = os.environ.get("KESTRO_BENCH_OLD_ROOT", "/work/baseline")
N = int(os.environ.get("KESTRO_BENCH_JOBS", "5000"))
ROUNDS = int(os.environ.get("KESTRO_BENCH_ROUNDS", "3"))
HOLD_SECONDS = 3

RUN = textwrap.dedent('''
    import asyncio, json, sys, threading, time
    import cloudpickle
    import kestro._kestro as k

    row, path, n, hold = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])


    def nothing():
        return None


    async def anothing():
        return None


    def sleeping(seconds):
        time.sleep(seconds)


    anothing._kestro_is_async = True
    registry = {"b.nothing": nothing, "b.anothing": anothing, "b.sleeping": sleeping}
    empty = cloudpickle.dumps(((), None))
    workers = 2 if row == "busy" else 8
    q = k.PyQueue(db_path=path, workers=workers, scheduler_batch_size=32, scheduler_poll_interval_ms=5)
    if row == "sync":
        tasks = ["b.nothing"] * n
    elif row == "mixed":
        tasks = ["b.nothing", "b.anothing"] * (n // 2)
    else:
        for _ in range(workers):
            q.enqueue("b.sleeping", cloudpickle.dumps(((hold,), None)), priority=3, timeout=0)
        q.enqueue_batch(["b.nothing"] * 200, [empty] * 200, priorities=[2] * 200)
        tasks = ["b.anothing"] * (n // 10)
    ids = []
    for i in range(0, len(tasks), 1000):
        part = tasks[i:i + 1000]
        ids += [j.id for j in q.enqueue_batch(part, [empty] * len(part), priorities=[1] * len(part))]
    done_at = []


    def watch():
        while True:
            st = q.stats()
            finished = st["completed"] + st["dead"] + st["cancelled"]
            # In the busy row the measured jobs are the coroutine ones, whatever the others do.
            measured = finished >= len(ids) if row != "busy" else \\
                all(q.get_job(i).status == "complete" for i in ids)
            if not done_at and measured:
                done_at.append(time.monotonic())
            if done_at and finished >= len(ids) + (workers + 200 if row == "busy" else 0):
                break
            time.sleep(0.02)
        q.request_shutdown()


    threading.Thread(target=watch, daemon=True).start()
    started = time.monotonic()
    q.run_worker(registry, [], async_concurrency=100)
    bad = [i for i in ids if (lambda j: (j.status, j.retry_count))(q.get_job(i)) != ("complete", 0)]
    print(json.dumps({"seconds": done_at[0] - started if done_at else None, "jobs": len(ids), "bad": len(bad)}))
''')

ROWS = {
    "sync": "sync no-op, workers=8",
    "mixed": "mixed no-op, workers=8, async_concurrency=100",
    "busy": "coroutines past busy sync slots",
}


def measure(root, row, tmp, i):
    script = os.path.join(tmp, "run.py")
    path = os.path.join(tmp, f"{row}-{i}-{os.path.basename(root)}.db")
    env = dict(os.environ, PYTHONPATH=root)
    out = subprocess.run([sys.executable, script, row, path, str(N), str(HOLD_SECONDS)], env=env, check=True,
                         capture_output=True, text=True).stdout
    result = json.loads(out.strip().splitlines()[-1])
    if result["bad"]:
        sys.exit(f"{row} on {root}: {result['bad']} jobs did not complete exactly once")
    return result


def main():
    roots = [("new", ROOT)]
    if os.path.isdir(os.path.join(OLD, "kestro")) and os.path.abspath(OLD) != ROOT:
        roots.append(("old", OLD))
    print(f"job_kinds: {N} jobs, {ROUNDS} rounds, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    print(f"{'row':<52} {'new':>14} {'old':>14} {'new/old':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "run.py"), "w") as f:
            f.write(RUN)
        for row, label in ROWS.items():
            best = {}
            for i in range(ROUNDS):
                for name, root in (roots if i % 2 == 0 else roots[::-1]):
                    r = measure(root, row, tmp, i)
                    value = r["seconds"] if row == "busy" else r["jobs"] / r["seconds"]
                    keep = min if row == "busy" else max
                    best[name] = keep(best.get(name, value), value)
            new, old = best["new"], best.get("old")
            fmt = (lambda v: f"{v:.2f} s") if row == "busy" else (lambda v: f"{v:,.0f} jobs/s")
            ratio = f"{new / old:.2f}" if old else ""
            print(f"{label:<52} {fmt(new):>14} {fmt(old) if old else '':>14} {ratio:>8}")


if __name__ == "__main__":
    main()
