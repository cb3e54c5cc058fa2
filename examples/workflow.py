"""Workflow: a three-step pipeline whose steps run in dependency order on one worker.

    PYTHONPATH=. /usr/bin/python3 examples/workflow.py

Builds fetch -> (clean, count) -> report, submits it on the default database (.kestro/kestro.db),
runs a worker with the workflow tracker until the run has finished, and prints each step's status.
Exits 0 when the run completed.
"""
import os
import sys
import threading
import time

import cloudpickle

import kestro._kestro as native
from kestro.workflow_tracker import WorkflowTracker


def fetch():
    return "the quick brown fox jumps over the lazy dog"


def clean():
    return "cleaned"


def count():
    return 9


def report():
    return "report written"


TASKS = {"wf.fetch": fetch, "wf.clean": clean, "wf.count": count, "wf.report": report}


def main():
    os.makedirs(".kestro", exist_ok=True)
    queue = native.PyQueue(workers=2, scheduler_poll_interval_ms=20)

    builder = native.PyWorkflowBuilder()
    builder.add_step("fetch", "wf.fetch")
    builder.add_step("clean", "wf.clean", after=["fetch"])
    builder.add_step("count", "wf.count", after=["fetch"])
    builder.add_step("report", "wf.report", after=["clean", "count"])
    dag, metadata = builder.serialize()
    no_args = cloudpickle.dumps(((), None))
    handle = queue.submit_workflow("pipeline", 1, dag, metadata, {name: no_args for name in builder.step_names()})
    print(f"[kestro] submitted run {handle.run_id} of '{handle.name}'")

    def watch():
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if queue.get_workflow_run_status(handle.run_id).state in {"completed", "failed", "cancelled"}:
                    break
                time.sleep(0.05)
        finally:
            queue.request_shutdown()

    watcher = threading.Thread(target=watch, name="workflow-watch")
    with WorkflowTracker(queue):
        watcher.start()
        queue.run_worker(TASKS, [], queues=["default"], worker_id="workflow-example")
        watcher.join()

    status = queue.get_workflow_run_status(handle.run_id)
    for name in builder.step_names():
        print(f"[kestro]   {name}: {status.node_statuses()[name]['status']}")
    print(f"[kestro] run {status.state}")
    return 0 if status.state == "completed" else 1


if __name__ == "__main__":
    sys.exit(main())
