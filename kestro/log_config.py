"""Switches on the bridge from native log records to Python's logging."""
import logging


def configure(level=logging.INFO):
    if not logging.getLogger().handlers:
        logging.basicConfig(level=level, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    from kestro import _kestro

    _kestro._init_native_logging()
