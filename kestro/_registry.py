"""Finding a task's function in a task registry (a dict from task name to callable)."""

_MAIN_PREFIX = "__main__."


def find_task(registry, task_name):
    """The task's function. A name recorded as "__main__.f" (enqueued from a script run directly)
    also matches the first key ending in ".f", whatever module the worker imported f from.
    Raises KeyError "task '{name}' not registered" when nothing matches."""
    if task_name in registry:
        return registry[task_name]
    if len(task_name.encode()) > len(_MAIN_PREFIX) and task_name.startswith(_MAIN_PREFIX):
        suffix = task_name[len(_MAIN_PREFIX) - 1 :]
        for key, value in registry.items():
            if isinstance(key, str) and key.endswith(suffix):
                return value
    raise KeyError(f"task '{task_name}' not registered")


def is_async_task(registry, task_name):
    """True when the task registered under exactly this name is marked asynchronous."""
    try:
        return bool(getattr(registry[task_name], "_kestro_is_async", False))
    except Exception:
        return False
