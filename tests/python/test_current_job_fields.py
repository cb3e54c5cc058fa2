"""current_job() gives every field it lists, the same, in every pool and for every kind of task: a sync
task, a marked coroutine and an unmarked coroutine, in the async pool and in prefork children, on a
queue namespace of its own, on the three stores. Each task records what it sees on both of its attempts
(the first fails, the retry returns)."""
import json
import os
import signal
import subprocess

import cloudpickle
import pytest

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
NAMESPACE = "tenant-7"
QUEUE = "reports"

APP = r'''
import json, os
from kestro.context import current_job


def _record():
    job = current_job()
    steps = job.worker_steps
    seen = {"id": job.id, "task_name": job.task_name, "retry_count": job.retry_count, "queue_name": job.queue_name,
            "namespace": job.namespace, "steps_owner": None if steps is None else steps.owner}
    with open(os.environ["FIELDS_LOG"], "a") as f:
        f.write(json.dumps(seen) + "\n")
    if job.retry_count == 0:
        raise RuntimeError("first attempt fails")
    return "ok"


def sync_task():
    return _record()


async def marked():
    return _record()


async def unmarked():
    return _record()


marked._kestro_is_async = True
task_registry = {"t.sync": sync_task, "t.marked": marked, "t.unmarked": unmarked}
'''

WORKER = r'''
import signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from fieldsapp import task_registry

q = k.PyQueue(**eval(sys.argv[2]), namespace=sys.argv[3], workers=2, scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
configs = [k.PyTaskConfig(name, retry_delays=[0.05]) for name in task_registry]
pool = sys.argv[4]
q.run_worker(task_registry, configs, queues=[sys.argv[5]], worker_id=sys.argv[6], drain_timeout_secs=5,
             **({"pool": "prefork", "app_path": "fieldsapp"} if pool == "prefork" else {}))
'''

TASKS = ("t.sync", "t.marked", "t.unmarked")


@pytest.mark.parametrize("pool", ["async", "prefork"])
def test_current_job_fields_are_the_jobs_own_in_every_pool(store, tmp_path, pool):
    (tmp_path / "fieldsapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    log = tmp_path / "fields.log"
    q = store.queue(namespace=NAMESPACE)
    ids = {q.enqueue(task, cloudpickle.dumps(((), None)), queue=QUEUE, max_retries=1).id: task for task in TASKS}
    worker_id = f"fields-{pool}"
    env = dict(os.environ, PYTHONPATH=f"{ROOT}:{tmp_path}", FIELDS_LOG=str(log), KESTRO_PYTHON=PYTHON)
    err_path = tmp_path / "worker.err"
    proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), NAMESPACE, pool,
                             QUEUE, worker_id], stderr=open(err_path, "wb"), env=env)
    try:
        wait_for(lambda: all(q.get_job(i).status in ("complete", "dead") for i in ids), "every job to end", 120)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    assert all(q.get_job(i).status == "complete" for i in ids), err_path.read_text()[-3000:]
    seen = sorted((json.loads(line) for line in log.read_text().splitlines()),
                  key=lambda s: (s["task_name"], s["retry_count"]))
    expected = sorted(({"id": job_id, "task_name": task, "retry_count": attempt, "queue_name": QUEUE,
                        "namespace": NAMESPACE, "steps_owner": worker_id}
                       for job_id, task in ids.items() for attempt in (0, 1)),
                      key=lambda s: (s["task_name"], s["retry_count"]))
    assert seen == expected
