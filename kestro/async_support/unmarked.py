"""Runs a coroutine function left unmarked to its end, on a loop of its own in the sync slot that called
it, as asyncio.run would, with its job's time-out reaching it on that loop.

The loop and its main task are attached to the job's deadline watch while the loop lives. At the
deadline, and again every second while the job goes on, the watch raises TaskTimeoutError in the thread
when one of the loop's tasks is running its code (a coroutine holding the loop), and otherwise calls
_deadline on the loop, which cancels the main task: it gets CancelledError at the `await` it waits in.
Nothing lands in the loop's own machinery, so the loop runs the coroutine's except and finally to their
end, and then, as asyncio.run does, cancels and waits for the tasks it left, all within the attempt.
The repeat reaches only a coroutine that left its handling of the first (it swallowed it and runs on);
once the main task has ended, it reaches each task left on the loop that swallowed the loop's cancel.
"""
import asyncio
import asyncio.runners

from kestro import _kestro
from kestro.exceptions import TaskTimeoutError

# What the deadline raises in a run on its loop, one way or the other.
_OURS = (TaskTimeoutError, asyncio.CancelledError)


class _Run:
    """One run: its main task, and the tasks it left on the loop once it ended (those the loop then
    cancels and waits for; not the loop's own shutdown steps)."""

    __slots__ = ("main", "left")

    def __init__(self, main):
        self.main = main
        self.left = ()


def run(coro):
    loop = asyncio.new_event_loop()
    try:
        asyncio.set_event_loop(loop)
        this = _Run(loop.create_task(coro))
        _kestro._attach_deadline_loop(loop, this)
        try:
            return loop.run_until_complete(this.main)
        finally:
            this.left = tuple(asyncio.all_tasks(loop))
    finally:
        try:
            asyncio.runners._cancel_all_tasks(loop)
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            asyncio.set_event_loop(None)
            loop.close()
            _kestro._attach_deadline_loop(None, None)


def _deadline(this, first):
    """On the loop's thread, at the deadline (first) and every second after: the main task is cancelled
    unless it handles the time-out already; once it has ended, each task it left that does not."""
    if not this.main.done():
        if first or not _kestro._handling(this.main.get_coro(), _OURS):
            this.main.cancel()
        return
    for task in this.left:
        if not task.done() and not _kestro._handling(task.get_coro(), _OURS):
            task.cancel()
