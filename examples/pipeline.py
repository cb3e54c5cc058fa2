"""Pipeline: a workflow whose first step decides, as the run goes, how many chunk steps follow; the
chunks run side by side, and a join reads their results.

    PYTHONPATH=. /usr/bin/python3 examples/pipeline.py [LINES]

Writes a file of LINES numbers (1000 unless given), submits a run of the two-step graph
validate -> join on the default database (.kestro/kestro.db) and runs a worker with the workflow tracker
until the run has finished. validate reads the file and splits it into chunks of 250 lines: the number of
chunk steps is known only then. It adds them to its own run with expand_fan_out, as the children
validate[0], validate[1], ... of its own node, and gives the join (a deferred step, without a job until
then) its job with create_deferred_job. The join waits, in durable sleeps, until every chunk's job has
ended, judged by the jobs (a step's status in its run trails its job's end), and adds up their results.
Exits 0 when the run completed with the file's total.

docs/workflows.md explains each call.
"""
import json
import os
import sys
import threading
import time

import cloudpickle

import kestro._kestro as native
from kestro.context import current_job
from kestro.exceptions import TaskCancelledError
from kestro.steps.errors import StepSleepSignal
from kestro.workflow_tracker import WorkflowTracker

CHUNK_LINES = 250
JOB_ENDED = {"complete", "dead", "cancelled"}
queue = None  # the application's queue, opened in main(); the tasks use it too


def this_run():
    """The run id of the workflow step running now (its job's metadata names it), and that job."""
    job = queue.get_job(current_job().id)
    return json.loads(job.metadata)["workflow_run_id"], job


def validate(path):
    run_id, job = this_run()
    with open(path) as f:
        lines = f.read().splitlines()
    if not all(line.strip().lstrip("-").isdigit() for line in lines):
        raise ValueError(f"{path}: a line is not a whole number")
    count = (len(lines) + CHUNK_LINES - 1) // CHUNK_LINES
    _, nodes = queue.get_workflow_run_detail(run_id)
    made = {node.node_name: node for node in nodes}
    # A retry of this step finds what an earlier attempt made, and makes only what is missing.
    if count and "validate[0]" not in made:
        names = [f"validate[{i}]" for i in range(count)]
        payloads = [cloudpickle.dumps(((path, i * CHUNK_LINES, CHUNK_LINES), None)) for i in range(count)]
        queue.expand_fan_out(run_id, "validate", names, payloads, "pipeline.chunk", job.queue, 3, job.timeout_ms,
                             job.priority)
    if made["join"].job_id is None:
        queue.create_deferred_job(run_id, "join", cloudpickle.dumps(((run_id,), None)), "pipeline.join", job.queue,
                                  3, job.timeout_ms, job.priority)
    return count


def chunk(path, first, count):
    with open(path) as f:
        lines = f.read().splitlines()[first:first + count]
    return sum(int(line) for line in lines)


def join(run_id):
    job = current_job()
    steps = job.worker_steps.open_step_session(job.id, job.retry_count)
    while True:
        _, nodes = queue.get_workflow_run_detail(run_id)
        inputs = [queue.get_job(node.job_id) for node in nodes if node.node_name.startswith("validate[")]
        if all(j.status in JOB_ENDED for j in inputs):
            break
        nap = steps.sleep_for(250, name="inputs")   # back to the queue, pending, no attempt counted
        if not nap.elapsed:
            raise StepSleepSignal(nap.wake_at)
    failed = [j.id for j in inputs if j.status != "complete"]
    if failed:   # the run fails by that chunk's failure; retrying the join would change nothing
        raise TaskCancelledError(f"{len(failed)} chunk(s) did not complete: {failed}")
    return sum(cloudpickle.loads(j.result_bytes) for j in inputs)


TASKS = {"pipeline.validate": validate, "pipeline.chunk": chunk, "pipeline.join": join}


def main(lines=1000):
    global queue
    os.makedirs(".kestro", exist_ok=True)
    queue = native.PyQueue(workers=4, scheduler_poll_interval_ms=20)
    path = os.path.abspath(os.path.join(".kestro", "numbers.txt"))
    with open(path, "w") as f:
        f.write("".join(f"{n}\n" for n in range(1, lines + 1)))

    builder = native.PyWorkflowBuilder()
    builder.add_step("validate", "pipeline.validate")
    builder.add_step("join", "pipeline.join", after=["validate"])
    dag, metadata = builder.serialize()
    handle = queue.submit_workflow("pipeline", 1, dag, metadata, {"validate": cloudpickle.dumps(((path,), None))},
                                   deferred_node_names=["join"])
    print(f"[kestro] submitted run {handle.run_id} over {lines} lines")

    def watch():
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if queue.get_workflow_run_status(handle.run_id).state in {"completed", "failed", "cancelled"}:
                    break
                time.sleep(0.05)
        finally:
            queue.request_shutdown()

    watcher = threading.Thread(target=watch, name="pipeline-watch")
    with WorkflowTracker(queue):
        watcher.start()
        queue.run_worker(TASKS, [], worker_id=f"pipeline-example-{os.getpid()}")
        watcher.join()

    status = queue.get_workflow_run_status(handle.run_id)
    nodes = status.node_statuses()
    chunks = sorted((name for name in nodes if name.startswith("validate[")), key=lambda name: int(name[9:-1]))
    print(f"[kestro] validate made {len(chunks)} chunk steps: {', '.join(chunks)}")
    join_job = queue.get_job(nodes["join"]["job_id"]) if nodes["join"]["job_id"] else None
    total = cloudpickle.loads(join_job.result_bytes) if join_job and join_job.status == "complete" else None
    expected = lines * (lines + 1) // 2
    print(f"[kestro] join: total {total} (expected {expected})")
    print(f"[kestro] run {status.state}")
    return 0 if status.state == "completed" and total == expected else 1


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000))
