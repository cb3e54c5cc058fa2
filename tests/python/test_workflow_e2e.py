"""A worker runs submitted workflows to the end with the workflow tracker and no other help."""
import os
import threading
import time

import cloudpickle
import pytest

import kestro._kestro as k
from kestro.workflow_tracker import WorkflowTracker

FINISHED_RUN = {"completed", "failed", "cancelled"}


def record(step):
    def task(log_path):
        with open(log_path, "a") as f:
            f.write(step + "\n")
        return step
    return task


def broken(log_path):
    with open(log_path, "a") as f:
        f.write("broken\n")
    raise RuntimeError("middle step failed")


REGISTRY = {"wf.extract": record("extract"), "wf.transform": record("transform"), "wf.load": record("load"),
            "wf.broken": broken}


def run_workflow(q, middle_task, log_path):
    b = k.PyWorkflowBuilder()
    b.add_step("extract", "wf.extract")
    b.add_step("transform", middle_task, after=["extract"], max_retries=0)
    b.add_step("load", "wf.load", after=["transform"])
    dag, meta = b.serialize()
    payload = cloudpickle.dumps(((log_path,), None))
    handle = q.submit_workflow("etl", 1, dag, meta, {n: payload for n in b.step_names()})

    def watch():
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and q.get_workflow_run_status(handle.run_id).state not in FINISHED_RUN:
                time.sleep(0.02)
        finally:
            q.request_shutdown()

    watcher = threading.Thread(target=watch)
    with WorkflowTracker(q):
        watcher.start()
        q.run_worker(REGISTRY, [], worker_id="wf-e2e")
        watcher.join()
    with open(log_path) as f:
        ran = f.read().split()
    return q.get_workflow_run_status(handle.run_id), ran


@pytest.fixture
def queue(tmp_path):
    return k.PyQueue(db_path=str(tmp_path / "q.db"), workers=2, scheduler_poll_interval_ms=10)


def test_three_steps_run_once_each_and_complete_the_run(queue, tmp_path):
    status, ran = run_workflow(queue, "wf.transform", str(tmp_path / "log"))
    assert status.state == "completed" and status.completed_at is not None
    assert ran == ["extract", "transform", "load"]
    assert {n: s["status"] for n, s in status.node_statuses().items()} == \
        {"extract": "completed", "transform": "completed", "load": "completed"}


def test_failing_middle_step_fails_the_run_and_skips_its_successor(queue, tmp_path):
    status, ran = run_workflow(queue, "wf.broken", str(tmp_path / "log"))
    assert status.state == "failed"
    assert ran == ["extract", "broken"]
    nodes = status.node_statuses()
    assert {n: s["status"] for n, s in nodes.items()} == \
        {"extract": "completed", "transform": "failed", "load": "skipped"}
    assert "middle step failed" in nodes["transform"]["error"]
    assert queue.get_job(nodes["load"]["job_id"]).status == "cancelled"
