"""The package's asynchronous executor: outcomes reach the sender, the permit is always released."""
import asyncio
import threading
import time
import types

import cloudpickle
import pytest

from kestro.async_support.executor import AsyncTaskExecutor
from kestro.context import current_job
from kestro.exceptions import TaskCancelledError
from kestro.steps.errors import StepSleepSignal


class Sender:
    """Records reports; refuses the first `full` of them as a full channel would."""

    def __init__(self, full=0):
        self.full = full
        self.reports = []
        self.done = threading.Condition()

    def _report(self, *entry):
        with self.done:
            if self.full:
                self.full -= 1
                return False
            self.reports.append(entry)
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
    def __init__(self, startable=True):
        self.released = 0
        self.startable = startable

    def confirm_start(self):
        return self.startable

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


async def forever():
    FOREVER_STARTED.set()
    await asyncio.Event().wait()


async def stubborn():
    """Swallows the first cancel and waits on."""
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        pass
    await asyncio.Event().wait()


async def shrug():
    """Swallows the cancel and returns as if it had finished."""
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        return "done anyway"


REGISTRY = {"t.double": double, "t.who": who, "t.fail": fail, "t.cancelled": cancelled, "t.sleep": sleeper,
            "t.forever": forever, "t.stubborn": stubborn, "t.shrug": shrug, "mod.plain": lambda: "sync"}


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
               submit(ex, "d", "t.sleep"), submit(ex, "e", "__main__.plain"), submit(ex, "f", "t.missing")]
    reports = {r[1]: r for r in sender.wait(6)}
    assert reports["a"] == ("success", "a", 42, True)
    assert reports["b"] == ("success", "b", ("b", "t.who", 1, "q", "steps-object"), True)
    assert reports["c"] == ("cancelled", "c")
    assert reports["d"] == ("slept", "d", 1_700_000_000_000)
    assert reports["e"] == ("success", "e", "sync", True)
    assert reports["f"][0] == "failure" and "task 't.missing' not registered" in reports["f"][2]
    assert [p.released for p in permits] == [1] * 6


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
        assert wall >= 150_000_000
    # The one that swallowed its cancel was cancelled again a second later.
    assert reports["stubborn"][5] >= 1_000_000_000
    # The attempt's own task sees the job's context.
    assert reports["in time"] == ("success", "in time", ("in time", "t.who", 2, "q", "steps-object"), True)
    assert reports["no limit"] == ("success", "no limit", ("no limit", "t.who", 2, "q", "steps-object"), True)
    assert all(p.released == 1 for p in permits.values())


def test_stop_cancels_running_coroutines_and_releases_their_permits(run):
    sender = Sender()
    ex = run(sender)
    permit = submit(ex, "z", "t.forever")
    assert FOREVER_STARTED.wait(30)
    ex.stop()
    assert permit.released == 1 and sender.reports == []
    with pytest.raises(RuntimeError):
        submit(ex, "y", "t.double", (1,))
