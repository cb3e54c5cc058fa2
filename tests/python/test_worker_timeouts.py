"""A job past its time limit on two worker processes of the default pool: the worker that runs it stops
it at its deadline where Python can be interrupted (a coroutine, Python code between short calls, work a
coroutine handed to a thread), and a retry never starts while an earlier attempt still runs, whichever
worker's reap finds the job late: a task stuck in one blocking call holds its job until that call
returns. An attempt that returns past its deadline (a coroutine blocking its loop) ends timed out."""
import os
import signal
import subprocess
import sys
import time

import cloudpickle
import pytest

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# Longer than several reap periods past the 1 s deadline, so that both workers' reaps see the job late
# while its first attempt still blocks. Half a second off the whole seconds at which the time-out is raised
# again in the blocked thread: one landing just as the call returns would cut the task's own record of its
# end.
BLOCKING_SECONDS = 4.5

APP = r'''
import asyncio, os, time
from kestro.context import current_job

ATTEMPTS = os.environ["TIMEOUT_ATTEMPTS"]


def _record(what):
    job = current_job()
    line = f"{job.id} {job.retry_count} {os.getpid()} {what} {time.time():.6f}\n"
    fd = os.open(ATTEMPTS, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def looping():
    _record("start")
    try:
        end = time.monotonic() + 25
        while time.monotonic() < end:
            time.sleep(0.05)
    finally:
        _record("end")


async def coroutine():
    _record("start")
    try:
        end = time.monotonic() + 25
        while time.monotonic() < end:
            await asyncio.sleep(0.05)
    finally:
        _record("end")


def blocking(seconds):
    _record("start")
    try:
        time.sleep(seconds)
    finally:
        _record("end")


async def blocks_loop():
    _record("start")
    time.sleep(4)   # the loop's deadline timer cannot run meanwhile
    _record("end")


# Work a coroutine hands to the loop's default executor is its attempt's: stopped at the deadline in its
# thread, and waited for before the attempt ends.
async def loops_in_thread():
    await asyncio.to_thread(looping)


async def blocks_in_thread(seconds):
    await asyncio.to_thread(blocking, seconds)


for f in (coroutine, blocks_loop, loops_in_thread, blocks_in_thread):
    f._kestro_is_async = True

task_registry = {"t.looping": looping, "t.coroutine": coroutine, "t.blocking": blocking, "t.blocks_loop": blocks_loop,
                 "t.loops_in_thread": loops_in_thread, "t.blocks_in_thread": blocks_in_thread}
'''

WORKER = r'''
import signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from timeoutapp import task_registry

q = k.PyQueue(**eval(sys.argv[2]), workers=2, scheduler_poll_interval_ms=20, scheduler_reap_interval=5)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], worker_id=sys.argv[3], drain_timeout_secs=10)
'''


@pytest.mark.parametrize("task, args", [("t.looping", ()), ("t.coroutine", ()), ("t.blocking", (BLOCKING_SECONDS,)),
                                        ("t.blocks_loop", ()), ("t.loops_in_thread", ()),
                                        ("t.blocks_in_thread", (BLOCKING_SECONDS,))])
def test_attempts_of_a_timed_out_job_never_overlap(store, tmp_path, task, args):
    (tmp_path / "timeoutapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    attempts = tmp_path / "attempts.log"
    env = dict(os.environ, PYTHONPATH=ROOT, TIMEOUT_ATTEMPTS=str(attempts))
    q = store.queue()
    job = q.enqueue(task, cloudpickle.dumps((args, None)), timeout=1, max_retries=1)
    procs = [subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), f"w{i}"],
                              stdout=open(tmp_path / f"w{i}.log", "ab"), stderr=subprocess.STDOUT, env=env)
             for i in range(2)]
    try:
        wait_for(lambda: q.get_job(job.id).status == "dead", "the job to end dead", 120)
        # A worker that has not yet installed its SIGTERM handler (a loaded machine) would die of the signal.
        wait_for(lambda: {"w0", "w1"} <= {w["worker_id"] for w in q.list_workers()}, "both workers registered", 60)
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        codes = [p.wait(timeout=60) for p in procs]
    assert codes == [0, 0], [(tmp_path / f"w{i}.log").read_text() for i in range(2)]

    done = q.get_job(job.id)
    assert (done.retry_count, done.error) == (1, "job timed out after 1000ms")
    assert [e["error"] for e in q.get_job_errors(job.id)] == ["job timed out after 1000ms"] * 2
    # (attempt, pid) -> {"start": t, "end": t}
    seen = {}
    for line in attempts.read_text().splitlines():
        _, attempt, pid, what, at = line.split()
        seen.setdefault((int(attempt), pid), {})[what] = float(at)
    assert sorted(a for a, _ in seen) == [0, 1], seen
    (first,), (second,) = ([v for (a, _), v in seen.items() if a == n] for n in (0, 1))
    assert first["end"] <= second["start"], f"attempt 1 started while attempt 0 still ran: {seen}"
    if task not in ("t.blocking", "t.blocks_in_thread"):
        # Stopped at its 1 s deadline rather than running its 25 s (the loop blocker runs its 4 s, and its
        # success past the deadline is a time-out all the same).
        assert first["end"] - first["start"] < 10, seen
    else:
        # Nothing interrupts one blocking call: the job waited for it.
        assert first["end"] - first["start"] >= BLOCKING_SECONDS - 0.1, seen
