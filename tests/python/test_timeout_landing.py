"""Time-outs land only in the attempt's own code: a sync job's body and the pickling of what it returned.
A worker process whose synchronous tasks pass their limits while it is stopped with SIGSTOP, as a stalled
machine stops it, with a Python handler on the log records: once resumed, the overdue raises must never
land after the attempt ended (the handler's write or its lock, the context's clearing), where they would
be discarded and could leave the handler's lock taken, so that every later log call, and every job
waiting to report, hangs. A result whose pickling runs past the deadline gets the time-out there and is
discarded. A stop request raised in a log handler while a call into the module logs on the calling
thread ends that call. And a time-out or the stop's cancel meant for a thread that is starting threads
lands in that thread, never in the one it starts."""
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import pytest

import kestro._kestro as k
from kestro.exceptions import TaskTimeoutError

from conftest import PG_URL, wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
STALL_SECONDS = 4

APP = r'''
import os, sys, time
from kestro.context import current_job
from kestro.exceptions import TaskTimeoutError


def started():
    with open(os.path.join(sys.argv[3], "started.log"), "a") as f:
        f.write(current_job().id + "\n")


def sleeps(seconds):
    """One blocking call that ends while the worker is stopped, past its limit; a value to pickle after."""
    started()
    time.sleep(seconds)
    return "slept" * 1000


def loops(seconds):
    started()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.01)
    return "looped"


def swallows(seconds):
    started()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            time.sleep(0.01)
        except TaskTimeoutError:
            pass
    return "swallowed"


def quick():
    return "quick"


task_registry = {"t.sleeps": sleeps, "t.loops": loops, "t.swallows": swallows, "t.quick": quick}
'''

WORKER = r'''
import logging, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from landingapp import task_registry

marks = sys.argv[3]


class Slow(logging.Handler):
    """Python work in every record, under the handler's lock, where a raise can land."""

    def emit(self, record):
        with open(os.path.join(marks, "records.log"), "a") as f:
            f.write(record.getMessage() + "\n")
        for _ in range(20000):
            pass


def hold(record):
    """Holds the success of t.quick, before the handler's lock is taken, until the worker has been resumed
    and a while after: past its deadline and the watch's raises."""
    text = record.getMessage()
    if "t.quick[" in text and "succeeded" in text:
        open(os.path.join(marks, "holding"), "w").close()
        while not os.path.exists(os.path.join(marks, "resumed")):
            time.sleep(0.01)
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            time.sleep(0.01)
    return True


handler = Slow()
handler.addFilter(hold)
logging.getLogger().addHandler(handler)
logging.getLogger().setLevel(logging.INFO)
k._init_native_logging()
q = k.PyQueue(**eval(sys.argv[2]), workers=6, scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], drain_timeout_secs=10)
# A handler lock kept by a thread that lost its exception would hold this for good.
probe = threading.Thread(target=lambda: logging.getLogger("kestro").warning("probe"), daemon=True)
probe.start()
probe.join(10)
print("probe", "stuck" if probe.is_alive() else "ok", flush=True)
os._exit(0)
'''


def test_overdue_sync_tasks_of_a_stalled_worker_raise_only_in_their_bodies(store, tmp_path):
    (tmp_path / "landingapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    marks = tmp_path / "marks"
    marks.mkdir()
    q = store.queue()
    # (task, args, timeout): every limit passes while the worker is stopped.
    jobs = [("t.sleeps", (3,), 2), ("t.sleeps", (3,), 2), ("t.loops", (30,), 2), ("t.swallows", (7,), 2),
            ("t.quick", (), 1)]
    ids = [q.enqueue(task, cloudpickle.dumps((args, None)), timeout=timeout, max_retries=0).id
           for task, args, timeout in jobs]
    err_path = tmp_path / "worker.err"
    proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), str(marks)],
                            stdout=subprocess.PIPE, stderr=open(err_path, "wb"), text=True,
                            env=dict(os.environ, PYTHONPATH=ROOT))
    try:
        started = marks / "started.log"
        wait_for(lambda: started.exists() and set(started.read_text().split()) == set(ids[:-1])
                 and (marks / "holding").exists(), "every job to start", 60)
        store.stall(proc)
        time.sleep(STALL_SECONDS)
        proc.send_signal(signal.SIGCONT)
        (marks / "resumed").touch()
        wait_for(lambda: all(q.get_job(i).status not in ("pending", "running") for i in ids),
                 "every job to end", 60)
    finally:
        proc.send_signal(signal.SIGCONT)
        proc.send_signal(signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
    err = err_path.read_text()
    assert "probe ok" in out, f"a log call after the run hangs on the handler's lock: {out!r}\n{err[-3000:]}"
    assert "Exception ignored" not in err and "Traceback" not in err, err[-3000:]
    ended = {i: q.get_job(i) for i in ids}
    timed_out = [(ended[i].status, ended[i].error) for i in ids[:-1]]
    assert timed_out == [("dead", "job timed out after 2000ms")] * 4, timed_out
    # Its body returned long before its deadline: how long its log record took changes nothing.
    assert ended[ids[-1]].status == "complete", (ended[ids[-1]].status, ended[ids[-1]].error)


PG_NOTICE_RAISER = r'''
import logging, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k


class Interrupts(logging.Handler):
    """A Ctrl-C arriving while the queue's opening logs a server notice."""

    def emit(self, record):
        if "postgres notice" in record.getMessage():
            raise KeyboardInterrupt


logger = logging.getLogger("kestro_core.storage")
logger.addHandler(Interrupts())
logger.setLevel(logging.DEBUG)
k._init_native_logging()
try:
    k.PyQueue(backend="postgres", db_url=sys.argv[2], schema=sys.argv[3], pool_size=1)
    print("opened")
except KeyboardInterrupt:
    print("interrupted")
'''


@pytest.mark.stores("postgres")
def test_a_ctrl_c_in_a_log_handler_while_a_queue_opens_ends_the_call(store):
    script = textwrap.dedent(PG_NOTICE_RAISER)
    run = subprocess.run([PYTHON, "-c", script, ROOT, PG_URL, store.kwargs["schema"]], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, PYTHONPATH=ROOT))
    assert run.stdout.split() == ["interrupted"], (run.stdout, run.stderr[-3000:])
    assert "Exception ignored" not in run.stderr, run.stderr[-3000:]


# How long a slow result's pickling would run if nothing stopped it.
PICKLING_SECONDS = 30


class SlowToPickle:
    """A result whose __reduce__ runs Python code for `seconds` (or one blocking call), and what it does
    with a time-out raised into it."""

    def __init__(self, seconds, blocking=False, swallows=False):
        self.seconds, self.blocking, self.swallows = seconds, blocking, swallows

    def __reduce__(self):
        if self.blocking:
            time.sleep(self.seconds)
            return (str, ("pickled",))
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            try:
                time.sleep(0.02)
            except TaskTimeoutError:
                if not self.swallows:
                    raise
                break  # and the pickling then ends well: its result is discarded all the same
        return (str, ("pickled",))


def returns_slow_to_pickle(seconds, blocking=False, swallows=False):
    return SlowToPickle(seconds, blocking, swallows)


# name: (args, timeout in seconds, status, error, result). Every job has max_retries=0; those timed out
# end with their result discarded, well before their pickling's own end.
PICKLINGS = {
    "Python code past the deadline": ((PICKLING_SECONDS,), 2, "dead", "job timed out after 2000ms", None),
    "the time-out swallowed, the pickling then ends": ((PICKLING_SECONDS, False, True), 1, "dead",
                                                       "job timed out after 1000ms", None),
    # Nothing interrupts one blocking call: it is judged by when it ended.
    "one blocking call past the deadline": ((3, True), 1, "dead", "job timed out after 1000ms", None),
    "ends within the deadline": ((0.2,), 30, "complete", None, "pickled"),
}


def test_a_sync_jobs_deadline_covers_its_results_pickling(store):
    q = store.queue(workers=len(PICKLINGS) + 1, scheduler_poll_interval_ms=20)
    ids = {name: q.enqueue("t.slow_result", cloudpickle.dumps((args, None)), timeout=timeout, max_retries=0).id
           for name, (args, timeout, *_) in PICKLINGS.items()}
    settled = threading.Event()

    def stop_once_settled():
        end = time.monotonic() + 60
        while time.monotonic() < end and any(q.get_job(i).status in ("pending", "running") for i in ids.values()):
            time.sleep(0.05)
        settled.set()
        q.request_shutdown()

    started = time.monotonic()
    watcher = threading.Thread(target=stop_once_settled)
    watcher.start()
    q.run_worker({"t.slow_result": returns_slow_to_pickle}, [], drain_timeout_secs=1)
    watcher.join()
    took = time.monotonic() - started
    seen = {}
    for name, i in ids.items():
        job = q.get_job(i)
        result = None if job.result_bytes is None else cloudpickle.loads(job.result_bytes)
        seen[name] = (job.status, job.error, result)
    assert seen == {name: row[2:] for name, row in PICKLINGS.items()}
    # None of them waited for its pickling's own end.
    assert took < PICKLING_SECONDS / 2, took


# A job whose log call waits for a lock of logging's that another thread holds for 8 s (past the stop's
# waits for running jobs), a handler's or logging's own, when its deadline or the worker's stop comes: the
# exception must not land as the lock is handed over, where it would leave the lock held for good (every
# later log call through the handler or getLogger, and logging's shutdown at the process's exit, would
# wait for it).
LOCKED_APP = r'''
import asyncio, logging, os, threading, time

log = logging.getLogger("landing")
log.propagate = False
inside = threading.Event()


class Slow(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "hold":
            inside.set()
            time.sleep(8)


class OwnAcquire(Slow):
    def acquire(self):
        self.lock.acquire()


log.addHandler(Slow())
own = logging.getLogger("landing.own")
own.propagate = False
own.addHandler(OwnAcquire())


def hold_logging_lock():
    logging._acquireLock()
    try:
        inside.set()
        time.sleep(8)
    finally:
        logging._releaseLock()


def log_behind_a_held_lock(lock):
    through = own if lock == "a handler's own acquire()" else log
    holder = hold_logging_lock if lock == "logging's own" else lambda: through.warning("hold")
    threading.Thread(target=holder, daemon=True).start()
    inside.wait(30)
    open(os.path.join(os.environ["LANDING_MARKS"], "waiting"), "w").close()
    logging.getLogger(through.name).warning("body")
    return "logged"


def sync_body(lock):
    return log_behind_a_held_lock(lock)


async def thread_work(lock):
    return await asyncio.to_thread(log_behind_a_held_lock, lock)


thread_work._kestro_is_async = True
task_registry = {"t.sync": sync_body, "t.thread": thread_work}
'''

LOCKED_WORKER = r'''
import logging, signal, sys, threading
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from lockedapp import task_registry

q = k.PyQueue(**eval(sys.argv[2]), workers=2, scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], queues=[sys.argv[3]], drain_timeout_secs=1)
after = threading.Thread(target=lambda: [logging.getLogger(name).warning("after") for name in ("landing", "landing.own")],
                         daemon=True)
after.start()
after.join(10)
print("after", "stuck" if after.is_alive() else "ok", flush=True)
# Falls off the end: the interpreter's exit shuts logging down, which takes every handler's lock.
'''

TIMED_OUT = ("dead", "job timed out after 1000ms")
# name: (task, the lock held, timeout in seconds, stopped once the job waits for the lock, status and error
# it is left with). Those cut short by the stop are left claimed for the store's recovery.
LOCKED_CASES = {
    "a sync body at its deadline": ("t.sync", "a handler's", 1, False, TIMED_OUT),
    "thread work at its deadline": ("t.thread", "a handler's", 1, False, TIMED_OUT),
    "thread work at the stop": ("t.thread", "a handler's", 300, True, ("running", None)),
    "a sync body at its deadline, logging's own lock": ("t.sync", "logging's own", 1, False, TIMED_OUT),
    "a sync body at its deadline, a handler's own acquire()": ("t.sync", "a handler's own acquire()", 1, False,
                                                               TIMED_OUT),
    "thread work at the stop, logging's own lock": ("t.thread", "logging's own", 300, True, ("running", None)),
}


def test_a_time_out_or_a_stops_cancel_never_lands_as_a_logging_lock_is_handed_over(store, tmp_path):
    (tmp_path / "lockedapp.py").write_text(LOCKED_APP)
    (tmp_path / "worker.py").write_text(LOCKED_WORKER)
    q = store.queue()
    runs = {}
    for n, (name, (task, lock, timeout, stopped, _)) in enumerate(LOCKED_CASES.items()):
        marks = tmp_path / f"marks{n}"
        marks.mkdir()
        queue = f"locked{n}"
        job = q.enqueue(task, cloudpickle.dumps(((lock,), None)), queue=queue, timeout=timeout, max_retries=0)
        proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), queue],
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, PYTHONPATH=ROOT, LANDING_MARKS=str(marks)))
        runs[name] = (proc, job.id, marks, stopped)
    failures = []
    try:
        # A stopped one is stopped as soon as its job waits for the lock (held 8 s): its stop must come while
        # the job waits, however late its worker started beside the others. The others once their job ended.
        pending = dict(runs)

        def stop_those_due():
            for name, (proc, job_id, marks, stopped) in list(pending.items()):
                if (marks / "waiting").exists() and (stopped or q.get_job(job_id).status not in ("pending", "running")):
                    proc.send_signal(signal.SIGTERM)
                    del pending[name]
            return not pending

        wait_for(stop_those_due, "every job to log, and those not stopped to end", 120, every=0.01)
        for name, (proc, job_id, marks, stopped) in runs.items():
            try:
                out, err = proc.communicate(timeout=45)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                failures.append(f"{name}: the process did not exit")
            if "after ok" not in out:
                failures.append(f"{name}: a log call after the run: {out!r}\n{err[-2000:]}")
            job = q.get_job(job_id)
            if (job.status, job.error) != LOCKED_CASES[name][4]:
                failures.append(f"{name}: left {job.status} {job.error!r}")
    finally:
        for proc, *_ in runs.values():
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert not failures, "\n".join(failures)


# Tasks that log one line per item as they work, each through a logging set-up of its own: their thread
# is inside logging nearly all the time, often with the interpreter lock let go in a handler's write. A
# time-out or the stop's cancel is held back only while the thread holds a handler's lock (or logging's
# own), and lands as that lock is let go; elsewhere in logging (a record no handler takes) it lands at
# once. Not one is left to a look that happens to find the thread outside.
LOGGING_APP = r'''
import asyncio, logging, logging.handlers, os, queue, time, warnings

marks = os.environ["LANDING_MARKS"]


def in_marks(name):
    return os.path.join(marks, name)


class Slow(logging.FileHandler):
    def emit(self, record):
        time.sleep(0.05)
        super().emit(record)


class OwnHandle(logging.FileHandler):
    """A handle() of its own: no filters, the record written under the handler's lock."""

    def handle(self, record):
        self.acquire()
        try:
            self.emit(record)
        finally:
            self.release()
        return True


class Raises(logging.Handler):
    def emit(self, record):
        raise OSError("no space left on device")


def own_logger(name, *handlers, level=logging.INFO):
    log = logging.getLogger(f"app.{name}")
    log.propagate = False
    log.setLevel(level)
    for handler in handlers:
        log.addHandler(handler)
    return log


quiet = logging.FileHandler(in_marks("quiet.log"))
quiet.setLevel(logging.INFO)
queued = queue.Queue()
logging.handlers.QueueListener(queued, logging.FileHandler(in_marks("queued.log"))).start()
LOGGERS = {
    # Through the root logger's basicConfig file handler.
    "file": logging.getLogger("app.items"),
    "slow": own_logger("slow", Slow(in_marks("slow.log"))),
    # A verbose logger, a quieter handler: its debug records reach no handler.
    "debug": own_logger("debug", quiet, level=logging.DEBUG),
    # A level set and no handler at all.
    "none": own_logger("none"),
    "own handle": own_logger("own", OwnHandle(in_marks("own.log"))),
    # Under a body that catches Exception around its log calls.
    "raising emit": own_logger("raising", Raises()),
    # With a logger filter, a print and a warning (captured into logging) per item.
    "others": own_logger("others", logging.StreamHandler(open(in_marks("stream.log"), "a")),
                         logging.handlers.RotatingFileHandler(in_marks("rotating.log"), maxBytes=100_000,
                                                              backupCount=1),
                         logging.handlers.QueueHandler(queued)),
}
LOGGERS["others"].addFilter(lambda record: True)
logging.captureWarnings(True)
warnings.simplefilter("always")
printed = open(in_marks("printed.log"), "a")


def mark(name, what):
    with open(in_marks(f"{name}.{what}"), "w") as f:
        f.write(repr(time.time()))


def log_items(name, setup, seconds=20):
    log = LOGGERS[setup]
    write = log.debug if setup == "debug" else log.info
    mark(name, "began")
    try:
        end = time.monotonic() + seconds
        item = 0
        while time.monotonic() < end:
            sum(range(100))
            try:
                write("item %d of %s", item, name)
            except Exception:
                pass
            if setup == "others":
                print("item", item, "of", name, file=printed)
                warnings.warn(f"item {item} of {name}")
            item += 1
    finally:
        mark(name, "ended")


async def thread_work(name, setup):
    try:
        return await asyncio.to_thread(log_items, name, setup)
    except asyncio.CancelledError:
        mark(name, "cancelled")
        raise


thread_work._kestro_is_async = True
task_registry = {"t.sync": log_items, "t.thread": thread_work}
'''

LOGGING_WORKER = r'''
import logging, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
marks = os.environ["LANDING_MARKS"]
logging.basicConfig(filename=os.path.join(marks, "app.log"), level=logging.INFO)
import kestro._kestro as k
from loggingapp import task_registry

# How late this process gets to run a thread that asks to wake every 10 ms, at worst: what the machine and
# the other threads on the interpreter lock add to the time a time-out takes to land here.
lag = [0.0]


def probe():
    while True:
        before = time.monotonic()
        time.sleep(0.01)
        lag[0] = max(lag[0], time.monotonic() - before - 0.01)


threading.Thread(target=probe, daemon=True).start()
q = k.PyQueue(**eval(sys.argv[2]), workers=4, scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], queues=[sys.argv[3]], drain_timeout_secs=1)
# Thread work the stop interrupted is not waited for by the run: wait for it here.
names = sys.argv[4].split(",")
end = time.monotonic() + 15
while time.monotonic() < end and not all(os.path.exists(os.path.join(marks, f"{n}.ended")) for n in names):
    time.sleep(0.05)
after = threading.Thread(target=logging.getLogger("app.items").warning, args=("after",), daemon=True)
after.start()
after.join(10)
print("after", "stuck" if after.is_alive() else "ok", flush=True)
print("lag", lag[0], flush=True)
# Falls off the end: the interpreter's exit shuts logging down, which takes every handler's lock.
'''

FAILED_ONCE = ("debug", "none", "own handle", "raising emit")
# name: (task, the logging set-up of each job, timeout in seconds or None to be stopped once every job logs).
# The time limit of the cases stopped by it: room for a loaded machine to start each body before it runs out
# (a job timed out before its body logged shows nothing of the landing).
LIMIT = 6
LOGGING_CASES = {
    "sync bodies, file handler, four on four slots": ("t.sync", ("file",) * 4, LIMIT),
    "sync bodies, debug records below the handler's level, four on four slots": ("t.sync", ("debug",) * 4, LIMIT),
    "sync bodies, no handler, own handle(), a raising emit": ("t.sync", FAILED_ONCE[1:], LIMIT),
    "sync bodies, 50 ms handler, other handlers, print and warnings": ("t.sync", ("slow", "others"), LIMIT),
    "thread work, file handler": ("t.thread", ("file", "file"), LIMIT),
    "thread work, each set-up that failed once": ("t.thread", FAILED_ONCE, LIMIT),
    "thread work, 50 ms handler, other handlers": ("t.thread", ("slow", "others"), LIMIT),
    "thread work at the stop": ("t.thread", ("file", "file"), None),
    "thread work at the stop, each set-up that failed once": ("t.thread", FAILED_ONCE, None),
}
# How soon after its deadline, or after the stop's cancel, the work must have ended: the time-out waits
# only for the log call that holds a lock to let it go (its first repeat comes a second later). A loaded
# machine adds what it held the test's and the worker's threads back by meanwhile, twice over.
LANDS_WITHIN = 1.5


def test_a_task_that_logs_as_it_works_is_stopped_promptly(store, tmp_path, machine_lag):
    (tmp_path / "loggingapp.py").write_text(LOGGING_APP)
    (tmp_path / "worker.py").write_text(LOGGING_WORKER)
    q = store.queue()
    runs = {}
    for n, (case, (task, setups, timeout)) in enumerate(LOGGING_CASES.items()):
        marks = tmp_path / f"marks{n}"
        marks.mkdir()
        queue = f"logs{n}"
        names = {f"job{i}": setup for i, setup in enumerate(setups)}
        ids = {name: q.enqueue(task, cloudpickle.dumps(((name, setup), None)), queue=queue,
                               timeout=timeout or 300, max_retries=0).id for name, setup in names.items()}
        proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), queue,
                                 ",".join(names)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, PYTHONPATH=ROOT, LANDING_MARKS=str(marks)))
        runs[case] = (proc, ids, names, marks)
    failures = []
    try:
        # The stopped ones first: their stop must come while their work logs.
        for case, (proc, ids, _, marks) in sorted(runs.items(), key=lambda run: LOGGING_CASES[run[0]][2] is not None):
            wait_for(lambda: all((marks / f"{name}.began").exists() for name in ids) or proc.poll() is not None
                     or any(q.get_job(i).status not in ("pending", "running") and not (marks / f"{name}.began").exists()
                            for name, i in ids.items()), f"{case}: every job to log", 60)
            unbegun = {name: (q.get_job(i).status, q.get_job(i).error) for name, i in ids.items()
                       if not (marks / f"{name}.began").exists()}
            assert not unbegun and proc.poll() is None, (case, unbegun, proc.poll())
            if LOGGING_CASES[case][2] is not None:
                wait_for(lambda: all(q.get_job(i).status not in ("pending", "running") for i in ids.values()),
                         f"{case}: every job to end", 60)
            proc.send_signal(signal.SIGTERM)
        for case, (proc, ids, names, marks) in runs.items():
            try:
                out, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                failures.append(f"{case}: the process did not exit")
            if "after ok" not in out:
                failures.append(f"{case}: a log call after the run: {out!r}\n{err[-2000:]}")
            timeout = LOGGING_CASES[case][2]
            worker_lag = float(re.search(r"^lag (\S+)$", out, re.M).group(1)) if re.search(r"^lag ", out, re.M) else 0.0
            lag = max(machine_lag.worst, worker_lag)
            for name, job_id in ids.items():
                job_case = f"{case}: {name} ({names[name]})"
                ended = marks / f"{name}.ended"
                if not ended.exists():
                    failures.append(f"{job_case} never ended")
                    continue
                ended_at = float(ended.read_text())
                job = q.get_job(job_id)
                if timeout is None:
                    # Cut short by the stop: left claimed, and taken over by another case's worker once the
                    # stopped one has left.
                    late = ended_at - float((marks / f"{name}.cancelled").read_text())
                    ok = job.status == "running" or (job.status == "dead" and " died" in job.error)
                else:
                    # From when its body began: its limit counts from its dispatch, which comes after its claim
                    # (started_at) by its take's length (seconds, on a store busy with others' big payloads),
                    # and before the body.
                    late = ended_at - float((marks / f"{name}.began").read_text()) - timeout
                    ok = (job.status, job.error) == ("dead", f"job timed out after {timeout * 1000}ms")
                if late > LANDS_WITHIN + 2 * lag:
                    failures.append(f"{job_case} ended {late:.1f} s after its deadline or the stop (this "
                                    f"process was held back up to {machine_lag.worst:.1f} s meanwhile, the "
                                    f"worker's {worker_lag:.1f} s)")
                if not ok:
                    failures.append(f"{job_case} left {job.status} {job.error!r}")
    finally:
        for proc, *_ in runs.values():
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert not failures, "\n".join(failures)


def spins():
    while True:
        sum(range(100))


def quick():
    return 1


def profiled():
    """Python calls under a profile function, as under cProfile."""
    sys.setprofile(lambda *_: None)
    try:
        end = time.monotonic() + 0.3
        while time.monotonic() < end:
            quick()
    finally:
        sys.setprofile(None)
    return "profiled"


def test_a_time_out_leaves_nothing_behind_for_code_under_a_profiler(store):
    # The time-out of the first job, once it has landed, must leave no trace in the interpreter: code run
    # under a profiler afterwards (the next job on the same slot) runs as fast as ever.
    q = store.queue(workers=1, scheduler_poll_interval_ms=20)
    first = q.enqueue("t.spins", cloudpickle.dumps(((), None)), timeout=1, max_retries=0).id
    then = q.enqueue("t.profiled", cloudpickle.dumps(((), None)), timeout=5, max_retries=0).id

    def stop_once_ended():
        wait_for(lambda: all(q.get_job(i).status not in ("pending", "running") for i in (first, then)), "both jobs", 30)
        q.request_shutdown()

    watcher = threading.Thread(target=stop_once_ended)
    watcher.start()
    q.run_worker({"t.spins": spins, "t.profiled": profiled}, [], drain_timeout_secs=1)
    watcher.join()
    ended = [(q.get_job(i).status, q.get_job(i).error) for i in (first, then)]
    assert ended == [("dead", "job timed out after 1000ms"), ("complete", None)], ended


# Work that starts one short thread after another is nearly always inside Thread.start(), where the new
# thread's state bears its starter's ident until the new thread runs: a time-out or the stop's cancel aimed
# at the starter by its ident alone would land in the new thread, at its first line, and kill it before it
# tells its starter it runs, leaving the starter waiting for it for ever (and with it the attempt, or the
# loop's shutdown of its executor). Each must land in the starter. An unmarked coroutine's loop that starts
# the thread shutting its executor down as the deadline comes (slowly, as on a loaded machine) gets nothing
# there either: the loop waits for the work, which ends within the attempt.
STARTING_APP = r"""
import asyncio, os, threading, time

LIMIT = int(os.environ["STARTING_LIMIT"])

# Loops whose thread shutting their default executor down starts slowly.
SLOW = set()
_start = threading.Thread.start


def start_slowly(self):
    if getattr(self._target, "__self__", None) in SLOW:
        time.sleep(LIMIT + 0.5)  # past the job's deadline
    return _start(self)


threading.Thread.start = start_slowly


def marked(marks, work):
    open(os.path.join(marks, "started"), "w").close()
    try:
        work()
    except BaseException as e:
        with open(os.path.join(marks, "ended"), "w") as f:
            f.write(type(e).__name__)
        raise


def start_threads():
    end = time.monotonic() + 20
    while time.monotonic() < end:
        t = threading.Thread(target=int)
        t.start()
        t.join()


def starts_threads(marks):
    marked(marks, start_threads)


def sync_body(marks):
    starts_threads(marks)


async def on_its_loop(marks):  # left unmarked: its task holds its loop's thread as it starts them
    starts_threads(marks)


async def executor_work(marks):  # left unmarked
    await asyncio.get_running_loop().run_in_executor(None, starts_threads, marks)


async def thread_work(marks):
    await asyncio.to_thread(starts_threads, marks)


async def leaves_work(marks):  # left unmarked: returns at once, its work (one blocking call) running on
    loop = asyncio.get_running_loop()
    SLOW.add(loop)
    work = loop.run_in_executor(None, marked, marks, lambda: time.sleep(LIMIT + 1))
    work.add_done_callback(lambda f: f.cancelled() or f.exception())


thread_work._kestro_is_async = True
task_registry = {"t.sync": sync_body, "t.on_loop": on_its_loop, "t.executor": executor_work, "t.thread": thread_work,
                 "t.leaves": leaves_work}
"""

STARTING_WORKER = r"""
import signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from startingapp import task_registry

q = k.PyQueue(**eval(sys.argv[2]), workers=5, scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], drain_timeout_secs=1)
print("returned", flush=True)
"""

# The time limit of the cases ended by it: room for a loaded machine to start each body before it runs out
# (five bodies start on one interpreter lock, four of them starting threads).
STARTING_LIMIT = 3
STARTING_TIMED_OUT = ("dead", f"job timed out after {STARTING_LIMIT * 1000}ms")
# name: (task, timeout in seconds, the exception its work ended with, status and error the job is left with,
# when the job ends: soon after its deadline, or (its work one blocking call) once its work has ended).
STARTING_CASES = {
    "a sync body at its deadline": ("t.sync", STARTING_LIMIT, "TaskTimeoutError", STARTING_TIMED_OUT, "at its deadline"),
    "an unmarked coroutine holding its loop at its deadline": ("t.on_loop", STARTING_LIMIT, "TaskTimeoutError", STARTING_TIMED_OUT,
                                                               "at its deadline"),
    "an unmarked coroutine's executor work at its deadline": ("t.executor", STARTING_LIMIT, "TaskTimeoutError", STARTING_TIMED_OUT,
                                                              "at its deadline"),
    "an unmarked coroutine's loop starting its executor's shutdown at its deadline": (
        "t.leaves", STARTING_LIMIT, "TaskTimeoutError", STARTING_TIMED_OUT, "after its work"),
    "a coroutine's thread work at its deadline": ("t.thread", STARTING_LIMIT, "TaskTimeoutError", STARTING_TIMED_OUT, "at its deadline"),
    "a coroutine's thread work at the stop": ("t.thread", 300, "CancelledError", ("running", None), None),
}


def test_a_time_out_or_a_stops_cancel_lands_in_a_thread_starting_threads(store, tmp_path):
    (tmp_path / "startingapp.py").write_text(STARTING_APP)
    (tmp_path / "worker.py").write_text(STARTING_WORKER)
    q = store.queue()
    jobs = {}
    for n, (name, (task, timeout, *_)) in enumerate(STARTING_CASES.items()):
        marks = tmp_path / f"marks{n}"
        marks.mkdir()
        jobs[name] = (q.enqueue(task, cloudpickle.dumps(((str(marks),), None)), timeout=timeout, max_retries=0).id,
                      marks)
    proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=ROOT, STARTING_LIMIT=str(STARTING_LIMIT)))
    try:
        # Bounded by a time-out's landing and its repeat, on a loaded machine; a raise lost in a new thread
        # leaves its job running for good.
        deadlines = [i for name, (i, _) in jobs.items() if STARTING_CASES[name][1] == STARTING_LIMIT]
        wait_for(lambda: all((m / "started").exists() or q.get_job(i).status not in ("pending", "running")
                             for i, m in jobs.values()), "every job to start", 30)
        unstarted = {name: (q.get_job(i).status, q.get_job(i).error) for name, (i, m) in jobs.items()
                     if not (m / "started").exists()}
        assert not unstarted, unstarted
        end = time.monotonic() + 10
        while time.monotonic() < end and any(q.get_job(i).status == "running" for i in deadlines):
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    failures = [] if "returned" in out else ["the worker did not return"]
    for name, (job_id, marks) in jobs.items():
        _, timeout, landed, left, ends = STARTING_CASES[name]
        job = q.get_job(job_id)
        ended = (marks / "ended").read_text() if (marks / "ended").exists() else None
        if ended != landed or (job.status, job.error) != left:
            failures.append(f"{name}: its work ended by {ended}, the job left {job.status} {job.error!r}")
        elif ends == "at its deadline" and (late := (marks / "ended").stat().st_mtime - (marks / "started").stat().st_mtime
                                                     - timeout) > 1.5:
            # Counted from its body's start, which comes after its dispatch (where its limit starts), and its
            # dispatch after its claim by the take's length.
            failures.append(f"{name}: ended {late * 1000:.0f} ms past its deadline")
        elif ends == "after its work" and (marks / "ended").stat().st_mtime * 1000 > job.completed_at + 1:
            failures.append(f"{name}: its work ended after its attempt")
    if "Exception ignored in thread started by" in err:
        failures.append(f"a new thread got it: {err[-1000:]}")
    assert not failures, "\n".join(failures)
