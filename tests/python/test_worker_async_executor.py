"""The package's asynchronous executor: outcomes reach the sender, the permit is always released, a job's
start is taken as the last step before its body, the work a coroutine hands to the loop's default
executor belongs to its attempt while the attempt runs, and the stop is bounded whatever the tasks do."""
import asyncio
import gc
import logging
import signal
import threading
import time
import types
import weakref

import cloudpickle
import pytest
from conftest import wait_for

import kestro._kestro as k
from kestro.async_support.executor import AsyncTaskExecutor
from kestro.context import current_job
from kestro.exceptions import TaskCancelledError, TaskTimeoutError
from kestro.steps.errors import StepSleepSignal


class Sender:
    """Records reports; refuses the first `full` of them as a full channel would."""

    def __init__(self, full=0):
        self.full = full
        self.reports = []
        self.reported_at = {}  # job id -> time.monotonic() of its report
        self.done = threading.Condition()

    def _report(self, *entry):
        with self.done:
            if self.full:
                self.full -= 1
                return False
            self.reports.append(entry)
            self.reported_at[entry[1]] = time.monotonic()
            self.done.notify_all()
            return True

    def try_report_success(self, job_id, task_name, result, wall_time_ns, attempt=None):
        return self._report("success", job_id, cloudpickle.loads(result), wall_time_ns >= 0)

    def try_report_failure(self, job_id, task_name, error, retry_count, max_retries, wall_time_ns, should_retry):
        return self._report("failure", job_id, error, retry_count, max_retries, should_retry)

    def try_report_cancelled(self, job_id, task_name, wall_time_ns, attempt=None):
        return self._report("cancelled", job_id)

    def try_report_slept(self, job_id, task_name, wake_at, wall_time_ns, attempt=None):
        return self._report("slept", job_id, wake_at)

    def try_report_timed_out(self, job_id, task_name, timeout_ms, retry_count, max_retries, wall_time_ns):
        return self._report("timed out", job_id, timeout_ms, retry_count, max_retries, wall_time_ns)

    def wait(self, n):
        with self.done:
            assert self.done.wait_for(lambda: len(self.reports) >= n, timeout=30)
        return self.reports


class Permit:
    """The pool's permit. A start refused as timed out keeps its time-out for try_report_refusal, which
    finds the channel full for the first `full` offers (always, for None)."""

    def __init__(self, startable=True, steps=None, timed_out=False, full=0):
        self.released = 0
        self.confirmed = 0
        self.startable = startable
        self.steps = steps  # a list the start is recorded in, beside the task's own steps
        self.refusal = None
        self.timed_out = timed_out
        self.full = full
        self.offers = 0
        self.refusal_sent = False

    def confirm_start(self):
        self.confirmed += 1
        if self.steps is not None:
            self.steps.append("start")
        if not self.startable and self.timed_out:
            self.refusal = "timed out before it started"
        return self.startable

    def try_report_refusal(self):
        if self.refusal is None:
            return True
        self.offers += 1
        if self.full is None or self.offers <= self.full:
            return False
        self.refusal, self.refusal_sent = None, True
        return True

    def release(self):
        self.released += 1


class Flaky(Exception):
    pass


async def double(x):
    await asyncio.sleep(0)
    return x * 2


async def who():
    job = current_job()
    return (job.id, job.task_name, job.retry_count, job.queue_name, job.worker_steps)


async def fail():
    raise Flaky("try later")


async def cancelled():
    raise TaskCancelledError()


async def sleeper():
    raise StepSleepSignal(1_700_000_000_000)


FOREVER_STARTED = threading.Event()
STARTED = set()  # the ids of the jobs whose coroutine below has started


async def forever():
    STARTED.add(current_job().id)
    FOREVER_STARTED.set()
    await asyncio.Event().wait()


async def stubborn():
    """Swallows the first cancel and waits on."""
    STARTED.add(current_job().id)
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        pass
    await asyncio.Event().wait()


async def shrug():
    """Swallows the cancel and returns as if it had finished."""
    STARTED.add(current_job().id)
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        return "done anyway"


async def own_cancel(how):
    """Ends by a CancelledError of its own: raised in its body, or from a cancel of its own task."""
    if how == "raise":
        raise asyncio.CancelledError("mine")
    asyncio.current_task().cancel()
    await asyncio.sleep(1)


async def fails_on_cancel():
    STARTED.add(current_job().id)
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        raise Flaky("cleanup failed")


async def hold_loop(seconds):
    time.sleep(seconds)


async def cancel_the_others():
    """Cancels every other task on the loop, as a job tidying up after itself might."""
    me = asyncio.current_task()
    for task in asyncio.all_tasks():
        if task is not me:
            task.cancel()


REGISTRY = {"t.hold_loop": hold_loop, "t.cancel_the_others": cancel_the_others, "t.double": double, "t.who": who, "t.fail": fail, "t.cancelled": cancelled, "t.sleep": sleeper,
            "t.forever": forever, "t.stubborn": stubborn, "t.shrug": shrug, "t.own_cancel": own_cancel,
            "t.fails_on_cancel": fails_on_cancel, "mod.plain": lambda: "sync"}


@pytest.fixture
def run():
    started = []

    def make(sender, queue_ref=None):
        ex = AsyncTaskExecutor(sender, REGISTRY, queue_ref, 0, "steps-object")
        ex.start()
        started.append(ex)
        return ex

    yield make
    for ex in started:
        ex.stop()


def submit(ex, job_id, task, args=(), permit=None):
    permit = permit or Permit()
    ex.submit_job(job_id, task, cloudpickle.dumps((args, None)), 1, 4, "q", permit)
    return permit


def test_outcomes_and_permits(run):
    sender = Sender(full=2)
    ex = run(sender)
    assert ex.concurrency == 1
    permits = [submit(ex, "a", "t.double", (21,)), submit(ex, "b", "t.who"), submit(ex, "c", "t.cancelled"),
               submit(ex, "d", "t.sleep"), submit(ex, "e", "__main__.plain"), submit(ex, "f", "t.missing"),
               submit(ex, "g", "t.own_cancel", ("raise",)), submit(ex, "h", "t.own_cancel", ("task",))]
    reports = {r[1]: r for r in sender.wait(8)}
    assert reports["a"] == ("success", "a", 42, True)
    assert reports["b"] == ("success", "b", ("b", "t.who", 1, "q", "steps-object"), True)
    assert reports["c"] == ("cancelled", "c")
    assert reports["d"] == ("slept", "d", 1_700_000_000_000)
    assert reports["e"] == ("success", "e", "sync", True)
    assert reports["f"][0] == "failure" and "task 't.missing' not registered" in reports["f"][2]
    # Neither the deadline's cancel nor the stop's: a failure like any other, retried by max_retries.
    for job_id in ("g", "h"):
        kind, _, error, retry_count, max_retries, retry = reports[job_id]
        assert (kind, retry_count, max_retries, retry) == ("failure", 1, 4, True)
        assert "CancelledError" in error
    assert [p.released for p in permits] == [1] * 8


def test_a_job_refused_as_it_starts_runs_nothing_and_frees_its_permit(run):
    sender = Sender()
    ex = run(sender)
    ran = []
    REGISTRY["t.record"] = lambda: ran.append(1)
    try:
        refused = submit(ex, "r", "t.record", permit=Permit(startable=False))
        submit(ex, "ok", "t.double", (21,))
        assert sender.wait(1) == [("success", "ok", 42, True)]
    finally:
        del REGISTRY["t.record"]
    assert refused.released == 1 and ran == []


def test_a_cancel_not_the_stops_before_a_coroutine_began_changes_nothing(run):
    sender = Sender()
    ex = run(sender)
    # Both handed to the loop while it is held: the first to run cancels the second before its first step.
    submit(ex, "hold", "t.hold_loop", (0.3,))
    submit(ex, "a", "t.cancel_the_others")
    b = submit(ex, "b", "t.double", (21,))
    reports = {r[1]: r for r in sender.wait(3)}
    assert reports["b"] == ("success", "b", 42, True)
    assert (b.confirmed, b.released) == (1, 1)


@pytest.mark.parametrize(
    "value, error",
    [
        ((21,), "ValueError: expected payload to be a 2-tuple (args, kwargs), got 1-tuple"),
        (21, "ValueError: expected payload to be a 2-tuple (args, kwargs), got int"),  # the args alone
        ([(21,), None], "ValueError: expected payload to be a 2-tuple (args, kwargs), got list"),
        ((21, None), "TypeError: payload args must be a tuple, got int"),
        (((21,), [("x", 1)]), "TypeError: payload kwargs must be a dict or None, got list"),
    ],
)
def test_misshapen_payload_fails_the_job_naming_the_shape(run, value, error):
    sender = Sender()
    ex = run(sender)
    permit = Permit()
    ex.submit_job("p", "t.double", cloudpickle.dumps(value), 0, 3, "q", permit)
    kind, _, text, *_ = sender.wait(1)[0]
    assert kind == "failure" and error in text and "cloudpickle.dumps((args, kwargs))" in text
    assert permit.released == 1
    submit(ex, "ok", "t.double", (21,))
    assert sender.wait(2)[1] == ("success", "ok", 42, True)


@pytest.mark.parametrize(
    "filters, should_retry",
    [(None, True), ({"t.fail": {"dont_retry_on": [Flaky]}}, False), ({"t.fail": {"retry_on": [KeyError]}}, False),
     ({"t.fail": {"retry_on": [Exception], "dont_retry_on": []}}, True)],
)
def test_failure_uses_the_retry_filters(run, filters, should_retry):
    sender = Sender()
    queue_ref = types.SimpleNamespace(
        _task_retry_filters=filters, _deserialize_payload=lambda name, p: cloudpickle.loads(p),
        _serialize_result=lambda name, r: cloudpickle.dumps(r),
    )
    ex = run(sender, queue_ref)
    submit(ex, "x", "t.fail")
    kind, _, error, retry_count, max_retries, retry = sender.wait(1)[0]
    assert (kind, retry_count, max_retries, retry) == ("failure", 1, 4, should_retry)
    assert "Flaky: try later" in error


def test_a_coroutine_past_its_deadline_is_cancelled_and_reported_timed_out(run):
    sender = Sender()
    ex = run(sender)
    soon = int(time.time() * 1000) + 200
    # The same instant on the clock the sender stamps its reports with.
    soon_monotonic = time.monotonic() + (soon / 1000 - time.time())
    later = soon + 600_000
    permits = {}
    for job_id, task, deadline in [("forever", "t.forever", soon), ("stubborn", "t.stubborn", soon),
                                   ("shrug", "t.shrug", soon), ("in time", "t.who", later), ("no limit", "t.who", None)]:
        permits[job_id] = Permit()
        ex.submit_job(job_id, task, cloudpickle.dumps(((), None)), 2, 5, "q", permits[job_id], deadline_ms=deadline,
                      timeout_ms=200)
    reports = {r[1]: r for r in sender.wait(5)}
    for job_id in ("forever", "stubborn", "shrug"):
        kind, _, timeout_ms, retry_count, max_retries, wall = reports[job_id]
        assert (kind, timeout_ms, retry_count, max_retries) == ("timed out", 200, 2, 5)
        # Cancelled at its deadline, not before: however late the loop reached the coroutine.
        assert wall > 0 and sender.reported_at[job_id] >= soon_monotonic - 0.01
    # The one that swallowed its cancel was cancelled again a second later.
    assert reports["stubborn"][5] >= 1_000_000_000
    # The attempt's own task sees the job's context.
    assert reports["in time"] == ("success", "in time", ("in time", "t.who", 2, "q", "steps-object"), True)
    assert reports["no limit"] == ("success", "no limit", ("no limit", "t.who", 2, "q", "steps-object"), True)
    assert all(p.released == 1 for p in permits.values())


def test_stop_cancels_running_coroutines_and_releases_their_permits(run):
    sender = Sender()
    ex = run(sender)
    FOREVER_STARTED.clear()
    permit = submit(ex, "z", "t.forever")
    assert FOREVER_STARTED.wait(30)
    ex.stop()
    assert permit.released == 1 and sender.reports == [] and ex.stopped()
    with pytest.raises(RuntimeError):
        submit(ex, "y", "t.double", (1,))
    ex.stop()  # a second stop, and a stop of an executor never started, do nothing
    AsyncTaskExecutor(sender, REGISTRY, None, 1, None).stop()


class FullFor(Sender):
    """A sender whose channel is always full for the reports of the jobs in `full_for`."""

    def __init__(self, full_for):
        super().__init__()
        self.full_for = full_for
        self.refused = set()

    def _report(self, *entry):
        if entry[1] in self.full_for:
            self.refused.add(entry[1])
            return False
        return super()._report(*entry)


def test_a_cancel_not_the_stops_while_an_attempt_offers_its_report_changes_nothing(run):
    """Another job cancelling every task on the loop reaches an attempt whose channel is full: its
    outcome is still reported once the channel has room."""
    sender = FullFor({"x"})
    ex = run(sender)
    submit(ex, "x", "t.double", (2,))
    wait_for(lambda: "x" in sender.refused, "the report to be offered", 10, every=0.01)

    def cancel_every_task():
        for task in asyncio.all_tasks():
            task.cancel()

    ex._loop.call_soon_threadsafe(cancel_every_task)
    time.sleep(0.1)  # offered again meanwhile
    sender.full_for = set()
    assert sender.wait(1) == [("success", "x", 4, True)]


def test_a_start_refused_as_timed_out_offers_its_time_out_without_blocking_the_loop(run):
    sender = Sender()
    ex = run(sender)
    late = submit(ex, "late", "t.double", (1,), permit=Permit(startable=False, timed_out=True, full=3))
    superseded = submit(ex, "gone", "t.double", (1,), permit=Permit(startable=False))
    # A channel that stays full holds up neither the loop nor the stop.
    stuck = submit(ex, "stuck", "t.double", (1,), permit=Permit(startable=False, timed_out=True, full=None))
    submit(ex, "ok", "t.double", (21,))
    assert sender.wait(1) == [("success", "ok", 42, True)]
    wait_for(lambda: late.refusal_sent and stuck.offers > 5, "the time-outs to be offered", 10, every=0.01)
    assert (late.offers, late.released, superseded.offers, superseded.released) == (4, 1, 0, 1)
    began = time.monotonic()
    ex.stop()
    assert time.monotonic() - began < 3 and stuck.released == 1 and not stuck.refusal_sent


def test_stop_is_bounded_and_an_attempt_it_cancels_reports_nothing(run, caplog):
    """The stop's cancel, whatever the coroutine does with it, reports nothing: one that swallows it is
    left after 5 s, and reports in flight are dropped."""
    sender = FullFor({"stuck"})
    ex = run(sender)
    permits = {job_id: submit(ex, job_id, task) for job_id, task in [
        ("forever", "t.forever"), ("stubborn", "t.stubborn"), ("shrug", "t.shrug"),
        ("fails", "t.fails_on_cancel")]}
    permits["stuck"] = submit(ex, "stuck", "t.double", (1,))
    permits["late"] = submit(ex, "late", "t.double", permit=Permit(startable=False, timed_out=True, full=None))
    wait_for(lambda: "stuck" in sender.refused and permits["late"].offers and
             STARTED >= {"forever", "stubborn", "shrug", "fails"}, "the coroutines to run", 10, every=0.01)
    began = time.monotonic()
    with caplog.at_level(logging.WARNING, logger="kestro"):
        ex.stop()
    took = time.monotonic() - began
    assert 4 < took < 5 + 1 + 2 and ex.stopped()
    assert sender.reports == []
    assert [r.getMessage() for r in caplog.records if "left" in r.getMessage()] == [
        "[kestro] 1 asynchronous task(s) still running when the worker stopped were left; their jobs stay "
        "claimed until the store recovers them"]
    # The one left is dropped with its loop: its permit comes back as its coroutine is closed.
    gc.collect()
    assert all(p.released == 1 for p in permits.values()), {j: p.released for j, p in permits.items()}


WAITING = []


async def waits_on_its_own():
    """Waits on an event nothing but its own frame holds."""
    event = asyncio.Event()
    WAITING.append((asyncio.get_running_loop(), weakref.ref(event)))
    await event.wait()
    return "woken"


REGISTRY["t.waits_on_its_own"] = waits_on_its_own


def test_a_coroutine_waiting_on_what_only_it_holds_is_not_collected_before_it_ends():
    """The loop holds a waiting task only weakly: the executor holds it until it ends, or a collection
    would close it mid-flight and its ending would never be reported."""
    sender = Sender()
    ex = AsyncTaskExecutor(sender, REGISTRY, None, 1, None)
    ex.start()
    try:
        WAITING.clear()
        permit = submit(ex, "w", "t.waits_on_its_own")
        wait_for(lambda: WAITING, "the coroutine to wait", 10, every=0.01)
        gc.collect()
        loop, event = WAITING[0][0], WAITING[0][1]()
        assert event is not None and permit.released == 0
        loop.call_soon_threadsafe(event.set)
        del event
        assert sender.wait(1)[0][:3] == ("success", "w", "woken")
    finally:
        ex.stop()
    assert permit.released == 1


BLOCK, BLOCKING = threading.Event(), threading.Event()


async def blocks_until_told():
    BLOCKING.set()
    BLOCK.wait(60)


REGISTRY["t.blocks_until_told"] = blocks_until_told


def test_a_loop_blocked_by_a_coroutine_is_let_go_within_the_bound(run, caplog):
    sender = Sender()
    ex = run(sender)
    BLOCK.clear()
    BLOCKING.clear()
    permit = submit(ex, "b", "t.blocks_until_told")
    assert BLOCKING.wait(30)
    thread = ex._thread
    ex.begin_stop()
    ex.begin_stop()
    assert not ex.stopped()
    began = time.monotonic()
    with caplog.at_level(logging.WARNING, logger="kestro"):
        assert ex.finish_stop(0.5) is False
    assert time.monotonic() - began < 0.5 + 1
    assert any("did not stop within 0.5s" in r.getMessage() for r in caplog.records)
    BLOCK.set()
    # Let go, the loop ends on its own once the coroutine lets it run. The stop's cancel never reached the
    # attempt, which reports how it ended.
    wait_for(lambda: not thread.is_alive(), "the loop's thread to end", 10)
    assert sender.reports == [("success", "b", None, True)] and permit.released == 1
    assert ex.stopped() and ex.finish_stop(1) is True  # nothing left to stop


def test_an_interrupt_in_the_stop_lets_the_bounded_join_finish_first(run):
    """A Ctrl-C landing in finish_stop's join is raised once the thread is joined: it never leaves the
    loop's thread running behind a stop that raised."""
    ex = run(Sender())
    BLOCK.clear()
    BLOCKING.clear()
    submit(ex, "b", "t.blocks_until_told")
    assert BLOCKING.wait(30)
    main = threading.get_ident()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        def interrupt_then_unblock():
            # In this order whatever the machine's load: the interrupt lands while the join still waits.
            signal.pthread_kill(main, signal.SIGINT)
            time.sleep(0.4)
            BLOCK.set()

        timer = threading.Timer(0.2, interrupt_then_unblock)
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            ex.finish_stop(30)
        timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
        BLOCK.set()
    assert ex.stopped() and ex._loop is None


def ms_from_now(seconds):
    return int((time.time() + seconds) * 1000)


@pytest.mark.parametrize("startable, steps", [(True, ["decode", "start", "body"]), (False, ["decode", "start"])])
def test_the_start_is_taken_as_the_last_step_before_the_body(run, startable, steps):
    seen = []
    sender = Sender()
    queue_ref = types.SimpleNamespace(
        _task_retry_filters=None, _serialize_result=lambda name, r: cloudpickle.dumps(r),
        _deserialize_payload=lambda name, p: seen.append("decode") or cloudpickle.loads(p),
    )
    ex = run(sender, queue_ref)
    REGISTRY["t.step"] = lambda: seen.append("body")
    try:
        permit = submit(ex, "s", "t.step", permit=Permit(startable, seen))
        submit(ex, "ok", "t.double", (21,))
        reports = {r[1]: r for r in sender.wait(1 + startable)}
    finally:
        del REGISTRY["t.step"]
    assert seen[:len(steps)] == steps and "body" not in seen[len(steps):]
    assert ("s" in reports) == startable and permit.released == 1


@pytest.mark.parametrize("task, payload", [("t.missing", cloudpickle.dumps(((), None))), ("t.double", b"not a pickle")])
@pytest.mark.parametrize("startable", [True, False])
def test_a_job_that_ends_before_its_body_takes_its_start_first(run, task, payload, startable):
    """No such task, a payload that does not decode: the failure stands only where the start gate lets
    the job start, so that it and an ending of the job as unstarted never both stand."""
    sender = Sender()
    ex = run(sender)
    permit = Permit(startable)
    ex.submit_job("x", task, payload, 0, 3, "q", permit)
    submit(ex, "ok", "t.double", (21,))
    reports = {r[1]: r for r in sender.wait(1 + startable)}
    assert permit.confirmed == 1 and permit.released == 1
    assert reports.get("x", ("nothing",))[0] == ("failure" if startable else "nothing")


@pytest.mark.parametrize("queue_ref", [None, types.SimpleNamespace(
    _task_retry_filters=None, _serialize_result=lambda name, r: cloudpickle.dumps(r),
    _deserialize_payload=lambda name, p: pytest.fail("an empty payload was decoded"))])
def test_an_empty_payload_calls_the_task_with_no_arguments(run, queue_ref):
    sender = Sender()
    ex = run(sender, queue_ref)
    ex.submit_job("e", "t.who", b"", 1, 4, "q", Permit())
    assert sender.wait(1) == [("success", "e", ("e", "t.who", 1, "q", "steps-object"), True)]


async def blocks_loop(seconds, then):
    time.sleep(seconds)  # the deadline timer cannot run meanwhile
    if then == "raise":
        raise Flaky("late")
    return "done"


REGISTRY["t.blocks_loop"] = blocks_loop


@pytest.mark.parametrize("then", ["return", "raise"])
def test_an_attempt_that_blocked_its_loop_past_the_deadline_ends_timed_out(run, then):
    sender = Sender()
    ex = run(sender)
    for job_id, seconds, limit in [("late", 0.6, 0.2), ("in time", 0.05, 30)]:
        ex.submit_job(job_id, "t.blocks_loop", cloudpickle.dumps(((seconds, then), None)), 0, 3, "q", Permit(),
                      deadline_ms=ms_from_now(limit), timeout_ms=int(limit * 1000))
    reports = {r[1]: r for r in sender.wait(2)}
    assert reports["late"][:3] == ("timed out", "late", 200)
    assert reports["in time"][0] == ("failure" if then == "raise" else "success")


# Work the coroutines below hand to threads: key -> {"start": t, "end": t, "outcome": ...}.
WORK = {}


def work(key, mode, seconds):
    WORK[key] = record = {"start": time.monotonic()}
    try:
        if mode == "block":
            time.sleep(seconds)  # one C call: a time-out lands only once it returns
        else:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                time.sleep(0.01)
        record["outcome"] = "ran out"
    except TaskTimeoutError:
        record["outcome"] = "timed out"
        raise
    finally:
        record["end"] = time.monotonic()


async def hands_over(how, key, mode, seconds):
    if how == "to_thread":
        return await asyncio.to_thread(work, key, mode, seconds)
    if how == "run_in_executor":
        return await asyncio.get_running_loop().run_in_executor(None, work, key, mode, seconds)
    # A task the coroutine starts works for the same attempt.
    return await asyncio.create_task(asyncio.to_thread(work, key, mode, seconds))


async def leaves_work(key, then):
    """Hands work to a thread without waiting for it, and ends once it has started there."""
    asyncio.get_running_loop().run_in_executor(None, work, key, "block", 2)
    while key not in WORK:
        await asyncio.sleep(0.005)
    if then == "raise":
        raise Flaky("gone")
    return "done"


REGISTRY.update({"t.hands_over": hands_over, "t.leaves_work": leaves_work})


@pytest.mark.parametrize("how, mode, seconds", [("to_thread", "loop", 10), ("run_in_executor", "loop", 10),
                                                ("sub-task", "loop", 10), ("to_thread", "block", 1.2)])
def test_work_handed_to_a_thread_is_stopped_at_the_deadline_and_the_attempt_waits_for_it(run, how, mode, seconds):
    sender = Sender()
    ex = run(sender)
    key = f"{how}-{mode}"
    permit = Permit()
    ex.submit_job(key, "t.hands_over", cloudpickle.dumps(((how, key, mode, seconds), None)), 0, 3, "q", permit,
                  deadline_ms=ms_from_now(0.3), timeout_ms=300)
    (report,) = sender.wait(1)
    assert report[:3] == ("timed out", key, 300)
    record = WORK[key]
    # Raised in its thread: at the deadline where Python runs, once the blocking call returned otherwise.
    assert record["outcome"] == "timed out"
    assert record["end"] - record["start"] < 5 if mode == "loop" else record["end"] - record["start"] >= seconds
    # Reported (so a retry may start) only once the work had returned.
    assert sender.reported_at[key] >= record["end"] and permit.released == 1


@pytest.mark.parametrize("then, kind, waits", [("raise", "failure", True), ("return", "success", False)])
def test_a_failed_attempt_waits_for_its_work_and_a_completed_one_does_not(run, then, kind, waits):
    sender = Sender()
    ex = run(sender)
    key = f"left-{then}"
    ex.submit_job(key, "t.leaves_work", cloudpickle.dumps(((key, then), None)), 0, 3, "q", Permit())
    (report,) = sender.wait(1)
    assert report[0] == kind
    wait_for(lambda: "end" in WORK.get(key, {}), "the work to end", 10, every=0.01)
    assert (sender.reported_at[key] >= WORK[key]["end"]) == waits


GATE = threading.Event()


def waits_at_gate(key):
    WORK[key] = "started"
    GATE.wait(60)


async def queues_work_and_fails(key, n):
    """Hands more work over than the default executor has threads, then fails."""
    for i in range(n):
        asyncio.get_running_loop().run_in_executor(None, waits_at_gate, f"{key}-{i}")
    while f"{key}-0" not in WORK:
        await asyncio.sleep(0.005)
    WORK[key] = "ended"
    raise Flaky("gone")


async def background_keeps_handing_over(key, seconds):
    """Leaves a task behind that calls asyncio.to_thread again and again, and fails."""
    async def background():
        WORK[key] = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                await asyncio.to_thread(time.sleep, 0.02)
                WORK[key].append(("ran", time.time()))
            except TaskTimeoutError:
                WORK[key].append(("timed out", time.time()))
            except asyncio.CancelledError:
                if asyncio.current_task().cancelling():
                    raise
                # Its work cancelled for it: never done by the worker.
                WORK[key].append(("cancelled", time.time()))

    BACKGROUND.append(asyncio.create_task(background()))
    await asyncio.sleep(0.05)
    raise Flaky("failed")


BACKGROUND = []
REGISTRY.update({"t.queues_work_and_fails": queues_work_and_fails,
                 "t.background_keeps_handing_over": background_keeps_handing_over})


def test_work_not_started_when_the_attempt_ends_is_waited_for_not_cancelled(run):
    sender = Sender()
    ex = run(sender)
    GATE.clear()
    n = 64  # more than the default executor's threads
    submit(ex, "q", "t.queues_work_and_fails", ("q", n))
    wait_for(lambda: WORK.get("q") == "ended", "the attempt to end", 10, every=0.01)
    # The work already running holds the report back until it returns, and so does the work queued behind it.
    time.sleep(0.2)
    assert sender.reports == []
    GATE.set()
    (report,) = sender.wait(1)
    assert report[0] == "failure"
    assert all(f"q-{i}" in WORK for i in range(n))


@pytest.mark.parametrize("timeout", [1.5, None])
def test_work_handed_over_after_the_attempt_ended_is_not_its_own(run, timeout):
    """A failed attempt whose task left behind keeps calling asyncio.to_thread is reported at once and
    frees its permit; that later work runs as work from outside any job, not under the ended attempt's
    deadline."""
    sender = Sender()
    ex = run(sender)
    key = f"bg-{timeout}"
    permit = Permit()
    began = time.monotonic()
    deadline = ms_from_now(timeout or 1.5)
    ex.submit_job(key, "t.background_keeps_handing_over", cloudpickle.dumps(((key, 3), None)), 0, 3, "q", permit,
                  deadline_ms=deadline if timeout else None, timeout_ms=int((timeout or 0) * 1000))
    (report,) = sender.wait(1)
    assert report[:2] == ("failure", key) and "Flaky: failed" in report[2]
    assert sender.reported_at[key] - began < 1.5 and permit.released == 1
    # The work goes on past the deadline of the attempt that left it, untouched by it.
    wait_for(lambda: BACKGROUND[-1].done(), "the task left behind to end", 30)
    assert BACKGROUND[-1].exception() is None
    outcomes = [outcome for outcome, _ in WORK[key]]
    assert "timed out" not in outcomes and "cancelled" not in outcomes
    assert any(outcome == "ran" and at > deadline / 1000 + 0.1 for outcome, at in WORK[key]), WORK[key]


def test_work_belongs_to_its_own_attempt_only(run):
    """Two attempts hand work over at once: one's deadline stops its own work, not the other's, and work
    handed over from outside any job runs unwatched."""
    sender = Sender()
    ex = run(sender)
    # A second for the short one's work to reach a thread (work whose deadline has passed then is not run);
    # the others' work runs on past it.
    ex.submit_job("short", "t.hands_over", cloudpickle.dumps((("to_thread", "short", "loop", 10), None)), 0, 3, "q",
                  Permit(), deadline_ms=ms_from_now(1), timeout_ms=1000)
    ex.submit_job("long", "t.hands_over", cloudpickle.dumps((("to_thread", "long", "loop", 3), None)), 0, 3, "q",
                  Permit(), deadline_ms=ms_from_now(60), timeout_ms=60_000)
    outside = asyncio.run_coroutine_threadsafe(asyncio.to_thread(work, "outside", "loop", 3), ex._loop)
    reports = {r[1]: r for r in sender.wait(2)}
    outside.result(timeout=30)
    assert reports["short"][0] == "timed out" and reports["long"][0] == "success"
    assert {key: WORK[key]["outcome"] for key in ("short", "long", "outside")} == {
        "short": "timed out", "long": "ran out", "outside": "ran out"}


def test_stop_cancels_an_attempt_waiting_for_its_work(run):
    sender = Sender()
    ex = run(sender)
    permit = Permit()
    # A second for its work to reach a thread: work whose deadline has passed by then is not run.
    ex.submit_job("w", "t.hands_over", cloudpickle.dumps((("to_thread", "w", "block", 5), None)), 0, 3, "q",
                  permit, deadline_ms=ms_from_now(1), timeout_ms=1000)
    # Its work runs on, and its coroutine, cancelled at the deadline, is no longer watched: it waits for the work.
    wait_for(lambda: "w" in WORK and not ex._attempts, "the attempt to wait for its work", 10, every=0.01)
    assert "end" not in WORK["w"]
    ex.stop()
    assert sender.reports == [] and permit.released == 1


def test_thread_watch_call():
    """The native step under the handed-over work: the call, its return and the end of its watch."""
    assert "_ThreadWatch" not in k.__all__
    watch = k._ThreadWatch()
    try:
        assert watch.call(ms_from_now(30), 30_000, "j", "t", lambda a, b=0: (a, b), 1, b=2) == (1, 2)
        assert watch.call(None, 0, "j", "t", lambda: "unwatched") == "unwatched"
        ran = []
        with pytest.raises(TaskTimeoutError, match="job timed out after 300ms"):
            watch.call(ms_from_now(-1), 300, "j", "t", ran.append, 1)  # its time ran out before it started
        assert ran == []
        # One C call: the time-out raised at 0.2 s, and again at 1.2 s, lands nowhere; the call then ends
        # timed out, and nothing of it is left to reach the thread's next work.
        with pytest.raises(TaskTimeoutError):
            watch.call(ms_from_now(0.2), 200, "j", "t", time.sleep, 1.5)
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            pass

        def swallows():
            try:
                work("swallows", "loop", 10)
            except TaskTimeoutError:
                raise ValueError("mine")

        with pytest.raises(TaskTimeoutError) as caught:
            watch.call(ms_from_now(0.2), 200, "j", "t", swallows)
        assert isinstance(caught.value.__cause__, ValueError)
        with pytest.raises(TypeError, match="at least 5 positional arguments"):
            watch.call(1, 2)
    finally:
        watch.close()
