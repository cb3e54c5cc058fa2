"""A stopping prefork worker takes and begins no job once request_shutdown() has returned, also while
results come in and children free up at that very moment (each of which would otherwise take and start
another job): the jobs it had not started go back uncounted. Big payloads make each take and each frame
slow, which widens the window. Real worker processes, every store."""
import os
import subprocess
import sys
import textwrap

import cloudpickle
import pytest

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
CHILDREN = 4
JOBS = 16
PAYLOAD_BYTES = 8 * 1024 * 1024

APP = r'''
import os, time

MARKS = os.environ["STOP_MARKS"]


def work(n, data):
    with open(os.path.join(MARKS, f"begun-{n}"), "w") as f:
        f.write(repr(time.time()))
    time.sleep(0.3)
    # The stop comes as the first body says it ends: its child frees a moment later, when the result
    # reaches the worker.
    open(os.path.join(MARKS, f"ending-{n}"), "w").close()
    time.sleep(0.02)


task_registry = {"t.work": work}
'''

WORKER = r'''
import logging, os, sys, threading, time
sys.path.insert(0, {root!r})
import kestro._kestro as k

# The worker's lines (what its stop handed back, or left) for a failure to show.
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(asctime)s %(name)s %(message)s")
k._init_native_logging()

MARKS = os.environ["STOP_MARKS"]
q = k.PyQueue(**{kwargs!r}, workers={children}, scheduler_poll_interval_ms=10)


def stop_as_the_first_job_ends():
    while not any(name.startswith("ending-") for name in os.listdir(MARKS)):
        time.sleep(0.001)
    q.request_shutdown()
    stopped = time.time()
    with open(os.path.join(MARKS, "stopped"), "w") as f:
        f.write(repr(stopped))


threading.Thread(target=stop_as_the_first_job_ends, daemon=True).start()
q.run_worker({{}}, [], pool="prefork", app_path={app!r}, drain_timeout_secs=30)
print("returned", flush=True)
'''


def test_no_job_is_taken_or_begun_after_the_stop_returned(store, tmp_path):
    marks = tmp_path / "marks"
    marks.mkdir()
    (tmp_path / "app.py").write_text(APP)
    script = tmp_path / "worker.py"
    script.write_text(textwrap.dedent(WORKER).format(root=ROOT, kwargs=store.kwargs, children=CHILDREN,
                                                     app=str(tmp_path / "app.py")))
    q = store.queue()
    data = os.urandom(PAYLOAD_BYTES)
    ids = [q.enqueue("t.work", cloudpickle.dumps(((n, data), None)), max_retries=0).id for n in range(JOBS)]
    env = dict(os.environ, KESTRO_PYTHON=PYTHON, PYTHONPATH=ROOT, STOP_MARKS=str(marks))
    try:
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=180, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("run_worker did not return")
    assert (done.returncode, done.stdout.split()) == (0, ["returned"]), done.stderr[-3000:]

    stopped_ms = float((marks / "stopped").read_text()) * 1000
    jobs = {n: q.get_job(job_id) for n, job_id in enumerate(ids)}
    begun = {int(name.split("-")[1]) for name in os.listdir(marks) if name.startswith("begun-")}
    complete = {n for n, job in jobs.items() if job.status == "complete"}
    # Nothing was claimed after the stop returned: a job claimed then would have run in the drain and been
    # stored complete with its later claim.
    late = {n: jobs[n].started_at - stopped_ms for n in complete if jobs[n].started_at > stopped_ms}
    assert late == {}, f"claimed this many ms after the stop returned: {late}"
    # The stop came as the first job ended, with every child running one: no child took in a second.
    assert begun == complete and len(complete) <= CHILDREN, (
        sorted(begun), sorted(complete), {n: (jobs[n].status, jobs[n].retry_count) for n in begun - complete},
        done.stderr[-3000:])
    # The others went back uncounted, and the stopped worker left nothing claimed.
    assert {(job.status, job.retry_count) for n, job in jobs.items() if n not in complete} == {("pending", 0)}, (
        {n: (job.status, job.started_at) for n, job in jobs.items() if n not in complete and job.status != "pending"},
        stopped_ms, done.stderr[-3000:])
    assert store.claimed_ids() == set() and q.list_workers() == []
