"""Runs the worker's asynchronous tasks on an asyncio loop in a thread of its own.

The native pool hands each job over with submit_job, holding one of its async permits; the coroutine
owns that permit and releases it however it ends. Outcomes go back through the worker's result
sender, whose try_report_* calls never block: a full result channel is retried after yielding to the
loop, because waiting while holding the interpreter lock would stall the worker's result loop.

A job with a deadline is cancelled at the deadline, and again every second while it goes on (a
coroutine may swallow the cancel); the attempt then ends as timed out, whatever the task did with the
cancel. One timer serves every running attempt: it is set for the earliest of their deadlines.
"""
import asyncio
import inspect
import logging
import sys
import threading
import time

import cloudpickle

from kestro import context
from kestro._payload import call_arguments
from kestro._registry import find_task
from kestro._retry import should_retry
from kestro.exceptions import TaskCancelledError
from kestro.steps.errors import StepSleepSignal
from kestro.task_errors import encode_from_parts

_log = logging.getLogger("kestro")

# How long to yield before offering a result to a full channel again.
_REPORT_RETRY_SECONDS = 0.005
# How long stop() lets cancelled tasks end (one that ignores its cancel is left to the loop's close).
_STOP_WAIT_SECONDS = 5.0
# How long a task that swallowed the cancel of its deadline runs before it is cancelled again.
_CANCEL_AGAIN_SECONDS = 1.0
# A timer may run a little before its time on the loop's clock.
_CLOCK_SLACK_SECONDS = 0.001


class AsyncTaskExecutor:
    def __init__(self, result_sender, task_registry, queue_ref, concurrency, worker_steps):
        self._sender = result_sender
        self._registry = task_registry
        self._queue_ref = queue_ref
        self.concurrency = max(int(concurrency), 1)
        self._worker_steps = worker_steps
        self._loop = None
        self._thread = None
        self._lock = threading.Lock()
        # Touched only on the loop's thread: the running attempts that have a deadline, by their task,
        # and the timer of the next look at them.
        self._attempts = {}
        self._scan_at = None
        self._scan_handle = None

    def start(self):
        with self._lock:
            if self._thread is not None:
                raise RuntimeError("AsyncTaskExecutor is already started")
            loop = asyncio.new_event_loop()
            ready = threading.Event()
            # A timer of an earlier loop never runs on this one.
            self._attempts, self._scan_at, self._scan_handle = {}, None, None

            def run():
                asyncio.set_event_loop(loop)
                loop.call_soon(ready.set)
                loop.run_forever()

            thread = threading.Thread(target=run, name="kestro-async-executor", daemon=True)
            # Kept before the thread starts: a Ctrl-C landing in the waits below leaves a thread
            # that stop() still finds.
            self._loop, self._thread = loop, thread
            thread.start()
            ready.wait()

    def stop(self):
        """Cancels what is still running, stops the loop and joins its thread. Jobs cut short here
        report nothing: they stay claimed and the store's maintenance recovers them."""
        with self._lock:
            loop, thread = self._loop, self._thread
            self._loop = self._thread = None
        if loop is None:
            return
        if thread.ident is not None:  # else a start() cut short never started it
            asyncio.run_coroutine_threadsafe(_cancel_all(), loop).result()
            loop.call_soon_threadsafe(loop.stop)
            thread.join()
        loop.close()

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, deadline_ms=None,
                   timeout_ms=0):
        """deadline_ms: when the attempt's time runs out (Unix ms), None for never; timeout_ms: the job's
        time limit, named in the time-out's error."""
        loop = self._loop
        if loop is None:
            raise RuntimeError("AsyncTaskExecutor is not running")
        asyncio.run_coroutine_threadsafe(
            self._run(job_id, task_name, bytes(payload), retry_count, max_retries, queue, permit, deadline_ms,
                      timeout_ms),
            loop,
        )

    async def _run(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, deadline_ms=None,
                   timeout_ms=0):
        start = time.monotonic_ns()
        try:
            # The pool checked the job before handing it over; the loop may reach it much later.
            if not permit.confirm_start():
                return
            context._set_context(job_id, task_name, retry_count, queue, None, self._worker_steps)
            attempt = None
            try:
                if deadline_ms is None:
                    result = await self._call(task_name, payload)
                else:
                    # The task is watched only while it is inside the call: a cancel of the deadline always
                    # lands there, never in the reporting below.
                    me = asyncio.current_task()
                    attempt = self._watch(me, deadline_ms, task_name, job_id, timeout_ms)
                    try:
                        result = await self._call(task_name, payload)
                    finally:
                        del self._attempts[me]
            except (asyncio.CancelledError, GeneratorExit):
                if attempt is None or not attempt.fired:
                    # Cut short by stop() (or its coroutine closed with the loop): no outcome.
                    raise
                await self._report_timed_out(job_id, task_name, timeout_ms, retry_count, max_retries, start)
                return
            except BaseException as exc:  # noqa: B902 - every ending of a task is an outcome
                if attempt is not None and attempt.fired:
                    await self._report_timed_out(job_id, task_name, timeout_ms, retry_count, max_retries, start)
                    return
                await self._report_exception(exc, job_id, task_name, retry_count, max_retries, start)
                return
            finally:
                context._clear_context()
            if attempt is not None and attempt.fired:
                # It swallowed the cancel and returned: its time had run out all the same.
                await self._report_timed_out(job_id, task_name, timeout_ms, retry_count, max_retries, start)
                return
            data = self._encode(task_name, result)
            await self._report("try_report_success", job_id, task_name, data, _elapsed(start), retry_count)
        except (asyncio.CancelledError, GeneratorExit):
            raise
        except Exception as exc:
            # Encoding the result failed: that is the task's failure too.
            await self._report_exception(exc, job_id, task_name, retry_count, max_retries, start)
        finally:
            permit.release()

    def _watch(self, task, deadline_ms, task_name, job_id, timeout_ms):
        loop = task.get_loop()
        attempt = _Attempt(loop.time() + max(deadline_ms / 1000 - time.time(), 0), task_name, job_id, timeout_ms)
        self._attempts[task] = attempt
        if self._scan_at is None or attempt.due < self._scan_at:
            self._scan_later(loop, attempt.due)
        return attempt

    def _scan_later(self, loop, at):
        if self._scan_handle is not None:
            self._scan_handle.cancel()
        self._scan_at = at
        self._scan_handle = loop.call_at(at, self._scan, loop)

    def _scan(self, loop):
        self._scan_at = self._scan_handle = None
        now = loop.time()
        for task, attempt in list(self._attempts.items()):
            if attempt.due > now + _CLOCK_SLACK_SECONDS:
                continue
            if not attempt.fired:
                _log.warning("[kestro] Task %s[%s] exceeded its %sms timeout; cancelling it", attempt.task_name,
                             attempt.job_id, attempt.timeout_ms)
            attempt.fired = True
            attempt.due = now + _CANCEL_AGAIN_SECONDS
            task.cancel()
        if self._attempts:
            self._scan_later(loop, min(a.due for a in self._attempts.values()))

    async def _call(self, task_name, payload):
        fn = find_task(self._registry, task_name)
        args, kwargs = call_arguments(self._decode(task_name, payload))
        result = fn(*args, **kwargs)
        if inspect.isawaitable(result):
            result = await result
        return result

    def _decode(self, task_name, payload):
        if self._queue_ref is None:
            return cloudpickle.loads(payload)
        return self._queue_ref._deserialize_payload(task_name, payload)

    def _encode(self, task_name, result):
        if self._queue_ref is None:
            return cloudpickle.dumps(result)
        return self._queue_ref._serialize_result(task_name, result)

    async def _report_exception(self, exc, job_id, task_name, retry_count, max_retries, start):
        wall = _elapsed(start)
        if isinstance(exc, StepSleepSignal) and isinstance(getattr(exc, "wake_at", None), int):
            await self._report("try_report_slept", job_id, task_name, exc.wake_at, wall, retry_count)
            return
        if isinstance(exc, TaskCancelledError):
            await self._report("try_report_cancelled", job_id, task_name, wall, retry_count)
            return
        error = encode_from_parts(type(exc), exc, exc.__traceback__)
        filters = getattr(self._queue_ref, "_task_retry_filters", None)
        retry = should_retry(exc, filters, task_name)
        _log.error("[kestro] Task %s[%s] failed: %s", task_name, job_id, error)
        await self._report(
            "try_report_failure", job_id, task_name, error, retry_count, max_retries, wall, retry
        )

    async def _report_timed_out(self, job_id, task_name, timeout_ms, retry_count, max_retries, start):
        await self._report(
            "try_report_timed_out", job_id, task_name, timeout_ms, retry_count, max_retries, _elapsed(start)
        )

    async def _report(self, method, *args):
        report = getattr(self._sender, method)
        while not report(*args):
            await asyncio.sleep(_REPORT_RETRY_SECONDS)


class _Attempt:
    """A running attempt with a deadline: when to cancel it (again), and whether its deadline has passed."""

    __slots__ = ("due", "fired", "task_name", "job_id", "timeout_ms")

    def __init__(self, due, task_name, job_id, timeout_ms):
        self.due = due  # on the loop's clock
        self.fired = False
        self.task_name = task_name
        self.job_id = job_id
        self.timeout_ms = timeout_ms


async def _cancel_all():
    me = asyncio.current_task()
    tasks = [t for t in asyncio.all_tasks() if t is not me]
    for task in tasks:
        task.cancel()
    # Let them end while the loop still runs: a task left pending is closed when the loop goes.
    if tasks:
        await asyncio.wait(tasks, timeout=_STOP_WAIT_SECONDS)
    await asyncio.gather(*tasks, return_exceptions=True)


def _elapsed(start):
    return min(time.monotonic_ns() - start, sys.maxsize)
