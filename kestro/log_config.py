"""Switches on the bridge from native log records to Python's logging."""
import logging

# The engine's loggers are named by the part that logs ("kestro_core.scheduler.poller",
# "_kestro.py_worker"): these are their two roots, beside the package's own "kestro".
ENGINE_LOGGERS = ("kestro_core", "_kestro")


def configure(level=logging.INFO):
    """The engine's records go to Python's logging, and `level` is set on the "kestro" logger and on the
    roots of the engine's loggers: the application's own handlers, if it has any, are left as they are;
    without any, a console handler is set up at that level."""
    if not logging.getLogger().handlers:
        logging.basicConfig(level=level, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    for name in ("kestro", *ENGINE_LOGGERS):
        logging.getLogger(name).setLevel(level)
    from kestro import _kestro

    _kestro._init_native_logging()
