"""Soak: many no-op jobs through one worker while its resident memory is sampled.

    KESTRO_BENCH_SOAK_JOBS=200000 /usr/bin/python3 bench/soak/run.py

After the first 10% of the jobs (warm-up: caches, pools, the interpreter's arenas) the worker's RSS may
grow by at most 5%. The worker runs in this process; for the prefork pool its children are added in.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)
import cloudpickle  # noqa: E402

import kestro._kestro as k  # noqa: E402

N = int(os.environ.get("KESTRO_BENCH_SOAK_JOBS", "200000"))
WARMUP = max(1, N // 10)
SAMPLES = 20
EMPTY = cloudpickle.dumps(((), None))


def nothing():
    return None


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def worker_rss_kb():
    ps = subprocess.Popen(["ps", "-o", "pid=", "--ppid", str(os.getpid())], stdout=subprocess.PIPE, text=True)
    out, _ = ps.communicate()
    kids = [int(p) for p in out.split() if int(p) != ps.pid]
    return rss_kb(os.getpid()) + sum(rss_kb(p) for p in kids)


def soak(tmp, pool, app):
    q = k.PyQueue(db_path=os.path.join(tmp, f"soak-{pool}.db"), workers=4 if pool else 1,
                  scheduler_batch_size=32, scheduler_poll_interval_ms=5)
    for at in range(0, N, 1000):
        n = min(1000, N - at)
        q.enqueue_batch(["s.nothing"] * n, [EMPTY] * n)
    samples = []

    def watch():
        try:
            next_mark = WARMUP
            while True:
                st = q.stats()
                done = st["completed"] + st["dead"] + st["cancelled"]
                if done >= next_mark or done >= N:
                    samples.append((done, worker_rss_kb()))
                    next_mark = done + max(1, (N - WARMUP) // SAMPLES)
                if done >= N:
                    return
                time.sleep(0.1)
        finally:
            q.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    started = time.monotonic()
    q.run_worker({"s.nothing": nothing}, [], pool=pool, app_path=app, worker_id=f"soak-{pool or 'async'}")
    elapsed = time.monotonic() - started
    watcher.join()
    st = q.stats()
    if st["completed"] != N:
        raise SystemExit(f"soak {pool or 'async'}: only {st['completed']} of {N} jobs completed: {st}")
    return samples, N / elapsed


def main():
    with tempfile.TemporaryDirectory() as tmp:
        app = os.path.join(tmp, "app.py")
        with open(app, "w") as f:
            f.write("def nothing():\n    return None\ntask_registry = {'s.nothing': nothing}\n")
        os.environ.setdefault("KESTRO_PYTHON", sys.executable)
        os.environ["PYTHONPATH"] = ROOT + os.pathsep + os.environ.get("PYTHONPATH", "")
        print(f"soak: {N} no-op jobs, one worker, SQLite, batch 32; RSS after {WARMUP} jobs may grow <= 5%")
        failed = False
        for pool in (None, "prefork"):
            samples, rate = soak(tmp, pool, f"{app}:task_registry")
            base = samples[0][1]
            peak = max(kb for _, kb in samples)
            growth = (peak - base) / base * 100 if base else 0.0
            verdict = "ok" if growth <= 5 else "MISSED"
            failed |= growth > 5
            label = "prefork pool, 4 children" if pool else "async pool"
            print(f"{label}: {rate:,.0f} jobs/s; RSS after warm-up {base / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB,"
                  f" growth {growth:+.1f}% {verdict}")
            print("  jobs done  RSS MiB")
            for done, kb in samples:
                print(f"  {done:>9}  {kb / 1024:7.1f}")
        print("verdict:", "MISSED" if failed else "ok")


if __name__ == "__main__":
    main()
