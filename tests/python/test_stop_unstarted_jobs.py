"""A stopping worker starts no job: the rows "claimed but not started when a stop began" of the third table
of kestro/endings_and_stops.md and "jobs claimed and not yet started" of the second, on the async pool
(and the prefork pool's job held after its start check), real worker processes, one per case, side by
side per store. Each worker holds running jobs (they wait for a file of the test's) and jobs claimed
behind them, waiting for a slot or permit of their kind or for the loop; once it is stopped (SIGTERM with the README's handler, or one Ctrl-C) the claimed ones go back to the queue at once,
and once the running ones are let finish within the stop, none of the others has run: no attempt counted,
no error, no event, no body. So too for the row "coroutine jobs handed to a loop the stop let go" of the
second table: a coroutine blocks the loop past the whole stop, and the jobs handed to the loop behind it go
back as the stop lets the loop go, while the blocking one stays claimed."""
import json
import os
import signal
import subprocess
import time

import cloudpickle

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# Long beside the test: a running job is never cut by the drain's end, and the stop of a worker that
# started a queued job would end only after it.
DRAIN = 30

APP = r'''
import asyncio, os, time

MARKS = os.environ["UNSTARTED_MARKS"]


def mark(name):
    open(os.path.join(MARKS, name), "w").close()


def finished():
    return os.path.exists(os.path.join(MARKS, "finish"))


def long_sync(name):
    mark(name)
    while not finished():
        time.sleep(0.02)


def sync(name):
    mark(name)


async def long_coro(name):
    mark(name)
    while not finished():
        await asyncio.sleep(0.02)


async def block_loop(name):
    mark(name)
    while not finished():
        time.sleep(0.02)


async def coro(name):
    mark(name)


async def block_loop_through(name):
    mark(name)
    time.sleep(600)  # past the stop: the process exits with it still blocking


for f in (long_coro, block_loop, coro, block_loop_through):
    f._kestro_is_async = True

task_registry = {"t.long_sync": long_sync, "t.sync": sync, "t.long_coro": long_coro, "t.block_loop": block_loop,
                 "t.coro": coro, "t.block_loop_through": block_loop_through}
'''

WORKER = r'''
import json, os, signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from kestro import events
from unstartedapp import task_registry

case = json.loads(sys.argv[2])
marks = os.environ["UNSTARTED_MARKS"]
q = k.PyQueue(**case["store"], workers=case["workers"], scheduler_poll_interval_ms=20)


def stop(*_):
    open(os.path.join(marks, "stopping"), "w").close()
    q.request_shutdown()


def interrupt(*_):
    open(os.path.join(marks, "stopping"), "w").close()
    raise KeyboardInterrupt


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, interrupt)
heard = open(os.path.join(marks, "events"), "a", buffering=1)
for kind in events.EventType:
    events.on(kind, lambda kind, payload: heard.write(f"{kind.name} {payload['job_id']}\n"))
try:
    pool = {"pool": "prefork", "app_path": os.path.join(sys.argv[1], "unstartedapp.py")} \
        if case["pool"] == "prefork" else {}
    q.run_worker(task_registry, [], queues=[case["queue"]], drain_timeout_secs=case["drain"],
                 async_concurrency=case["async_concurrency"], **pool)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("returned", flush=True)
'''

# case: (stop, workers, async_concurrency, jobs in the order they are claimed as (task, "runs", "back", or
# "left": its body runs past the stop, and its job stays claimed), and the pool when not the async one).
# A job that runs holds its slot, its permit or the loop until the test lets it finish; those behind it
# ("back") wait for that slot or permit in the pool, or on the loop, claimed. One Ctrl-C skips the drain:
# the running jobs then finish within the stop's grace.
LOOP = [("t.block_loop", "runs"), ("t.coro", "back"), ("t.coro", "back")]
CASES = {
    "waiting for a sync slot": ("sigterm", 1, 4, [("t.long_sync", "runs"), ("t.long_coro", "runs"), ("t.sync", "back"),
                                                  ("t.sync", "back")]),
    "waiting for a permit": ("sigterm", 2, 1, [("t.long_coro", "runs"), ("t.coro", "back"), ("t.coro", "back")]),
    # Handed to the loop that a coroutine blocks: they meet their start gate only once it lets go.
    "waiting for the loop": ("sigterm", 1, 3, LOOP),
    "waiting for the loop, one Ctrl-C": ("ctrl-c", 1, 3, LOOP),
    # Handed to a loop that a coroutine blocks past the stop's waits: back once the stop lets the loop go.
    "waiting for a loop blocked through the stop, one Ctrl-C": (
        "ctrl-c", 1, 3, [("t.block_loop_through", "left"), ("t.coro", "back"), ("t.coro", "back")]),
    # Held by the pool between its start check and its hand-over to a sync slot until the stop has begun.
    "held after its start check": ("sigterm", 1, 1, [("t.sync", "back")]),
    "held after its start check, one Ctrl-C": ("ctrl-c", 1, 1, [("t.sync", "back")]),
    # The prefork pool, its one child free: held between its start check and its frame's write.
    "prefork, held after its start check": ("sigterm", 1, 1, [("t.sync", "back")], "prefork"),
}


class Run:
    def __init__(self, store, tmp_path, name):
        self.name = name
        self.stop, workers, concurrency, jobs, *pool = CASES[name]
        self.dir = tmp_path / name.replace(" ", "_").replace(",", "")
        self.marks = self.dir / "marks"
        self.marks.mkdir(parents=True)
        self.q = store.queue()
        self.store = store
        self.queue = self.dir.name
        self.jobs = []  # (job id, marker name, "runs", "left" or "back")
        for i, (task, fate) in enumerate(jobs):
            marker = f"{i}-{task}"
            job = self.q.enqueue(task, cloudpickle.dumps(((marker,), None)), queue=self.queue,
                                 priority=len(jobs) - i, max_retries=0)
            self.jobs.append((job.id, marker, fate))
        self.held = self.marks / "held" if "held after its start check" in name else None
        env = dict(os.environ, PYTHONPATH=ROOT, UNSTARTED_MARKS=str(self.marks), KESTRO_PYTHON=PYTHON)
        if self.held:
            env["KESTRO_TEST_HOLD_AFTER_START_CHECK"] = str(self.held)
        case = {"store": store.kwargs, "queue": self.queue, "workers": workers, "async_concurrency": concurrency,
                "drain": DRAIN, "pool": pool[0] if pool else "async"}
        self.log = self.dir / "worker.log"
        self.proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), json.dumps(case)], env=env,
                                     stdout=open(self.log, "ab"), stderr=subprocess.STDOUT)

    def ids(self, *fates):
        return [job_id for job_id, _, f in self.jobs if f in fates]

    def ready(self):
        assert self.proc.poll() is None, f"{self.name}: the worker ended early\n{self.log.read_text()[-3000:]}"
        if self.held:
            return self.held.exists()
        running = all((self.marks / marker).exists() for _, marker, fate in self.jobs if fate in ("runs", "left"))
        return running and set(self.ids("runs", "left", "back")) <= self.store.claimed_ids()

    def statuses(self, *fates):
        return [self.q.get_job(job_id).status for job_id in self.ids(*fates)]

    def events(self):
        path = self.marks / "events"
        return [line.split() for line in path.read_text().splitlines()] if path.exists() else []


def handed_back_while_the_others_run(run):
    """Whether the jobs not started are pending again while those ahead of them still run."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if run.statuses("back") == ["pending"] * len(run.ids("back")):
            return set(run.statuses("runs")) == {"running"}
        time.sleep(0.05)
    return False


def test_a_stopping_worker_hands_back_the_jobs_it_has_not_started(store, tmp_path):
    (tmp_path / "unstartedapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    runs = [Run(store, tmp_path, name) for name in CASES]
    failures = []
    try:
        for run in runs:
            wait_for(run.ready, f"{run.name}: its jobs to be running and claimed", 60)
        # The SIGTERM cases first: one Ctrl-C gives its running jobs only the stop's 4 s grace.
        for stop in ("sigterm", "ctrl-c"):
            stopped = [run for run in runs if run.stop == stop]
            for run in stopped:
                run.proc.send_signal(signal.SIGTERM if stop == "sigterm" else signal.SIGINT)
            for run in stopped:
                wait_for(lambda: (run.marks / "stopping").exists(), f"{run.name}: the stop to begin", 30)
            # At once, while the jobs ahead of them still run (the loop's are out of reach until it lets go).
            for run in stopped:
                if run.name in ("waiting for a sync slot", "waiting for a permit") and \
                        not handed_back_while_the_others_run(run):
                    failures.append(f"{run.name}: not handed back at once: {run.statuses('back')}")
        time.sleep(0.5)  # the held pool threads go on well inside the stop
        for run in runs:
            if run.held:
                run.held.unlink()
            (run.marks / "finish").touch()
        for run in runs:
            run.proc.wait(timeout=DRAIN - 5)
    finally:
        for run in runs:
            run.proc.kill()
    for run in runs:
        log = run.log.read_text()
        if run.proc.returncode != 0 or "returned" not in log or ("interrupted" in log) != (run.stop == "ctrl-c"):
            failures.append(f"{run.name}: the worker failed\n{log[-3000:]}")
        heard = run.events()
        claimed = run.store.claimed_ids()
        for job_id, marker, fate in run.jobs:
            job = run.q.get_job(job_id)
            errors = run.q.get_job_errors(job_id)
            mine = [kind for kind, about in heard if about == job_id]
            seen = (job.status, job.retry_count, len(errors), (run.marks / marker).exists(), mine, job_id in claimed)
            expected = {"runs": ("complete", 0, 0, True, ["JOB_STARTED", "JOB_COMPLETED"], False),
                        "left": ("running", 0, 0, True, ["JOB_STARTED"], True),
                        "back": ("pending", 0, 0, False, [], False)}[fate]
            if seen != expected:
                failures.append(f"{run.name}, {marker}: (status, retry_count, errors, body ran, events, claimed) "
                                f"{seen}, expected {expected}")
    assert not failures, "\n".join(failures)
