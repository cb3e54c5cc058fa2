"""Whether a failed task may be retried: the exception's own verdict, then the task's retry filters."""


def _is_subclass_of_any(exc_type, classes):
    for cls in classes:
        try:
            if issubclass(exc_type, cls):
                return True
        except Exception:
            continue
    return False


def should_retry(exc, filters, task_name):
    verdict = getattr(exc, "kestro_should_retry", None)
    if isinstance(verdict, bool):
        return verdict
    entry = filters.get(task_name) if isinstance(filters, dict) else None
    if not isinstance(entry, dict):
        return True
    dont = entry.get("dont_retry_on")
    if isinstance(dont, list) and _is_subclass_of_any(type(exc), dont):
        return False
    only = entry.get("retry_on")
    if isinstance(only, list) and only:
        return _is_subclass_of_any(type(exc), only)
    return True
