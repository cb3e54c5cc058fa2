"""Exceptions that task code and the engine share."""


class TaskCancelledError(Exception):
    """Raised inside a task when its job was cancelled while it ran."""
