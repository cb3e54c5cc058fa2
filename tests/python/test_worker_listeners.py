"""Event listeners of a running worker are the user's code: one that blocks holds back the events after it,
never the storing of outcomes. Events reach the listeners in order on a thread of the worker's own, those
of kestro.events from every worker of the process, and a stopping worker delivers what is still queued
before run_worker returns, within the drain timeout in all: then it drops the rest, however the listeners
go."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import pytest

import kestro._kestro as k
import kestro.context
import kestro.events
from kestro.events import EventType
from kestro.workflow_tracker import WorkflowTracker

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# How long a blocked listener waits for the test to release it: far beyond every bound a test checks.
BLOCKED_SECONDS = 20


def payload(*args):
    return cloudpickle.dumps((args, None))


def add(a, b):
    return a + b


def spin():
    # Python code the native pool interrupts at the job's deadline.
    end = time.monotonic() + 30
    while time.monotonic() < end:
        time.sleep(0.01)


def flaky_once():
    if kestro.context.current_job().retry_count == 0:
        raise RuntimeError("first try fails")


REGISTRY = {"t.add": add, "t.spin": spin, "t.flaky_once": flaky_once}
RETRY_AT_ONCE = [k.PyTaskConfig("t.flaky_once", max_retries=1, retry_delays=[0.0])]


def thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # the thread ended since the listing
            pass
    return names


class Listener:
    """The queue object as the worker sees it, with an event listener that blocks on `gate` at the
    first event and records every event it gets, the threads it gets them on, and whether two calls
    ever overlapped. Past the first it takes `slow` seconds over each event (of type `slow_on` if given)."""

    _task_retry_filters = {}

    def __init__(self, raise_on=None, slow=0, slow_on=None):
        self.gate = threading.Event()
        self.events = []
        self.threads = set()
        self.overlapped = False
        self.raise_on = raise_on
        self.slow = slow
        self.slow_on = slow_on
        self._lock = threading.Lock()
        self._active = 0

    def _emit_event(self, event_type, data):
        with self._lock:
            self._active += 1
            self.overlapped |= self._active > 1
            self.events.append((event_type, data["job_id"]))
            self.threads.add(thread_name())
            call = len(self.events)
        try:
            if self.raise_on == event_type:
                raise KeyboardInterrupt
            if call == 1:
                self.gate.wait(BLOCKED_SECONDS)
            elif self.slow_on in (None, event_type):
                time.sleep(self.slow)
        finally:
            with self._lock:
                self._active -= 1

    def _get_middleware_chain(self, task_name):
        return ()

    def _deserialize_payload(self, task_name, data):
        return cloudpickle.loads(data)

    def _serialize_result(self, task_name, result):
        return cloudpickle.dumps(result)

    def of(self, job_id):
        return [kind for kind, i in self.events if i == job_id]


def listen_with(monkeypatch, request, ref):
    monkeypatch.setattr(kestro.context, "_queue_ref", ref)
    # A listener the worker let go ends with the test.
    request.addfinalizer(ref.gate.set)
    return ref


@pytest.fixture
def listener(monkeypatch, request):
    return listen_with(monkeypatch, request, Listener())


@pytest.fixture
def heard(monkeypatch, request):
    """A kestro.events listener of every event type, on a worker with no queue object: the Listener's
    recording, its first call blocked on `gate`, and 50 ms over each completion after it."""
    monkeypatch.setattr(kestro.context, "_queue_ref", None)
    ref = Listener(slow=0.05, slow_on=EventType.JOB_COMPLETED)
    for event_type in EventType:
        kestro.events.on(event_type, ref._emit_event)

    def off():
        ref.gate.set()
        for event_type in EventType:
            kestro.events.off(event_type, ref._emit_event)

    request.addfinalizer(off)
    return ref


def run_with(q, watch, **kwargs):
    """run_worker on this thread while `watch()` runs beside it; the worker is asked to stop once watch
    returns or fails. Returns watch's result and how long the call took after the stop was asked."""
    seen = {}

    def watcher():
        try:
            seen["value"] = watch()
        finally:
            seen["asked"] = time.monotonic()
            q.request_shutdown()

    thread = threading.Thread(target=watcher)
    thread.start()
    try:
        q.run_worker(REGISTRY, kwargs.pop("task_configs", []), **kwargs)
    finally:
        returned = time.monotonic()
        thread.join()
    return seen.get("value"), returned - seen["asked"]


def test_a_blocked_listener_holds_back_no_outcome_and_gets_every_event_in_order(store, listener):
    q = store.queue(workers=2, scheduler_poll_interval_ms=10)
    late = q.enqueue("t.spin", payload(), timeout=1, max_retries=0).id
    flaky = q.enqueue("t.flaky_once", payload()).id
    quick = [j.id for j in q.enqueue_batch(["t.add"] * 5, [payload(i, 1) for i in range(5)])]

    def stored_while_blocked():
        # The pool stops the late job at its deadline; its time-out, the retry and the quick jobs are stored
        # while the listener is still in its first event.
        wait_for(lambda: [q.get_job(i).status for i in [late, flaky, *quick]] == ["dead"] + ["complete"] * 6,
                 "the outcomes to be stored", 10)
        still_blocked = len(listener.events) == 1
        listener.gate.set()
        wait_for(lambda: len(listener.events) == 2 + 4 + 2 * 5, "the events after the blocked one", 20)
        return still_blocked

    still_blocked, _ = run_with(q, stored_while_blocked, task_configs=RETRY_AT_ONCE)
    assert still_blocked
    # A slow machine may not start it within its second: then it ends before it started, as late all the same.
    assert q.get_job(late).error.startswith("job timed out after 1000ms")
    # Each job's events in the order they happened, every one once, one at a time, on the worker's own thread.
    assert listener.of(late) == [EventType.JOB_STARTED, EventType.JOB_DEAD]
    assert listener.of(flaky) == [EventType.JOB_STARTED, EventType.JOB_RETRYING, EventType.JOB_STARTED,
                                  EventType.JOB_COMPLETED]
    assert all(listener.of(i) == [EventType.JOB_STARTED, EventType.JOB_COMPLETED] for i in quick)
    assert len(listener.events) == 16
    assert listener.threads == {"kestro-events"} and not listener.overlapped


def test_an_outcome_stored_by_a_write_whose_answer_was_lost_raises_its_event_once(store, listener, monkeypatch):
    # The first batch of outcomes is written, then taken for a write whose answer never came (a connection cut
    # as the store committed, a call the stop gave up): written again, each finds its job ended by that write,
    # which is its outcome all the same.
    monkeypatch.setenv("KESTRO_TEST_LOSE_OUTCOME_ANSWER", "1")
    listener.gate.set()
    q = store.queue(workers=2, scheduler_poll_interval_ms=10)
    ids = [j.id for j in q.enqueue_batch(["t.add"] * 5, [payload(i, 1) for i in range(5)])]

    def all_heard():
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in ids), "the jobs to complete", 30)
        wait_for(lambda: sum(e == EventType.JOB_COMPLETED for e, _ in listener.events) >= 5, "their events", 30)

    run_with(q, all_heard)
    assert all(listener.of(i) == [EventType.JOB_STARTED, EventType.JOB_COMPLETED] for i in ids), listener.events


def test_a_stopping_worker_delivers_the_queued_events_before_it_returns(store, listener):
    q = store.queue(workers=2, scheduler_poll_interval_ms=10)
    ids = [j.id for j in q.enqueue_batch(["t.add"] * 10, [payload(i, 1) for i in range(10)])]

    def stored():
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in ids), "the jobs", 10)
        # Released once the worker is stopping: the other 19 events are still queued then.
        threading.Timer(0.5, listener.gate.set).start()
        return len(listener.events)

    seen_when_stopping, _ = run_with(q, stored)
    assert seen_when_stopping == 1
    assert len(listener.events) == 20  # all of them in before the call returned
    assert all(listener.of(i) == [EventType.JOB_STARTED, EventType.JOB_COMPLETED] for i in ids)


@pytest.mark.parametrize("plain", [False, True], ids=["with a queue object", "kestro.events alone"])
def test_kestro_events_listeners_hear_every_event_once_and_the_stop_waits_for_them(store, heard, plain):
    # Without a queue object the worker's events go to kestro.events; with the workflow tracker's (which
    # forwards them there) each still arrives once. The listener is ~2 s behind when the stop is asked, 50 ms
    # a completion: within the drain, and every event is raised before run_worker returns.
    q = store.queue(workers=2, scheduler_poll_interval_ms=10)
    ids = [j.id for j in q.enqueue_batch(["t.add"] * 40, [payload(i, 1) for i in range(40)])]
    flaky = q.enqueue("t.flaky_once", payload()).id
    tracker = None if plain else WorkflowTracker(q).start()

    def stored():
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in [*ids, flaky]), "the jobs", 20)
        seen = len(heard.events)
        heard.gate.set()
        return seen

    try:
        heard_when_stopping, stop_took = run_with(q, stored, drain_timeout_secs=10, task_configs=RETRY_AT_ONCE)
    finally:
        if tracker:
            tracker.stop()
    assert heard_when_stopping == 1
    assert all(heard.of(i) == [EventType.JOB_STARTED, EventType.JOB_COMPLETED] for i in ids)
    assert heard.of(flaky) == [EventType.JOB_STARTED, EventType.JOB_RETRYING, EventType.JOB_STARTED,
                               EventType.JOB_COMPLETED]
    assert len(heard.events) == 2 * 40 + 4
    assert heard.threads == {"kestro-events"} and not heard.overlapped
    assert 40 * 0.05 - 0.1 <= stop_took < 10  # the listener's own pace
    assert q.list_workers() == [] and store.claimed_ids() == set()


@pytest.mark.parametrize("blocked", [True, False], ids=["a call blocked since before the stop",
                                                    "a slow listener behind a backlog"])
def test_the_queued_events_get_the_drain_in_all(store, monkeypatch, request, blocked):
    # The events still queued when the stop waits for them get the drain in all, whether a listener call
    # blocks or the listener keeps returning, 0.1 s a call behind 23 events: then the rest of the queue is
    # dropped.
    listener = listen_with(monkeypatch, request, Listener(slow=0.1))
    q = store.queue(workers=2, scheduler_poll_interval_ms=10)
    ids = [j.id for j in q.enqueue_batch(["t.add"] * 12, [payload(i, 1) for i in range(12)])]

    def stored():
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in ids), "the jobs", 10)
        seen = len(listener.events)
        if not blocked:
            listener.gate.set()
        return seen

    heard_when_stopping, stop_took = run_with(q, stored, drain_timeout_secs=1)
    heard_when_returned = len(listener.events)
    assert heard_when_stopping == 1
    assert 1 - 0.1 <= stop_took < 14
    assert heard_when_returned == 1 if blocked else 1 < heard_when_returned < 24
    assert q.list_workers() == [] and store.claimed_ids() == set()
    # The thread let go ends once its listener returns, and a run that returned raises no more events
    # (the one in hand then may reach its listener just after).
    listener.gate.set()
    wait_for(lambda: "kestro-events" not in thread_names(), "the events thread to end", 10)
    assert len(listener.events) - heard_when_returned in (0, 0 if blocked else 1)


def test_a_stop_request_raised_in_a_listener_ends_the_call(store, monkeypatch):
    # A KeyboardInterrupt (or sys.exit) raised by a listener on the events thread ends run_worker as one
    # raised on the worker's own thread does: outcomes stored, nothing left claimed, the registration gone.
    ref = Listener(raise_on=EventType.JOB_COMPLETED)
    ref.gate.set()
    monkeypatch.setattr(kestro.context, "_queue_ref", ref)
    q = store.queue(workers=2, scheduler_poll_interval_ms=10)
    ids = [j.id for j in q.enqueue_batch(["t.add"] * 20, [payload(i, 1) for i in range(20)])]
    stopped = threading.Event()

    def stop_if_still_running():
        if not stopped.wait(30):
            q.request_shutdown()  # the request was lost: the call returns, and the test fails below

    threading.Thread(target=stop_if_still_running, daemon=True).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            q.run_worker(REGISTRY, [])
    finally:
        stopped.set()
    assert set(q.get_job(i).status for i in ids) <= {"complete", "pending"}
    assert store.claimed_ids() == set()
    assert q.list_workers() == []


EXIT_WITH_LISTENER_BUSY = """
    import sys, threading, time
    sys.path.insert(0, {root!r})
    import cloudpickle
    import kestro._kestro as k
    import kestro.context

    class Ref:
        _task_retry_filters = {{}}

        def _emit_event(self, event_type, data):
            if {how!r} == "forever":
                threading.Event().wait()
            time.sleep(1.5)  # comes back while the script ends

        def _get_middleware_chain(self, task_name):
            return ()

        def _deserialize_payload(self, task_name, data):
            return cloudpickle.loads(data)

        def _serialize_result(self, task_name, result):
            return cloudpickle.dumps(result)

    kestro.context._queue_ref = Ref()
    q = k.PyQueue(db_path={db!r}, scheduler_poll_interval_ms=10)
    job = q.enqueue("t.x", cloudpickle.dumps(((), None)))

    def stop():
        while q.get_job(job.id).status != "complete":
            time.sleep(0.01)
        q.request_shutdown()

    threading.Thread(target=stop, daemon=True).start()
    q.run_worker({{"t.x": lambda: None}}, [], drain_timeout_secs=1)
    print("returned", flush=True)
"""


@pytest.mark.stores("sqlite")
@pytest.mark.parametrize("how", ["forever", "during the exit"])
def test_the_script_ends_cleanly_with_a_listener_still_busy(store, tmp_path, how):
    # The worker gave up waiting for its listener and the script ends: the interpreter exits while the
    # events thread is in the listener, or as it comes back from it. No crash, no abort, no hang.
    script = tmp_path / "worker.py"
    script.write_text(textwrap.dedent(EXIT_WITH_LISTENER_BUSY).format(root=ROOT, db=store.kwargs["db_path"], how=how))
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    try:
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("the script did not end")
    assert done.returncode == 0 and done.stdout.split() == ["returned"], done.stderr[-3000:]
    assert "Fatal Python error" not in done.stderr


LATE_COROUTINE = """
    import asyncio, sys, threading, time
    sys.path.insert(0, {root!r})
    import cloudpickle
    import kestro._kestro as k
    if {configured!r}:
        import kestro.log_config
        kestro.log_config.configure()

    async def late():
        await asyncio.sleep(30)

    late._kestro_is_async = True

    q = k.PyQueue(db_path={db!r}, scheduler_poll_interval_ms=10)
    job = q.enqueue("t.late", cloudpickle.dumps(((), None)), timeout=1, max_retries=0)

    def stop():
        while q.get_job(job.id).status != "dead":
            time.sleep(0.01)
        q.request_shutdown()

    threading.Thread(target=stop, daemon=True).start()
    q.run_worker({{"t.late": late}}, [], drain_timeout_secs=1)
    print(q.get_job(job.id).status, flush=True)
"""


@pytest.mark.stores("sqlite")
@pytest.mark.parametrize("configured", [False, True], ids=["no logging set up", "log_config.configure()"])
def test_the_library_writes_to_stderr_only_through_the_applications_logging(store, tmp_path, configured):
    # A timed-out coroutine's warning goes to the "kestro" logger: printed by the handler the application
    # set up, and by nothing when it set up none.
    script = tmp_path / "worker.py"
    script.write_text(textwrap.dedent(LATE_COROUTINE).format(root=ROOT, db=store.kwargs["db_path"],
                                                             configured=configured))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.split() == ["dead"], done.stderr[-3000:]
    if configured:
        assert "exceeded its 1000ms timeout" in done.stderr
    else:
        assert done.stderr == ""


ENGINE_RECORDS = """
    import logging, sys, threading, time
    sys.path.insert(0, {root!r})
    import cloudpickle
    import kestro._kestro as k
    import kestro.log_config

    seen = []


    class Keep(logging.Handler):
        def emit(self, record):
            if "t.ok[" in record.getMessage() or "t.bad[" in record.getMessage():
                seen.append((record.name, record.levelname, record.getMessage().split("] ")[2].split()[0].rstrip(":")))


    logging.getLogger().addHandler(Keep())
    logging.getLogger().setLevel(logging.DEBUG)
    kestro.log_config.configure(logging.{level})

    def bad():
        raise ValueError("no")

    q = k.PyQueue(db_path={db!r}, scheduler_poll_interval_ms=10)
    ids = [q.enqueue(t, cloudpickle.dumps(((), None)), max_retries=0).id for t in ("t.ok", "t.bad")]

    def stop():
        while any(q.get_job(i).status in ("pending", "running") for i in ids):
            time.sleep(0.01)
        q.request_shutdown()

    threading.Thread(target=stop, daemon=True).start()
    q.run_worker({{"t.ok": lambda: 1, "t.bad": bad}}, [], drain_timeout_secs=1)
    print(sorted(set(seen)), flush=True)
"""


@pytest.mark.stores("sqlite")
@pytest.mark.parametrize("level, expected", [
    ("INFO", [("_kestro.native_async.task_executor", "INFO", "received"),
              ("_kestro.native_async.task_executor", "INFO", "succeeded"),
              ("_kestro.py_worker", "ERROR", "failed")]),
    ("WARNING", [("_kestro.py_worker", "ERROR", "failed")]),
])
def test_the_engines_records_log_on_their_targets_names_at_the_level_configure_sets(store, tmp_path, level, expected):
    # An application whose own logging lets everything through: the level given to configure() alone
    # decides which of the engine's records reach it, on loggers named by the part that logs.
    script = tmp_path / "worker.py"
    script.write_text(textwrap.dedent(ENGINE_RECORDS).format(root=ROOT, db=store.kwargs["db_path"], level=level))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert eval(done.stdout) == sorted(expected), done.stdout
