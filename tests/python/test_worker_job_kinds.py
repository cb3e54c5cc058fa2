"""A sync job and a coroutine job wait only for room of their own kind: the row "no sync slot or async
permit of its own kind was free for it" of the third table of kestro/endings_and_stops.md, on real worker
processes of the async pool. While one kind's only room is held, a job of that kind is taken first and a
job of the other kind after it: the second starts at once, and the first, given back to the queue rather
than held, runs once its room is free, uncounted however long that took past its time limit, with one
start and one ending of events."""
import os
import signal
import subprocess
import time

import cloudpickle
import pytest

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# How long the first job holds its kind's only room: far past the 2 s time limit of the job behind it.
HOLD_SECONDS = 10
LIMIT_SECONDS = 2

APP = r'''
import asyncio, os, time
from kestro.context import current_job


def _record(what):
    with open(os.environ["KINDS_LOG"], "a") as f:
        f.write(f"{current_job().id} {what}\n")


def blocking(seconds):
    _record("start")
    time.sleep(seconds)


async def holding(seconds):
    _record("start")
    await asyncio.sleep(seconds)


def quick():
    _record("start")


async def aquick():
    _record("start")


holding._kestro_is_async = True
aquick._kestro_is_async = True

task_registry = {"t.blocking": blocking, "t.holding": holding, "t.quick": quick, "t.aquick": aquick}
'''

WORKER = r'''
import os, signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from kestro import events
from kindsapp import task_registry

workers, async_concurrency = int(sys.argv[3]), int(sys.argv[4])
q = k.PyQueue(**eval(sys.argv[2]), workers=workers, scheduler_poll_interval_ms=20, scheduler_reap_interval=1)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
heard = open(os.environ["KINDS_EVENTS"], "a", buffering=1)
for kind in events.EventType:
    events.on(kind, lambda kind, payload: heard.write(f"{kind.name} {payload['job_id']}\n"))
q.run_worker(task_registry, [], async_concurrency=async_concurrency, drain_timeout_secs=1)
'''

EMPTY = cloudpickle.dumps(((), None))

# (sync slots, async permits, the job that holds its kind's only room, the job of that kind behind it,
# the job of the other kind behind both)
CASES = {
    "a coroutine job behind a sync job waiting for a slot": (1, 4, "t.blocking", "t.quick", "t.aquick"),
    "a sync job behind a coroutine job waiting for a permit": (2, 1, "t.holding", "t.aquick", "t.quick"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_job_never_waits_behind_a_job_of_the_other_kind(store, tmp_path, case):
    workers, permits, holder, same_kind, other_kind = CASES[case]
    (tmp_path / "kindsapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    log = tmp_path / "started.log"
    heard = tmp_path / "events.log"
    env = dict(os.environ, PYTHONPATH=ROOT, KINDS_LOG=str(log), KINDS_EVENTS=str(heard))
    q = store.queue()
    out = open(tmp_path / "worker.log", "ab")
    proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), str(workers),
                             str(permits)], stdout=out, stderr=subprocess.STDOUT, env=env)

    def started(job_id):
        return log.exists() and f"{job_id} start" in log.read_text()

    try:
        first = q.enqueue(holder, cloudpickle.dumps(((HOLD_SECONDS,), None)), timeout=0).id
        wait_for(lambda: started(first), "the holding job to start", 60)
        held_at = time.monotonic()
        # Taken in this order: the job that finds no room first, the other kind's behind it.
        waiting = q.enqueue(same_kind, EMPTY, timeout=LIMIT_SECONDS, max_retries=0, priority=2).id
        other = q.enqueue(other_kind, EMPTY, timeout=LIMIT_SECONDS, max_retries=0, priority=1).id
        wait_for(lambda: q.get_job(other).status in ("complete", "dead"), "the other kind's job to end", 30)
        assert q.get_job(other).status == "complete", (q.get_job(other).error, (tmp_path / "worker.log").read_text())
        # It ran while the first job still held its kind's room, and the job of that kind had not started.
        assert q.get_job(first).status == "running"
        assert not started(waiting)
        assert time.monotonic() - held_at < HOLD_SECONDS - 1
        wait_for(lambda: q.get_job(waiting).status in ("complete", "dead"), "the waiting job to end",
                 HOLD_SECONDS + 30)
        job = q.get_job(waiting)
        assert (job.status, job.retry_count, q.get_job_errors(waiting)) == ("complete", 0, [])
        assert q.get_job(first).status == "complete"
        wait_for(lambda: heard.exists() and f"JOB_COMPLETED {waiting}" in heard.read_text(), "its events", 10)
        mine = [kind for kind, about in (line.split() for line in heard.read_text().splitlines()) if about == waiting]
        assert mine == ["JOB_STARTED", "JOB_COMPLETED"]
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        finally:
            proc.kill()
