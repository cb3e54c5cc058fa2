"""How the async pool holds jobs: the row "it waited in the worker for a sync slot or async permit of its
own kind" of the third table of kestro/endings_and_stops.md, on real worker processes. While one kind's only
room is held, a job of that kind is taken first and a job of the other kind after it: the second starts at
once, and the first runs once its room is free, uncounted however long that took past its time limit (it
goes back before its wait would outlast its time, and is taken again), with one start and one ending of
events. A backlog held ahead runs in the queue's order with its times as enqueued, and a rate-limited job
that waited keeps (or gets back) the token its admission took. A job that went back for its wait is not
taken again by its worker until that worker could start it: another worker with room runs it."""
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


def short():
    _record("start")
    time.sleep(0.03)


async def aquick():
    _record("start")


holding._kestro_is_async = True
aquick._kestro_is_async = True

task_registry = {"t.blocking": blocking, "t.holding": holding, "t.quick": quick, "t.aquick": aquick,
                 "t.short": short, "t.limited": quick}
'''

WORKER = r'''
import logging, os, signal, sys
sys.path.insert(0, sys.argv[1])
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(name)s %(message)s")
import kestro._kestro as k
k._init_native_logging()
from kestro import events
from kindsapp import task_registry

workers, async_concurrency = int(sys.argv[3]), int(sys.argv[4])
limits = eval(sys.argv[5]) if len(sys.argv) > 5 else {}
configs = [k.PyTaskConfig(name, **settings) for name, settings in limits.items()]
q = k.PyQueue(**eval(sys.argv[2]), workers=workers, scheduler_poll_interval_ms=20, scheduler_reap_interval=1)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
heard = open(os.environ["KINDS_EVENTS"], "a", buffering=1)
for kind in events.EventType:
    events.on(kind, lambda kind, payload: heard.write(f"{kind.name} {payload['job_id']}\n"))
q.run_worker(task_registry, configs, async_concurrency=async_concurrency, drain_timeout_secs=1,
             worker_id=os.environ.get("KINDS_WORKER_ID"))
'''

EMPTY = cloudpickle.dumps(((), None))

# (sync slots, async permits, the job that holds its kind's room and how many of it hold all of it, the
# job of that kind behind them and how many wait, the job of the other kind behind all)
CASES = {
    "a coroutine job behind a sync job waiting for a slot": (1, 4, "t.blocking", 1, "t.quick", 1, "t.aquick"),
    "a sync job behind a coroutine job waiting for a permit": (2, 1, "t.holding", 1, "t.aquick", 1, "t.quick"),
    # More wait than a third of what the worker may hold (2 x 2 + 1): it still takes the job behind them,
    # though the jobs it holds do not start.
    "a coroutine job behind sync jobs holding the worker above its low mark":
        (2, 4, "t.blocking", 2, "t.quick", 3, "t.aquick"),
}


class Worker:
    """One worker process of the async pool on the test's store, recording each body's start."""

    def __init__(self, store, tmp_path, workers, permits, limits=None, worker_id=None):
        (tmp_path / "kindsapp.py").write_text(APP)
        (tmp_path / "worker.py").write_text(WORKER)
        self.log = tmp_path / "started.log"
        self.heard = tmp_path / "events.log"
        self.out = tmp_path / "worker.log"
        env = dict(os.environ, PYTHONPATH=ROOT, KINDS_LOG=str(self.log), KINDS_EVENTS=str(self.heard))
        if worker_id:
            env["KINDS_WORKER_ID"] = worker_id
        self.proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs),
                                      str(workers), str(permits), repr(limits or {})],
                                     stdout=open(self.out, "ab"), stderr=subprocess.STDOUT, env=env)

    def starts(self):
        return [line.split()[0] for line in self.log.read_text().splitlines()] if self.log.exists() else []

    def started(self, job_id):
        return job_id in self.starts()

    def went_back(self, job_id):
        """How many times the worker gave the job back to the store for its wait."""
        text = self.out.read_text() if self.out.exists() else ""
        return text.count(f"job {job_id} handed back to the store: no slot of its kind freed")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            assert self.proc.wait(timeout=60) == 0, self.out.read_text()[-3000:]
        finally:
            self.proc.kill()


@pytest.mark.parametrize("case", CASES)
def test_a_job_never_waits_behind_a_job_of_the_other_kind(store, tmp_path, case):
    workers, permits, holder, holders, same_kind, behind, other_kind = CASES[case]
    q = store.queue()
    worker = Worker(store, tmp_path, workers, permits)
    started, heard = worker.started, worker.heard
    try:
        first = [q.enqueue(holder, cloudpickle.dumps(((HOLD_SECONDS,), None)), timeout=0).id for _ in range(holders)]
        wait_for(lambda: all(started(i) for i in first), "the holding jobs to start", 60)
        held_at = time.monotonic()
        # Taken in this order: the jobs that find no room first, the other kind's behind them.
        waiting = [q.enqueue(same_kind, EMPTY, timeout=LIMIT_SECONDS, max_retries=0, priority=2).id
                   for _ in range(behind)]
        wait_for(lambda: all(q.get_job(i).status == "running" for i in waiting), "the worker to hold them", 30)
        other = q.enqueue(other_kind, EMPTY, timeout=LIMIT_SECONDS, max_retries=0, priority=1).id
        wait_for(lambda: q.get_job(other).status in ("complete", "dead"), "the other kind's job to end", 30)
        assert q.get_job(other).status == "complete", (q.get_job(other).error, (tmp_path / "worker.log").read_text())
        # It ran while the first jobs still held their kind's room, and no job of that kind had started.
        assert [q.get_job(i).status for i in first] == ["running"] * holders
        assert not any(started(i) for i in waiting)
        assert time.monotonic() - held_at < HOLD_SECONDS - 1
        wait_for(lambda: all(q.get_job(i).status in ("complete", "dead") for i in waiting), "the waiting jobs to end",
                 HOLD_SECONDS + 30)
        assert [(q.get_job(i).status, q.get_job(i).retry_count, q.get_job_errors(i)) for i in waiting] == \
            [("complete", 0, [])] * behind
        # They may start as soon as one holder's room frees, before the others end.
        wait_for(lambda: [q.get_job(i).status for i in first] == ["complete"] * holders, "the holding jobs to end", 30)
        wait_for(lambda: heard.exists() and all(f"JOB_COMPLETED {i}" in heard.read_text() for i in waiting),
                 "their events", 10)
        events = [line.split() for line in heard.read_text().splitlines()]
        for i in waiting:
            assert [kind for kind, about in events if about == i] == ["JOB_STARTED", "JOB_COMPLETED"]
    finally:
        worker.stop()


def test_a_backlog_held_ahead_runs_in_order_with_its_times_as_enqueued(store, tmp_path):
    # One sync slot, coroutine permits free: the worker holds sync jobs ahead of its slot, and starts them in
    # the queue's order (a worker that took jobs for the free permits and gave them back ran them out of it).
    q = store.queue()
    jobs = [q.enqueue("t.short", EMPTY) for _ in range(30)]
    worker = Worker(store, tmp_path, 1, 4)
    try:
        wait_for(lambda: all(q.get_job(j.id).status == "complete" for j in jobs), "the backlog to drain", 120)
        assert worker.starts() == [j.id for j in jobs]
        assert [q.get_job(j.id).scheduled_at for j in jobs] == [j.scheduled_at for j in jobs]
        assert all(q.get_job(j.id).retry_count == 0 for j in jobs)
    finally:
        worker.stop()


# (the rate limit's settings, how many limited jobs, their time limit in seconds): taken while the only
# sync slot is busy for HOLD_SECONDS.
LIMITED = {
    # Its token is spent as it is taken, and it runs as soon as the slot frees, not an hour later.
    "1/h, deferred": ({"rate_limit": "1/h"}, 1, 0),
    # All three within the limit run: none goes to the dead letters without running.
    "3/m, dropped when over": ({"rate_limit": "3/m", "on_excess": "drop"}, 3, 0),
    # It waits until its wait would outlast its time and goes back with its token, then is taken again with
    # that token: a token spent for nothing would leave it dropped.
    "1/h, dropped when over, back before its time runs out": ({"rate_limit": "1/h", "on_excess": "drop"}, 1, 3),
}


@pytest.mark.parametrize("case", LIMITED)
def test_a_rate_limited_job_behind_a_busy_slot_runs_once_the_slot_frees(store, tmp_path, case):
    settings, count, limit = LIMITED[case]
    q = store.queue()
    worker = Worker(store, tmp_path, 1, 4, {"t.limited": dict(settings, max_retries=0)})
    try:
        blocking = q.enqueue("t.blocking", cloudpickle.dumps(((HOLD_SECONDS,), None)), timeout=0, priority=5).id
        wait_for(lambda: worker.started(blocking), "the slot to be busy", 60)
        limited = [q.enqueue("t.limited", EMPTY, timeout=limit, max_retries=0).id for _ in range(count)]
        wait_for(lambda: all(q.get_job(i).status in ("complete", "dead") for i in limited), "the limited jobs to end",
                 HOLD_SECONDS + 30)
        assert [(q.get_job(i).status, q.get_job(i).retry_count) for i in limited] == [("complete", 0)] * count
        assert q.dead_letters() == []
        assert worker.starts()[1:] == limited
    finally:
        worker.stop()


# (sync slots, async permits, the job that holds its kind's only room, the job of that kind that waits behind
# it until it goes back, the other kind's job enqueued once it has)
WENT_BACK = {
    "a coroutine job after a sync job went back for its wait": (1, 4, "t.blocking", "t.quick", "t.aquick"),
    "a sync job after a coroutine job went back for its wait": (2, 1, "t.holding", "t.aquick", "t.quick"),
}
# The waiting job goes back a second before its 6 s run out: a worker that took nothing for as long as it
# had waited held the other kind's job about 5 s.
WENT_BACK_LIMIT = 6
WENT_BACK_HOLD = 14


@pytest.mark.parametrize("case", WENT_BACK)
def test_a_job_that_went_back_for_its_wait_holds_up_no_other(store, tmp_path, case):
    workers, permits, holder, waiting_kind, other_kind = WENT_BACK[case]
    q = store.queue()
    worker = Worker(store, tmp_path, workers, permits)
    try:
        first = q.enqueue(holder, cloudpickle.dumps(((WENT_BACK_HOLD,), None)), timeout=0).id
        wait_for(lambda: worker.started(first), "the holding job to start", 60)
        waiting = q.enqueue(waiting_kind, EMPTY, timeout=WENT_BACK_LIMIT, max_retries=0).id
        wait_for(lambda: q.get_job(waiting).status == "running", "the worker to hold it", 30)
        # It goes back a second before its time limit, counted from its take (Unix ms).
        back_at = q.get_job(waiting).started_at / 1000 + WENT_BACK_LIMIT - 1
        time.sleep(max(back_at + 0.5 - time.time(), 0))
        enqueued = time.monotonic()
        other = q.enqueue(other_kind, EMPTY, timeout=WENT_BACK_LIMIT, max_retries=0).id
        wait_for(lambda: worker.started(other), "the other kind's job to start", 30)
        assert time.monotonic() - enqueued < 3, (tmp_path / "worker.log").read_text()[-3000:]
        assert not worker.started(waiting) and q.get_job(first).status == "running"
        # The waiting job runs once the room frees, charged nothing for its waits. Alone, the worker took it
        # again only then: it went back once, not once per wait while the room stayed held.
        wait_for(lambda: q.get_job(waiting).status in ("complete", "dead"), "the waiting job to end", WENT_BACK_HOLD + 30)
        assert (q.get_job(waiting).status, q.get_job(waiting).retry_count, q.get_job_errors(waiting)) == \
            ("complete", 0, [])
        assert worker.starts()[-1] == waiting
        assert worker.went_back(waiting) == 1, (tmp_path / "worker.log").read_text()[-3000:]
    finally:
        worker.stop()


def test_a_job_that_went_back_for_its_wait_keeps_its_place(store, tmp_path):
    # One sync slot: a quick job with a short time limit between long ones goes back while the first long one
    # runs, and is taken again; it still starts next, not behind the long jobs that were taken after it.
    q = store.queue()
    longs = cloudpickle.dumps(((3,), None))
    first = q.enqueue("t.blocking", longs, timeout=0).id
    short = q.enqueue("t.quick", EMPTY, timeout=2, max_retries=0).id
    rest = [q.enqueue("t.blocking", longs, timeout=0).id for _ in range(3)]
    worker = Worker(store, tmp_path, 1, 4)
    try:
        wait_for(lambda: all(q.get_job(i).status in ("complete", "dead") for i in [first, short, *rest]),
                 "the jobs to end", 90)
        assert worker.starts() == [first, short, *rest], (tmp_path / "worker.log").read_text()[-3000:]
        assert (q.get_job(short).status, q.get_job(short).retry_count, q.get_job_errors(short)) == ("complete", 0, [])
        assert [q.get_job(i).retry_count for i in rest] == [0, 0, 0]
    finally:
        worker.stop()


# (sync slots, async permits, the job that holds its kind's only room, the held job's task)
HELD = {
    "a sync job waiting for a slot": (1, 4, "t.blocking", "t.quick"),
    "a coroutine job waiting for a permit": (2, 1, "t.holding", "t.aquick"),
}


@pytest.mark.parametrize("case", HELD)
def test_a_held_job_is_cancelled_without_running(store, tmp_path, case):
    workers, permits, holder, task = HELD[case]
    q = store.queue()
    worker = Worker(store, tmp_path, workers, permits)
    try:
        first = q.enqueue(holder, cloudpickle.dumps(((6,), None)), timeout=0).id
        wait_for(lambda: worker.started(first), "the holding job to start", 60)
        # One with no time limit waits in the worker for good; one with a short one goes back and is taken again
        # between the cancel and its start.
        held = [q.enqueue(task, EMPTY, timeout=limit, max_retries=0).id for limit in (0, 3)]
        wait_for(lambda: all(q.get_job(i).status == "running" for i in held), "the worker to hold them", 30)
        # The store cannot tell them from running jobs: cancel_job leaves them, request_cancel reaches them.
        assert [q.cancel_job(i) for i in held] == [False, False]
        assert [q.request_cancel(i) for i in held] == [True, True]
        wait_for(lambda: all(q.get_job(i).status != "running" for i in held), "the held jobs to end", 30)
        assert [q.get_job(i).status for i in held] == ["cancelled", "cancelled"]
        assert not any(worker.started(i) for i in held)
        wait_for(lambda: q.get_job(first).status == "complete", "the holding job to end", 30)
        wait_for(lambda: worker.heard.exists() and all(f"JOB_CANCELLED {i}" in worker.heard.read_text() for i in held),
                 "their events", 10)
        events = [line.split() for line in worker.heard.read_text().splitlines()]
        for i in held:
            assert [kind for kind, about in events if about == i] == ["JOB_CANCELLED"]
    finally:
        worker.stop()


def test_a_dead_workers_held_jobs_are_charged_as_its_running_ones(store, tmp_path):
    # The store records no start, so a worker killed with its slot busy leaves the job it holds unstarted as
    # claimed as the one it runs: its recovery counts an attempt for both, and one with max_retries=0 is dead
    # without having run. (A worker restarted under the dead one's id recovers them at once.)
    q = store.queue()
    worker = Worker(store, tmp_path, 1, 4, worker_id="kinds-dead")
    try:
        running = q.enqueue("t.blocking", cloudpickle.dumps(((60,), None)), timeout=0, max_retries=1).id
        wait_for(lambda: worker.started(running), "the slot to be busy", 60)
        held = q.enqueue("t.quick", EMPTY, timeout=0, max_retries=0).id
        wait_for(lambda: q.get_job(held).status == "running", "the worker to hold it", 30)
        # Running comes with the take; its claim is a write of its own just after. Killed between the two,
        # the job never started and goes back uncounted, which is not the case under test.
        time.sleep(1)
    finally:
        worker.proc.kill()
        worker.proc.wait()
    assert not worker.started(held)
    again = Worker(store, tmp_path, 1, 4, worker_id="kinds-dead")
    try:
        wait_for(lambda: q.get_job(held).status == "dead", "the held job's recovery", 60)
        assert q.get_job(held).retry_count == 0
        # The error is recorded just after the write that moved the job.
        wait_for(lambda: q.get_job_errors(held), "the recovery's error to be recorded", 10)
        assert [e["error"] for e in q.get_job_errors(held)] == ["worker kinds-dead died; recovering in-flight job"]
        assert not again.started(held)
        wait_for(lambda: q.get_job(running).retry_count == 1, "the running job's recovery", 30)
    finally:
        again.proc.kill()
        again.proc.wait()


# (sync slots and async permits of each worker, the job that holds its kind's only room in worker A, the jobs
# with a 2 s time limit queued behind it, which A takes and cannot start)
TO_IDLE = {
    "a sync job behind A's busy sync slot": (1, 4, "t.blocking", ["t.quick"]),
    "a coroutine job and a sync job behind A's only async permit": (2, 1, "t.holding", ["t.aquick", "t.quick"]),
}


@pytest.mark.parametrize("case", TO_IDLE)
def test_a_job_its_worker_cannot_start_in_time_runs_on_an_idle_one(store, tmp_path, case):
    # Worker A holds the jobs it cannot start; idle worker B must get them once A gives them back for their
    # wait (a worker that took them straight back from the store kept them from B for as long as its room was
    # held). B is up before A takes anything and stopped while A does, so that A takes them first.
    workers, permits, holder, behind = TO_IDLE[case]
    q = store.queue()
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    b = Worker(store, tmp_path / "b", workers, permits, worker_id="kinds-b")
    a = None
    try:
        warm = q.enqueue("t.quick", EMPTY).id
        wait_for(lambda: b.started(warm), "worker B to be up", 60)
        store.stall(b.proc)  # outside a write transaction: on SQLite it would stop A and the enqueues too
        a = Worker(store, tmp_path / "a", workers, permits, worker_id="kinds-a")
        first = q.enqueue(holder, cloudpickle.dumps(((HOLD_SECONDS * 3,), None)), timeout=0).id
        wait_for(lambda: a.started(first), "the holding job to start on A", 60)
        enqueued = time.monotonic()
        jobs = [q.enqueue(task, EMPTY, timeout=LIMIT_SECONDS, max_retries=0).id for task in behind]
        wait_for(lambda: all(q.get_job(i).status != "pending" for i in jobs), "worker A to take them", 30)
        b.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: all(q.get_job(i).status in ("complete", "dead") for i in jobs), "the jobs to end", 30)
        took = time.monotonic() - enqueued
        assert [(q.get_job(i).status, q.get_job(i).retry_count, q.get_job_errors(i)) for i in jobs] == \
            [("complete", 0, [])] * len(jobs)
        assert took < 8, (took, (tmp_path / "a" / "worker.log").read_text()[-3000:])
        # The job of the held kind ran on B; A never started it. (A job of A's free kind may run on either.)
        assert b.started(jobs[0]) and not a.started(jobs[0])
        assert q.get_job(first).status == "running"
    finally:
        b.proc.send_signal(signal.SIGCONT)
        b.stop()
        if a:
            a.stop()
