"""A worker whose jobs run in prefork child processes instead of threads of this process.

    KESTRO_PYTHON=/usr/bin/python3 PYTHONPATH=. /usr/bin/python3 examples/prefork_worker.py [DB_PATH]

The children are started as `$KESTRO_PYTHON -m kestro.prefork APP` (KESTRO_PYTHON defaults to
`python`), so they must find the kestro package too (they inherit PYTHONPATH). They do not see the
tasks of this process: each loads them from the application given as app_path, here
examples/prefork_tasks.py, whose `task_registry` attribute is the default place to look.
"""
import os
import sys
import tempfile
import threading
import time

import cloudpickle

import kestro._kestro as native

APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "prefork_tasks.py")


def main():
    os.environ.setdefault("KESTRO_PYTHON", sys.executable)
    with tempfile.TemporaryDirectory() as tmp:
        # One child per worker slot.
        queue = native.PyQueue(db_path=sys.argv[1] if len(sys.argv) > 1 else os.path.join(tmp, "prefork.db"),
                               workers=2)
        ids = [queue.enqueue("examples.square", cloudpickle.dumps(((n,), None))).id for n in range(10)]
        ids.append(queue.enqueue("examples.whoami", cloudpickle.dumps(((), None))).id)

        def stop_when_done():
            while any(queue.get_job(i).status not in ("complete", "dead") for i in ids):
                time.sleep(0.05)
            queue.request_shutdown()

        watcher = threading.Thread(target=stop_when_done)
        watcher.start()
        queue.run_worker({}, [], pool="prefork", app_path=APP, drain_timeout_secs=5)
        watcher.join()

        jobs = [queue.get_job(i) for i in ids]
        results = [cloudpickle.loads(job.result_bytes) for job in jobs if job.status == "complete"]
        print(f"squares: {results[:-1]}")
        print(f"ran in a child process: {results[-1] != os.getpid()}")
        return 0 if len(results) == len(ids) else 1


if __name__ == "__main__":
    sys.exit(main())
