"""Opens a queue, enqueues a few jobs, then lists and inspects them without running a worker.

    PYTHONPATH=. /usr/bin/python3 examples/inspect_jobs.py [DB_PATH]

DB_PATH defaults to a fresh file in a temporary folder, so the example leaves nothing behind.
"""
import os
import sys
import tempfile

import cloudpickle

import kestro._kestro as native


def payload(*args, **kwargs):
    return cloudpickle.dumps((args, kwargs or None))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        db_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tmp, "inspect.db")
        queue = native.PyQueue(db_path=db_path)

        first = queue.enqueue("reports.build", payload("2026-12"), queue="reports", priority=5,
                              unique_key="report:2026-12")
        later = queue.enqueue("mail.send", payload(to="ops@example.com"), delay_seconds=3600.0)
        again = queue.enqueue("reports.build", payload("2026-12"), queue="reports", unique_key="report:2026-12")
        print(f"enqueued {first.id} ({first.task_name} on {first.queue}, priority {first.priority})")
        print(f"unique key reused the same job: {again.id == first.id}")

        print("\npending jobs, newest first page:")
        for job in queue.list_jobs(status="pending", limit=10):
            print(f"  {job!r}")

        print("\none job in detail:")
        job = queue.get_job(later.id)
        for field in ("id", "task_name", "queue", "status", "priority", "retry_count", "max_retries",
                      "created_at", "scheduled_at", "timeout_ms"):
            print(f"  {field:12} {getattr(job, field)}")

        print(f"\nstats: {queue.stats()}")
        print(f"cancelled the delayed job: {queue.cancel_job(later.id)}")
        print(f"stats after cancelling: {queue.stats()}")


if __name__ == "__main__":
    main()
