"""Worker events and the listeners that receive them.

A listener registered with on() hears the events of every worker of its process, on that worker's events
thread. A worker whose application opened a queue object (kestro.context._queue_ref) hands its events to
that object's _emit_event instead, which forwards them here.
"""
import enum
import logging
import threading


class EventType(enum.Enum):
    # A job's attempt began (its body is about to run, or it ended as timed out before it started): raised
    # before anything that attempt ends in. A job that goes back to the queue unstarted raises none.
    JOB_STARTED = "job_started"
    JOB_COMPLETED = "job_completed"
    JOB_FAILED = "job_failed"
    JOB_RETRYING = "job_retrying"
    JOB_DEAD = "job_dead"
    JOB_CANCELLED = "job_cancelled"


_lock = threading.Lock()
# Event type -> callbacks. Empty while nothing listens: the worker looks at that before it builds an event.
_listeners = {}


def on(event_type, callback):
    """Calls callback(event_type, payload) for each event of that type; returns callback."""
    with _lock:
        _listeners.setdefault(event_type, []).append(callback)
    return callback


def off(event_type, callback):
    with _lock:
        callbacks = _listeners.get(event_type, [])
        if callback in callbacks:
            callbacks.remove(callback)
        if not callbacks:
            _listeners.pop(event_type, None)


def _emit_event(event_type, payload):
    # A listener that raises must not keep the event from the others.
    with _lock:
        callbacks = list(_listeners.get(event_type, ()))
    for callback in callbacks:
        try:
            callback(event_type, payload)
        except Exception:
            logging.getLogger("kestro").exception("event listener for %s failed", event_type.name)
