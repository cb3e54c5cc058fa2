"""Runs a coroutine function left unmarked to its end, on a loop of its own in the sync slot that called
it, as asyncio.run would, with its job's time-out reaching it on that loop.

The loop and its main task are attached to the job's deadline watch while the loop lives. At the
deadline, and again every second while the job goes on, the watch raises TaskTimeoutError in the thread
when one of the loop's tasks is running its code (a coroutine holding the loop), and otherwise calls
_deadline on the loop, which cancels the main task: it gets CancelledError at the `await` it waits in.
A task found in asyncio's own code (its step scheduling the next) is looked at again a moment later.
Nothing lands in the loop's own machinery, so the loop runs the coroutine's except and finally to their
end, and then, as asyncio.run does, cancels and waits for the tasks it left, all within the attempt.
The repeat reaches only a coroutine that left its handling of the first (it swallowed it and runs on),
not one awaiting a task, a gather or an async generator that handles it; once the main task has ended, it
reaches each task left on the loop that swallowed the loop's cancel.

Work the run hands to the loop's default executor (asyncio.to_thread, run_in_executor(None, ...)) runs
under the job's deadline in its thread, as a marked coroutine's does: TaskTimeoutError there at the
deadline, and again every second while it does not handle it; work asked for past the deadline raises it
without running. The loop's close waits for that work, so it ends within the attempt. Work handed over
while the run handles its time-out (`except CancelledError: await asyncio.to_thread(rollback)`) is its
cleanup, and runs to its end without a deadline.
"""
import asyncio
import concurrent.futures

from kestro import _kestro
from kestro.exceptions import TaskTimeoutError

# What the deadline raises in a run on its loop, one way or the other.
_OURS = (TaskTimeoutError, asyncio.CancelledError)


class _Run:
    """One run: its main task, the tasks it left on the loop once it ended (those the loop then cancels
    and waits for; not the loop's own shutdown steps), and the step of the loop's own shutdown running
    now, in which nothing may land (it waits for the work handed to threads)."""

    __slots__ = ("main", "left", "own")

    def __init__(self, main):
        self.main = main
        self.left = ()
        self.own = None


class _RunThreads(concurrent.futures.ThreadPoolExecutor):
    """The default executor of a run's loop: each work item runs under the job's deadline."""

    def __init__(self, run):
        super().__init__(thread_name_prefix="kestro-unmarked-work")  # starts no thread
        self._run = run  # (deadline_ms, timeout_ms, job_id, task_name, fired)
        self.watch = None  # made as the first work is handed over

    def submit(self, fn, /, *args, **kwargs):
        # Read again on the loop's thread, the run's own: whether its time-out came.
        run = _kestro._watched_run() or self._run
        deadline_ms, timeout_ms, job_id, task_name, fired = run
        if fired and _kestro._handling_here(_OURS):
            deadline_ms = None  # its cleanup
        if self.watch is None:
            self.watch = _kestro._ThreadWatch()
        return super().submit(self.watch.call, deadline_ms, timeout_ms, job_id, task_name, fn, *args, **kwargs)


class _Executor:
    """The loop's run_in_executor while the run lasts: its default executor is made as the first work is
    handed to it (a loop that has one starts a thread to shut it down), as one under the job's deadline."""

    __slots__ = ("loop", "watched", "threads")

    def __init__(self, loop, watched):
        self.loop = loop
        self.watched = watched
        self.threads = None

    def __call__(self, executor, func, *args):
        loop = self.loop
        if executor is None and self.threads is None and getattr(loop, "_default_executor", None) is None:
            self.threads = _RunThreads(self.watched)
            loop.set_default_executor(self.threads)
        return type(loop).run_in_executor(loop, executor, func, *args)


def run(coro):
    loop = asyncio.new_event_loop()
    watched = _kestro._watched_run()
    executor = None
    this = None
    try:
        if watched is not None:
            executor = loop.run_in_executor = _Executor(loop, watched)
        asyncio.set_event_loop(loop)
        this = _Run(loop.create_task(coro))
        _kestro._attach_deadline_loop(loop, this)
        try:
            return loop.run_until_complete(this.main)
        finally:
            this.left = tuple(asyncio.all_tasks(loop))
    finally:
        try:
            _cancel_left(loop)
            # The generators are closed in tasks of their own: the run's code, which a time-out may reach.
            _shut_down(loop, this, loop.shutdown_asyncgens())
            _shut_down(loop, this, loop.shutdown_default_executor())
        finally:
            asyncio.set_event_loop(None)
            loop.close()
            _kestro._attach_deadline_loop(None, None)
            if executor is not None:
                del loop.run_in_executor
                if executor.threads is not None and executor.threads.watch is not None:
                    executor.threads.watch.close()


def _shut_down(loop, this, step):
    """Runs a step of the loop's own shutdown as a task the run names as its own, which a time-out does not
    land in: a thread it starts (shutdown_default_executor's) would otherwise be left to shut the executor
    down for a loop closed meanwhile, and the work it waits for would outlive the attempt."""
    task = loop.create_task(step)
    if this is not None:
        this.own = task
    try:
        loop.run_until_complete(task)
    finally:
        if this is not None:
            this.own = None


def _cancel_left(loop):
    """As asyncio.run ends: the tasks left on the loop are cancelled and waited for, but for those already
    handling a cancel or the time-out (a gather's child still cleaning up after its gather let the main task
    go on), whose cleanup runs to its end."""
    left = asyncio.all_tasks(loop)
    if not left:
        return
    for task in left:
        if not _kestro._handling(task, _OURS):
            task.cancel()
    loop.run_until_complete(asyncio.gather(*left, return_exceptions=True))
    for task in left:
        if not task.cancelled() and task.exception() is not None:
            loop.call_exception_handler({"message": "unhandled exception during asyncio.run() shutdown",
                                         "exception": task.exception(), "task": task})


def _deadline(this, first):
    """On the loop's thread, at the deadline (first) and every second after: the main task is cancelled
    unless it handles the time-out already; once it has ended, each task it left that does not."""
    if not this.main.done():
        if first or not _kestro._handling(this.main, _OURS):
            this.main.cancel()
        return
    for task in this.left:
        if not task.done() and not _kestro._handling(task, _OURS):
            task.cancel()
