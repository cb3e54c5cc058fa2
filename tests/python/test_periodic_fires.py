"""A schedule fires at most once per fire time, across workers, however long a look over the due schedules
takes: each fire's next fire time is the first after the moment the fire is made (its job's created_at), and
its job stands for its fire time (scheduled_at and the unique key carry it). A fire that failed on a locked
store is made up once by a later look, for the fire time it missed; the fire times passed meanwhile are not."""
import os
import subprocess
import time

import pytest

from conftest import wait_for
from test_stop_store_away import held_write_lock

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

# A worker on a queue the fired jobs never go to, so that they stay in the store to be read. It logs the
# native log lines to its stdout.
WORKER = r'''
import logging, signal, sys
import kestro._kestro as k

logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(name)s %(message)s")
k._init_native_logging()
q = k.PyQueue(**eval(sys.argv[1]), scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker({}, [], queues=["elsewhere"], worker_id=sys.argv[2], drain_timeout_secs=5)
'''

EVERY_MS = 2_000


def start_workers(store, tmp_path, names, **env):
    procs = {}
    for name in names:
        out = open(tmp_path / f"{name}.log", "ab")
        procs[name] = subprocess.Popen([PYTHON, "-c", WORKER, repr(store.kwargs), name], stdout=out,
                                       stderr=subprocess.STDOUT,
                                       env=dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, **env))
    return procs


def stop_all(procs):
    for p in procs.values():
        if p.poll() is None:
            p.terminate()
    return {name: p.wait(timeout=60) for name, p in procs.items()}


def fires(q, names):
    """Schedule name -> its fired jobs, by fire time."""
    out = {name: [] for name in names}
    for job in q.list_jobs(queue="cron", limit=10_000):
        out[job.unique_key.split(":")[1]].append(job)
    return {name: sorted(jobs, key=lambda j: j.scheduled_at) for name, jobs in out.items()}


def assert_once_per_fire_time(name, jobs):
    """Each job stands for a fire time of the schedule, made at or after it and before the next fire."""
    name = (name, [(j.scheduled_at, j.created_at) for j in jobs])  # shown with a failure
    assert [j.unique_key for j in jobs] == [f"periodic:{name[0]}:{j.scheduled_at}" for j in jobs]
    assert [j.scheduled_at % EVERY_MS for j in jobs] == [0] * len(jobs), "fire times on the schedule's grid"
    for fire, following in zip(jobs, jobs[1:] + [None]):
        assert fire.scheduled_at <= fire.created_at, (name, "made before its fire time")
        if following:
            assert fire.created_at < following.scheduled_at, (name, "fired twice in one fire interval")


def test_a_slow_look_fires_each_schedule_once_per_fire_time(store, tmp_path):
    # Each fire's store call is held 400 ms, so that a look over the eight schedules takes twice their
    # interval: fires late in a look are made past the next fire time. Three workers look side by side.
    q = store.queue()
    names = [f"tenant-{i}" for i in range(8)]
    for name in names:
        q.register_periodic(name, "p.report", f"*/{EVERY_MS // 1000} * * * * *", queue="cron")
    procs = start_workers(store, tmp_path, ["w1", "w2", "w3"], KESTRO_TEST_FIRE_LAG_MS="400")
    try:
        # Several looks of each worker: one comes every 60 ticks (up to 12 s apart).
        wait_for(lambda: min(len(j) for j in fires(q, names).values()) >= 4, "four fires of every schedule", 240,
                 every=0.5)
    finally:
        codes = stop_all(procs)
    assert codes == {"w1": 0, "w2": 0, "w3": 0}
    for name, jobs in fires(q, names).items():
        assert_once_per_fire_time(name, jobs)


@pytest.mark.stores("sqlite")
def test_a_fire_that_failed_on_a_locked_store_is_made_up_once(store, tmp_path):
    q = store.queue()
    q.register_periodic("report", "p.report", f"*/{EVERY_MS // 1000} * * * * *", queue="cron")
    procs = start_workers(store, tmp_path, ["w"])
    log = tmp_path / "w.log"
    holder = None
    try:
        wait_for(lambda: fires(q, ["report"])["report"], "the first fire", 120, every=0.2)
        (missed,) = [e["next_run"] for e in q.list_periodic()]
        holder = held_write_lock(store.kwargs["db_path"])
        wait_for(lambda: "failed to enqueue periodic task 'report'" in log.read_text(), "a fire to fail", 120)
        time.sleep(2 * EVERY_MS / 1000)  # more fire times pass while the store stays locked
        holder.stdin.close()
        holder.wait(timeout=30)
        holder = None
        wait_for(lambda: len(fires(q, ["report"])["report"]) >= 2, "the fire made up", 120, every=0.2)
    finally:
        if holder:
            holder.stdin.close()
            holder.wait(timeout=30)
        codes = stop_all(procs)
    assert codes == {"w": 0}
    jobs = fires(q, ["report"])["report"]
    assert_once_per_fire_time("report", jobs)
    made_up = jobs[1]
    # Made up once, for the fire time that failed; the fire times that passed meanwhile are skipped.
    assert made_up.scheduled_at == missed and made_up.created_at >= missed + EVERY_MS
    assert all(j.scheduled_at > made_up.created_at for j in jobs[2:])
