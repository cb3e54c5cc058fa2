"""The job a task is running, as the task sees it.

The engine calls _set_context before a task body runs and _clear_context after it, on the thread (or,
for coroutines, in the context) that runs the task. Tasks read it through current_job().
_queue_ref is the application's queue object while one is open; the worker asks it for events,
middleware, retry filters and payload serialisation. None means plain cloudpickle, no hooks, and events
straight to the listeners of kestro.events.
"""
import contextvars
import types

_queue_ref = None

_current = contextvars.ContextVar("kestro_current_job", default=None)


def _set_context(job_id, task_name, retry_count, queue, namespace=None, worker_steps=None):
    _current.set(
        types.SimpleNamespace(
            id=job_id,
            task_name=task_name,
            retry_count=retry_count,
            queue_name=queue,
            namespace=namespace,
            worker_steps=worker_steps,
        )
    )


def _clear_context():
    _current.set(None)


def current_job():
    """The running job (id, task_name, retry_count, queue_name, namespace, worker_steps), or None."""
    return _current.get()
