"""Coroutines of the default pool on real worker processes: an attempt that ends past its deadline ends
timed out even when its coroutine blocked the loop that would have cancelled it, and work a coroutine
hands to a thread belongs to its attempt, so that the job's retry never runs beside it."""
import os
import signal
import subprocess

import cloudpickle
import pytest

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# Work handed to a thread runs this long unless its deadline (1 s) stops it: several reap periods past
# the deadline, so that both workers' reaps find the job late while its first attempt's work still runs.
WORK_SECONDS = 6

APP = r'''
import asyncio, os, time
from kestro.context import current_job

ATTEMPTS = os.environ["DEADLINE_ATTEMPTS"]


def _record(what):
    job = current_job()
    line = f"{job.id} {job.retry_count} {os.getpid()} {what} {time.time():.6f}\n"
    fd = os.open(ATTEMPTS, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


async def blocks_loop():
    _record("start")
    time.sleep(4)
    _record("end")
    return "done"


def work(mode, seconds):
    _record("work-start")
    try:
        if mode == "block":
            time.sleep(seconds)
        else:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                time.sleep(0.05)
    finally:
        _record("work-end")


async def hands_to_thread(mode, seconds):
    _record("start")
    try:
        await asyncio.to_thread(work, mode, seconds)
    finally:
        _record("end")


for f in (blocks_loop, hands_to_thread):
    f._kestro_is_async = True

task_registry = {"t.blocks_loop": blocks_loop, "t.hands_to_thread": hands_to_thread}
'''

WORKER = r'''
import signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from deadlineapp import task_registry

q = k.PyQueue(**eval(sys.argv[2]), workers=2, scheduler_poll_interval_ms=20, scheduler_reap_interval=5)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], worker_id=sys.argv[3], drain_timeout_secs=10)
'''


class Workers:
    """Worker processes of the test app; the app records what each attempt does to attempts.log."""

    def __init__(self, store, tmp_path, count):
        (tmp_path / "deadlineapp.py").write_text(APP)
        (tmp_path / "worker.py").write_text(WORKER)
        self.dir, self.attempts = tmp_path, tmp_path / "attempts.log"
        env = dict(os.environ, PYTHONPATH=ROOT, DEADLINE_ATTEMPTS=str(self.attempts))
        self.procs = [subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs),
                                        f"w{i}"], stdout=open(tmp_path / f"w{i}.log", "ab"), stderr=subprocess.STDOUT,
                                       env=env)
                      for i in range(count)]

    def stop(self):
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
        codes = [p.wait(timeout=60) for p in self.procs]
        assert codes == [0] * len(self.procs), [(self.dir / f"w{i}.log").read_text() for i in range(len(codes))]

    def records(self):
        """(attempt, pid) -> {what: Unix time}."""
        seen = {}
        lines = self.attempts.read_text().splitlines() if self.attempts.exists() else []
        for line in lines:
            _, attempt, pid, what, at = line.split()
            seen.setdefault((int(attempt), pid), {})[what] = float(at)
        return seen


def run_to_end(store, tmp_path, workers, jobs):
    """Runs `workers` worker processes until every job (task, payload, enqueue options) has ended; the
    queue, the job ids and the app's records."""
    q = store.queue()
    ids = [q.enqueue(task, payload, **options).id for task, payload, options in jobs]
    running = Workers(store, tmp_path, workers)
    try:
        wait_for(lambda: all(q.get_job(i).status in ("complete", "dead") for i in ids), "the jobs to end", 120)
    finally:
        running.stop()
    return q, ids, running.records()


def test_a_coroutine_that_blocks_its_loop_past_the_deadline_ends_timed_out(store, tmp_path):
    q, (job,), records = run_to_end(store, tmp_path, 1, [("t.blocks_loop", cloudpickle.dumps(((), None)),
                                                          dict(timeout=1, max_retries=0))])
    done = q.get_job(job)
    assert (done.status, done.retry_count, done.error) == ("dead", 0, "job timed out after 1000ms")
    # It ran its body to the end: the outcome, not the body, is what the deadline decided.
    ((_, seen),) = records.items()
    assert seen["end"] - seen["start"] >= 3.9


@pytest.mark.parametrize("mode", ["loop", "block"])
def test_work_a_coroutine_hands_to_a_thread_never_runs_beside_the_retry(store, tmp_path, mode):
    q, (job,), records = run_to_end(
        store, tmp_path, 2,
        [("t.hands_to_thread", cloudpickle.dumps(((mode, WORK_SECONDS), None)), dict(timeout=1, max_retries=1))])
    done = q.get_job(job)
    assert (done.status, done.retry_count, done.error) == ("dead", 1, "job timed out after 1000ms")
    assert [e["error"] for e in q.get_job_errors(job)] == ["job timed out after 1000ms"] * 2
    assert sorted(a for a, _ in records) == [0, 1], records
    first, second = ([v for (a, _), v in records.items() if a == n][0] for n in (0, 1))
    assert {"start", "end", "work-start", "work-end"} <= first.keys(), records
    # The attempt spans its coroutine and its work: the retry started only once both had ended.
    assert max(first["end"], first["work-end"]) <= min(second["start"], second["work-start"]), records
    spent = first["work-end"] - first["work-start"]
    if mode == "loop":
        # Raised in the work's thread at its 1 s deadline rather than let run its 6 s.
        assert spent < WORK_SECONDS - 2, records
    else:
        # Nothing interrupts one blocking call: the retry waited for it.
        assert spent >= WORK_SECONDS - 0.1, records
