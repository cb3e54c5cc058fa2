"""The job a task is running, as the task sees it.

The engine calls _set_context before a task body runs and _clear_context after it, on the thread (or,
for coroutines, in the context) that runs the task. Tasks read it through current_job().
_queue_ref is the application's queue object while one is open; the worker asks it for events,
middleware, retry filters and payload serialisation. None means plain cloudpickle, no hooks, and events
straight to the listeners of kestro.events.
_inherited_worker_steps is a prefork child's route to its worker's step handle: a call that opens it at its
first use and returns the same one after (kestro.prefork.child sets it). The job of such a child reads its
worker_steps from it, so a child whose tasks take no step opens no store.
"""
import contextvars
import types

_queue_ref = None
_inherited_worker_steps = None
# worker_steps given as this: the process's inherited handle, opened when a task first reads it.
INHERITED = object()

_current = contextvars.ContextVar("kestro_current_job", default=None)


class _Job(types.SimpleNamespace):
    def __getattr__(self, name):
        # Reached only when the record holds no worker_steps of its own (given as INHERITED).
        if name == "worker_steps":
            opener = _inherited_worker_steps
            return None if opener is None else opener()
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")


def _set_context(job_id, task_name, retry_count, queue, namespace=None, worker_steps=None):
    if worker_steps is INHERITED:
        job = _Job(id=job_id, task_name=task_name, retry_count=retry_count, queue_name=queue, namespace=namespace)
    else:
        job = _Job(
            id=job_id,
            task_name=task_name,
            retry_count=retry_count,
            queue_name=queue,
            namespace=namespace,
            worker_steps=worker_steps,
        )
    _current.set(job)


def _clear_context():
    _current.set(None)


def current_job():
    """The running job (id, task_name, retry_count, queue_name, namespace, worker_steps), or None."""
    return _current.get()
