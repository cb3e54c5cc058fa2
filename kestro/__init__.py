"""Kestro: a persistent job queue and task engine. The engine is the native module kestro._kestro."""
import logging

# The library's records go where the application's logging sends them, and nowhere when it has none:
# without a handler of its own, Python's last resort would print the warnings to stderr. The engine's
# records log on loggers named by the part that logs, under "kestro_core" and "_kestro".
for _name in ("kestro", "kestro_core", "_kestro"):
    logging.getLogger(_name).addHandler(logging.NullHandler())
del _name
