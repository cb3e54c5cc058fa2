"""Retrying a dead letter: a job that fails on its last attempt moves to the dead letters; once the
cause is fixed, retry_dead puts it back on its queue as a new job.

    PYTHONPATH=. /usr/bin/python3 examples/dead_letters.py [DB_PATH]

DB_PATH defaults to a fresh file in a temporary folder, so the example leaves nothing behind.
"""
import os
import sys
import tempfile
import threading
import time

import cloudpickle

import kestro._kestro as native

RATES = {"EUR": 1.0}


def convert(amount, currency):
    if currency not in RATES:
        raise LookupError(f"no rate for {currency}")
    return round(amount * RATES[currency], 2)


TASKS = {"examples.convert": convert}


def payload(*args, **kwargs):
    return cloudpickle.dumps((args, kwargs or None))


def run_until_settled(queue, job_id):
    """Runs a worker in this thread until the job is complete or dead, then returns the job."""

    def stop_when_settled():
        while queue.get_job(job_id).status not in ("complete", "dead"):
            time.sleep(0.05)
        queue.request_shutdown()

    watcher = threading.Thread(target=stop_when_settled)
    watcher.start()
    # The caller counts its runs: the last one to end clears the shutdown request, so the next
    # run_worker on this queue starts unstopped.
    queue.begin_run()
    try:
        queue.run_worker(TASKS, [], drain_timeout_secs=5)
    finally:
        queue.end_run()
    watcher.join()
    return queue.get_job(job_id)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        queue = native.PyQueue(db_path=sys.argv[1] if len(sys.argv) > 1 else os.path.join(tmp, "dead.db"))

        # No retries: the first failure is final.
        job = queue.enqueue("examples.convert", payload(20, "USD"), max_retries=0)
        print(f"first run: {run_until_settled(queue, job.id).status}")
        [entry] = queue.dead_letters()
        # The error is the task's traceback; its last line names the exception.
        print(f"dead letter {entry['id']}: {entry['task_name']} failed with {entry['error'].splitlines()[-1]}")

        RATES["USD"] = 1.1  # the cause, fixed
        new_id = queue.retry_dead(entry["id"])
        retried = run_until_settled(queue, new_id)
        print(f"retried as {new_id}: {retried.status}, result {cloudpickle.loads(retried.result_bytes)}")
        print(f"dead letters left: {len(queue.dead_letters())}")
        return 0 if retried.status == "complete" else 1


if __name__ == "__main__":
    sys.exit(main())
