"""Redis keeps an index of the jobs that may still expire (kestro:jobs:expiry): a worker's every ending
of a job enqueued with expires= takes the job's entry with it, however the job ended; a job still
waiting keeps its entry."""
import threading
import time

import cloudpickle

from kestro.exceptions import TaskCancelledError

STORES = ("redis",)
HOUR = 3600
EMPTY = cloudpickle.dumps(((), None))


def ok():
    return None


def boom():
    raise ValueError("boom")


def slow():
    time.sleep(3)


def cancels():
    raise TaskCancelledError()


REGISTRY = {"t.ok": ok, "t.boom": boom, "t.slow": slow, "t.cancels": cancels}

# (ending, how the job is enqueued, how many, its status once the worker is done)
ENDINGS = [
    ("completed, 2,000 in the drain's batches", dict(task_name="t.ok"), 2000, "complete"),
    ("failed, no retries left", dict(task_name="t.boom"), 3, "dead"),
    ("timed out, no retries left", dict(task_name="t.slow", timeout=1), 2, "dead"),
    ("cancelled by its task", dict(task_name="t.cancels"), 3, "cancelled"),
    ("expired before it was taken", dict(task_name="t.ok", expires=0.05), 3, "cancelled"),
]


def test_every_ending_takes_its_expiry_entry(store):
    q = store.queue(workers=4, scheduler_poll_interval_ms=10)
    ids = {}
    for ending, how, n, _ in ENDINGS:
        how = {"expires": HOUR, "max_retries": 0, **how}
        task = how.pop("task_name")
        jobs = q.enqueue_batch([task] * n, [EMPTY] * n, timeouts=[how.get("timeout", 30)] * n,
                               max_retries_list=[how["max_retries"]] * n, expires_list=[how["expires"]] * n)
        ids[ending] = [j.id for j in jobs]
    waiting = q.enqueue("t.ok", EMPTY, delay_seconds=HOUR, expires=2 * HOUR)
    cancelled = q.enqueue("t.ok", EMPTY, delay_seconds=HOUR, expires=2 * HOUR)
    assert q.cancel_job(cancelled.id) is True
    time.sleep(0.1)  # past the short expiry

    def watch():
        # Done once only the job due in an hour is left.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and sum(q.stats()[s] for s in ("pending", "running")) > 1:
            time.sleep(0.05)
        q.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    q.run_worker(REGISTRY, [], worker_id="w-expiry")
    watcher.join()

    for ending, _, _, status in ENDINGS:
        assert {q.get_job(i).status for i in ids[ending]} == {status}, ending
    assert q.get_job(waiting.id).status == "pending"
    assert store.redis("ZRANGE", "kestro:jobs:expiry", "0", "-1").split() == [waiting.id]
