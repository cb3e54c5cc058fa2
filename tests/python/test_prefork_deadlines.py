"""Deadlines and stops in a prefork worker. A job the pool holds and has not handed to a child (while a
child that has not said hello holds up the first start or a restart) ends at its deadline as timed out
before it started, and never starts; a child that loads its application slowly starts all the same, and
a stop never waits for a child's hello. An answer is judged by when its attempt ended, whatever its
outcome: a parent stopped (SIGSTOP) past the deadline stores a late one as timed out and one that ended
in time as complete; an answer left half-written holds its job only a moment past the deadline. A child
exits at its shutdown whatever threads its tasks left, and a stop gives every busy child one grace
together."""
import os
import re
import signal
import subprocess
import time

import cloudpickle
import pytest

from conftest import process_state, wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

APP = r'''
import gc, os, signal, threading, time
from kestro.context import current_job
from kestro.exceptions import TaskCancelledError
from kestro.steps.errors import StepSleepSignal

MARKS = os.environ["DEADLINE_MARKS"]


def _mark(name):
    with open(os.path.join(MARKS, name), "w") as f:
        f.write(f"{os.getpid()} {time.time():.6f}")


def _wait_while(path):
    while os.path.exists(path):
        time.sleep(0.05)


# The first child to load the application hangs there for good, leaving behind a process that holds its
# pipes open; the others load it at once.
if os.environ.get("DEADLINE_FIRST_LOAD_HANGS"):
    try:
        os.close(os.open(os.path.join(MARKS, "first-load"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        pass
    else:
        left = os.fork()
        if left == 0:
            time.sleep(60)
            os._exit(0)
        _mark(f"hung-{os.getpid()}-left-{left}")
        while True:
            time.sleep(1)
# While this file exists a child loading the application waits there.
if os.path.exists(os.path.join(MARKS, "hold-loads")):
    _mark(f"loading-{os.getpid()}")
    _wait_while(os.path.join(MARKS, "hold-loads"))
# An application that takes this long to import.
time.sleep(float(os.environ.get("DEADLINE_LOAD_SECONDS", "0")))


def hold(seconds):
    job = current_job()
    _mark(f"{job.id}.start")
    time.sleep(seconds)
    _mark(f"{job.id}.end")


def quick():
    _mark(f"{current_job().id}.start")


def hold_then_cancel(seconds):
    hold(seconds)
    raise TaskCancelledError("cancelled by its task")


def hold_then_sleep(seconds):
    hold(seconds)
    raise StepSleepSignal(int(time.time() * 1000) + 3_600_000)


def leave_thread():
    # A thread the interpreter would wait for at its exit.
    threading.Thread(target=time.sleep, args=(3600,), daemon=False).start()


def half_answer():
    # Writes the first half of an answer on the child's protocol stream, then freezes.
    _mark(f"{current_job().id}.start")
    (child,) = [o for o in gc.get_objects() if type(o).__name__ == "Child" and hasattr(o, "_out")]
    os.write(child._out, b'{"type":"success","job_id":')
    os.kill(os.getpid(), signal.SIGSTOP)


task_registry = {"t.hold": hold, "t.quick": quick, "t.hold_then_cancel": hold_then_cancel,
                 "t.hold_then_sleep": hold_then_sleep, "t.leave_thread": leave_thread, "t.half_answer": half_answer}
'''

WORKER = r'''
import logging, os, signal, sys
sys.path.insert(0, os.environ["PYTHONPATH"])
import kestro._kestro as k

logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(name)s %(message)s")
k._init_native_logging()
q = k.PyQueue(**eval(sys.argv[1]), workers=int(sys.argv[2]), scheduler_poll_interval_ms=20,
              scheduler_reap_interval=5)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker({}, [], pool="prefork", app_path=sys.argv[3], drain_timeout_secs=1)
'''


def args(*values):
    return cloudpickle.dumps((values, None))


class Worker:
    """One prefork worker process running the test app; the app's marks go to `marks`."""

    def __init__(self, store, tmp_path, children, **env):
        (tmp_path / "deadlineapp.py").write_text(APP)
        (tmp_path / "worker.py").write_text(WORKER)
        self.marks = tmp_path / "marks"
        self.marks.mkdir()
        self.log_path = tmp_path / "worker.log"
        self.proc = subprocess.Popen(
            [PYTHON, str(tmp_path / "worker.py"), repr(store.kwargs), str(children), str(tmp_path / "deadlineapp.py")],
            stdout=open(self.log_path, "ab"), stderr=subprocess.STDOUT,
            env=dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, DEADLINE_MARKS=str(self.marks), **env))

    def log(self):
        return self.log_path.read_text()

    def started(self, job_id):
        return (self.marks / f"{job_id}.start").exists()

    def ended(self, job_id):
        return (self.marks / f"{job_id}.end").exists()

    def mark_time(self, name):
        return float((self.marks / name).read_text().split()[1])

    def wait_running(self, children):
        wait_for(lambda: f"prefork pool running with {children} children" in self.log(), "the pool to run", 60)

    def stop(self):
        """Resumes and stops the worker; its exit code. One that does not stop is killed (and fails the test)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


def status(q, job_id):
    return q.get_job(job_id).status


def stop_timed(worker):
    """SIGTERM; the worker's exit code and how long it took to exit."""
    stopped_at = time.monotonic()
    worker.proc.send_signal(signal.SIGTERM)
    code = worker.proc.wait(timeout=120)
    return code, time.monotonic() - stopped_at


def test_a_stop_ends_a_first_start_that_hangs(store, tmp_path):
    q = store.queue()
    # Taken while the pool starts its children: they wait in the worker for it.
    waiting = [q.enqueue("t.quick", args(), timeout=1, max_retries=0).id for _ in range(2)]
    worker = Worker(store, tmp_path, 2, DEADLINE_FIRST_LOAD_HANGS="1")
    left = None
    try:
        wait_for(lambda: all(status(q, i) == "dead" for i in waiting), "the waiting jobs to end", 30)
        wait_for(lambda: list(worker.marks.glob("hung-*")), "the first child to hang in its load", 30)
        (mark,) = worker.marks.glob("hung-*")
        _, hung, _, left = mark.name.split("-")
        hung, left = int(hung), int(left)
        # The first child never says hello, and a process it left holds its pipes open: the stop ends
        # the wait for it at once, and the worker has not failed to start.
        code, took = stop_timed(worker)
    finally:
        worker.stop()
        if left:
            os.kill(left, signal.SIGKILL)
    assert code == 0, worker.log()[-3000:]
    assert took < 15, took
    log = worker.log()
    assert "no prefork child could start" not in log
    assert "was still starting when the worker stopped; killed" in log
    assert process_state(hung) in (None, "Z")
    assert [q.get_job(i).error for i in waiting] == ["job timed out after 1000ms before it started"] * 2
    assert not any(worker.started(i) for i in waiting)


def test_restarts_a_half_written_answer_and_a_prompt_stop(store, tmp_path):
    """One worker of two children through: jobs behind a restart that hangs in its load end at their
    deadlines, and the restart goes on once the load does; an answer left half-written ends its job
    timed out a moment after its deadline and the child is replaced; a stop while a restart hangs and a
    child carries a thread its task left behind returns at once."""
    q = store.queue()
    worker = Worker(store, tmp_path, 2)
    try:
        worker.wait_running(2)
        (worker.marks / "hold-loads").touch()
        # The watchdog kills child 0 at this job's deadline; its restart then hangs. Child 1 meanwhile
        # runs a task that leaves a non-daemon thread behind.
        killed = q.enqueue("t.hold", args(30), timeout=1, max_retries=0).id
        wait_for(lambda: worker.started(killed), "the first job to start", 30)
        leave = q.enqueue("t.leave_thread", args()).id
        wait_for(lambda: status(q, leave) == "complete", "the thread to be left", 30)
        wait_for(lambda: status(q, killed) == "dead", "the watchdog to end the first job", 30)
        # This one waits in the pool while it restarts the child, and is the reap's to end.
        late = q.enqueue("t.quick", args(), timeout=2, max_retries=0).id
        wait_for(lambda: status(q, late) == "dead", "the job behind the restart to end", 30)
        (worker.marks / "hold-loads").unlink()
        after = q.enqueue("t.quick", args()).id
        wait_for(lambda: status(q, after) == "complete", "the restart to go on", 60)

        half = q.enqueue("t.half_answer", args(), timeout=2, max_retries=0).id
        wait_for(lambda: worker.started(half), "the half answer to start", 30)
        wait_for(lambda: status(q, half) == "dead", "the half-answered job to end", 30)
        half_took = time.time() - worker.mark_time(f"{half}.start")

        (worker.marks / "hold-loads").touch()
        loading = set(worker.marks.glob("loading-*"))
        # This job waits in the pool while the restart hangs (the stop may hand it to child 1 then).
        q.enqueue("t.quick", args(), timeout=2, max_retries=0)
        wait_for(lambda: set(worker.marks.glob("loading-*")) - loading, "the next restart to hang", 30)
        code, took = stop_timed(worker)
    finally:
        worker.stop()
    log = worker.log()
    assert code == 0, log[-3000:]
    # The drain (1 s) and moments: not the 30 s grace for the child with a thread, nor a hello's bound.
    assert took < 10, took
    assert q.get_job(killed).error == "job timed out after 1000ms"
    assert q.get_job(late).error == "job timed out after 2000ms before it started"
    assert not worker.started(late)
    assert q.get_job(half).error == "job timed out after 2000ms"
    assert half_took < 2 + 6, half_took
    assert "began an answer for job" in log


def test_an_answer_is_judged_by_when_its_attempt_ended_not_when_it_was_read(store, tmp_path):
    q = store.queue()
    worker = Worker(store, tmp_path, 4)
    try:
        worker.wait_running(4)
        # All have 3 s: one child ends its job in 1 s, the others in 6 s (a success, a cancel its task
        # raised, a step sleep), while the parent is stopped.
        in_time = q.enqueue("t.hold", args(1), timeout=3, max_retries=0).id
        late = [q.enqueue(task, args(6), timeout=3, max_retries=0).id
                for task in ("t.hold", "t.hold_then_cancel", "t.hold_then_sleep")]
        jobs = [in_time, *late]
        wait_for(lambda: all(worker.started(i) for i in jobs), "the jobs to start", 30, every=0.01)
        store.stall(worker.proc)
        wait_for(lambda: all(worker.ended(i) for i in jobs), "the children to end their jobs", 30)
        # Past every deadline with a margin before the parent reads any answer.
        deadline = max(worker.mark_time(f"{i}.start") for i in jobs) + 3
        wait_for(lambda: time.time() > deadline + 2, "the deadlines to pass", 30)
        worker.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: status(q, in_time) == "complete" and all(status(q, i) == "dead" for i in late),
                 "the answers to be stored", 30)
    finally:
        code = worker.stop()
    assert code == 0, worker.log()[-3000:]
    assert [q.get_job(i).error for i in late] == ["job timed out after 3000ms"] * 3
    assert q.get_job(in_time).error is None


@pytest.mark.stores("sqlite")
def test_a_stop_gives_every_busy_child_one_grace_together(store, tmp_path):
    q = store.queue()
    worker = Worker(store, tmp_path, 4)
    try:
        worker.wait_running(4)
        stuck = [q.enqueue("t.hold", args(3600)).id for _ in range(3)]
        finishing = q.enqueue("t.hold", args(15)).id
        wait_for(lambda: all(worker.started(i) for i in [*stuck, finishing]), "the four children to be busy", 60)
        stopped_at = time.monotonic()
        worker.proc.send_signal(signal.SIGTERM)
        code = worker.proc.wait(timeout=120)
        took = time.monotonic() - stopped_at
    finally:
        worker.stop()
    assert code == 0, worker.log()[-3000:]
    # One 30 s grace for all four, not one after another.
    assert 29 < took < 45, took
    assert status(q, finishing) == "complete"
    for i in stuck:
        assert not worker.ended(i)
        errors = [e["error"] for e in q.get_job_errors(i)]
        assert len(errors) == 1 and re.fullmatch(rf"prefork child \d was killed by signal 9 \(SIGKILL\) while "
                                                 rf"running job {i}", errors[0]), errors


@pytest.mark.stores("sqlite")
def test_an_application_that_imports_slowly_starts_and_runs_its_jobs(store, tmp_path):
    q = store.queue()
    jobs = [q.enqueue("t.quick", args()).id for _ in range(4)]
    started_at = time.monotonic()
    worker = Worker(store, tmp_path, 2, DEADLINE_LOAD_SECONDS="14")
    try:
        wait_for(lambda: all(status(q, i) == "complete" for i in jobs), "the jobs to complete", 90)
        took = time.monotonic() - started_at
    finally:
        code = worker.stop()
    assert code == 0, worker.log()[-3000:]
    # Longer than the handshake bound once was (10 s).
    assert took > 14, took
    assert "prefork pool running with 2 children" in worker.log()
