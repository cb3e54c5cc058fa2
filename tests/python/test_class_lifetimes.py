"""Instances of every class made, used and released on several threads at once. Under
`make test SAN=address,undefined` this shows that an instance's release frees exactly what it owns,
once, on whichever thread drops the last reference."""
import asyncio
import gc
import json
import threading
import time

import cloudpickle

import kestro._kestro as k

THREADS = 6
ROUNDS = 5
JOBS = 8


class Relay:
    """Accepts every step commit, as a scheduler's store would for a fresh attempt."""

    def commit(self, job_id, seq, step_key, kind, wake_at, result):
        return {"ok": True, "already": False, "wake_at": wake_at}


JOB_FRAME = json.dumps({"type": "job", "id": "job-1", "task_name": "t", "payload_len": 0, "retry_count": 0,
                        "max_retries": 3, "queue": "q", "timeout_ms": 1000, "namespace": None, "metadata": None})


async def double(x):
    await asyncio.sleep(0)
    return 2 * x


double._kestro_is_async = True


def sync_double(x):
    return 2 * x


TASKS = {"t.double": double, "t.sync_double": sync_double}


def payload(*args):
    return cloudpickle.dumps((args, None))


def step_objects():
    steps = k.AttachedSteps(Relay(), JOB_FRAME, b"", True)
    session = steps.open_step_session("job-1", 0)
    decision = session.begin_run("a")
    session.commit_run(decision, b"1")
    outcome = session.sleep_for(0)
    session.finish()
    return [steps, session, decision, outcome]


def queue_objects(db):
    q = k.PyQueue(db, workers=2)
    job = q.enqueue("t.none", b"x")
    return [q, job, q.get_job(job.id), *q.list_jobs(), k.PyTaskConfig("t.double", rate_limit="100/s"),
            q.inherited_worker_steps()]


def refused_objects():
    for make in (lambda: k.Executor("127.0.0.1:1", "app", ["t"], 1), lambda: k.PyQueue(""),
                 lambda: k.PyTaskConfig("t", max_retries="3"), lambda: k.AttachedSteps(Relay(), "{", b"", True)):
        try:
            make()
        except (RuntimeError, TypeError, ValueError):
            pass
    return [k.PyWorkflowBuilder()] if hasattr(k, "PyWorkflowBuilder") else []


def run_worker_objects(db):
    """A worker run: its result sender and one permit per async job are made and released inside."""
    q = k.PyQueue(db, workers=2, scheduler_poll_interval_ms=10)
    names = ["t.double", "t.sync_double"] * (JOBS // 2)
    ids = [job.id for job in q.enqueue_batch(names, [payload(i) for i in range(JOBS)])]

    def stop_when_done():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(q.get_job(i).status != "complete" for i in ids):
            time.sleep(0.01)
        q.request_shutdown()

    watcher = threading.Thread(target=stop_when_done)
    watcher.start()
    q.run_worker(TASKS, [k.PyTaskConfig("t.double")], drain_timeout_secs=5)
    watcher.join()
    return [cloudpickle.loads(q.get_job(i).result_bytes) for i in ids]


def test_instances_of_every_class_on_several_threads(tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRO_CLAIM_OWNER", "worker-1")
    failures = []
    made = []
    start = threading.Barrier(THREADS)

    def work(n):
        try:
            start.wait()
            for r in range(ROUNDS):
                objects = step_objects() + queue_objects(str(tmp_path / f"q{n}-{r}.db")) + refused_objects()
                made.append({type(o).__name__ for o in objects})
                del objects
            assert run_worker_objects(str(tmp_path / f"w{n}.db")) == [2 * i for i in range(JOBS)]
        except BaseException as e:  # reported on the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    gc.collect()
    assert failures == []
    assert len(made) == THREADS * ROUNDS
    assert made[0] >= {"AttachedSteps", "StepSession", "StepDecision", "StepSleepOutcome", "PyQueue", "PyJob",
                       "PyTaskConfig", "WorkerSteps"}
