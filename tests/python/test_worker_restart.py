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


def killed_holding(tmp_path, db, q, count=2):
    """Jobs (no time limit: nothing but the orphan recovery can bring them back) that a worker "w1" started
    and held when it was killed; their ids."""
    started = str(tmp_path / "started.log")
    ids = [j.id for j in q.enqueue_batch(["t.work"] * count,
                                         [cloudpickle.dumps(((i,), None)) for i in range(count)],
                                         timeouts=[0] * count)]
    script = tmp_path / "w1.py"
    script.write_text(HANGING_WORKER.format(root=ROOT, started=started, db=db))
    child = subprocess.Popen([sys.executable, str(script)])
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and child.poll() is None:
            if os.path.exists(started) and len(open(started).read().split()) == count:
                break
            time.sleep(0.01)
        assert child.poll() is None, "the first process ended before it was killed"
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait()
    assert [q.get_job(i).status for i in ids] == ["running"] * count
    return ids


def test_a_worker_restarted_under_its_id_recovers_what_its_killed_process_held(tmp_path):
    db = str(tmp_path / "q.db")
    q = k.PyQueue(db_path=db, workers=2, scheduler_poll_interval_ms=5, scheduler_reap_interval=5)
    ids = killed_holding(tmp_path, db, q)

    watcher = stop_when(q, all_finished(q, ids), timeout=30)
    q.run_worker({"t.work": work}, [], worker_id="w1")
    watcher.join()
    for i in ids:
        job = q.get_job(i)
        assert job.status == "complete"
        assert q.get_job_errors(i)[0]["error"] == "worker w1 died; recovering in-flight job"


# Another process writing the file beside the workers (a web process's enqueues): it holds the write
# lock 0.6 s of every 0.8 s, so each of a worker's takes waits up to 0.6 s for it.
BUSY_WRITER = """
import sqlite3, sys, time
c = sqlite3.connect({db!r}, isolation_level=None, timeout=60)
first = True
while True:
    c.execute("BEGIN IMMEDIATE")
    if first:
        open({holding!r}, "w").close()
        first = False
    time.sleep(0.6)
    c.execute("COMMIT")
    time.sleep(0.2)
"""


def test_a_restarted_worker_takes_its_jobs_over_on_the_clock_beside_a_busy_writer(tmp_path):
    """The recovery pass comes every `scheduler_reap_interval` ticks of the poll interval on the clock,
    not every that many poll turns: beside a writer that holds the file's lock most of the time each turn
    lasts about 0.8 s, and 30 turns would be 24 s, where 30 ticks are at most 6 s (at the 200 ms idle
    interval)."""
    db = str(tmp_path / "q.db")
    q = k.PyQueue(db_path=db, workers=2, scheduler_reap_interval=30)
    ids = killed_holding(tmp_path, db, q)
    holding = tmp_path / "holding"
    (tmp_path / "writer.py").write_text(BUSY_WRITER.format(db=db, holding=str(holding)))
    writer = subprocess.Popen([sys.executable, str(tmp_path / "writer.py")])
    taken_over = []
    try:
        deadline = time.monotonic() + 30
        while not holding.exists():
            assert time.monotonic() < deadline and writer.poll() is None, "the writer did not start"
            time.sleep(0.01)
        restarted = time.monotonic()

        def done():
            if not taken_over and all(q.get_job_errors(i) for i in ids):
                taken_over.append(time.monotonic() - restarted)
            return all_finished(q, ids)()

        watcher = stop_when(q, done, timeout=90)
        q.run_worker({"t.work": work}, [], worker_id="w1")
        watcher.join()
    finally:
        writer.kill()
        writer.wait()
    assert taken_over, "the jobs were not taken over"
    # 6 s of ticks, the pass's own writes waiting for the lock, and room for a loaded machine.
    assert taken_over[0] < 15, f"taken over {taken_over[0]:.1f} s after the restart"
    for i in ids:
        assert q.get_job(i).status == "complete"
        assert q.get_job_errors(i)[0]["error"] == "worker w1 died; recovering in-flight job"
