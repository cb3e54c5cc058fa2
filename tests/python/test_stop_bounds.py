"""Every stop is bounded: pathological tasks and listeners against every kind of stop, in both pools,
each worker in a process of its own. The cases of one pool run side by side, so the run waits about as
long as its slowest case. The bounds are the waits of kestro/endings_and_stops.md, with room for a
loaded machine."""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import cloudpickle
import pytest

from conftest import child_pids, unread_input, wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRAIN = 2
# What a loaded two-core machine may add to a bound: starting a process, a store call, a slow turn.
SLACK = 8
# The async pool's wait for its cancelled coroutines, and its loop's join.
EXECUTOR_WAIT, EXECUTOR_JOIN = 5, 1
# What a loaded machine may add to timers alone (no process start, no store call between them).
TIMER_SLACK = 0.5

APP = '''
import asyncio, os, threading, time

MARKS = os.environ["STOP_MARKS"]


def mark(name):
    open(os.path.join(MARKS, name), "w").close()


async def swallow():
    mark("running")
    while True:
        try:
            await asyncio.sleep(1)
        except asyncio.CancelledError:
            pass


async def block_loop():
    mark("running")
    # Blocked until some seconds after the stop, however long the other cases took to set up: a loop let
    # go before the stop would end the first Ctrl-C's stop before the second came; one blocked past the
    # stop's wait for it would be left running.
    while not os.path.exists(os.path.join(MARKS, "sent")):
        time.sleep(0.02)
    time.sleep(4)


async def quick():
    await asyncio.sleep(0)


async def block_on_cancel():
    mark("running")
    try:
        await asyncio.sleep(600)
    except asyncio.CancelledError:
        with open(os.path.join(MARKS, "cancelled"), "w") as f:
            f.write(repr(time.monotonic()))
        time.sleep(30)  # blocks the loop past the stop's wait and its join
        raise


def busy():
    mark("running")
    time.sleep(60)


def leave_thread():
    threading.Thread(target=time.sleep, args=(600,), name="left-behind").start()
    return 1


def noop():
    return 1


def sized(data):
    return len(data)


for f in (swallow, block_loop, quick, block_on_cancel):
    f._kestro_is_async = True

task_registry = {"t.swallow": swallow, "t.block_loop": block_loop, "t.quick": quick, "t.busy": busy,
                 "t.leave_thread": leave_thread, "t.noop": noop, "t.block_on_cancel": block_on_cancel,
                 "t.sized": sized}
'''

WORKER = '''
import json, logging, os, signal, sys, threading, time
sys.path.insert(0, {root!r})
import kestro._kestro as k
from kestro import events

k._init_native_logging()
case = json.loads(sys.argv[1])
marks = os.environ["STOP_MARKS"]
sys.path.insert(0, os.path.dirname(case["app"]))
import stopapp

q = k.PyQueue(**case["store"], workers=case["workers"], scheduler_poll_interval_ms=20,
              scheduler_reap_interval=1000)
signal.signal(signal.SIGINT, signal.default_int_handler)
if case["stop"] == "sigterm":
    signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
elif case["stop"] == "shutdown":
    def stop_on_request():
        while not os.path.exists(os.path.join(marks, "stop")):
            time.sleep(0.01)
        q.request_shutdown()
    threading.Thread(target=stop_on_request, daemon=True).start()

class LetGo(logging.Handler):
    """Stamps when the stop lets a blocked loop go: its wait for the coroutines and its join are over; says
    when a prefork child was killed for not taking in its frame."""

    def emit(self, record):
        if "took in nothing of the frame of job" in record.getMessage():
            print(record.getMessage(), file=sys.stderr, flush=True)
        if "did not stop within" in record.getMessage():
            with open(os.path.join(marks, "let go"), "w") as f:
                f.write(repr(time.monotonic()))


logging.getLogger("kestro").addHandler(LetGo())
# The engine's warnings (a stop's dropped events among them) on standard error, where the test reads them.
logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

heard = []
if case["listener"] == "blocked":
    def blocked(event_type, payload):
        open(os.path.join(marks, "listening"), "w").close()
        time.sleep(60)
    events.on(events.EventType.JOB_COMPLETED, blocked)
elif case["listener"] == "slow":
    def slow(event_type, payload):
        heard.append(payload["job_id"])
        if len(heard) == 1:
            open(os.path.join(marks, "listening"), "w").close()
        time.sleep(0.03)
    events.on(events.EventType.JOB_COMPLETED, slow)

pool = dict(pool="prefork", app_path=case["app"]) if case["pool"] == "prefork" else {{}}
try:
    q.run_worker(stopapp.task_registry, [], queues=[case["queue"]], drain_timeout_secs={drain}, async_concurrency=20, **pool)
    print("returned", time.monotonic(), "none", flush=True)
except BaseException as e:
    print("returned", time.monotonic(), type(e).__name__, flush=True)
    # A second interrupt still pending would land here, in the caller's own handling.
    for _ in range(50):
        time.sleep(0.01)
print("handled", flush=True)
print("heard", len(heard), flush=True)
print("threads", json.dumps(sorted(t.name for t in threading.enumerate())), flush=True)
os._exit(0)
'''


def payload():
    return cloudpickle.dumps(((), None))


# Completed jobs whose events wait for a listener that takes 30 ms a call: half a minute of backlog.
BACKLOG = 1000

# (pool, case name, jobs as (task, timeout, priority), listener (None, "blocked" for one that never returns,
# "slow" for one that returns after 30 ms), stops, final status of the first job).
# The second Ctrl-C comes a second after the first: only cases whose stop lasts longer than that get it.
CASES = [
    ("async", "swallowed cancel", [("t.swallow", 0, 0)], None,
     ("shutdown", "sigterm", "ctrl-c", "ctrl-c twice"), "running"),
    # The loop is blocked past the deadlines of the coroutines queued behind it, until the stop waits for
    # the loop: each of them then meets its start gate late, with one worker's small result channel full.
    ("async", "time-out at a full channel", [("t.block_loop", 0, 10)] + [("t.quick", 1, 0)] * 10, None,
     ("shutdown", "sigterm", "ctrl-c", "ctrl-c twice"), None),
    ("async", "busy listener", [("t.noop", 0, 0)], "blocked", ("shutdown", "sigterm", "ctrl-c"), "complete"),
    # The stop comes once every job has completed: the events still queued get the drain timeout in all.
    ("async", "slow listener behind a backlog", [("t.noop", 0, 0)] * BACKLOG, "slow", ("shutdown", "sigterm"),
     "complete"),
    # The stop waits on the swallowing coroutine long enough for the second Ctrl-C, which drops the events.
    ("async", "busy listener and a swallowed cancel", [("t.noop", 0, 10), ("t.swallow", 0, 0)], "blocked",
     ("ctrl-c twice",), "complete"),
    ("async", "busy sync slot", [("t.busy", 0, 0)], None, ("shutdown", "ctrl-c", "ctrl-c twice"), "running"),
    # Its cancel blocks the loop: the stop's wait for the coroutines still ends 5 s after it began.
    ("async", "loop blocked on its cancel", [("t.block_on_cancel", 0, 0)], None, ("shutdown", "ctrl-c"),
     "running"),
    ("prefork", "task left a non-daemon thread", [("t.leave_thread", 0, 0)], None,
     ("shutdown", "sigterm", "ctrl-c"), "complete"),
    ("prefork", "busy child", [("t.busy", 0, 0)], None, ("ctrl-c twice",), "running"),
    ("prefork", "busy listener", [("t.noop", 0, 0)], "blocked", ("shutdown", "sigterm", "ctrl-c"), "complete"),
]


def bound(pool, stop, listener=None):
    """How long after the stop (the second interrupt, for two) run_worker may take to return."""
    if stop == "ctrl-c twice":
        return 2
    drain = DRAIN if stop in ("shutdown", "sigterm") else 0
    if listener == "slow":
        # Nothing runs any more: the drain, the pool's waits and the loop's join end at once, and the
        # events still queued get the drain timeout in all.
        return 1 + drain
    # The drain and the grace for jobs still running (prefork children are sent their shutdown as the
    # drain starts), the async pool's wait for its cancelled coroutines and its loop's join, and a
    # listener blocked past the drain given up after another drain (a second after one Ctrl-C).
    executor = EXECUTOR_WAIT + EXECUTOR_JOIN if pool == "async" else 0
    return drain + 4 + executor + max(drain, 1)


class Run:
    """One worker process of one case and one kind of stop."""

    def __init__(self, store, tmp_path, pool, name, jobs, listener, stop, status):
        self.pool, self.name, self.stop, self.status = pool, name, stop, status
        self.jobs, self.listener = jobs, listener
        self.dir = tmp_path / f"{pool}-{name}-{stop}".replace(" ", "_")
        self.marks = self.dir / "marks"
        self.marks.mkdir(parents=True)
        # Each run on a queue of its own: the runs must not take each other's jobs.
        queue_name = self.dir.name
        q = store.queue()
        tasks, timeouts, priorities = zip(*jobs)
        self.ids = [job.id for job in q.enqueue_batch(list(tasks), [payload()] * len(jobs),
                                                      queues=[queue_name] * len(jobs), priorities=list(priorities),
                                                      max_retries_list=[0] * len(jobs), timeouts=list(timeouts))]
        self.queue_name = queue_name
        self.queue = q
        case = {"store": store.kwargs, "workers": 1, "stop": stop, "listener": listener, "pool": pool,
                "app": str(tmp_path / "stopapp.py"), "queue": queue_name}
        env = dict(os.environ, STOP_MARKS=str(self.marks), PYTHONPATH=ROOT)
        self.proc = subprocess.Popen([sys.executable, str(tmp_path / "worker.py"), json.dumps(case)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.sent = None

    def ready(self):
        assert self.proc.poll() is None, f"{self.label()} ended early: {self.proc.communicate()}"
        if self.name == "task left a non-daemon thread":
            return self.queue.get_job(self.ids[0]).status == "complete"
        if self.listener == "slow":
            return (self.marks / "listening").exists() and \
                self.queue.stats_by_queue(self.queue_name)["completed"] == len(self.ids)
        waits_for = {"listening"} if self.listener else set()
        if any(task in ("t.swallow", "t.block_loop", "t.busy", "t.block_on_cancel") for task, _, _ in self.jobs):
            waits_for.add("running")
        return all((self.marks / mark).exists() for mark in waits_for)

    def label(self):
        return f"{self.pool} pool, {self.name}, {self.stop}"

    def send_stop(self):
        (self.marks / "sent").touch()
        if self.stop == "shutdown":
            (self.marks / "stop").touch()
        elif self.stop == "sigterm":
            self.proc.send_signal(signal.SIGTERM)
        else:
            # A Ctrl-C reaches the whole foreground process group: the prefork children too.
            os.killpg(self.proc.pid, signal.SIGINT)
        self.sent = time.monotonic()

    def send_second(self):
        os.killpg(self.proc.pid, signal.SIGINT)
        self.sent = time.monotonic()

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def finish(self, timeout):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            out, err = self.proc.communicate()
            pytest.fail(f"{self.label()}: the worker did not stop within {timeout} s\n{err[-3000:]}")
        finally:
            self.kill()  # children a failed stop left behind
        lines = {line.split()[0]: line.split(None, 1)[1:] for line in out.splitlines() if line.strip()}
        return lines, err


@pytest.mark.parametrize("pool", ["async", "prefork"])
def test_every_stop_returns_within_its_bound(store, tmp_path, pool):
    (tmp_path / "stopapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(textwrap.dedent(WORKER).format(root=ROOT, drain=DRAIN))
    runs = []
    for case_pool, name, jobs, listener, stops, status in CASES:
        if case_pool != pool:
            continue
        for stop in stops:
            runs.append(Run(store, tmp_path, pool, name, jobs, listener, stop, status))
    # Every stop goes out at once, so that each second interrupt comes a second after its first.
    for run in runs:
        wait_for(run.ready, f"{run.label()}: the case to be set up", 60)
    for run in runs:
        run.send_stop()
    twice = [run for run in runs if run.stop == "ctrl-c twice"]
    time.sleep(1)  # the first interrupt's stop is under way
    for run in twice:
        run.send_second()
    failures = []
    for run in runs:
        limit = bound(run.pool, run.stop, run.listener)
        lines, err = run.finish(limit + SLACK + 30)
        if "returned" not in lines:
            failures.append(f"{run.label()}: run_worker never returned\n{err[-3000:]}")
            continue
        returned = float(lines["returned"][0].split()[0])
        took = returned - run.sent
        if took > limit + SLACK:
            failures.append(f"{run.label()}: returned {took:.1f} s after the stop (bound {limit} s)")
        raised = lines["returned"][0].split()[1]
        expected = "KeyboardInterrupt" if run.stop.startswith("ctrl-c") else "none"
        if raised != expected or "handled" not in lines:
            failures.append(f"{run.label()}: raised {raised}, handled: {'handled' in lines}\n{err[-2000:]}")
        if err.count("Traceback") > 0:
            failures.append(f"{run.label()}: a traceback reached standard error\n{err[-2000:]}")
        threads = json.loads(lines["threads"][0]) if "threads" in lines else []
        if run.name == "loop blocked on its cancel":
            # From the stop's cancel to the loop let go: the wait for the coroutines (counted from a moment
            # before the cancel) and the join, whatever the coroutine blocking the loop does.
            stamps = [run.marks / m for m in ("cancelled", "let go")]
            cancelled, let_go = (float(m.read_text()) if m.exists() else float("inf") for m in stamps)
            if not let_go - cancelled <= EXECUTOR_WAIT + EXECUTOR_JOIN + TIMER_SLACK:
                failures.append(f"{run.label()}: the loop was let go {let_go - cancelled:.2f} s after the "
                                f"cancel (bound {EXECUTOR_WAIT + EXECUTOR_JOIN} s)")
        # A loop still blocked by its coroutine when a second Ctrl-C comes is let go, as the table says, and
        # so is one that its coroutine blocks past the stop's waits.
        blocked = (run.name == "time-out at a full channel" and run.stop == "ctrl-c twice"
                   or run.name == "loop blocked on its cancel")
        if "kestro-async-executor" in threads and not blocked:
            failures.append(f"{run.label()}: the executor's loop thread outlived run_worker")
        if run.status is not None:
            got = run.queue.get_job(run.ids[0]).status
            if got != run.status:
                failures.append(f"{run.label()}: the job ended {got}, expected {run.status}")
        if run.listener == "slow":
            # The events not raised are dropped with one warning that counts them: every completion the
            # listener did not hear is among them.
            dropped = re.findall(r"stopped waiting for the event listeners \(the drain timeout passed\): "
                                 r"(\d+) event\(s\) not raised", err)
            heard = int(lines["heard"][0]) if "heard" in lines else 0
            if len(dropped) != 1 or int(dropped[0]) < len(run.ids) - heard:
                failures.append(f"{run.label()}: heard {heard} of {len(run.ids)}, dropped {dropped}\n{err[-2000:]}")
    assert not failures, "\n".join(failures)



# The log records a stop holds back: a log handler that blocks 10 s a record (a network handler whose
# server hangs) once two jobs run with thirty more queued, against every kind of stop, on both pools.
# Its records wait on a thread of their own; the stop gives them what is left of the events' wait, and a
# second at least, then drops them, counted on standard error.
LOG_APP = '''
import asyncio, os, threading, time

MARKS = os.environ["STOP_MARKS"]


def mark():
    for name in ("running", f"running-{os.getpid()}-{threading.get_ident()}"):
        open(os.path.join(MARKS, name), "w").close()


def busy():
    mark()
    time.sleep(60)


async def block_on_cancel():
    mark()
    try:
        await asyncio.sleep(600)
    except asyncio.CancelledError:
        time.sleep(30)  # the loop is let go, which the package's own logger says on the stopping thread
        raise


block_on_cancel._kestro_is_async = True


def noop():
    return 1


task_registry = {"t.busy": busy, "t.block_on_cancel": block_on_cancel, "t.noop": noop}
'''

LOG_WORKER = '''
import json, logging, os, signal, sys, time
sys.path.insert(0, {root!r})
import kestro._kestro as k

case = json.loads(sys.argv[1])
marks = os.environ["STOP_MARKS"]
sys.path.insert(0, os.path.dirname(case["app"]))
import stopapp


class Hangs(logging.Handler):
    def emit(self, record):
        if sum(name.startswith("running-") for name in os.listdir(marks)) >= 2:
            time.sleep(10)


logging.getLogger().addHandler(Hangs())
logging.getLogger().setLevel(logging.INFO)
k._init_native_logging()
q = k.PyQueue(**case["store"], workers=2, scheduler_poll_interval_ms=20, scheduler_reap_interval=1000)
signal.signal(signal.SIGINT, signal.default_int_handler)
if case["stop"] == "sigterm":
    signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
elif case["stop"] == "shutdown":
    import threading

    def stop_on_request():
        while not os.path.exists(os.path.join(marks, "stop")):
            time.sleep(0.01)
        q.request_shutdown()
    threading.Thread(target=stop_on_request, daemon=True).start()

pool = dict(pool="prefork", app_path=case["app"]) if case["pool"] == "prefork" else {{}}
try:
    q.run_worker(stopapp.task_registry, [], queues=[case["queue"]], drain_timeout_secs={drain}, async_concurrency=20, **pool)
    print("returned", time.monotonic(), "none", flush=True)
except BaseException as e:
    print("returned", time.monotonic(), type(e).__name__, flush=True)
print("handled", flush=True)
os._exit(0)
'''

# What the records get past the events' wait.
LOG_GRACE = 1


@pytest.mark.parametrize("pool", ["async", "prefork"])
def test_a_blocked_log_handler_holds_no_stop(store, tmp_path, pool):
    (tmp_path / "stopapp.py").write_text(LOG_APP)
    (tmp_path / "worker.py").write_text(textwrap.dedent(LOG_WORKER).format(root=ROOT, drain=DRAIN))
    # The two running jobs go first; the other thirty wait for them (claimed or still in the store). In
    # the async pool one of them blocks the loop on the stop's cancel.
    running = ["t.busy", "t.block_on_cancel" if pool == "async" else "t.busy"]
    jobs = [(task, 0, 10) for task in running] + [("t.noop", 0, 0)] * 30
    runs = [Run(store, tmp_path, pool, "blocked log handler", jobs, None, stop, None)
            for stop in ("shutdown", "sigterm", "ctrl-c", "ctrl-c twice")]
    for run in runs:
        wait_for(lambda: run.ready() and sum(m.name.startswith("running-") for m in run.marks.iterdir()) >= 2,
                 f"{run.label()}: two jobs to run", 60)
    for run in runs:
        run.send_stop()
    time.sleep(1)
    for run in runs:
        if run.stop == "ctrl-c twice":
            run.send_second()
    failures = []
    for run in runs:
        limit = bound(pool, run.stop) + (LOG_GRACE if run.stop != "ctrl-c twice" else 0)
        lines, err = run.finish(limit + SLACK + 30)
        if "returned" not in lines:
            failures.append(f"{run.label()}: run_worker never returned\n{err[-3000:]}")
            continue
        returned, raised = lines["returned"][0].split()
        took = float(returned) - run.sent
        if took > limit + SLACK:
            failures.append(f"{run.label()}: returned {took:.1f} s after the stop (bound {limit} s)")
        expected = "KeyboardInterrupt" if run.stop.startswith("ctrl-c") else "none"
        if raised != expected:
            failures.append(f"{run.label()}: raised {raised}\n{err[-2000:]}")
        # The records the blocked handler never took are counted once, without it.
        dropped = re.findall(r"stopped waiting for the log handlers \([^)]*\): (\d+) log record\(s\) not handled, "
                             r"and a handler still running", err)
        if len(dropped) != 1:
            failures.append(f"{run.label()}: dropped records said {len(dropped)} times\n{err[-2000:]}")
    assert not failures, "\n".join(failures)


def test_a_prefork_stop_waits_for_a_child_being_written_to_as_for_a_busy_one(store, tmp_path):
    """The second table's row for a child the pool is writing a job's frame to: its only child frozen
    (SIGSTOP) as a 2 MB frame, larger than its pipe, is written to it. A stop gives it the drain time and
    kills it, and its job, never taken in, goes back uncounted; a second Ctrl-C kills it at once and
    leaves its job claimed. The write's own 5 s bound is longer than the drain here."""
    (tmp_path / "stopapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(textwrap.dedent(WORKER).format(root=ROOT, drain=DRAIN))
    runs = {stop: Run(store, tmp_path, "prefork", "child being written to", [("t.noop", 0, 0)], None, stop, None)
            for stop in ("sigterm", "ctrl-c", "ctrl-c twice")}
    try:
        _stop_while_written_to(runs)
    finally:
        for run in runs.values():
            run.kill()  # a case that failed before its stop leaves no worker to take a later run's jobs


def _stop_while_written_to(runs):
    big, children = {}, {}
    for stop, run in runs.items():
        wait_for(lambda: run.queue.get_job(run.ids[0]).status == "complete", f"{run.label()}: the first job", 60)
        (children[stop],) = child_pids(run.proc.pid)
        os.kill(children[stop], signal.SIGSTOP)
        big[stop] = run.queue.enqueue("t.sized", cloudpickle.dumps(((b"x" * (2 << 20),), None)),
                                      queue=run.queue_name, max_retries=0).id
    # The stop must find the frame being written: a job claimed but not yet handed to the child's pipe goes
    # back at once, which is another row.
    for stop, run in runs.items():
        wait_for(lambda: unread_input(children[stop]) > 0, f"{run.label()}: the frame's write", 30)
    for run in runs.values():
        run.send_stop()
    time.sleep(1)
    runs["ctrl-c twice"].send_second()
    failures = []
    for stop, run in runs.items():
        limit = bound("prefork", stop)
        lines, err = run.finish(limit + SLACK + 30)
        if "returned" not in lines:
            failures.append(f"{run.label()}: run_worker never returned\n{err[-3000:]}")
            continue
        took = float(lines["returned"][0].split()[0]) - run.sent
        if took > limit + SLACK:
            failures.append(f"{run.label()}: returned {took:.1f} s after the stop (bound {limit} s)")
        job = run.queue.get_job(big[stop])
        left = (job.status, job.retry_count, len(run.queue.get_job_errors(big[stop])))
        expected = {("pending", 0, 0)}
        # Killed at once by the second interrupt, its job is left claimed; unless, on a slow machine, the
        # write's own 5 s bound came first and handed it back, when it may even have run on the restarted
        # child before the stop. Uncounted either way.
        if "took in nothing of the frame of job" in err:
            expected = {("pending", 0, 0), ("complete", 0, 0)}
        elif stop == "ctrl-c twice":
            expected = {("running", 0, 0)}
        # A Ctrl-C's stop writes what it owes for 2 s at its end: a store busy past that (another process's
        # big payload on the one Redis server) leaves the job claimed to its recovery, as the log says.
        if f"job {big[stop]} not handed back before the worker stopped" in err:
            expected = expected | {("running", 0, 0)}
        if left not in expected:
            failures.append(f"{run.label()}: the job was left {left}, expected {expected}\n{err[-2000:]}")
    assert not failures, "\n".join(failures)
