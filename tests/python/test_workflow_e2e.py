"""A worker runs submitted workflows to the end with the workflow tracker and no other help, on every
store."""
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
            "wf.broken": broken, "wf.limited": record("limited")}


def run_workflow(q, middle_task, log_path, first_task="wf.extract", task_configs=()):
    b = k.PyWorkflowBuilder()
    b.add_step("extract", first_task)
    b.add_step("transform", middle_task, after=["extract"], max_retries=0)
    b.add_step("load", "wf.load", after=["transform"])
    dag, meta = b.serialize()
    payload = cloudpickle.dumps(((log_path,), None))
    handle = q.submit_workflow("etl", 1, dag, meta, {n: payload for n in b.step_names()})

    def watch():
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and q.get_workflow_run_status(handle.run_id).state not in FINISHED_RUN:
                time.sleep(0.02)
        finally:
            q.request_shutdown()

    watcher = threading.Thread(target=watch)
    with WorkflowTracker(q):
        watcher.start()
        q.run_worker(REGISTRY, list(task_configs), worker_id="wf-e2e")
        watcher.join()
    with open(log_path) as f:
        ran = f.read().split()
    return q.get_workflow_run_status(handle.run_id), ran


STORES = ("sqlite", "postgres", "redis")


@pytest.fixture
def queue(store):
    return store.queue(workers=2, scheduler_poll_interval_ms=10)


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


def test_shed_step_ends_dead_and_fails_the_run(queue, tmp_path):
    # One token an hour and drop on excess: the first step takes the token, the second is shed.
    limited = k.PyTaskConfig("wf.limited", rate_limit="1/h", on_excess="drop")
    status, ran = run_workflow(queue, "wf.limited", str(tmp_path / "log"), first_task="wf.limited",
                               task_configs=[limited])
    assert status.state == "failed"
    assert ran == ["limited"]
    nodes = status.node_statuses()
    assert {n: s["status"] for n, s in nodes.items()} == \
        {"extract": "completed", "transform": "failed", "load": "skipped"}
    assert queue.get_job(nodes["load"]["job_id"]).status == "cancelled"
