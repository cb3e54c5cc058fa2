"""A worker whose asyncio loop ends under it stops at once and says why, on real worker processes of the
default pool: the row "the loop ended under it" of the first table of kestro/endings_and_stops.md and the
table after the second one. The cases of one store run side by side, one worker process each."""
import json
import os
import subprocess
import threading
import time

import cloudpickle
import pytest

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# What a loaded two-core machine may add to a bound: starting a process, a store call, a slow turn.
SLACK = 8

APP = r'''
import asyncio, os, sys, time

MARKS = os.environ["LOOP_MARKS"]
_left = set()  # the background tasks a coroutine leaves running, held as a task's caller would


def mark(name):
    open(os.path.join(MARKS, name), "w").close()


def leave_running(coro):
    _left.add(asyncio.get_running_loop().create_task(coro))


async def _exits():
    sys.exit(3)


async def _interrupts():
    raise KeyboardInterrupt


def handed_over_meanwhile(count):
    """Blocks the loop until `count` more callbacks are queued on it: the hand-overs of the jobs enqueued
    once it holds the loop, which the loop then never reaches."""
    ready = asyncio.get_running_loop()._ready
    until, deadline = len(ready) + count, time.monotonic() + 30
    mark("holding")
    while len(ready) < until and time.monotonic() < deadline:
        time.sleep(0.005)


async def waits():
    mark("waiting")
    await asyncio.sleep(600)


async def quick():
    return 1


async def exits_in_background(behind):
    handed_over_meanwhile(behind)
    leave_running(_exits())
    return 1


async def interrupts_in_background(behind):
    handed_over_meanwhile(behind)
    leave_running(_interrupts())
    return 1


async def stops_loop(behind):
    handed_over_meanwhile(behind)
    asyncio.get_running_loop().stop()
    return 1


class Unpicklable:
    def __reduce__(self):
        raise SystemExit(4)


async def exits_in_background_holding_its_permit():
    """Ends the loop once the pool waits for the permit it holds, never giving it back."""
    mark("holding")
    while not os.path.exists(os.path.join(MARKS, "go")):
        time.sleep(0.005)
    leave_running(_exits())
    await asyncio.sleep(600)


async def result_exits(behind):
    handed_over_meanwhile(behind)
    return Unpicklable()


task_registry = {}
for f in (waits, quick, exits_in_background, interrupts_in_background, stops_loop, exits_in_background_holding_its_permit,
          result_exits):
    f._kestro_is_async = True
    task_registry[f"t.{f.__name__}"] = f
'''

WORKER = r'''
import asyncio, gc, json, os, sys, threading, time
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import kestro._kestro as k
from loopapp import task_registry

case = json.loads(sys.argv[2])
hold = os.environ.get("KESTRO_TEST_HOLD_AFTER_START_CHECK")
if hold:
    # A coroutine from outside any job stops the loop while the pool holds a job between its start check
    # and its hand-over; the hold is let go once the loop's thread has ended.
    def stop_the_loop_under_the_held_job():
        while not os.path.exists(hold):
            time.sleep(0.01)
        loop = next(o for o in gc.get_objects() if isinstance(o, asyncio.AbstractEventLoop) and o.is_running())

        async def stop():
            asyncio.get_running_loop().stop()

        asyncio.run_coroutine_threadsafe(stop(), loop)
        while any(t.name == "kestro-async-executor" for t in threading.enumerate()):
            time.sleep(0.01)
        os.remove(hold)

    threading.Thread(target=stop_the_loop_under_the_held_job, daemon=True).start()

# No recovery here: the stopped workers of the other cases leave their jobs claimed for the test to see.
q = k.PyQueue(**case["store"], workers=2, scheduler_poll_interval_ms=20, scheduler_reap_interval=1000)
out = {}
try:
    q.run_worker(task_registry, [], queues=[case["queue"]], worker_id=case["worker"], drain_timeout_secs=2,
                 async_concurrency=case["async_concurrency"])
    out["raised"] = None
except BaseException as e:
    cause = e.__cause__
    out.update(raised=type(e).__name__, message=str(e), cause=type(cause).__name__ if cause else None)
out["returned"] = time.monotonic()
print(json.dumps(out), flush=True)
# The background task that ended the loop still holds its exception: leave without collecting it.
os._exit(0)
'''

DIED = "the async executor's event loop stopped: "

# trigger: (the job that ends the loop, what the RuntimeError names, its cause, how that job is left:
# its status, and whether it stays claimed by the stopped worker; the worker's async permits). Each
# trigger but one holds the loop until the jobs enqueued behind it reach the loop, which then never begins
# them; the one holding its permit ends the loop once those jobs wait in the pool for a permit.
TRIGGERS = {
    "sys.exit() in a background task": ("t.exits_in_background", "a task raised SystemExit: 3", "SystemExit",
                                        ("complete", False), 100),
    "KeyboardInterrupt in a background task": ("t.interrupts_in_background", "a task raised KeyboardInterrupt",
                                               "KeyboardInterrupt", ("complete", False), 100),
    "loop.stop() in a coroutine": ("t.stops_loop", "loop.stop() was called outside the worker's stop", None,
                                   ("complete", False), 100),
    "SystemExit pickling a result": ("t.result_exits", "a task raised SystemExit: 4", "SystemExit",
                                     ("running", True), 100),
    # The permits: one held by the waiting coroutine, the other by the trigger, both on the dead loop.
    "sys.exit() in a background task, every permit held": (
        "t.exits_in_background_holding_its_permit", "a task raised SystemExit: 3", "SystemExit", ("running", True), 2),
}
HOLDS_ITS_PERMIT = "sys.exit() in a background task, every permit held"
QUICK_JOBS = 2  # what fits in flight beside the waiting coroutine and the trigger with two permits


def payload(*args):
    return cloudpickle.dumps((args, None))


class Run:
    """One worker process on a queue of its own."""

    def __init__(self, store, tmp_path, name, async_concurrency=100, env=None):
        self.name = name
        self.dir = tmp_path / name.replace(" ", "_").replace(".", "").replace("(", "").replace(")", "")
        self.marks = self.dir / "marks"
        self.marks.mkdir(parents=True)
        self.queue_name = self.worker = self.dir.name
        self.q = store.queue()
        case = {"store": store.kwargs, "queue": self.queue_name, "worker": self.worker,
                "async_concurrency": async_concurrency}
        self.proc = subprocess.Popen(
            [PYTHON, str(tmp_path / "worker.py"), str(tmp_path / "loopapp.py"), json.dumps(case)],
            env=dict(os.environ, PYTHONPATH=ROOT, LOOP_MARKS=str(self.marks), **(env or {})),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def enqueue(self, task, *args, **options):
        return self.q.enqueue(task, payload(*args), queue=self.queue_name, max_retries=0, **options).id

    def alive(self):
        assert self.proc.poll() is None, f"{self.name}: the worker ended early: {self.proc.communicate()}"
        return True

    def finish(self, timeout):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            pytest.fail(f"{self.name}: the worker did not stop within {timeout} s of its loop's end\n{err[-3000:]}")
        assert out.strip(), f"{self.name}: run_worker never returned\n{err[-3000:]}"
        return json.loads(out.strip().splitlines()[-1]), err

    def state(self, job_id):
        job = self.q.get_job(job_id)
        return job.status, job.retry_count, len(self.q.get_job_errors(job_id))

    def registered(self):
        return any(w["worker_id"] == self.worker for w in self.q.list_workers())


def setup_files(tmp_path):
    (tmp_path / "loopapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)


def test_a_worker_whose_loop_died_stops_at_once_and_raises_why(store, tmp_path):
    setup_files(tmp_path)
    runs = {name: Run(store, tmp_path, name, row[4]) for name, row in TRIGGERS.items()}
    # A coroutine is on the loop when it dies: it is left claimed, as a stop leaves it.
    waiting = {name: run.enqueue("t.waits") for name, run in runs.items()}
    wait_for(lambda: all(run.alive() and (run.marks / "waiting").exists() for run in runs.values()),
             "every worker to run its waiting coroutine", 60)
    # The trigger holds the loop until the jobs enqueued meanwhile are handed over: they reach the loop and
    # never begin there. With a time limit, they would end "timed out before it started".
    killers = {name: run.enqueue(TRIGGERS[name][0], *([] if name == HOLDS_ITS_PERMIT else [QUICK_JOBS]))
               for name, run in runs.items()}
    wait_for(lambda: all(run.alive() and (run.marks / "holding").exists() for run in runs.values()),
             "every trigger to hold its loop", 60)
    quick = {name: [run.enqueue("t.quick", timeout=5) for _ in range(QUICK_JOBS)] for name, run in runs.items()}
    held = runs[HOLDS_ITS_PERMIT]
    # Every permit held: the worker takes no job it cannot start, so those jobs wait in the queue (or are
    # taken for their kind and given back); a moment for the worker to poll them meanwhile.
    time.sleep(1)
    (held.marks / "go").touch()
    enqueued = time.monotonic()
    failures = []
    for name, run in runs.items():
        _, what, cause, (status, claimed), _ = TRIGGERS[name]
        # Taking the trigger (a poll), running it, and a stop as after one Ctrl-C: the grace for running
        # jobs, the executor's waits and its join, the events' second.
        out, err = run.finish(4 + 6 + 1 + 1 + SLACK + 20)
        took = out["returned"] - enqueued
        if took > 4 + 6 + 1 + 1 + SLACK:
            failures.append(f"{name}: run_worker returned {took:.1f} s after the trigger was enqueued")
        if (out["raised"], out.get("message"), out.get("cause")) != ("RuntimeError", DIED + what, cause):
            failures.append(f"{name}: run_worker ended with {out}\n{err[-2000:]}")
        if "Traceback" in err:
            failures.append(f"{name}: a traceback reached standard error\n{err[-2000:]}")
        claims = store.claims()
        if (run.state(waiting[name]), claims.get(waiting[name])) != (("running", 0, 0), run.worker):
            failures.append(f"{name}: the coroutine on the dead loop was left {run.state(waiting[name])}, "
                            f"claimed by {claims.get(waiting[name])}")
        if (run.q.get_job(killers[name]).status, killers[name] in claims) != (status, claimed):
            failures.append(f"{name}: the job that ended the loop was left {run.state(killers[name])}")
        for job_id in quick[name]:
            # Handed back unstarted: no attempt, no error, no claim.
            if (left := (run.state(job_id), claims.get(job_id))) != (("pending", 0, 0), None):
                failures.append(f"{name}: a job taken behind the trigger was left {left}")
        if run.registered():
            failures.append(f"{name}: the stopped worker's registry row is still there")
    assert not failures, "\n".join(failures)

    # Nothing is lost: another worker takes over what was left claimed and runs what went back.
    q = store.queue(scheduler_poll_interval_ms=20, scheduler_reap_interval=5)
    left = [job_id for name, run in runs.items() for job_id in [waiting[name], killers[name]]
            if run.q.get_job(job_id).status == "running"]
    handed_back = [job_id for name in runs for job_id in quick[name]]

    def settled():
        return all(q.get_job(j).status == "dead" for j in left) and all(
            q.get_job(j).status == "complete" for j in handed_back)

    def stop_when_settled():
        try:
            wait_for(settled, "the left jobs to be recovered and the handed-back ones to run", 60)
        finally:
            q.request_shutdown()

    watcher = threading.Thread(target=stop_when_settled)
    watcher.start()
    q.run_worker({"t.quick": lambda: 1}, [], queues=[run.queue_name for run in runs.values()], worker_id="after",
                 drain_timeout_secs=1)
    watcher.join()
    assert settled()
    for job_id in left:
        assert "died" in q.get_job_errors(job_id)[0]["error"]


def test_a_job_handed_over_after_the_loop_died_goes_back_unstarted(store, tmp_path):
    setup_files(tmp_path)
    hold = tmp_path / "held"
    run = Run(store, tmp_path, "held over the loop's end", env={"KESTRO_TEST_HOLD_AFTER_START_CHECK": str(hold)})
    # With a time limit: sent to the dead loop, it would end "timed out before it started".
    job_id = run.enqueue("t.quick", timeout=2)
    out, err = run.finish(60)
    assert (out["raised"], out.get("message"), out.get("cause")) == (
        "RuntimeError", DIED + "loop.stop() was called outside the worker's stop", None), err[-2000:]
    # No attempt, no error, no claim: pending again at once, as any job a stopped pool never started.
    assert run.state(job_id) == ("pending", 0, 0), err[-2000:]
    assert job_id not in store.claims()
    assert not run.registered()
