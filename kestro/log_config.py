"""Switches on the bridge from native log records to Python's logging."""
import logging


def configure(level=logging.INFO):
    """The engine's records go to Python's logging, under the "kestro" logger, which gets `level`: the
    application's own handlers, if it has any, are left as they are; without any, a console handler is set
    up at that level."""
    if not logging.getLogger().handlers:
        logging.basicConfig(level=level, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    logging.getLogger("kestro").setLevel(level)
    from kestro import _kestro

    _kestro._init_native_logging()
