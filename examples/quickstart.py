"""Quickstart: a worker on the default SQLite file processes a few hundred jobs.

    make run        (or: PYTHONPATH=. /usr/bin/python3 examples/quickstart.py [JOBS])

Enqueues JOBS jobs (300 by default) on the default database, .kestro/kestro.db, runs a worker in this
process until every one of them has finished, shows a live progress line, and prints a summary.
Exits 0 when every job completed.
"""
import asyncio
import os
import sys
import threading
import time

import cloudpickle

import kestro._kestro as native


def add(a, b):
    return a + b


def word_count(text):
    return len(text.split())


async def slow_square(x):
    await asyncio.sleep(0.001)
    return x * x


# Coroutine tasks are marked so the worker hands them to its asyncio loop.
slow_square._kestro_is_async = True

TASKS = {"examples.add": add, "examples.word_count": word_count, "examples.slow_square": slow_square}
FINISHED = {"complete", "dead", "cancelled"}


def payload(*args, **kwargs):
    return cloudpickle.dumps((args, kwargs or None))


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    os.makedirs(".kestro", exist_ok=True)
    queue = native.PyQueue(workers=4, scheduler_poll_interval_ms=20)

    names, payloads = [], []
    for i in range(total):
        kind = i % 3
        if kind == 0:
            names.append("examples.add")
            payloads.append(payload(i, i + 1))
        elif kind == 1:
            names.append("examples.word_count")
            payloads.append(payload(f"job number {i} counts its words"))
        else:
            names.append("examples.slow_square")
            payloads.append(payload(i))
    started = time.monotonic()
    ids = [job.id for job in queue.enqueue_batch(names, payloads)]
    print(f"[kestro] enqueued {total} jobs on .kestro/kestro.db")

    statuses = {}

    def watch():
        # Polls the store for our jobs, redraws the progress line, and stops the worker when all are done.
        try:
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                statuses.clear()
                for job_id in ids:
                    status = queue.get_job(job_id).status
                    statuses[status] = statuses.get(status, 0) + 1
                done = sum(n for s, n in statuses.items() if s in FINISHED)
                rate = done / max(time.monotonic() - started, 1e-6)
                print(f"\r[kestro] processed {done}/{total} ({rate:,.0f} jobs/s)", end="", flush=True)
                if done == total:
                    break
                time.sleep(0.1)
        finally:
            print()
            queue.request_shutdown()

    watcher = threading.Thread(target=watch, name="quickstart-progress")
    watcher.start()
    queue.run_worker(TASKS, [], queues=["default"], worker_id="quickstart")
    watcher.join()

    elapsed = time.monotonic() - started
    sample = queue.get_job(ids[0])
    print(f"[kestro] first job: {sample.task_name} -> {cloudpickle.loads(sample.result_bytes)!r}")
    summary = ", ".join(f"{n} {s}" for s, n in sorted(statuses.items()))
    print(f"[kestro] done in {elapsed:.1f} s: {summary}")
    return 0 if statuses.get("complete", 0) == total else 1


if __name__ == "__main__":
    sys.exit(main())
