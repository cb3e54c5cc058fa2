"""A worker restarted under the id of a killed process (what a service manager does) takes back the
jobs that process left claimed."""
import os
import signal
import subprocess
import sys
import time

import cloudpickle

import kestro._kestro as k
from test_worker_e2e import ROOT, all_finished, stop_when

HANGING_WORKER = """
import os, sys, time
sys.path.insert(0, {root!r})
import kestro._kestro as k

def work(i):
    fd = os.open({started!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, b"%d\\n" % i)
    os.close(fd)
    time.sleep(3600)

q = k.PyQueue(db_path={db!r}, workers=2, scheduler_poll_interval_ms=5)
q.run_worker({{"t.work": work}}, [], worker_id="w1")
"""


def work(i):
    return i


def test_a_worker_restarted_under_its_id_recovers_what_its_killed_process_held(tmp_path):
    db, started = str(tmp_path / "q.db"), str(tmp_path / "started.log")
    q = k.PyQueue(db_path=db, workers=2, scheduler_poll_interval_ms=5, scheduler_reap_interval=5)
    # No time limit: nothing but the orphan recovery can bring these jobs back.
    ids = [j.id for j in q.enqueue_batch(["t.work"] * 2, [cloudpickle.dumps(((i,), None)) for i in range(2)],
                                         timeouts=[0, 0])]
    script = tmp_path / "w1.py"
    script.write_text(HANGING_WORKER.format(root=ROOT, started=started, db=db))
    child = subprocess.Popen([sys.executable, str(script)])
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and child.poll() is None:
            if os.path.exists(started) and len(open(started).read().split()) == 2:
                break
            time.sleep(0.01)
        assert child.poll() is None, "the first process ended before it was killed"
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait()
    assert [q.get_job(i).status for i in ids] == ["running", "running"]

    watcher = stop_when(q, all_finished(q, ids), timeout=30)
    q.run_worker({"t.work": work}, [], worker_id="w1")
    watcher.join()
    for i in ids:
        job = q.get_job(i)
        assert job.status == "complete"
        assert q.get_job_errors(i)[0]["error"] == "worker w1 died; recovering in-flight job"
