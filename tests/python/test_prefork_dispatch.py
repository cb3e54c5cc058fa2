"""Dispatch in a prefork worker never waits on one child, and a job counts once its child took in any of
it. A frozen child (SIGSTOP) with a frame larger than its pipe holds back neither the other child's jobs
nor its cancels; it is killed once it has taken in nothing of the frame for 5 s, and its job runs again
uncounted. A child whose input breaks, and one that dies with the next frame unread in its pipe, charge
that job nothing; one that dies of itself partway through reading a frame is charged, and the job is
retried and dead-lettered. An attempt raises one start however its start is checked, and every start a
listener hears is followed by exactly one ending. (The third table's other rows are
tests/python/test_attempts_and_takeovers.py; the stops, tests/python/test_stop_bounds.py.)"""
import os
import signal
import subprocess
import time

import cloudpickle

from conftest import PREFORK_LEAVE_UNREAD, child_pids, unread_input, wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# Seconds a child may take in nothing of a job frame written to it before it is killed and the job goes back.
TAKE_IN_BOUND = 5

APP = r'''
import gc, os, time
from kestro.context import current_job
from kestro.prefork import frames

MARKS = os.environ["DISPATCH_MARKS"]
_kept = []

if os.environ.get("DISPATCH_READ_CAP"):
    # A memory cap: the child dies as the bytes of one frame it holds pass the cap, partway through it.
    _cap = int(os.environ["DISPATCH_READ_CAP"])
    _fill = frames.FrameReader.fill

    def _capped_fill(self):
        more = _fill(self)
        if len(self._data) - self._pos > _cap:
            os._exit(137)
        return more

    frames.FrameReader.fill = _capped_fill


def _mark(name):
    with open(os.path.join(MARKS, name), "w") as f:
        f.write(f"{os.getpid()} {time.time():.6f}")


def hold(seconds):
    _mark(f"{current_job().id}.start")
    end = time.monotonic() + seconds
    while time.monotonic() < end:  # short sleeps: a cancel lands between them
        time.sleep(0.02)


def sized(data=b"", seconds=0):
    _mark(f"{current_job().id}.start")
    time.sleep(seconds)
    return len(data)


def exit_unread():
    """Ends this child with its next frame unread (conftest.PREFORK_LEAVE_UNREAD)."""
    _leave_unread(MARKS)


def break_input():
    """Replaces the read end of this child's protocol input with another pipe's: the live child reads on,
    and the next frame written to it meets a broken pipe."""
    (child,) = [o for o in gc.get_objects() if type(o).__name__ == "Child" and hasattr(o, "_reader")]
    r, w = os.pipe()
    _kept.append(w)
    os.dup2(r, child._reader.fd)
    os.close(r)


task_registry = {"t.hold": hold, "t.sized": sized, "t.exit_unread": exit_unread, "t.break_input": break_input}
''' + PREFORK_LEAVE_UNREAD

WORKER = r'''
import logging, os, signal, sys, threading, time
sys.path.insert(0, os.environ["PYTHONPATH"])
import kestro._kestro as k
from kestro import events

logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(name)s %(message)s")
k._init_native_logging()

marks = os.environ["DISPATCH_MARKS"]
lock = threading.Lock()
counts = {"in_flight": 0, "started": 0}


def heard(event_type, payload):
    with lock:
        if event_type == events.EventType.JOB_STARTED:
            counts["in_flight"] += 1
            counts["started"] += 1
        else:
            counts["in_flight"] -= 1
        with open(os.path.join(marks, "events"), "w") as f:
            f.write(f"{counts['in_flight']} {counts['started']}")


for event_type in events.EventType:
    events.on(event_type, heard)
q = k.PyQueue(**eval(sys.argv[1]), workers=int(sys.argv[2]), scheduler_poll_interval_ms=20,
              scheduler_reap_interval=5)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())


def cancels():
    # A cancel reaches a running job through the queue object its worker runs on: asked for by a file.
    while True:
        for name in os.listdir(marks):
            if name.startswith("cancel-"):
                os.rename(os.path.join(marks, name), os.path.join(marks, "asked-" + name))
                q.request_cancel(name[len("cancel-"):])
        time.sleep(0.02)


threading.Thread(target=cancels, daemon=True).start()
q.run_worker({}, [], pool="prefork", app_path=sys.argv[3], drain_timeout_secs=2)
'''


def args(*values):
    return cloudpickle.dumps((values, None))


class Worker:
    def __init__(self, store, tmp_path, children, **env):
        (tmp_path / "dispatchapp.py").write_text(APP)
        (tmp_path / "worker.py").write_text(WORKER)
        self.marks = tmp_path / "marks"
        self.marks.mkdir()
        self.log_path = tmp_path / "worker.log"
        self.proc = subprocess.Popen(
            [PYTHON, str(tmp_path / "worker.py"), repr(store.kwargs), str(children), str(tmp_path / "dispatchapp.py")],
            stdout=open(self.log_path, "ab"), stderr=subprocess.STDOUT,
            env=dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, DISPATCH_MARKS=str(self.marks), **env))

    def log(self):
        return self.log_path.read_text()

    def started(self, job_id):
        return (self.marks / f"{job_id}.start").exists()

    def pid_of(self, job_id):
        return int((self.marks / f"{job_id}.start").read_text().split()[0])

    def children(self):
        return child_pids(self.proc.pid)

    def events(self):
        path = self.marks / "events"
        return tuple(int(n) for n in path.read_text().split()) if path.exists() else (0, 0)

    def stop(self):
        if self.proc.poll() is None:
            for pid in self.children():
                os.kill(pid, signal.SIGCONT)
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


def uncounted(q, job_id):
    job = q.get_job(job_id)
    return job.status, job.retry_count, q.get_job_errors(job_id)


def test_a_child_that_takes_its_frame_in_as_its_stall_is_judged_keeps_its_job(store, tmp_path):
    """A frozen child is judged stalled on a frame written whole into its pipe, and the pool's writer is held
    up before the kill (as a loaded machine holds it up); the child thaws meanwhile, takes the frame in and
    begins the job. The kill is judged again when it is made: the child lives, and its job ends complete,
    charged once."""
    held = tmp_path / "stall-held"
    q = store.queue()
    worker = Worker(store, tmp_path, 1, KESTRO_TEST_HOLD_STALL_KILL=str(held))
    try:
        wait_for(lambda: "prefork pool running with 1 children" in worker.log(), "the pool to run", 60)
        (child,) = worker.children()
        os.kill(child, signal.SIGSTOP)
        job = q.enqueue("t.sized", args(b"x" * 1024, 2), max_retries=0).id
        wait_for(held.exists, "the frozen child to be judged stalled", TAKE_IN_BOUND + 60)
        os.kill(child, signal.SIGCONT)
        wait_for(lambda: worker.started(job), "the thawed child to begin the job", 30)
        held.unlink()
        wait_for(lambda: q.get_job(job).status not in ("pending", "running"), "the job to end", 30)
        assert uncounted(q, job) == ("complete", 0, []), worker.log()[-3000:]
        assert worker.children() == [child] and "killed" not in worker.log(), worker.log()[-3000:]
    finally:
        held.unlink(missing_ok=True)
        assert worker.stop() == 0


def test_a_child_that_does_not_read_holds_back_no_other_child(store, tmp_path):
    """Two children: one runs a held job, the other is frozen as a 2 MB frame is written to it. The held
    job's cancel is routed and the next job runs beside the frozen child within the 5 s bound; then the
    frozen child is killed and its job runs again, uncounted."""
    q = store.queue()
    worker = Worker(store, tmp_path, 2)
    try:
        wait_for(lambda: "prefork pool running with 2 children" in worker.log(), "the pool to run", 60)
        held = q.enqueue("t.hold", args(60), max_retries=0).id
        wait_for(lambda: worker.started(held), "the held job to start", 30)
        (frozen,) = [pid for pid in worker.children() if pid != worker.pid_of(held)]
        os.kill(frozen, signal.SIGSTOP)
        # Its frame is written after this moment: the child is killed no sooner than 5 s after it.
        enqueued_at = time.monotonic()
        big = q.enqueue("t.sized", args(b"x" * (2 << 20)), max_retries=0).id
        wait_for(lambda: q.get_job(big).status == "running", "the big job to be claimed", 30)
        # Claimed is not yet sent: the held job's cancel must come once the frame sits in the frozen child's
        # pipe, or the child it frees (the first, chosen first) could take the big job instead.
        wait_for(lambda: unread_input(frozen) > 0, "the big job's frame to be written to the frozen child", 30)
        (worker.marks / f"cancel-{held}").touch()
        wait_for(lambda: q.get_job(held).status == "cancelled", "the held job's cancel to be routed", 30)
        beside = q.enqueue("t.sized", args(b"y"), max_retries=0).id
        wait_for(lambda: q.get_job(beside).status == "complete", "a job to run beside the frozen child", 30)
        wait_for(lambda: q.get_job(big).status == "complete", "the big job to run again", 60)
        took = time.monotonic() - enqueued_at
    finally:
        code = worker.stop()
    log = worker.log()
    assert code == 0, log[-3000:]
    ran_on = {name: worker.pid_of(i) if worker.started(i) else None
              for name, i in (("held", held), ("big", big), ("beside", beside))}
    assert took >= TAKE_IN_BOUND, f"took {took:.1f} s; frozen child {frozen}; ran on {ran_on}\n{log[-5000:]}"
    assert uncounted(q, big) == ("complete", 0, [])
    assert "took in nothing of the frame of job" in log
    assert worker.events()[0] == 0, worker.events()


def test_a_job_its_child_never_took_in_is_charged_nothing_and_its_events_pair_up(store, tmp_path):
    """One child. A task breaks the child's input: the next job's frame meets a broken pipe. Another
    leaves a thread that ends the child 3 s later while the next job's frame sits unread in its pipe.
    Both jobs run again on the restarted child, uncounted, and a listener counting the jobs in flight
    (a start up, every ending down) is back at zero, having heard each job start once."""
    q = store.queue()
    worker = Worker(store, tmp_path, 1)
    try:
        wait_for(lambda: "prefork pool running with 1 children" in worker.log(), "the pool to run", 60)
        broke = q.enqueue("t.break_input", args(), max_retries=0).id
        wait_for(lambda: q.get_job(broke).status == "complete", "the input to be broken", 30)
        after_break = q.enqueue("t.sized", args(b"a"), max_retries=0).id
        wait_for(lambda: q.get_job(after_break).status == "complete", "the job after the break to run", 30)

        exits = q.enqueue("t.exit_unread", args(), max_retries=0).id
        wait_for(lambda: (worker.marks / "holding").exists(), "the child to stop reading", 30)
        unread = q.enqueue("t.sized", args(b"b"), max_retries=0).id
        wait_for(lambda: q.get_job(unread).status == "complete", "the unread job to run again", 30)
        wait_for(lambda: worker.events() == (0, 4), "the listener to hear every ending", 10)
    finally:
        code = worker.stop()
    log = worker.log()
    assert code == 0, log[-3000:]
    assert q.get_job(exits).status == "complete"
    for job_id in (after_break, unread):
        assert uncounted(q, job_id) == ("complete", 0, []), log[-3000:]
    assert "never took in the frame of job" in log


def test_a_frame_that_kills_the_child_reading_it_counts(store, tmp_path):
    """One child under a memory cap that a 4 MB frame passes: the child dies partway through each read of
    it. Each attempt counts (a start, then its ending), so the job is retried once and dead-lettered rather
    than sent again for ever; a small job then runs on the restarted child."""
    q = store.queue()
    worker = Worker(store, tmp_path, 1, DISPATCH_READ_CAP=str(1 << 20))
    try:
        wait_for(lambda: "prefork pool running with 1 children" in worker.log(), "the pool to run", 60)
        big = q.enqueue("t.sized", args(b"x" * (4 << 20)), max_retries=1).id
        wait_for(lambda: q.get_job(big).status == "dead", "the job to be dead-lettered", 120)
        small = q.enqueue("t.sized", args(b"y"), max_retries=0).id
        wait_for(lambda: q.get_job(small).status == "complete", "a small job to run", 30)
        wait_for(lambda: worker.events() == (0, 3), "each attempt's start and ending", 10)
    finally:
        code = worker.stop()
    log = worker.log()
    assert code == 0, log[-3000:]
    job, errors = q.get_job(big), q.get_job_errors(big)
    assert job.retry_count == 1 and len(errors) == 2, (job.retry_count, errors, log[-3000:])
    assert not worker.started(big)


class SlowToDecode:
    """Decoding it in the child takes `seconds`: its frame is taken in, and the job asked to start, later."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __reduce__(self):
        return time.sleep, (self.seconds,)


def test_a_late_start_check_raises_no_second_start(store, tmp_path):
    """The child takes in the frame (its start is raised), then decodes its payload for 3 s while the worker
    is frozen past the job's 4 s limit; asked again whether the job may start, the worker says its time ran
    out. The job ends timed out, and a listener hears one start and one ending."""
    q = store.queue()
    worker = Worker(store, tmp_path, 1)
    try:
        wait_for(lambda: "prefork pool running with 1 children" in worker.log(), "the pool to run", 60)
        late = q.enqueue("t.sized", args(SlowToDecode(3)), max_retries=0, timeout=4).id
        wait_for(lambda: worker.events() == (1, 1), "the job's start", 30)
        started_at = time.monotonic()
        os.kill(worker.proc.pid, signal.SIGSTOP)
        try:
            time.sleep(max(0.0, started_at + 5.5 - time.monotonic()))
        finally:
            os.kill(worker.proc.pid, signal.SIGCONT)
        wait_for(lambda: q.get_job(late).status == "dead", "the job to time out", 30)
        wait_for(lambda: worker.events()[0] == 0, "its ending", 10)
        time.sleep(0.5)  # a second start would come with or just after the ending
    finally:
        code = worker.stop()
    log = worker.log()
    assert code == 0, log[-3000:]
    assert worker.events() == (0, 1), (worker.events(), log[-3000:])
    assert "before it started" in q.get_job_errors(late)[-1]["error"], (q.get_job_errors(late), log[-3000:])
