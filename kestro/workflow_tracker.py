"""The workflow tracker: reports the outcome of every workflow job to its run.

Submitting a workflow enqueues one job per step; the scheduler runs them in dependency order. The
tracker listens for the worker's job events: a job handed to the pool marks its node running
(``PyQueue.set_workflow_node_running``), and each outcome goes to
``PyQueue.mark_workflow_node_result``, which completes or fails the job's node, skips the pending
nodes of a failed run (cancelling their jobs) and finishes the run once no node is open. Jobs that
belong to no workflow are passed over.

    tracker = WorkflowTracker(queue).start()
    queue.run_worker(tasks, [])
    tracker.stop()

Reports are delivered in the order their events came, on a thread of the tracker's own, so the
worker never waits for them. A report that fails (the store is away, a server restarts) is kept and
tried again with a growing back-off until it lands or its run is gone; stop() gives what is still
queued some time to land. When it starts, the tracker catches up on what it may have missed while no
tracker ran (a worker killed between storing an outcome and raising its event): every open node of a
running workflow run whose job has already ended is reported, and one whose job is running is marked
running. A run's nodes are reported in the order they were made, which puts each step after the steps it
depends on: a failure is reported before the cancellations it caused, and its cascade skips their nodes.

Jobs shed by CoDel or a rate limit, and jobs the worker's maintenance ended (a dead worker's jobs, jobs
past their time limit), arrive as events like any other. Each job's outcome is reported once. The
cancellation of a job whose node has already ended (a step skipped by a failed run) is not reported:
it would add nothing to that node. A step the store cancelled because a step it waited on failed ends
skipped, as that failure's cascade ends it, whichever of the two is reported first.

Gates, fan-out and compensation stay with the caller, through the PyQueue methods.
"""
import collections
import json
import logging
import re
import threading
import time

import cloudpickle

from kestro import context, events
from kestro.events import EventType

TRACKED_EVENTS = (EventType.JOB_STARTED, EventType.JOB_COMPLETED, EventType.JOB_FAILED, EventType.JOB_DEAD,
                  EventType.JOB_CANCELLED)
# How many reported job ids are remembered to drop a second terminal event of one job.
REMEMBERED_JOBS = 10000
# Back-off between tries of a report that failed: doubling from the first, up to the longest.
RETRY_FIRST_SECONDS = 0.1
RETRY_LONGEST_SECONDS = 5.0
# How long stop() lets the reports still queued land before it gives them up.
STOP_SECONDS = 30.0
# Runs that a node result may still finish: the ones the catch-up looks at.
UNFINISHED_RUN_STATES = ("pending", "running", "paused")
OPEN_NODE_STATUSES = ("pending", "running")
ENDED_NODE_STATUSES = frozenset({"completed", "failed", "skipped", "cache_hit", "compensated", "compensation_failed"})
ENDED_JOB_STATUSES = frozenset({"complete", "failed", "dead", "cancelled"})
CATCH_UP_PAGE = 500

# Errors that say the report has nowhere to land any more: its job, node or run is gone.
_GONE = (
    re.compile(r"job '.*' not found", re.S),
    re.compile(r"node '.*' not found in workflow run \S+", re.S),
    re.compile(r"workflow run '.*' not found", re.S),
)

_log = logging.getLogger("kestro")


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


def workflow_keys(metadata):
    """(run id, node name) of a workflow job's metadata text; None for any other job."""
    if not metadata:
        return None
    try:
        doc = json.loads(metadata)
    except ValueError:
        return None
    if not isinstance(doc, dict):
        return None
    run_id, node = doc.get("workflow_run_id"), doc.get("workflow_node_name")
    if isinstance(run_id, str) and isinstance(node, str):
        return run_id, node
    return None


def _gone(exc):
    return isinstance(exc, (ValueError, RuntimeError)) and any(p.fullmatch(str(exc)) for p in _GONE)


class _Running:
    def __init__(self, run_id, node):
        self.run_id, self.node = run_id, node

    def __str__(self):
        return f"node '{self.node}' of run {self.run_id} running"


class _Result:
    def __init__(self, job_id, succeeded, error, cancelled):
        self.job_id, self.succeeded, self.error, self.cancelled = job_id, succeeded, error, cancelled

    def __str__(self):
        return f"the outcome of job {self.job_id}"


class _CatchUp:
    def __str__(self):
        return "the catch-up on running workflow runs"


class WorkflowTracker:
    """Reports each workflow job's start and outcome to its run (see the module's text)."""

    def __init__(self, queue, retry_first=RETRY_FIRST_SECONDS, retry_longest=RETRY_LONGEST_SECONDS):
        self._queue = queue
        self._retry_first = retry_first
        self._retry_longest = retry_longest
        self._relay = None
        self._reported = collections.OrderedDict()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._queued = collections.deque()
        self._thread = None
        self._stopping = False
        self._give_up_at = None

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

    def _put(self, report):
        with self._lock:
            self._queued.append(report)
            self._changed.notify_all()

    def __call__(self, event_type, payload):
        if event_type is EventType.JOB_STARTED:
            keys = workflow_keys(payload.get("metadata"))
            if keys is not None:
                self._put(_Running(*keys))
            return
        if not self._first_report(payload["job_id"]):
            return
        cancelled = event_type is EventType.JOB_CANCELLED
        succeeded = event_type is EventType.JOB_COMPLETED
        error = None
        if not succeeded:
            error = payload.get("error") or ("cancelled" if cancelled else "failed")
        self._put(_Result(payload["job_id"], succeeded, error, cancelled))

    # ---- delivery ----------------------------------------------------------------------------------------

    def _deliver_loop(self):
        while True:
            with self._lock:
                while not self._queued and not self._stopping:
                    self._changed.wait()
                if not self._queued or self._given_up():
                    return
                report = self._queued[0]
            follow_up = self._deliver(report)
            with self._lock:
                if self._queued and self._queued[0] is report:
                    self._queued.popleft()
                self._queued.extendleft(reversed(follow_up or ()))
                self._changed.notify_all()

    def _deliver(self, report):
        """Tries `report` until it lands, its run is gone, or stop() gives up; returns the reports it
        found to make next (the catch-up's)."""
        delay, failures = self._retry_first, 0
        while True:
            try:
                follow_up = self._apply(report)
                if failures:
                    _log.warning("[kestro] workflow tracker: reported %s after %d failed attempt(s)", report, failures)
                return follow_up
            except Exception as exc:  # noqa: B902 - a store error of any kind is tried again
                if _gone(exc):
                    _log.info("[kestro] workflow tracker: dropped %s: %s", report, exc)
                    return None
                failures, last = failures + 1, exc
                if failures == 1:
                    _log.warning("[kestro] workflow tracker: could not report %s, trying again: %s", report, exc)
            with self._lock:
                if self._given_up():
                    _log.error("[kestro] workflow tracker: gave %s up after %d attempt(s): %s", report, failures, last)
                    return None
                wait = delay if self._give_up_at is None else min(delay, max(self._give_up_at - time.monotonic(), 0))
                self._changed.wait(wait)
            delay = min(delay * 2, self._retry_longest)

    def _given_up(self):
        return self._give_up_at is not None and time.monotonic() >= self._give_up_at

    def _apply(self, report):
        q = self._queue
        if isinstance(report, _Running):
            q.set_workflow_node_running(report.run_id, report.node)
        elif isinstance(report, _Result):
            if report.cancelled and self._node_has_ended(report.job_id):
                return None
            q.mark_workflow_node_result(report.job_id, report.succeeded, error=report.error)
        else:
            return self._catch_up()
        return None

    def _node_has_ended(self, job_id):
        job = self._queue.get_job(job_id)
        keys = workflow_keys(job.metadata) if job is not None else None
        if keys is None:
            return False
        run_id, node = keys
        status = self._queue.get_workflow_run_status(run_id).node_statuses().get(node)
        return status is not None and status["status"] in ENDED_NODE_STATUSES

    def _catch_up(self):
        """The reports missed while no tracker listened, read from the store: the open nodes of every
        unfinished run whose job has ended, or is running while its node still reads pending."""
        q, found = self._queue, []
        for state in UNFINISHED_RUN_STATES:
            after = None
            while True:
                runs, after = q.list_workflow_runs_after(state=state, limit=CATCH_UP_PAGE, after=after)
                for run in runs:
                    found.extend(self._missed(run.id))
                if after is None:
                    break
        # Marked reported only once the whole read has worked: a catch-up tried again must find them all.
        found = [r for r in found if not isinstance(r, _Result) or self._first_report(r.job_id)]
        if found:
            _log.info("[kestro] workflow tracker: catching up on %d workflow step(s)", len(found))
        return found

    def _missed(self, run_id):
        q, missed = self._queue, []
        try:
            _, nodes = q.get_workflow_run_detail(run_id)  # in the order they were made: dependencies first
        except ValueError:
            return missed  # gone meanwhile
        for node in nodes:
            if node.status not in OPEN_NODE_STATUSES or node.job_id is None:
                continue
            job = q.get_job(node.job_id)
            if job is None:
                continue
            if job.status in ENDED_JOB_STATUSES:
                succeeded = job.status == "complete"
                error = None if succeeded else (job.error or job.status)
                missed.append(_Result(job.id, succeeded, error, job.status == "cancelled"))
            elif job.status == "running" and node.status == "pending":
                missed.append(_Running(run_id, node.node_name))
        return missed

    # ---- life ------------------------------------------------------------------------------------------

    def start(self):
        """Listens for job events and starts delivering; the first thing delivered is the catch-up.
        Without an application queue object the worker's events are relayed to kestro.events so the
        tracker still hears them."""
        with self._lock:
            if self._thread is not None:
                raise RuntimeError("WorkflowTracker is already started")
            self._stopping, self._give_up_at = False, None
            self._queued.appendleft(_CatchUp())
            self._thread = threading.Thread(target=self._deliver_loop, name="kestro-workflow-tracker", daemon=True)
        if context._queue_ref is None:
            self._relay = _EventRelay()
            context._queue_ref = self._relay
        for event_type in TRACKED_EVENTS:
            events.on(event_type, self)
        self._thread.start()
        return self

    def stop(self, timeout=STOP_SECONDS):
        """Stops listening, then waits up to `timeout` seconds for the reports still queued to land;
        those that have not by then are given up (logged; the next tracker's catch-up finds them)."""
        for event_type in TRACKED_EVENTS:
            events.off(event_type, self)
        if self._relay is not None and context._queue_ref is self._relay:
            context._queue_ref = None
        self._relay = None
        with self._lock:
            thread = self._thread
            self._stopping = True
            self._give_up_at = time.monotonic() + timeout
            self._changed.notify_all()
        if thread is not None:
            thread.join()
        with self._lock:
            left, self._thread = len(self._queued), None
            self._queued.clear()
        if left:
            _log.error("[kestro] workflow tracker stopped with %d report(s) not delivered", left)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
