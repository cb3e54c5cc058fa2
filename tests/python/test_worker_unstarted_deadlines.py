"""A late job a worker holds but has not started (a coroutine job handed to the loop that another
coroutine blocks) ends at its deadline as timed out before it started, through the worker's own reap,
while what holds the worker up still runs; the pool drops it when it gets to it, so it never starts. (A
job that finds no slot or permit of its kind is not held at all: tests/python/test_worker_job_kinds.py.)"""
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
# How long the job in front holds the worker: far past the late jobs' 2 s deadlines and the reap.
HOLD_SECONDS = 20

APP = r'''
import os, time
from kestro.context import current_job


def _record(what):
    job = current_job()
    with open(os.environ["UNSTARTED_LOG"], "a") as f:
        f.write(f"{job.id} {what}\n")


async def block_loop(seconds):
    _record("start")
    time.sleep(seconds)   # the loop runs nothing else meanwhile


block_loop._kestro_is_async = True


async def aquick():
    _record("start")


aquick._kestro_is_async = True

task_registry = {"t.block_loop": block_loop, "t.aquick": aquick}
'''

WORKER = r'''
import signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from unstartedapp import task_registry

workers, async_concurrency = int(sys.argv[3]), int(sys.argv[4])
q = k.PyQueue(**eval(sys.argv[2]), workers=workers, scheduler_poll_interval_ms=20, scheduler_reap_interval=5)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], async_concurrency=async_concurrency, drain_timeout_secs=1)
'''

EMPTY = cloudpickle.dumps(((), None))

# (sync slots, async permits, the job that holds the worker up, the late jobs taken behind it)
CASES = {
    "loop blocked": (1, 4, "t.block_loop", ["t.aquick", "t.aquick"]),
}


@pytest.mark.parametrize("case", CASES)
def test_a_late_job_held_but_not_started_ends_at_its_deadline(store, tmp_path, case):
    workers, permits, holder, late = CASES[case]
    (tmp_path / "unstartedapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    log = tmp_path / "started.log"
    env = dict(os.environ, PYTHONPATH=ROOT, UNSTARTED_LOG=str(log))
    q = store.queue()
    out = open(tmp_path / "worker.log", "ab")
    proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), str(workers),
                             str(permits)], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        first = q.enqueue(holder, cloudpickle.dumps(((HOLD_SECONDS,), None)), timeout=0)
        wait_for(lambda: log.exists() and first.id in log.read_text(), "the holding job to start", 60)
        held_at = time.monotonic()
        jobs = [q.enqueue(task, EMPTY, timeout=2, max_retries=0).id for task in late]
        wait_for(lambda: all(q.get_job(i).status == "running" for i in jobs), "the worker to take the late jobs", 10)
        wait_for(lambda: all(q.get_job(i).status == "dead" for i in jobs), "the late jobs to end", 15)
        # Ended while the job in front still held the worker.
        assert time.monotonic() - held_at < HOLD_SECONDS - 2
        assert q.get_job(first.id).status == "running"
        for i in jobs:
            assert q.get_job(i).error == "job timed out after 2000ms before it started"
        assert not any(i in log.read_text() for i in jobs)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
