"""A marked coroutine's durable step made as the durable-steps page shows it for coroutines, through
`await asyncio.to_thread(...)`, holds no other coroutine of its worker while the store makes it wait: beside
another process holding the SQLite file's write lock for seconds, a coroutine that only sleeps 0.05 s at a
time keeps waking all along, and the step is recorded once the lock is let go."""
import asyncio
import os
import subprocess
import sys
import threading
import time

import cloudpickle

from kestro.context import current_job

LOCK_SECONDS = 4
TICK = 0.05

LOCKER = r'''
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
c.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
print("letting go", time.monotonic(), flush=True)
c.execute("COMMIT")
'''


def test_a_step_waiting_on_the_stores_lock_holds_no_other_coroutine(db, tmp_path):
    import kestro._kestro as k

    ready, go, stepped = threading.Event(), threading.Event(), threading.Event()
    seen = {}

    async def stepper():
        job = current_job()
        steps = await asyncio.to_thread(job.worker_steps.open_step_session, job.id, job.retry_count)
        decision = steps.begin_run("send")
        ready.set()
        while not go.is_set():
            await asyncio.sleep(0.01)
        seen["commit_began"] = time.monotonic()
        try:
            await asyncio.to_thread(steps.commit_run, decision, b"sent")
        finally:
            seen["commit_ended"] = time.monotonic()
            stepped.set()
        return decision.idempotency_key

    async def ticker():
        wakes = seen["wakes"] = []
        while not stepped.is_set():
            await asyncio.sleep(TICK)
            wakes.append(time.monotonic())

    stepper._kestro_is_async = True
    ticker._kestro_is_async = True

    q = k.PyQueue(db_path=db, workers=1, scheduler_poll_interval_ms=20)
    ticking = q.enqueue("t.ticker", cloudpickle.dumps(((), None)), timeout=120, max_retries=0)
    stepping = q.enqueue("t.stepper", cloudpickle.dumps(((), None)), timeout=120, max_retries=0)
    locker = {}

    def drive():
        try:
            if ready.wait(60):
                proc = locker["proc"] = subprocess.Popen([sys.executable, "-c", LOCKER, db, str(LOCK_SECONDS)],
                                                         stdout=subprocess.PIPE, text=True)
                locker["line"] = proc.stdout.readline().strip()
            go.set()
            end = time.monotonic() + 120
            while time.monotonic() < end and any(q.get_job(j.id).status not in ("complete", "dead")
                                                 for j in (ticking, stepping)):
                time.sleep(0.05)
        finally:
            go.set()
            stepped.set()
            q.request_shutdown()

    driver = threading.Thread(target=drive)
    driver.start()
    q.run_worker({"t.ticker": ticker, "t.stepper": stepper}, [], drain_timeout_secs=5)
    driver.join()
    assert locker.get("line") == "locked"
    let_go_at = float(locker["proc"].communicate(timeout=60)[0].split()[-1])
    assert [q.get_job(j.id).status for j in (ticking, stepping)] == ["complete", "complete"], (
        q.get_job(stepping.id).error)
    began, ended = seen["commit_began"], seen["commit_ended"]
    # The step waited on the lock: asked while the other process held it, written once it let go.
    assert began < let_go_at <= ended, (began, let_go_at, ended)
    during = [t for t in seen["wakes"] if began <= t <= ended]
    gaps = [b - a for a, b in zip([began] + during, during + [ended])]
    # Woken all along; a loop the step held would show one gap as long as the lock's hold. Room for a
    # loaded machine, far below the hold.
    assert max(gaps) < 1.0, max(gaps)
