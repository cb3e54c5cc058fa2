"""Deadlines and stops in a prefork worker. The worker takes no job before a child can run it, and a
child that loads its application slowly, or never says hello, holds back neither the other children nor
the jobs; a job sent as the watchdog kills a child goes to its successor; a stop never waits for a
child's hello. An answer is judged by when its attempt ended, whatever its outcome: a parent stopped
(SIGSTOP) past the deadline stores a late one as timed out and one that ended in time as complete; an
answer left half-written holds its job only a moment past the deadline. A child exits at its shutdown
whatever threads its tasks left, and a stop gives every busy child the drain time together."""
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
q.run_worker({}, [], pool="prefork", app_path=sys.argv[3],
             drain_timeout_secs=int(os.environ.get("DEADLINE_DRAIN_SECONDS", "1")))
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


def test_no_job_is_taken_before_a_child_can_run_it(store, tmp_path):
    """Two children: the first hangs in its load for good (a process it left holds its pipes open), the
    other loads for 11 s (longer than the hello bound once was). The jobs, with 2 s each and a retry, are
    not taken while no child can run them: they all run on the second child once it has said hello,
    without waiting for the first. The stop then kills the hung child at once."""
    q = store.queue()
    jobs = [q.enqueue("t.quick", args(), timeout=2, max_retries=1).id for _ in range(4)]
    launched_at = time.monotonic()
    worker = Worker(store, tmp_path, 2, DEADLINE_FIRST_LOAD_HANGS="1", DEADLINE_LOAD_SECONDS="11")
    left = None
    try:
        wait_for(lambda: list(worker.marks.glob("hung-*")), "the first child to hang in its load", 30)
        (mark,) = worker.marks.glob("hung-*")
        _, hung, _, left = mark.name.split("-")
        hung, left = int(hung), int(left)
        # The other child is still in its 11 s load: nothing is taken meanwhile.
        assert [status(q, i) for i in jobs] == ["pending"] * 4
        wait_for(lambda: all(status(q, i) == "complete" for i in jobs), "the jobs to complete", 60)
        took = time.monotonic() - launched_at
        assert process_state(hung) not in (None, "Z")  # still loading: nothing waited for it
        code, stop_took = stop_timed(worker)
    finally:
        worker.stop()
        if left:
            os.kill(left, signal.SIGKILL)
    log = worker.log()
    assert code == 0, log[-3000:]
    assert took > 11, took
    assert stop_took < 15, stop_took
    assert [q.get_job(i).retry_count for i in jobs] == [0] * 4
    assert "no prefork child could start" not in log
    assert "was still starting when the worker stopped; killed" in log
    assert process_state(hung) in (None, "Z")


def test_jobs_sent_as_the_watchdog_kills_a_child_all_run(store, tmp_path):
    """One child: each job past its time limit is killed by the watchdog while the jobs behind it wait
    for that child. They go to its successor, never to the dead child: every short job completes on its
    first attempt, and only the jobs that ran are failed."""
    q = store.queue()
    worker = Worker(store, tmp_path, 1)
    try:
        worker.wait_running(1)
        late, short = [], []
        for _ in range(3):
            late.append(q.enqueue("t.hold", args(30), timeout=1, max_retries=0).id)
            short += [q.enqueue("t.quick", args(), max_retries=0).id for _ in range(3)]
        wait_for(lambda: all(status(q, i) in ("complete", "dead") for i in late + short), "the jobs to end", 60)
    finally:
        code = worker.stop()
    assert code == 0, worker.log()[-3000:]
    assert [(status(q, i), q.get_job(i).retry_count, q.get_job_errors(i)) for i in short] == [("complete", 0, [])] * 9
    assert [q.get_job(i).error for i in late] == ["job timed out after 1000ms"] * 3
    assert all(worker.started(i) for i in late + short)


def test_restarts_a_half_written_answer_and_a_prompt_stop(store, tmp_path):
    """One worker of two children through: a restart that hangs in its load holds back no job of the
    live child, and goes on once the load does; an answer left half-written ends its job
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
        wait_for(lambda: list(worker.marks.glob("loading-*")), "the restart to hang in its load", 30)
        # The restart's greeting does not hold back the live child: this one runs there meanwhile.
        beside = q.enqueue("t.quick", args(), timeout=2, max_retries=0).id
        wait_for(lambda: status(q, beside) == "complete", "the job beside the restart to complete", 30)
        (worker.marks / "hold-loads").unlink()
        after = q.enqueue("t.quick", args()).id
        wait_for(lambda: status(q, after) == "complete", "the restart to go on", 60)

        half = q.enqueue("t.half_answer", args(), timeout=2, max_retries=0).id
        wait_for(lambda: worker.started(half), "the half answer to start", 30)
        wait_for(lambda: status(q, half) == "dead", "the half-answered job to end", 30)
        half_took = time.time() - worker.mark_time(f"{half}.start")

        # Looked at before the loads are held: the half-answered job's replacement may be loading already, and
        # hang as soon as the file is there.
        loading = set(worker.marks.glob("loading-*"))
        (worker.marks / "hold-loads").touch()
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


def test_a_stop_gives_every_busy_child_the_drain_time_together(store, tmp_path):
    q = store.queue()
    worker = Worker(store, tmp_path, 4, DEADLINE_DRAIN_SECONDS="6")
    try:
        worker.wait_running(4)
        stuck = [q.enqueue("t.hold", args(3600)).id for _ in range(3)]
        finishing = q.enqueue("t.hold", args(3)).id
        wait_for(lambda: all(worker.started(i) for i in [*stuck, finishing]), "the four children to be busy", 60)
        code, took = stop_timed(worker)
    finally:
        worker.stop()
    assert code == 0, worker.log()[-3000:]
    # One grace of drain_timeout_secs for all four, not one after another, nor a fixed 30 s.
    assert 5.5 < took < 6 + 8, took
    assert status(q, finishing) == "complete"
    for i in stuck:
        assert not worker.ended(i)
        errors = [e["error"] for e in q.get_job_errors(i)]
        assert len(errors) == 1 and re.fullmatch(rf"prefork child \d was killed by signal 9 \(SIGKILL\) while "
                                                 rf"running job {i}", errors[0]), errors
