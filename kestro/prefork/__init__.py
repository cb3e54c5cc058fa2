"""Entry point of a prefork child: python -m kestro.prefork APP.

APP names the application whose tasks the child runs: a module name ("myapp.tasks") or a file path
("path/to/tasks.py"), optionally followed by ":attribute" naming its task registry, a dict from task
name to function (default attribute: task_registry). An empty APP gives a child without tasks.

The child speaks the worker protocol on its standard input and output; everything the tasks print
goes to standard error. It ends with its parent, a job it is running included.
"""
from kestro.prefork.child import main

__all__ = ["main"]
