"""Stopping a worker cleanly on SIGTERM or Ctrl-C: the signal handler asks the worker to shut down;
run_worker then lets the running jobs finish (up to drain_timeout_secs), deregisters the worker and
returns.

    PYTHONPATH=. /usr/bin/python3 examples/stop_on_signal.py [DB_PATH]

Runs until it gets SIGTERM or SIGINT. DB_PATH defaults to a fresh file in a temporary folder.
"""
import os
import signal
import sys
import tempfile
import time

import cloudpickle

import kestro._kestro as native


def tick(n):
    time.sleep(0.2)
    return n


TASKS = {"examples.tick": tick}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        queue = native.PyQueue(db_path=sys.argv[1] if len(sys.argv) > 1 else os.path.join(tmp, "signal.db"))
        jobs = [queue.enqueue("examples.tick", cloudpickle.dumps(((n,), None))) for n in range(1000)]

        def shut_down(signum, frame):
            print(f"got {signal.Signals(signum).name}, draining", flush=True)
            queue.request_shutdown()

        # Python runs signal handlers on the main thread, between the worker's turns.
        signal.signal(signal.SIGTERM, shut_down)
        signal.signal(signal.SIGINT, shut_down)
        print(f"worker running on {len(jobs)} jobs; stop it with Ctrl-C or kill -TERM {os.getpid()}", flush=True)
        queue.run_worker(TASKS, [], drain_timeout_secs=10)
        done = sum(queue.get_job(job.id).status == "complete" for job in jobs)
        print(f"worker stopped after {done} jobs; {queue.stats()['pending']} still pending")


if __name__ == "__main__":
    main()
