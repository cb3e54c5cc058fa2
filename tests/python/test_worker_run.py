"""run_worker end to end on every store: both pools, events and hooks, registration, stopping."""
import _thread
import asyncio
import json
import logging
import os
import signal
import textwrap
import threading
import time
import uuid

import cloudpickle
import pytest

import kestro._kestro as k
import kestro.async_support.executor as executor_module
import kestro.context
from kestro.events import EventType
from kestro.exceptions import TaskCancelledError, TaskTimeoutError

from conftest import wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FINISHED = {"complete", "dead", "cancelled"}


def add(a, b=0):
    return a + b


def nothing():
    return None


class Flaky(Exception):
    pass


def flaky():
    raise Flaky("not yet")


async def double(x):
    return x * 2


double._kestro_is_async = True


async def unmarked_double(x):  # an async def its author forgot to mark
    return x * 2


def final():
    e = RuntimeError("give up")
    e.kestro_should_retry = False
    raise e


def not_a_bool():
    e = Flaky("int verdict")
    e.kestro_should_retry = 1
    raise e


def cancelled():
    class Stop(TaskCancelledError):
        pass

    raise Stop()


def three_tuple():
    return "never runs"


def steps_owner():
    from kestro.context import current_job

    return type(current_job().worker_steps).__name__


async def async_steps_owner():
    return steps_owner()


async_steps_owner._kestro_is_async = True

def stepped(counter_path):
    from kestro.context import current_job

    job = current_job()
    session = job.worker_steps.open_step_session(job.id, job.retry_count)
    decision = session.begin_run("fetch")
    if decision.memoized is None:
        with open(counter_path, "a") as f:
            f.write("ran\n")
        session.commit_run(decision, b"42")
        value = b"42"
    else:
        value = decision.memoized
    if job.retry_count == 0:
        raise Flaky("first attempt fails after its step")
    return value


def spin(seconds=30):
    """Python that sleeps in short calls: a time-out lands between them."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.02)


def shrug():
    """Catches its time-out and returns as if it had finished."""
    try:
        spin()
    except TaskTimeoutError:
        return "done anyway"


def own_loop():
    """Runs an event loop of its own: a time-out raised inside the loop's machinery can be swallowed there."""
    async def spinning():
        end = time.monotonic() + 30
        while time.monotonic() < end:
            await asyncio.sleep(0.02)

    asyncio.run(spinning())


async def async_spin():
    end = time.monotonic() + 30
    while time.monotonic() < end:
        await asyncio.sleep(0.02)


async def async_shrug():
    """Swallows its first cancel and spins on."""
    try:
        await async_spin()
    except asyncio.CancelledError:
        pass
    await async_spin()


async def unmarked_spin():  # run to its end in a sync slot, on a loop of its own
    await async_spin()


async_spin._kestro_is_async = True
async_shrug._kestro_is_async = True


def python_loop():
    return sum(i for i in range(200_000))


REGISTRY = {"t.stepped": stepped, "t.steps": steps_owner, "t.async_steps": async_steps_owner, "t.add": add, "t.nothing": nothing, "t.flaky": flaky, "t.double": double, "t.unmarked": unmarked_double,
            "t.final": final,
            "t.not_a_bool": not_a_bool, "t.cancelled": cancelled, "t.three": three_tuple,
            "app.tasks.add": add, "t.spin": spin, "t.shrug": shrug, "t.own_loop": own_loop,
            "t.async_spin": async_spin, "t.async_shrug": async_shrug, "t.unmarked_spin": unmarked_spin,
            "t.python_loop": python_loop}


def payload(*args, **kwargs):
    return cloudpickle.dumps((args, kwargs or None))


STORES = ("sqlite", "postgres", "redis")


@pytest.fixture
def queue(store):
    return store.queue(workers=2, scheduler_poll_interval_ms=10)


def run_until(q, ids, check=None, **kwargs):
    """Runs a worker until every job has finished (and `check` has run while the worker is up)."""
    seen = {}

    def watch():
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                jobs = [q.get_job(i) for i in ids]
                if all(j.status in FINISHED for j in jobs):
                    break
                time.sleep(0.02)
            if check:
                seen["check"] = check()
        finally:
            q.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    q.run_worker(REGISTRY, kwargs.pop("task_configs", []), **kwargs)
    watcher.join()
    return [q.get_job(i) for i in ids], seen.get("check")


class QueueRef:
    """The package's queue object as the worker sees it."""

    def __init__(self, middleware=(), filters=None):
        self.events = []
        self.middleware = list(middleware)
        self._task_retry_filters = filters or {}

    def _emit_event(self, event_type, data):
        self.events.append((event_type, data))

    def _get_middleware_chain(self, task_name):
        return self.middleware

    def _deserialize_payload(self, task_name, data):
        return cloudpickle.loads(data)

    def _serialize_result(self, task_name, result):
        return cloudpickle.dumps(result)


class Recorder:
    def __init__(self):
        self.calls = []

    def on_retry(self, ctx, error, retry_count):
        self.calls.append(("on_retry", ctx.id, ctx.retry_count, ctx.queue_name, str(error), retry_count))

    def on_dead_letter(self, ctx, error):
        self.calls.append(("on_dead_letter", ctx.id, str(error)))


@pytest.mark.parametrize("pool", [None, "prefork"])
def test_jobs_run_and_finish(queue, pool, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRO_PYTHON", "/usr/bin/python3")
    monkeypatch.setenv("PYTHONPATH", ROOT)
    app = tmp_path / "app.py"
    app.write_text(textwrap.dedent(
        """
        def add(a, b=0):
            return a + b
        def nothing():
            return None
        async def double(x):
            return x * 2
        double._kestro_is_async = True
        async def unmarked(x):
            return x * 2
        task_registry = {"t.add": add, "t.nothing": nothing, "t.double": double, "t.unmarked": unmarked}
        """
    ))
    jobs = queue.enqueue_batch(["t.add", "t.nothing", "t.double", "t.missing", "t.unmarked"],
                               [payload(2, b=3), payload(), payload(21), payload(), payload(4)],
                               max_retries_list=[3, 3, 3, 0, 0])
    ids = [j.id for j in jobs]

    def registration():
        return [w for w in queue.list_workers() if w["worker_id"] == "w-1"]

    done, rows = run_until(queue, ids, registration, worker_id="w-1", pool=pool, app_path=f"{app}:task_registry",
                           queues=["default", "other"], tags="gpu", threads=4)
    assert [j.status for j in done] == ["complete", "complete", "complete", "dead", "complete"], done[4].error
    assert cloudpickle.loads(done[0].result_bytes) == 5
    # A coroutine function left unmarked still runs to its end, in either pool.
    assert cloudpickle.loads(done[4].result_bytes) == 8
    assert done[1].result_bytes is None
    assert cloudpickle.loads(done[2].result_bytes) == 42
    assert "task 't.missing' not registered" in done[3].error

    assert len(rows) == 1
    row = rows[0]
    version, _, mark = row["sdk_version"].partition("+")
    assert (row["queues"], row["tags"], row["threads"], row["pool_type"], row["sdk"], version) == (
        "default,other", "gpu", 4, pool, "python", "2.0.0")
    # The process's pid namespace, by which a process of the same namespace can tell whether it still runs.
    assert mark.startswith(f"pidns.{os.stat('/proc/self/ns/pid').st_ino}.boot."), row["sdk_version"]
    assert row["pid"] == os.getpid() and len(row["registry_fingerprint"]) == 16
    assert queue.list_workers() == []  # removed at a normal end


@pytest.mark.parametrize("workers", [2, 4])
def test_sync_jobs_run_side_by_side_up_to_workers(store, monkeypatch, workers):
    # Each job waits for all its partners: every group of `workers` jobs must run at the same time, and
    # three groups take the pool's threads through several jobs each. A job that comes once every
    # thread has gone idle still gets one.
    barrier = threading.Barrier(workers, timeout=20)

    def meet():
        barrier.wait()

    monkeypatch.setitem(REGISTRY, "t.meet", meet)
    q = store.queue(workers=workers, scheduler_poll_interval_ms=10)
    ids = [j.id for j in q.enqueue_batch(["t.meet"] * (3 * workers), [payload()] * (3 * workers))]

    def late_job():
        late = q.enqueue("t.nothing", payload()).id
        wait_for(lambda: q.get_job(late).status in FINISHED, "the late job", 30)
        return q.get_job(late).status

    done, late_status = run_until(q, ids, late_job)
    assert [j.status for j in done] == ["complete"] * (3 * workers)
    assert late_status == "complete"


def test_events_hooks_and_retry_filters(queue, monkeypatch, caplog):
    recorder = Recorder()
    ref = QueueRef(middleware=[recorder, object()])
    monkeypatch.setattr(kestro.context, "_queue_ref", ref)
    [job] = queue.enqueue_batch(["t.flaky"], [payload()], max_retries_list=[1])
    config = k.PyTaskConfig("t.flaky", max_retries=1, retry_delays=[0.0])
    with caplog.at_level(logging.WARNING, logger="kestro"):
        [done], _ = run_until(queue, [job.id], task_configs=[config])
    assert done.status == "dead"

    # Each attempt's start comes before what the attempt ended in.
    kinds = [e[0] for e in ref.events]
    assert kinds == [EventType.JOB_STARTED, EventType.JOB_RETRYING, EventType.JOB_STARTED, EventType.JOB_DEAD]
    started, retrying, again, dead = (e[1] for e in ref.events)
    assert started == {"job_id": job.id, "task_name": "t.flaky", "queue": "default", "retry_count": 0,
                       "metadata": None}
    assert again["retry_count"] == 1
    assert list(retrying) == ["job_id", "task_name", "error", "retry_count", "duration_ms"]
    assert list(dead) == ["job_id", "task_name", "error", "duration_ms"]
    assert retrying["job_id"] == job.id and "Flaky: not yet" in retrying["error"]
    assert isinstance(retrying["duration_ms"], int)

    assert [c[0] for c in recorder.calls] == ["on_retry", "on_dead_letter"]
    assert recorder.calls[0][1:4] == (job.id, 0, "default")
    # A middleware without the hook is a warning, and the others still ran.
    warnings = [r.getMessage() for r in caplog.records if r.name == "kestro"]
    assert any(w.startswith("middleware on_retry() error: AttributeError") for w in warnings)


def test_retry_filter_stops_retries(queue, monkeypatch):
    monkeypatch.setattr(kestro.context, "_queue_ref", QueueRef(filters={"t.flaky": {"dont_retry_on": [Flaky]}}))
    [job] = queue.enqueue_batch(["t.flaky"], [payload()], max_retries_list=[5])
    [done], _ = run_until(queue, [job.id])
    assert done.status == "dead" and done.retry_count == 0


def test_result_sender_of_a_stopped_worker(queue, monkeypatch):
    senders = []

    class Recording(executor_module.AsyncTaskExecutor):
        def __init__(self, sender, *args):
            senders.append(sender)
            super().__init__(sender, *args)
            # Asked once the executor is built: a stop asked before the start may end the start before it.
            queue.request_shutdown()

    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", Recording)
    queue.run_worker(REGISTRY, [], drain_timeout_secs=0)
    [sender] = senders
    assert type(sender).__name__ == "PyResultSender"
    with pytest.raises(TypeError):
        sender.try_report_success("j", "t", "text", 0)
    assert sender.try_report_success("j", "t", [1, 2, 3], -5) is True
    assert sender.try_report_failure("j", "t", "e", 1, 2, 3, True) is True
    assert sender.try_report_cancelled("j", "t", 0) is True
    assert sender.try_report_slept("j", "t", 10, 0) is True


def test_a_stop_request_is_used_up_by_the_run_it_ends(queue):
    """run_worker called again on the same queue after a stop runs a new worker; a request made while no
    run is active stops the next run at once, even past a call refused at its start, and is used up by it."""
    [first], _ = run_until(queue, [queue.enqueue("t.add", payload(1, 2)).id])
    [second], _ = run_until(queue, [queue.enqueue("t.add", payload(3, 4)).id])
    assert [(j.status, j.result_bytes and cloudpickle.loads(j.result_bytes)) for j in (first, second)] == [
        ("complete", 3), ("complete", 7)]

    queue.request_shutdown()
    with pytest.raises(ValueError):
        queue.run_worker(REGISTRY, [k.PyTaskConfig("t.add", on_excess="Drop")])
    # Left running, the call would never return: the test's own stop ends it late, and it fails below.
    late_stop = threading.Timer(20, queue.request_shutdown)
    late_stop.start()
    started = time.monotonic()
    queue.run_worker(REGISTRY, [], drain_timeout_secs=5)
    took = time.monotonic() - started
    late_stop.cancel()
    assert took < 10, f"a request made before the run did not stop it at once: {took:.1f}s"

    [third], _ = run_until(queue, [queue.enqueue("t.add", payload(5, 6)).id])
    assert (third.status, third.result_bytes and cloudpickle.loads(third.result_bytes)) == ("complete", 11)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"on_excess": "Drop"}, 'invalid on_excess "Drop" for task t.add: expected "defer" or "drop"'),
        ({"rate_limit": "often"}, 'invalid rate_limit "often" for task t.add: expected a rate like "100/m"'),
        ({"retry_budget": "x/y"}, 'invalid retry_budget "x/y" for task t.add: expected a rate like "100/m"'),
    ],
)
def test_invalid_task_options(queue, options, message):
    with pytest.raises(ValueError) as e:
        queue.run_worker(REGISTRY, [k.PyTaskConfig("t.add", **options)])
    assert str(e.value) == message


def test_argument_errors(queue):
    with pytest.raises(TypeError):
        queue.run_worker(REGISTRY, [], queues="default")
    with pytest.raises(OverflowError):
        queue.run_worker(REGISTRY, [], drain_timeout_secs=-1)


def nap():
    time.sleep(0.05)


def test_keyboard_interrupt_stops_taking_jobs_and_deregisters(queue, monkeypatch, request):
    # Jobs are running when the interrupt lands. Once the call has raised, nothing is taken from the
    # store any more: the jobs it had taken either finished or went back to Pending.
    monkeypatch.setitem(REGISTRY, "t.nap", nap)
    ids = [j.id for j in queue.enqueue_batch(["t.nap"] * 200, [payload()] * 200)]

    # Python's own Ctrl-C behaviour, also when the test runner started this process with SIGINT
    # ignored: interrupt_main() does nothing then, and the call would never return.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    request.addfinalizer(lambda: signal.signal(signal.SIGINT, previous))

    def interrupt_while_jobs_run():
        # Only finished jobs, which run_worker alone can finish, show the call is under way: an interrupt
        # landing before or after it would end the whole test session. Without them the call is asked
        # to stop instead, and the test fails on its own.
        try:
            wait_for(lambda: queue.stats()["completed"] >= 5, "jobs finishing", 120)
        except BaseException:
            queue.request_shutdown()
            raise
        _thread.interrupt_main()

    interrupter = threading.Thread(target=interrupt_while_jobs_run)
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        queue.run_worker(REGISTRY, [], worker_id="interrupted", queue_configs="[not json")
    interrupter.join()
    after = [j.status for j in (queue.get_job(i) for i in ids)]
    assert "running" not in after and after.count("pending") > 0
    time.sleep(1)
    assert [j.status for j in (queue.get_job(i) for i in ids)] == after
    assert queue.list_workers() == []


@pytest.mark.parametrize(
    "task, body, status, retries, error",
    [
        ("t.final", payload(), "dead", 0, "RuntimeError: give up"),
        ("t.not_a_bool", payload(), "dead", 0, None),  # the filters decide: dont_retry_on Flaky
        ("t.cancelled", payload(), "cancelled", 0, None),
        ("t.three", cloudpickle.dumps(((), None, 1)), "dead", 0,
         "expected payload to be a 2-tuple (args, kwargs), got 3-tuple"),
        # Checked, not converted: the args alone, a list for a tuple, pairs for a dict
        ("t.three", cloudpickle.dumps((2, 3)), "dead", 0, "TypeError: 'int' object is not an instance of 'PyTuple'"),
        ("t.three", cloudpickle.dumps([(), None]), "dead", 0, "TypeError: 'list' object is not an instance of 'PyTuple'"),
        ("t.three", cloudpickle.dumps(((), [("x", 1)])), "dead", 0,
         "TypeError: 'list' object is not an instance of 'PyDict'"),
        ("__main__.add", payload(1, 2), "complete", 0, None),  # found under its module path
    ],
)
def test_sync_outcomes(queue, monkeypatch, task, body, status, retries, error):
    monkeypatch.setattr(kestro.context, "_queue_ref", QueueRef(filters={"t.not_a_bool": {"dont_retry_on": [Flaky]},
                                                                   "t.three": {"dont_retry_on": [ValueError, TypeError]}}))
    [job] = queue.enqueue_batch([task], [body], max_retries_list=[3])
    [done], _ = run_until(queue, [job.id])
    assert (done.status, done.retry_count) == (status, retries)
    if error:
        assert error in done.error


class Hooks:
    def __init__(self):
        self.calls = []

    def on_timeout(self, ctx):
        self.calls.append(("on_timeout", ctx.id))

    def on_dead_letter(self, ctx, error):
        self.calls.append(("on_dead_letter", ctx.id, str(error)))

    def on_cancel(self, ctx):
        self.calls.append(("on_cancel", ctx.id))


def test_prefork_timeout_and_cancel(queue, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRO_PYTHON", "/usr/bin/python3")
    monkeypatch.setenv("PYTHONPATH", ROOT)
    marker = tmp_path / "started"
    app = tmp_path / "app.py"
    app.write_text(textwrap.dedent(
        f"""
        import os, time
        open({str(marker)!r} + "-loaded-%d" % os.getpid(), "w").close()
        def wait_forever(tag):
            open({str(marker)!r} + tag, "w").close()
            while True:
                time.sleep(0.01)
        task_registry = {{"t.wait": wait_forever}}
        """
    ))
    hooks = Hooks()
    ref = QueueRef(middleware=[hooks])
    monkeypatch.setattr(kestro.context, "_queue_ref", ref)
    # The jobs are queued once both children have loaded: the 1 s timeout counts from the claim, and a
    # child can take about that long to start on a busy machine. Until then the worker waits for a
    # placeholder that is not due.
    ids = [queue.enqueue("t.wait", payload("never"), delay_seconds=3600).id]
    jobs = []

    def enqueue_then_cancel():
        for _ in range(6000):
            if len(list(tmp_path.glob("started-loaded-*"))) == 2:
                break
            time.sleep(0.01)
        jobs.extend(queue.enqueue_batch(["t.wait", "t.wait"], [payload("a"), payload("b")],
                                        timeouts=[1, 0], max_retries_list=[0, 0]))
        ids[:] = [j.id for j in jobs]  # what the worker is run until
        for _ in range(3000):
            if os.path.exists(str(marker) + "b"):
                queue.request_cancel(jobs[1].id)
                return
            time.sleep(0.01)

    threading.Thread(target=enqueue_then_cancel).start()
    run_until(queue, ids, pool="prefork", app_path=f"{app}:task_registry")
    slow, stuck = jobs
    a, b = queue.get_job(slow.id), queue.get_job(stuck.id)
    assert a.status == "dead" and a.error == "job timed out after 1000ms"
    assert b.status == "cancelled"
    assert ("on_timeout", slow.id) in hooks.calls and ("on_cancel", stuck.id) in hooks.calls
    assert hooks.calls.index(("on_timeout", slow.id)) < [c[0] for c in hooks.calls].index("on_dead_letter")
    assert [e[0] for e in ref.events].count(EventType.JOB_CANCELLED) == 1


@pytest.mark.stores("sqlite")
@pytest.mark.parametrize("task", ["t.spin", "t.shrug", "t.own_loop", "t.unmarked_spin", "t.async_spin", "t.async_shrug"])
def test_the_native_pool_stops_a_job_at_its_deadline(store, task, monkeypatch):
    # One sync slot: the job after the timed-out one runs in the same thread, which must be clean of it.
    queue = store.queue(workers=1, scheduler_poll_interval_ms=10)
    hooks = Hooks()
    ref = QueueRef(middleware=[hooks])
    monkeypatch.setattr(kestro.context, "_queue_ref", ref)
    slow = queue.enqueue(task, payload(), timeout=1, max_retries=0, priority=10)
    after = queue.enqueue("t.python_loop", payload())
    [slow, after], _ = run_until(queue, [slow.id, after.id])
    assert (slow.status, slow.error) == ("dead", "job timed out after 1000ms")
    assert after.status == "complete"
    [(_, dead)] = [e for e in ref.events if e[0] == EventType.JOB_DEAD]
    # Stopped at its deadline, not before it (the limit counts from the dispatch, after the claim's stored
    # started_at; the body itself may have begun later on a loaded machine), nor after the 30 s it would run.
    assert slow.completed_at - slow.started_at >= 1000
    assert dead["duration_ms"] < 15_000
    assert [c[:2] for c in hooks.calls] == [("on_timeout", slow.id), ("on_dead_letter", slow.id)]


def test_tasks_get_the_workers_step_handle(queue):
    jobs = queue.enqueue_batch(["t.steps", "t.async_steps"], [payload(), payload()])
    done, _ = run_until(queue, [j.id for j in jobs], worker_id="w-steps")
    assert [cloudpickle.loads(j.result_bytes) for j in done] == ["WorkerSteps", "WorkerSteps"]


def test_a_retry_replays_a_recorded_step(queue, tmp_path):
    counter = tmp_path / "runs"
    [job] = queue.enqueue_batch(["t.stepped"], [payload(str(counter))], max_retries_list=[1])
    config = k.PyTaskConfig("t.stepped", max_retries=1, retry_delays=[0.0])
    [done], _ = run_until(queue, [job.id], task_configs=[config])
    assert (done.status, done.retry_count) == ("complete", 1)
    assert cloudpickle.loads(done.result_bytes) == b"42"
    assert counter.read_text() == "ran\n"


def test_a_long_drain_keeps_the_registry_row_fresh(queue, monkeypatch):
    # The poll loop, which stamps the heartbeat, stops when the drain starts; a drain longer than the
    # live-worker window would otherwise end with this worker's running jobs taken for orphans.
    # The job runs until the watcher has seen a stamp made during the drain (the first comes as it
    # starts, the next a heartbeat period later), however slowly the machine gets there.
    started = threading.Event()
    looked = threading.Event()

    def slow():
        started.set()
        looked.wait(60)

    monkeypatch.setitem(REGISTRY, "t.slow", slow)
    [job] = queue.enqueue_batch(["t.slow"], [payload()])
    seen = {}

    def stop_then_look():
        try:
            started.wait(30)
            seen["requested"] = time.time() * 1000
            queue.request_shutdown()
            deadline = time.monotonic() + 45
            while time.monotonic() < deadline:
                seen["heartbeats"] = [w["last_heartbeat"] for w in queue.list_workers()]
                if seen["heartbeats"] and seen["heartbeats"][0] > seen["requested"] + 4000:
                    break
                time.sleep(0.1)
        finally:
            looked.set()

    watcher = threading.Thread(target=stop_then_look)
    watcher.start()
    queue.run_worker(REGISTRY, [], drain_timeout_secs=50)
    watcher.join()
    [heartbeat] = seen["heartbeats"]
    assert heartbeat > seen["requested"] + 4000
    assert queue.get_job(job.id).status == "complete"



STARTS = []


def record_start(seconds):
    STARTS.append(kestro.context.current_job().retry_count)
    time.sleep(seconds)


def test_a_job_behind_a_busy_slot_is_never_charged_for_its_wait(store, monkeypatch):
    # One sync slot: the second job waits behind a 2.5 s job, longer than its own 1 s timeout. The worker
    # holds it, and gives it back uncounted before its wait would outlast its time, then takes it again: its
    # first attempt runs once the slot is free, and nothing is counted meanwhile.
    monkeypatch.setitem(REGISTRY, "t.record_start", record_start)
    STARTS.clear()
    q = store.queue(workers=1, scheduler_poll_interval_ms=10)
    blocker = q.enqueue("t.record_start", payload(2.5), priority=10)
    waiting = q.enqueue("t.record_start", payload(0.01), timeout=1, max_retries=3)
    jobs, _ = run_until(q, [blocker.id, waiting.id])
    assert [j.status for j in jobs] == ["complete", "complete"]
    assert STARTS == [0, 0], STARTS
    assert jobs[1].retry_count == 0 and q.get_job_errors(waiting.id) == []


RAN = []


def record_run():
    RAN.append(kestro.context.current_job().id)


@pytest.mark.parametrize("own, beside", [("mine", None), (None, "third")], ids=["namespace", "no-namespace"])
def test_a_namespaces_worker_takes_only_its_own_jobs_in_order(store, monkeypatch, own, beside):
    # Another namespace's backlog and jobs of a third side (no namespace, or another namespace for a
    # worker of none) wait in the same queue, enqueued first and of a higher priority: the worker runs
    # its own jobs, each once, the first of them in pending order first (a job it took ahead of a busy
    # slot may be handed back and run later), and leaves every other job waiting.
    monkeypatch.setitem(REGISTRY, "t.record_run", record_run)
    RAN.clear()
    plain = store.queue()
    others = store.queue(namespace="other").enqueue_batch(["t.record_run"] * 300, [payload()] * 300, priorities=[9] * 300)
    others += store.queue(namespace=beside).enqueue_batch(["t.record_run"] * 3, [payload()] * 3, priorities=[9] * 3)
    q = store.queue(namespace=own, workers=1, scheduler_poll_interval_ms=10)
    mine = q.enqueue_batch(["t.record_run"] * 6, [payload()] * 6, priorities=[1, 5, 3, 5, 0, 3])
    jobs, _ = run_until(q, [j.id for j in mine])
    assert [j.status for j in jobs] == ["complete"] * 6
    in_order = [j.id for j in sorted(mine, key=lambda j: (-j.priority, j.scheduled_at, j.id))]
    assert sorted(RAN) == sorted(in_order) and RAN[0] == in_order[0], (RAN, in_order)
    assert {plain.get_job(j.id).status for j in others} == {"pending"}


@pytest.mark.stores("redis")
def test_jobs_an_earlier_version_writes_to_the_shared_pending_index_alone_run(store, monkeypatch):
    # A rolling upgrade on Redis: after this version indexed the store by namespace, a process of an earlier
    # version (which knows only the queue's shared pending index) enqueues a job, and retries one that this
    # version took. The worker's reap puts both in their namespace's index, and it runs them; a job of
    # another namespace written the same way goes to that namespace's index, and waits there.
    monkeypatch.setitem(REGISTRY, "t.record_run", record_run)
    RAN.clear()
    q = store.queue(namespace="mine", workers=1, scheduler_poll_interval_ms=10, scheduler_reap_interval=5)
    template = q.enqueue("t.record_run", payload(), max_retries=3)
    shared, mine = "kestro:queue:default:pending", "kestro:pending_ns:4:mine:default"
    score = store.redis("ZSCORE", shared, template.id).strip()
    doc = json.loads(store.redis("GET", f"kestro:job:{template.id}"))

    def write(fields):
        job = dict(doc, **fields)
        store.redis("SET", f"kestro:job:{job['id']}", json.dumps(job, separators=(",", ":")))
        return job["id"]

    def enqueue_as_earlier(**fields):
        job_id = write({"id": str(uuid.uuid4()), **fields})
        store.redis("SADD", "kestro:jobs:status:0", job_id)
        store.redis("ZADD", shared, score, job_id)
        store.redis("SADD", "kestro:jobs:by_queue:default", job_id)
        store.redis("SADD", "kestro:jobs:by_task:t.record_run", job_id)
        store.redis("ZADD", "kestro:jobs:all", -doc["created_at"], job_id)
        return job_id

    enqueued = enqueue_as_earlier()
    elsewhere = enqueue_as_earlier(namespace=None)
    # This version's take of the template (out of both indexes), then the earlier version's retry of it.
    store.redis("SMOVE", "kestro:jobs:status:0", "kestro:jobs:status:1", template.id)
    store.redis("ZREM", shared, template.id)
    store.redis("ZREM", mine, template.id)
    write({"status": "Running", "started_at": doc["created_at"]})
    store.redis("SMOVE", "kestro:jobs:status:1", "kestro:jobs:status:0", template.id)
    write({"retry_count": 1})
    store.redis("ZADD", shared, score, template.id)

    jobs, _ = run_until(q, [enqueued, template.id])
    assert [(j.status, j.retry_count) for j in jobs] == [("complete", 0), ("complete", 1)]
    assert sorted(RAN) == sorted([enqueued, template.id])
    assert store.queue().get_job(elsewhere).status == "pending"
    assert store.redis("ZSCORE", "kestro:pending_ns:-:default", elsewhere).strip() == score
