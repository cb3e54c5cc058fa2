"""Exceptions that task code and the engine share."""


class TaskCancelledError(Exception):
    """Raised inside a task when its job was cancelled while it ran."""


class TaskTimeoutError(BaseException):
    """Raised inside a synchronous task of the worker's own pool, in the task's thread, once its job's
    time limit has passed (and again every second while the task goes on, unless it is still handling
    the first: in the except or finally it opened, where its cleanup runs to its end); likewise in the thread of
    work a coroutine handed to the worker loop's default executor (asyncio.to_thread). Like KeyboardInterrupt it is
    no Exception, so that an `except Exception` in the task does not swallow it. A task blocked in one
    C call (a sleep, a socket read) sees it only when that call returns; the attempt ends as timed out
    whatever the task then does."""
