"""Runs the worker's asynchronous tasks on an asyncio loop in a thread of its own.

How an attempt ends and what each ending reports is the first table of kestro/endings_and_stops.md;
this module follows it.

The native pool hands each job over with submit_job, holding one of its async permits; the coroutine
owns that permit and releases it however it ends. Outcomes go back through the worker's result
sender, whose try_report_* calls never block: a full result channel is retried after yielding to the
loop, because waiting while holding the interpreter lock would stall the worker's result loop. The
time-out of a job whose start the pool refuses at its start gate is offered the same way.

A job with a deadline is cancelled at the deadline, and again every second while it goes on (a coroutine
may swallow the cancel), unless it is still handling the cancel (suspended in the except or finally it
opened, awaiting its cleanup, or awaiting a task, a gather or an async generator that is), which then runs
to its end (the tasks it awaited as its time ran out finish theirs before the attempt ends: a gather lets
its coroutine go on once the first of them ended); the attempt then ends as timed out, whatever the task did with the cancel. One
timer serves every running attempt: it is set for the earliest of their deadlines. An attempt that
returns or raises past its deadline (a coroutine that blocked the loop, so that the timer could not run)
ends as timed out too, and so does one whose result's pickling ends past it. A CancelledError that is
neither the deadline's nor the stop's is the task's own: it fails the attempt like any exception.

Work a coroutine hands to the loop's default executor (asyncio.to_thread, run_in_executor(None, ...))
while its attempt runs belongs to that attempt: it runs under the attempt's deadline in its thread, as a
synchronous job of the native pool does, and an attempt that may run again (timed out, failed, ...) is
reported only once that work has returned, started or not, so that no retry runs beside it. The worker
never cancels that work; the deadline's cancel of the coroutine cancels the asyncio future it awaits, as
asyncio does, so a future other coroutines await too is theirs to keep with asyncio.shield. The deadline
bounds the wait, as work not yet started at the deadline never calls its function. Work handed over while
the coroutine handles its time-out (in the except or finally it opened) is that coroutine's cleanup: it
runs to its end without a deadline, and is waited for as the rest. Work handed over once
the attempt has ended (by a task it left running) is work from outside any job. Once its ending is
decided, an attempt reports it whatever cancel reaches it while it waits for that work or offers its
report, the stop's alone excepted.

The loop can end under the worker: a task (one a coroutine left running, or an attempt whose result
fails to pickle) raising SystemExit or KeyboardInterrupt ends run_forever, and so does a loop.stop()
that is not the stop's. That ending is kept: submit_job hands no job to the ended loop (it returns
False, and the pool gives the job back unstarted), and raise_if_ended, which the worker calls every
turn, raises it. The attempts that began on the loop report nothing and stay claimed; those handed to it
that never began (take_never_begun) go back unstarted too.

Once the worker's stop has begun (as its drain starts, before anything here is cancelled) no attempt
begins: the pool's start gate (permit.confirm_start) turns away every job that reaches it, and a job
whose coroutine ends without reaching it (cut by the stop before it began, or dropped with the loop)
is turned away as its permit is let go. Neither reports anything; the worker hands them back to the
store, no attempt counted. The stop (begin_stop, then finish_stop; stop() does both) cancels every task
on the loop: an attempt that cancel reaches reports nothing, whatever it does with it, and stays
claimed for the store's recovery. Tasks get up to 5 s to end; those still running then are left, and the loop stops. The loop's
thread is joined for a bounded time: a coroutine blocking the loop lets it go on as a daemon. The
attempts' thread work is interrupted by the stop (asyncio.CancelledError in its thread, again every
second) and not waited for; it runs in daemon threads, so the process can exit whatever it does. While
it runs the worker keeps its registry row, so its job is not taken over.

An attempt's body counts as its attempt's work too, from its start until its call returns or raises, or
the loop's thread ends: a coroutine blocking a loop the stop let go keeps its job the same way. The jobs
handed to such a loop whose attempt never began are taken back (take_never_begun) and never begin.
"""
import asyncio
import concurrent.futures
import contextlib
import contextvars
import inspect
import logging
import queue
import sys
import threading
import time

import cloudpickle

from kestro import _kestro, context
from kestro._payload import payload_arguments
from kestro._registry import find_task
from kestro._retry import should_retry
# The runner of the sync slots' unmarked coroutines, imported with the worker rather than by the first job
# that needs it: an import inside a job runs under that job's deadline while the other slots wait on it.
from kestro.async_support import unmarked  # noqa: F401
from kestro.exceptions import TaskCancelledError, TaskTimeoutError
from kestro.steps.errors import StepSleepSignal
from kestro.task_errors import encode_from_parts

_log = logging.getLogger("kestro")

# How long to yield before offering a result to a full channel again.
_REPORT_RETRY_SECONDS = 0.005
# How long the stop lets cancelled tasks end (one that ignores its cancel is left to the loop's close).
_STOP_WAIT_SECONDS = 5.0
# How long stop() joins the loop's thread once the loop was told to stop (a task blocking the loop
# holds it): a thread still running then is let go.
_JOIN_SECONDS = 1.0
# How long a task that swallowed the cancel of its deadline runs before it is cancelled again.
_CANCEL_AGAIN_SECONDS = 1.0
# What the deadline's cancel raises in a coroutine.
_CANCELS = (asyncio.CancelledError,)
# What a coroutine handles while it cleans up after its time-out: the cancel, or the time-out of the work it
# handed to a thread.
_TIME_OUTS = (asyncio.CancelledError, TaskTimeoutError)
# A timer may run a little before its time on the loop's clock.
_CLOCK_SLACK_SECONDS = 0.001

# The attempt whose coroutine (or a task it started) is running; the default executor reads it as work is
# handed over, on the loop's thread.
_current_attempt = contextvars.ContextVar("kestro_attempt", default=None)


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
        # Every attempt's task while it runs. The loop holds a task only weakly while it waits: one that
        # waits on something only it refers to would be collected mid-flight, its ending never reported.
        self._running = set()
        self._scan_at = None
        self._scan_handle = None
        self._thread_watch = None
        self._loop_ended = None
        # What ended the loop when the stop did not (its description and the exception, if any), and
        # whether it ended other than by the stop's own loop.stop() (so before or during the stop).
        self._ended_by = None
        self._died = False
        # The stop let the loop go while a task blocked it.
        self._let_go = False
        # The permits of the jobs handed to the loop, by id, until their task ends: those whose attempt
        # never began (their start never asked) go back unstarted should the loop end or be let go.
        self._not_begun = {}

    def start(self):
        with self._lock:
            if self._thread is not None:
                raise RuntimeError("AsyncTaskExecutor is already started")
            loop = asyncio.new_event_loop()
            self._thread_watch = _kestro._ThreadWatch()
            loop.set_default_executor(_AttemptThreads(self._thread_watch))
            ready = threading.Event()
            # Waited for in place of a join: an interrupted Thread.join may take a running thread for ended.
            ended = self._loop_ended = threading.Event()
            # A timer of an earlier loop never runs on this one.
            self._attempts, self._scan_at, self._scan_handle = {}, None, None
            self._running = set()
            self._stop_begun = self._stopping = self._left_logged = False
            self._stop_waiter = None
            self._ended_by = None
            self._died = False
            self._let_go = False
            self._not_begun = {}
            watch = self._thread_watch

            def run():
                ended_by = None
                try:
                    asyncio.set_event_loop(loop)
                    loop.call_soon(ready.set)
                    loop.run_forever()
                except BaseException as exc:  # noqa: B902 - a task's SystemExit or KeyboardInterrupt ends the loop
                    ended_by = exc
                finally:
                    try:
                        # Kept before the ending shows: whoever sees the loop ended finds what ended it.
                        self._loop_ending(ended_by)
                    finally:
                        # Nothing runs on this loop any more: no attempt's body keeps its job now.
                        watch.end_bodies()
                        ended.set()
                        ready.set()

            thread = threading.Thread(target=run, name="kestro-async-executor", daemon=True)
            # Kept before the thread starts: a Ctrl-C landing in the waits below leaves a thread
            # that the stop still finds.
            self._loop, self._thread = loop, thread
            thread.start()
            ready.wait()

    def _loop_ending(self, exc):
        """On the loop's thread as run_forever ends, by `exc` or by a loop.stop(): an ending the stop did
        not ask for is kept for raise_if_ended, once the stop has begun it is only logged."""
        if exc is None and self._stopping:
            return  # the stop's own loop.stop()
        self._died = True
        if exc is None:
            what = "loop.stop() was called outside the worker's stop"
        else:
            what = f"a task raised {type(exc).__name__}" + (f": {exc}" if str(exc) else "")
        with self._lock:
            during_stop = self._stop_begun
            if not during_stop:
                self._ended_by = (what, exc)
        if during_stop:
            _log.warning("[kestro] the async executor's event loop ended during the worker's stop: %s", what)
        else:
            _log.error("[kestro] the async executor's event loop stopped: %s; the worker stops, and the jobs its "
                       "coroutines were running stay claimed until the store recovers them", what)

    def raise_if_ended(self):
        """Raises RuntimeError, naming what ended it (the exception as its cause), once the loop has ended
        without the stop asking: a worker whose loop died can run no more coroutines."""
        ended_by = self._ended_by
        if ended_by is not None:
            what, exc = ended_by
            raise RuntimeError(f"the async executor's event loop stopped: {what}") from exc

    def take_never_begun(self):
        """Once the loop has ended, or the stop has let it go: the permits of the jobs handed to it, among
        which those whose attempt never began (their start never asked) are given back unstarted by the
        worker. Empty while the loop runs."""
        with self._lock:
            loop, ended, let_go = self._loop, self._loop_ended, self._let_go
        if let_go:
            # The loop's thread still runs a task: its tasks are left as they are (the worker marks the
            # permits it takes, so that none of those jobs begins should the loop get to it).
            permits, self._not_begun = list(self._not_begun.values()), {}
            return permits
        if ended is None or not ended.is_set():
            return []
        permits, self._not_begun = list(self._not_begun.values()), {}
        # Taken up, but their task never ran a step: closed here, unstarted.
        for task in asyncio.all_tasks(loop):
            coro = task.get_coro()
            if _never_began(coro) and coro.cr_code is AsyncTaskExecutor._run.__code__:
                permits.append(coro.cr_frame.f_locals["permit"])
                coro.close()
        return permits

    def stop(self):
        """Cancels what is still running, gives it up to 5 s to end, stops the loop and joins its thread
        (a further second at most). Jobs cut short here report nothing: they stay claimed and the store's
        maintenance recovers them."""
        self.begin_stop()
        ended = self._loop_ended
        if ended is not None and not self.stopped():
            # The loop's own wait, counted from here: a loop blocked meanwhile is stopped by finish_stop.
            ended.wait(_STOP_WAIT_SECONDS)
        self.finish_stop(_JOIN_SECONDS)

    def begin_stop(self):
        """Starts the stop and returns at once: every task on the loop is cancelled (the stop's cancel,
        after which an attempt reports nothing, whatever it does), and once they have ended, or 5 s
        later, the loop stops. A second call, or one before start(), does nothing."""
        with self._lock:
            loop, thread, watch = self._loop, self._thread, self._thread_watch
            if loop is None or self._stop_begun:
                return
            self._stop_begun = True
        if thread.ident is not None:  # a start() cut short never started it
            with contextlib.suppress(RuntimeError):  # closed meanwhile by finish_stop
                loop.call_soon_threadsafe(self._cancel_all, loop)
        # After the cancel is queued: an attempt learns of its interrupted work only on the loop, once the
        # stop's cancel has decided its ending.
        watch.stop()

    def stopped(self):
        """Whether the loop's thread has ended (or never ran)."""
        with self._lock:
            thread, ended = self._thread, self._loop_ended
        return thread is None or thread.ident is None or ended.is_set()

    def finish_stop(self, timeout):
        """Ends the stop: a loop still running is stopped now (its tasks cancelled again, not waited for),
        and its thread joined for up to `timeout` seconds. The loop is closed once its thread has ended;
        a thread still running then (a coroutine blocking it) is let go, as the daemon it is. True when
        the thread was joined. A KeyboardInterrupt landing in the join does not cut the bounded join
        short: it is raised once the thread is joined or let go."""
        with self._lock:
            loop, thread, watch, ended = self._loop, self._thread, self._thread_watch, self._loop_ended
            self._stop_begun = True
        if loop is None:
            return True
        interrupted = None
        try:
            if thread.ident is not None and not ended.is_set():
                with contextlib.suppress(RuntimeError):
                    loop.call_soon_threadsafe(self._stop_now, loop)
            watch.stop()  # the thread work of a stop that skipped begin_stop (cut short)
            if thread.ident is not None and not ended.is_set():
                end = time.monotonic() + max(timeout, 0)
                while True:
                    try:
                        while not ended.is_set() and (left := end - time.monotonic()) > 0:
                            ended.wait(left)
                        break
                    except KeyboardInterrupt as exc:
                        interrupted = exc
        finally:
            joined = thread.ident is None or ended.is_set()
            with self._lock:
                if self._thread is thread:
                    self._loop = self._thread = self._thread_watch = self._loop_ended = None
            if joined:
                if thread.ident is not None:
                    try:
                        thread.join(_JOIN_SECONDS)  # past its loop: on its way out
                    except KeyboardInterrupt as exc:
                        interrupted = exc
                if self._died:
                    self._drop_tasks_of_ended_loop(loop)
                self._not_begun = {}
                # Work still running in the default executor's threads goes on, watched until it returns.
                loop.close()
                watch.close()
                # The tasks left pending go with the loop (their coroutines closed, their permits back).
                self._stop_waiter = None
                self._running = set()
            else:
                self._let_go = True
                _log.warning("[kestro] the async executor's loop did not stop within %ss of being told to (a task "
                             "blocks it); its thread is left to end on its own", timeout)
        if interrupted is not None:
            raise interrupted
        return joined

    def _drop_tasks_of_ended_loop(self, loop):
        """After a loop ended on its own (its thread gone): the tasks it left pending go with it, never
        cancelled. A coroutine that never began is closed unstarted (its job went back); the attempts that
        began are left, said once."""
        left = 0
        for task in asyncio.all_tasks(loop):
            task._log_destroy_pending = False
            coro = task.get_coro()
            if _never_began(coro):
                coro.close()
            elif task in self._running:
                left += 1
        if left and not self._left_logged:
            self._left_logged = True
            _log.warning("[kestro] %d asynchronous task(s) running when the event loop stopped were left; their "
                         "jobs stay claimed until the store recovers them", left)

    def _cancel_all(self, loop):
        """On the loop's thread: the stop's cancel of every task, then the loop stopped once they ended."""
        self._stopping = True
        tasks = asyncio.all_tasks(loop)
        for task in tasks:
            task.cancel()
        if not tasks:
            loop.stop()
            return
        self._stop_waiter = loop.create_task(self._stop_once_ended(loop, tasks))

    async def _stop_once_ended(self, loop, tasks):
        await asyncio.wait(tasks, timeout=_STOP_WAIT_SECONDS)
        self._leave(loop)
        loop.stop()

    def _stop_now(self, loop):
        """On the loop's thread: the stop's cancel again, and the loop stopped without waiting for it."""
        self._stopping = True
        self._leave(loop)
        for task in asyncio.all_tasks(loop):
            task.cancel()
        loop.stop()

    def _leave(self, loop):
        """The tasks still pending as the loop stops are left to its close: said once, not per task."""
        left = [t for t in asyncio.all_tasks(loop) if t is not self._stop_waiter]
        for task in left:
            # Logged here as one line; their coroutines are closed (no outcome) once they are dropped.
            task._log_destroy_pending = False
        if left and not self._left_logged:
            self._left_logged = True
            _log.warning("[kestro] %d asynchronous task(s) still running when the worker stopped were left; "
                         "their jobs stay claimed until the store recovers them", len(left))

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, deadline_ms=None,
                   timeout_ms=0, namespace=None):
        """Hands the job to the loop: True once it is on its way there, False (and nothing sent) when the
        loop has ended, so that the job goes back unstarted. deadline_ms: when the attempt's time runs out
        (Unix ms), None for never; timeout_ms: the job's time limit, named in the time-out's error;
        namespace: the job's queue namespace, as current_job() shows it."""
        with self._lock:
            loop, ended = self._loop, self._loop_ended
        if loop is None:
            raise RuntimeError("AsyncTaskExecutor is not running")
        if ended.is_set() or not loop.is_running():
            return False
        # Kept until the loop takes it up: a loop that ends first leaves it unstarted.
        self._not_begun[id(permit)] = permit
        # The coroutine is made on the loop: a call the loop never runs leaves no coroutine never awaited.
        try:
            loop.call_soon_threadsafe(self._begin, job_id, task_name, bytes(payload), retry_count, max_retries,
                                      queue, permit, deadline_ms, timeout_ms, namespace)
        except RuntimeError:
            self._not_begun.pop(id(permit), None)
            if loop.is_closed():  # closed by the stop meanwhile
                return False
            raise
        return True

    def _begin(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, deadline_ms, timeout_ms,
               namespace=None):
        args = (job_id, task_name, payload, retry_count, max_retries, queue, permit, deadline_ms, timeout_ms,
                namespace)
        began = []
        task = asyncio.get_running_loop().create_task(self._run(*args, began=began))
        task.add_done_callback(lambda task: self._begin_again(task, began, args))

    def _begin_again(self, task, began, args):
        """A task cancelled before its first step never ran its coroutine: nothing would report its job. A
        cancel that is not the stop's (another job cancelling every task on the loop) changes nothing, and
        the attempt begins all the same; the stop's leaves it to its permit, which hands the job back."""
        if not began and task.cancelled() and not self._stopping:
            self._begin(*args)

    async def _run(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, deadline_ms=None,
                   timeout_ms=0, namespace=None, began=None):
        if began is not None:
            began.append(True)
        start = time.monotonic_ns()
        attempt = _Attempt(job_id, task_name, deadline_ms, timeout_ms)
        # This task's context is its own: tasks it starts inherit the attempt, other jobs never see it.
        _current_attempt.set(attempt)
        me = asyncio.current_task()
        self._running.add(me)
        try:
            if self._stopping:
                return  # reached after the stop's cancel: never began, and its permit hands the job back
            context._set_context(job_id, task_name, retry_count, queue, namespace, self._worker_steps)
            late = False
            try:
                # The task is watched only while it is inside the call: a cancel of the deadline always
                # lands there, never in the reporting below.
                if deadline_ms is not None:
                    self._watch(me, attempt)
                try:
                    result = await self._call(attempt, payload, permit)
                finally:
                    # Judged as the call ends, by the clock: a timer that could not run (a coroutine
                    # blocking the loop) does not make a late ending a success.
                    late = attempt.started and attempt.late()
                    # Work handed to threads from here on is not this attempt's.
                    attempt.ended = True
                    attempt.end_body()
                    self._attempts.pop(me, None)
            except _NotStarted:
                await self._report(permit.try_report_refusal)
                return
            except BaseException as exc:  # noqa: B902 - every ending of a task is an outcome
                if isinstance(exc, GeneratorExit) and _closed(me):
                    raise  # its coroutine closed with the loop: no outcome
                if self._stopping:
                    return  # the stop's cancel reached it, whatever it did with it: no outcome
                # It ended before its body (no such task, a payload that does not decode): that ending
                # takes the start too, so that it and an ending of the unstarted job never both stand.
                if not attempt.started and not permit.confirm_start():
                    await self._report(permit.try_report_refusal)
                    return
                if attempt.fired or late:
                    await self._report_timed_out(attempt, retry_count, max_retries, start)
                    return
                # A CancelledError that is neither the deadline's nor the stop's is the task's own failure.
                await self._report_exception(exc, attempt, retry_count, max_retries, start)
                return
            finally:
                context._clear_context()
            if self._stopping:
                return  # it swallowed the stop's cancel and returned: no outcome all the same
            if attempt.fired or late:
                # It swallowed the cancel, or blocked the loop past its deadline, and returned: its time
                # had run out all the same.
                await self._report_timed_out(attempt, retry_count, max_retries, start)
                return
            # Pickling the result is the attempt's own code too (a __reduce__ of its object), run on the loop's
            # thread where no cancel reaches it: one that ends past the deadline times the attempt out, its
            # result discarded, however it ended. Its SystemExit or KeyboardInterrupt still ends the loop.
            try:
                data = self._encode(task_name, result)
            except (Exception, asyncio.CancelledError, GeneratorExit):
                if not attempt.late():
                    raise  # the task's failure, below
                late = True
            else:
                late = attempt.late()
            if late:
                await self._report_timed_out(attempt, retry_count, max_retries, start)
                return
            await self._report(self._sender.try_report_success, job_id, task_name, data, _elapsed(start),
                               retry_count)
        except (asyncio.CancelledError, GeneratorExit) as exc:
            if self._stopping or _closed(me):
                # The stop cancelled it while it reported, or the loop closed: the report is dropped.
                raise
            # Encoding the result raised it (a report takes back any other cancel): the task's failure.
            await self._report_exception(exc, attempt, retry_count, max_retries, start)
        except Exception as exc:
            # Encoding the result failed: that is the task's failure too.
            await self._report_exception(exc, attempt, retry_count, max_retries, start)
        finally:
            self._running.discard(me)
            self._not_begun.pop(id(permit), None)
            permit.release()

    def _watch(self, task, attempt):
        loop = task.get_loop()
        attempt.due = loop.time() + max(attempt.deadline_ms / 1000 - time.time(), 0)
        self._attempts[task] = attempt
        if self._scan_at is None or attempt.due < self._scan_at:
            self._scan_later(loop, attempt.due)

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
            repeat = attempt.fired
            if not repeat:
                _log.warning("[kestro] Task %s[%s] exceeded its %sms timeout; cancelling it", attempt.task_name,
                             attempt.job_id, attempt.timeout_ms)
                # The tasks it awaits get the cancel too, and may outlive it: a gather lets its coroutine go
                # on once one of them has ended.
                attempt.children = _kestro._awaited_tasks(task)
            attempt.fired = True
            attempt.due = now + _CANCEL_AGAIN_SECONDS
            # A coroutine still in the except or finally the cancel opened (awaiting its cleanup), or awaiting a
            # task, gather or async generator that is, is not swallowing it: the cleanup runs to its end.
            if not repeat or not _kestro._handling(task, _CANCELS):
                task.cancel()
        if self._attempts:
            self._scan_later(loop, min(a.due for a in self._attempts.values()))

    async def _call(self, attempt, payload, permit):
        task_name = attempt.task_name
        fn = find_task(self._registry, task_name)
        args, kwargs = payload_arguments(payload, lambda data: self._decode(task_name, data))
        # The start is taken as the very last step before the body: a worker held up before this point
        # must not run a job that was taken over or ended meanwhile.
        if not permit.confirm_start():
            raise _NotStarted
        attempt.started = True
        watch = self._thread_watch
        if watch is not None:
            # Its job stays this worker's while the body runs, should the stop let a blocked loop go.
            attempt.body = (watch, watch.begin_body(attempt.job_id))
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

    async def _report_exception(self, exc, attempt, retry_count, max_retries, start):
        job_id, task_name = attempt.job_id, attempt.task_name
        # Whatever follows (a retry, a wake-up, a cancel) must not find the attempt's work still running.
        await attempt.work_returned(self._others_cancel)
        wall = _elapsed(start)
        if isinstance(exc, StepSleepSignal) and isinstance(getattr(exc, "wake_at", None), int):
            await self._report(self._sender.try_report_slept, job_id, task_name, exc.wake_at, wall, retry_count)
            return
        if isinstance(exc, TaskCancelledError):
            await self._report(self._sender.try_report_cancelled, job_id, task_name, wall, retry_count)
            return
        error = encode_from_parts(type(exc), exc, exc.__traceback__)
        filters = getattr(self._queue_ref, "_task_retry_filters", None)
        retry = should_retry(exc, filters, task_name)
        _log.error("[kestro] Task %s[%s] failed: %s", task_name, job_id, error)
        await self._report(
            self._sender.try_report_failure, job_id, task_name, error, retry_count, max_retries, wall, retry
        )

    async def _report_timed_out(self, attempt, retry_count, max_retries, start):
        if not attempt.fired:
            _log.warning("[kestro] Task %s[%s] ended past its %sms timeout", attempt.task_name, attempt.job_id,
                         attempt.timeout_ms)
        await self._children_ended(attempt)
        # Its retry must not start beside the work it handed to threads, which the deadline stops there.
        await attempt.work_returned(self._others_cancel)
        await self._report(self._sender.try_report_timed_out, attempt.job_id, attempt.task_name,
                           attempt.timeout_ms, retry_count, max_retries, _elapsed(start))

    async def _children_ended(self, attempt):
        """Once a timed-out attempt's coroutine has ended: the tasks it awaited as its time ran out run their
        cleanup of the cancel to its end within the attempt. One that has left its handling of the cancel
        gets it again every second, as the attempt's coroutine would."""
        while pending := [t for t in attempt.children if not t.done()]:
            try:
                await asyncio.wait(pending, timeout=_CANCEL_AGAIN_SECONDS)
            except asyncio.CancelledError:
                if not self._others_cancel():
                    raise
            for task in pending:
                if not task.done() and not _kestro._handling(task, _CANCELS):
                    task.cancel()
        attempt.children = ()

    async def _report(self, try_report, *args):
        """Offers a report until the channel takes it, yielding to the loop between tries: nothing on the
        loop's thread waits for room in the channel. The stop's cancel drops it; any other is taken back."""
        while not try_report(*args):
            try:
                await asyncio.sleep(_REPORT_RETRY_SECONDS)
            except asyncio.CancelledError:
                if not self._others_cancel():
                    raise

    def _others_cancel(self):
        """A cancel reached an attempt whose ending is decided (it waits for its thread work, or offers its
        report): True when it is not the stop's, and then taken back, so that the ending is still
        reported. Another job cancelling every task on the loop, or a cancel the attempt arranged for
        itself, must not leave its job running on a live worker."""
        if self._stopping:
            return False
        task = asyncio.current_task()
        while task.uncancel():
            pass
        return True


class _NotStarted(Exception):
    """The pool's start gate turned the job away as its body was about to run: nothing is reported."""


class _Attempt:
    """One running attempt: its deadline, when to cancel it (again), and the work it handed to threads."""

    __slots__ = ("job_id", "task_name", "deadline_ms", "timeout_ms", "due", "fired", "started", "ended", "work",
                 "cleanups", "children", "body")

    def __init__(self, job_id, task_name, deadline_ms, timeout_ms):
        self.job_id = job_id
        self.task_name = task_name
        self.deadline_ms = deadline_ms  # Unix ms, None for never
        self.timeout_ms = timeout_ms
        self.due = None  # on the loop's clock, while the deadline timer watches it
        self.fired = False
        self.started = False
        self.ended = False  # its call has returned or raised: work handed over now is not its own
        self.work = []  # futures of the work handed to the default executor; touched on the loop's thread
        self.cleanups = []  # those of them handed over as the cleanup of its time-out: no deadline of theirs
        self.children = ()  # the tasks it awaited as its deadline's cancel first reached it
        self.body = None  # (the thread watch, its token) while the body runs

    def end_body(self):
        if self.body is not None:
            watch, token = self.body
            self.body = None
            watch.end_body(token)

    def late(self):
        return self.deadline_ms is not None and time.time() * 1000 >= self.deadline_ms

    def hold(self, future, cleanup=False):
        self.work = [f for f in self.work if not f.done()]
        self.work.append(future)
        if cleanup:
            self.cleanups = [f for f in self.cleanups if not f.done()]
            self.cleanups.append(future)

    async def work_returned(self, others_cancel):
        """Once the attempt has ended: waits, without holding up the loop, for the work it handed to
        threads, started or not. The wait cancels none of it. The deadline bounds the wait: work not yet started at the deadline
        never calls its function, so it is no longer waited for then. A cancel that others_cancel() takes
        back (not the stop's) does not end the wait."""
        waits = {}  # each concurrent future wrapped once, on the loop
        while True:
            late = self.late()
            # A future left queued at the deadline starts (if ever) past it: its call raises TaskTimeoutError.
            # A cleanup's has no deadline: it runs once a thread takes it.
            pending = [f for f in self.work
                       if not f.done() and not (late and not f.running() and f not in self.cleanups)]
            if not pending:
                break
            for f in pending:
                if f not in waits:
                    waits[f] = asyncio.wrap_future(f)
                    # How the work ended is its coroutine's business: taken here only so that it is not logged.
                    waits[f].add_done_callback(_taken)
            timeout = None
            if self.deadline_ms is not None and not late:
                timeout = max(self.deadline_ms / 1000 - time.time(), 0) + _CLOCK_SLACK_SECONDS
            try:
                await asyncio.wait([waits[f] for f in pending], timeout=timeout)
            except asyncio.CancelledError:
                if not others_cancel():
                    raise
        self.work = []
        self.cleanups = []


class _AttemptThreads(concurrent.futures.ThreadPoolExecutor):
    """The loop's default executor. Work handed over by an attempt's coroutine, or a task it started, while
    the attempt runs (run_in_executor calls submit on the loop's thread, in the caller's context) is that
    attempt's: it runs through the thread watch, under the attempt's deadline and the worker's stop, and the
    attempt keeps its future. Work from outside any job, or handed over once the attempt has ended, runs as
    it would anywhere.

    A ThreadPoolExecutor only by type (asyncio takes no other as the default executor): it runs work in
    daemon threads of its own, which nothing joins at the interpreter's exit (a ThreadPoolExecutor's are
    joined there). Work the stop interrupted may still be in a call that never returns, and the process
    must be able to exit once run_worker has returned. Threads are started as work finds none idle, up to
    ThreadPoolExecutor's default number, and end once the executor is shut down and its queue is empty."""

    def __init__(self, thread_watch):
        super().__init__(thread_name_prefix="kestro-async-work")  # starts no thread
        self._thread_watch = thread_watch
        self._pending = queue.SimpleQueue()
        self._idle_threads = threading.Semaphore(0)
        self._state_lock = threading.Lock()
        self._started = 0
        self._closed = False

    def submit(self, fn, /, *args, **kwargs):
        attempt = _current_attempt.get()
        if attempt is None or attempt.ended:
            return self._put(fn, args, kwargs)
        deadline_ms = attempt.deadline_ms
        # Work handed over while the coroutine handles its time-out (`except CancelledError: await
        # asyncio.to_thread(rollback)`) is its cleanup: it runs to its end, as the coroutine's own does.
        cleanup = (attempt.fired or attempt.late()) and _kestro._handling_here(_TIME_OUTS)
        if cleanup:
            deadline_ms = None
        future = self._put(self._thread_watch.call, (deadline_ms, attempt.timeout_ms, attempt.job_id,
                                                     attempt.task_name, fn, *args), kwargs)
        attempt.hold(future, cleanup)
        return future

    def shutdown(self, wait=True, *, cancel_futures=False):
        """No further work; the threads end once the queue is empty. `wait` is not honoured: waiting for
        work the stop interrupted could take for ever."""
        with self._state_lock:
            if self._closed:
                return
            self._closed = True
            if cancel_futures:
                while True:
                    try:
                        item = self._pending.get_nowait()
                    except queue.Empty:
                        break
                    if item is not None:
                        item[0].cancel()
            self._pending.put(None)  # passed on from thread to thread: each ends

    def _put(self, fn, args, kwargs):
        future = concurrent.futures.Future()
        with self._state_lock:
            if self._closed:
                raise RuntimeError("cannot schedule new futures after shutdown")
            self._pending.put((future, fn, args, kwargs))
            if self._idle_threads.acquire(blocking=False) or self._started >= self._max_workers:
                return future
            self._started += 1
            thread = threading.Thread(target=self._serve, name=f"kestro-async-work_{self._started - 1}", daemon=True)
        try:
            thread.start()
        except BaseException:
            with self._state_lock:
                self._started -= 1
            raise
        return future

    def _serve(self):
        while (item := self._pending.get()) is not None:
            future, fn, args, kwargs = item
            if future.set_running_or_notify_cancel():
                try:
                    result = fn(*args, **kwargs)
                except BaseException as exc:  # noqa: B902 - the future carries whatever the work raised
                    future.set_exception(exc)
                else:
                    future.set_result(result)
            del future, fn, args, kwargs, item
            self._idle_threads.release()
        self._pending.put(None)


def _taken(future):
    if not future.cancelled():
        future.exception()


def _closed(task):
    """Whether a GeneratorExit reaching an attempt's coroutine was thrown by its close (its task dropped with
    the loop) rather than raised by the body: a close never runs inside a step of the task."""
    return asyncio.current_task(task.get_loop()) is not task


def _never_began(coro):
    """Whether a task's coroutine has not run a step yet."""
    return inspect.iscoroutine(coro) and inspect.getcoroutinestate(coro) == inspect.CORO_CREATED


def _elapsed(start):
    return min(time.monotonic_ns() - start, sys.maxsize)
