"""Kestro: a persistent job queue and task engine. The engine is the native module kestro._kestro."""
import logging

# The library's records go where the application's logging sends them, and nowhere when it has none:
# without a handler of its own, Python's last resort would print the warnings to stderr.
logging.getLogger("kestro").addHandler(logging.NullHandler())
