"""Deadlines in a prefork worker. A job the pool holds and has not handed to a child (while a child that
never says hello holds up the first start or a restart) ends at its deadline as timed out before it
started, and never starts; a child silent past the handshake bound is killed as a failed start and the
pool goes on. An answer is judged by when its attempt ended: a parent stopped (SIGSTOP)
past the deadline stores a late one as timed out and one that ended in time as complete. A stop gives
every busy child one grace together."""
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
HELLO_BOUND_MS = 10000

APP = r'''
import os, time
from kestro.context import current_job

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
# While this file exists a child loading the application waits (past the handshake bound).
_wait_while(os.path.join(MARKS, "hold-loads"))


def hold(seconds):
    job = current_job()
    _mark(f"{job.id}.start")
    time.sleep(seconds)
    _mark(f"{job.id}.end")


def quick():
    _mark(f"{current_job().id}.start")


task_registry = {"t.hold": hold, "t.quick": quick}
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


def test_a_child_that_hangs_at_the_first_start_is_killed_at_the_bound(store, tmp_path):
    q = store.queue()
    # Taken while the pool starts its children: they wait in the worker for it.
    waiting = [q.enqueue("t.quick", args(), timeout=1, max_retries=0).id for _ in range(2)]
    worker = Worker(store, tmp_path, 2, DEADLINE_FIRST_LOAD_HANGS="1")
    left = None
    try:
        wait_for(lambda: all(status(q, i) == "dead" for i in waiting), "the waiting jobs to end", 30)
        # The pool goes on with the child that started; the other index is started again for the next job.
        worker.wait_running(1)
        (mark,) = worker.marks.glob("hung-*")
        _, hung, _, left = mark.name.split("-")
        hung, left = int(hung), int(left)
        after = [q.enqueue("t.quick", args()).id for _ in range(3)]
        wait_for(lambda: all(status(q, i) == "complete" for i in after), "the pool to go on", 60)
    finally:
        code = worker.stop()
        if left:
            os.kill(left, signal.SIGKILL)
    assert code == 0, worker.log()[-3000:]
    log = worker.log()
    assert f"child did not say hello within {HELLO_BOUND_MS}ms" in log
    assert process_state(hung) in (None, "Z")
    assert [q.get_job(i).error for i in waiting] == ["job timed out after 1000ms before it started"] * 2
    assert not any(worker.started(i) for i in waiting)


def test_a_child_that_hangs_at_a_restart_is_killed_at_the_bound(store, tmp_path):
    q = store.queue()
    worker = Worker(store, tmp_path, 1)
    try:
        worker.wait_running(1)
        (worker.marks / "hold-loads").touch()
        # The watchdog kills the child at this job's deadline; its restart then hangs.
        killed = q.enqueue("t.hold", args(30), timeout=1, max_retries=0).id
        wait_for(lambda: status(q, killed) == "dead", "the watchdog to end the first job", 30)
        # The first waits in the pool while it restarts the child; the second is taken once the first has
        # ended (the worker takes one job per child), and waits in the dispatch channel.
        late = [q.enqueue("t.quick", args(), timeout=2, max_retries=0).id for _ in range(2)]
        wait_for(lambda: all(status(q, i) == "dead" for i in late), "the jobs behind the restart to end", 30)
        wait_for(lambda: "[kestro] failed to spawn prefork child 0: child did not say hello within "
                 f"{HELLO_BOUND_MS}ms" in worker.log(), "the restart to fail", 60)
        (worker.marks / "hold-loads").unlink()
        after = q.enqueue("t.quick", args()).id
        wait_for(lambda: status(q, after) == "complete", "the pool to start a child again", 60)
    finally:
        code = worker.stop()
    assert code == 0, worker.log()[-3000:]
    assert q.get_job(killed).error == "job timed out after 1000ms"
    assert [q.get_job(i).error for i in late] == ["job timed out after 2000ms before it started"] * 2
    assert not any(worker.started(i) for i in late)


def test_an_answer_is_judged_by_when_its_attempt_ended_not_when_it_was_read(store, tmp_path):
    q = store.queue()
    worker = Worker(store, tmp_path, 2)
    try:
        worker.wait_running(2)
        # Both have 3 s: one child ends its job in 1 s, the other in 6 s, while the parent is stopped.
        in_time = q.enqueue("t.hold", args(1), timeout=3, max_retries=0).id
        late = q.enqueue("t.hold", args(6), timeout=3, max_retries=0).id
        wait_for(lambda: worker.started(in_time) and worker.started(late), "both jobs to start", 30, every=0.01)
        store.stall(worker.proc)
        wait_for(lambda: worker.ended(in_time) and worker.ended(late), "both children to end their jobs", 30)
        # Past both deadlines with a margin before the parent reads either answer.
        deadline = max(worker.mark_time(f"{i}.start") for i in (in_time, late)) + 3
        wait_for(lambda: time.time() > deadline + 2, "the deadlines to pass", 30)
        worker.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: status(q, in_time) == "complete" and status(q, late) == "dead", "the answers to be stored",
                 30)
    finally:
        code = worker.stop()
    assert code == 0, worker.log()[-3000:]
    assert q.get_job(late).error == "job timed out after 3000ms"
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
