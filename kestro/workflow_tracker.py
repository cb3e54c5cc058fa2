"""The workflow tracker: reports the outcome of every workflow job to its run.

Submitting a workflow enqueues one job per step; the scheduler runs them in dependency order. The
tracker listens for the worker's job events and hands each outcome to
``PyQueue.mark_workflow_node_result``, which completes or fails the job's node, skips the pending
nodes of a failed run (cancelling their jobs) and finishes the run once no node is open. Jobs that
belong to no workflow are passed over by that method.

    tracker = WorkflowTracker(queue).start()
    queue.run_worker(tasks, [])
    tracker.stop()

Jobs shed by CoDel or a rate limit end dead and arrive as JOB_DEAD like any other dead job. Each
job's outcome is reported once.

Gates, fan-out and compensation stay with the caller, through the PyQueue methods.
"""
import collections
import threading

import cloudpickle

from kestro import context, events
from kestro.events import EventType

TRACKED_EVENTS = (EventType.JOB_COMPLETED, EventType.JOB_FAILED, EventType.JOB_DEAD, EventType.JOB_CANCELLED)
# How many reported job ids are remembered to drop a second terminal event of one job.
REMEMBERED_JOBS = 10000


class _EventRelay:
    """The smallest queue reference the worker accepts: events go to kestro.events, no middleware,
    cloudpickle payloads and results, no retry filters."""

    _task_retry_filters = {}

    def _emit_event(self, event_type, payload):
        events._emit_event(event_type, payload)

    def _get_middleware_chain(self, task_name):
        return ()

    def _deserialize_payload(self, task_name, data):
        return cloudpickle.loads(data)

    def _serialize_result(self, task_name, result):
        return cloudpickle.dumps(result)


class WorkflowTracker:
    """Calls queue.mark_workflow_node_result for each finished job the worker reports."""

    def __init__(self, queue):
        self._queue = queue
        self._relay = None
        self._reported = collections.OrderedDict()
        self._lock = threading.Lock()

    def _first_report(self, job_id):
        """True once per job: an application that emits both JOB_FAILED and JOB_DEAD for one job must
        not fail its node, cascade and finish its run twice."""
        with self._lock:
            if job_id in self._reported:
                return False
            self._reported[job_id] = None
            if len(self._reported) > REMEMBERED_JOBS:
                self._reported.popitem(last=False)
            return True

    def __call__(self, event_type, payload):
        if not self._first_report(payload["job_id"]):
            return
        succeeded = event_type is EventType.JOB_COMPLETED
        error = None
        if not succeeded:
            error = payload.get("error") or ("cancelled" if event_type is EventType.JOB_CANCELLED else "failed")
        self._queue.mark_workflow_node_result(payload["job_id"], succeeded, error=error)

    def start(self):
        """Listens for job events; without an application queue object the worker's events are
        relayed to kestro.events so the tracker still hears them."""
        if context._queue_ref is None:
            self._relay = _EventRelay()
            context._queue_ref = self._relay
        for event_type in TRACKED_EVENTS:
            events.on(event_type, self)
        return self

    def stop(self):
        for event_type in TRACKED_EVENTS:
            events.off(event_type, self)
        if self._relay is not None and context._queue_ref is self._relay:
            context._queue_ref = None
        self._relay = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
