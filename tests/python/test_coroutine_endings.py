"""Every way a coroutine attempt can end, on a real worker process of the default pool, and what each
ending leaves in the store: the first table of kestro/endings_and_stops.md, one row per job, all rows in
one worker run per store so that they share its waits."""
import os
import signal
import subprocess

import cloudpickle
import pytest

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

APP = r'''
import asyncio, os, time
from kestro.context import current_job
from kestro.exceptions import TaskCancelledError
from kestro.steps.errors import StepSleepSignal

MARKS = os.environ["ENDINGS_MARKS"]


async def returns():
    return "done"


async def raises():
    raise ValueError("broken")


async def cancels():
    raise TaskCancelledError()


async def sleeps():
    job = current_job()
    steps = job.worker_steps.open_step_session(job.id, job.retry_count)
    raise StepSleepSignal(steps.sleep_for(3_600_000).wake_at)


async def own_cancel():
    raise asyncio.CancelledError("its own")


async def waits(then):
    """Waits to be cancelled; then re-raises the cancel, or swallows it and returns."""
    job = current_job()
    open(os.path.join(MARKS, f"{job.id}-{job.retry_count}"), "w").close()
    try:
        await asyncio.sleep(600)
    except asyncio.CancelledError:
        if then == "raise":
            raise
    return "swallowed"


async def blocks_loop(seconds):
    time.sleep(seconds)  # the deadline's timer cannot run meanwhile
    return "late"


task_registry = {}
for f in (returns, raises, cancels, sleeps, own_cancel, waits, blocks_loop):
    f._kestro_is_async = True
    task_registry[f"t.{f.__name__}"] = f
'''

WORKER = r'''
import signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from endingsapp import task_registry

q = k.PyQueue(**eval(sys.argv[2]), workers=1, scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], worker_id="endings", drain_timeout_secs=1)
'''

TIMED_OUT = "job timed out after 1000ms"

# name: (task, args (or the raw payload), enqueue options, what is left in the store: status, retry_count, errors (each error
# holds its text), claimed by the stopped worker). Every ending is reported once: a failure stores one
# error per attempt, and a job that fails retries only as max_retries says. The stop's cancel stores
# nothing, whatever the coroutine did with it: the job stays running, claimed by the stopped worker, for
# the store's recovery to take over.
ENDINGS = {
    "return": ("t.returns", (), {}, ("complete", 0, [], False)),
    # Raw bytes stand for the payload itself.
    "ended before its body": ("t.returns", b"not a pickle", {"max_retries": 0},
                              ("dead", 0, ["UnpicklingError"], False)),
    "raise": ("t.raises", (), {"max_retries": 0}, ("dead", 0, ["ValueError: broken"], False)),
    "TaskCancelledError": ("t.cancels", (), {}, ("cancelled", 0, [], False)),
    "step sleep": ("t.sleeps", (), {}, ("pending", 0, [], False)),
    "its own CancelledError": ("t.own_cancel", (), {"max_retries": 1},
                               ("dead", 1, ["CancelledError: its own"] * 2, False)),
    "deadline's cancel, re-raised": ("t.waits", ("raise",), {"timeout": 1, "max_retries": 0},
                                     ("dead", 0, [TIMED_OUT], False)),
    "deadline's cancel, swallowed": ("t.waits", ("swallow",), {"timeout": 1, "max_retries": 0},
                                     ("dead", 0, [TIMED_OUT], False)),
    "past the deadline, loop blocked": ("t.blocks_loop", (1.5,), {"timeout": 1, "max_retries": 0},
                                        ("dead", 0, [TIMED_OUT], False)),
    "stop's cancel, re-raised": ("t.waits", ("raise",), {}, ("running", 0, [], True)),
    "stop's cancel, swallowed": ("t.waits", ("swallow",), {}, ("running", 0, [], True)),
}
LEFT_TO_THE_STOP = [name for name, row in ENDINGS.items() if row[3][0] == "running"]


def test_every_coroutine_ending_is_reported_once_as_the_table_says(store, tmp_path):
    (tmp_path / "endingsapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    marks = tmp_path / "marks"
    marks.mkdir()
    q = store.queue()
    ids = {name: q.enqueue(task, args if isinstance(args, bytes) else cloudpickle.dumps((args, None)), **options).id
           for name, (task, args, options, _) in ENDINGS.items()}
    env = dict(os.environ, PYTHONPATH=ROOT, ENDINGS_MARKS=str(marks))
    log = tmp_path / "worker.log"
    worker = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs)],
                              stdout=open(log, "ab"), stderr=subprocess.STDOUT, env=env)
    try:
        def settled():
            return all(q.get_job(ids[name]).status == row[3][0] for name, row in ENDINGS.items()
                       if name not in LEFT_TO_THE_STOP)

        wait_for(settled, "every ending but the stop's to be stored", 60)
        wait_for(lambda: all((marks / f"{ids[name]}-0").exists() for name in LEFT_TO_THE_STOP),
                 "the jobs the stop cuts short to run", 30)
    finally:
        worker.send_signal(signal.SIGTERM)
        try:
            code = worker.wait(timeout=60)
        finally:
            worker.kill()
    assert code == 0, log.read_text()

    seen = {}
    for name, (_, _, _, (status, retry_count, errors, claimed)) in ENDINGS.items():
        job = q.get_job(ids[name])
        stored = [e["error"] for e in q.get_job_errors(ids[name])]
        seen[name] = (job.status, job.retry_count, len(stored), ids[name] in store.claimed_ids())
        assert seen[name] == (status, retry_count, len(errors), claimed), (name, seen[name], log.read_text())
        for text, error in zip(errors, stored):
            assert text in error, (name, stored)
