"""The application module of examples/prefork_worker.py. A prefork child loads it by its app path,
"module.name" or "path/to/file.py", and takes its tasks from the attribute `task_registry` (or from
the attribute named after a colon: "path/to/file.py:other_registry")."""
import os


def square(x):
    return x * x


def whoami():
    return os.getpid()


task_registry = {"examples.square": square, "examples.whoami": whoami}
