"""A take that is slow (a big payload, a busy store) is not a worker that stopped: the worker stays alive in
the store throughout, its heartbeat stamped by a thread of its own, so it keeps what it took and runs it, and
no other worker takes any of it over. A worker that really stopped in its take still gives the take back."""
import signal
import time
import types

import cloudpickle
import pytest

from conftest import wait_for
from test_worker_job_kinds import Worker
from test_worker_stalled import EMPTY, Workers, stop_all

STORES = ("sqlite", "postgres", "redis")

# How a take is made slow: the test hook holds it after the store's answer, before the answer is looked at,
# as a long transfer holds it. (pool, scheduler_batch_size, seconds held)
SLOW_TAKES = {
    # A single take, whose claim is a write of its own: held past the 20 s the worker once allowed itself,
    # within the others' 30 s grace for a take left unclaimed.
    "single-async": ("async", 1, 25),
    # A batch take, claimed with the take: held past the others' 30 s window.
    "batch-prefork": ("prefork", 4, 40),
}


def start_watcher(workers, q):
    """A worker on another queue that reaps on every turn: it would take over anything it found dead."""
    proc = workers.start("watcher", "async", ["elsewhere"], 1, STALL_REAP_INTERVAL="1")
    wait_for(lambda: "watcher" in {w["worker_id"] for w in q.list_workers()}, "the watcher to start", 60)
    return proc


def assert_ran_once_uncharged(workers, q, jobs):
    assert workers.started() == {i: [0] for i in jobs}
    assert [(q.get_job(i).retry_count, q.get_job_errors(i)) for i in jobs] == [(0, [])] * len(jobs)


@pytest.mark.parametrize("case", SLOW_TAKES)
def test_a_slow_take_is_kept_and_no_other_worker_takes_its_jobs(store, tmp_path, case):
    pool, batch, held_for = SLOW_TAKES[case]
    workers = Workers(types.SimpleNamespace(kwargs={**store.kwargs, "scheduler_batch_size": batch}), tmp_path)
    q = store.queue()
    held = tmp_path / "held-take"
    procs = {}
    try:
        procs["watcher"] = start_watcher(workers, q)
        jobs = [q.enqueue("stall.mark", EMPTY, queue="own", priority=10).id]
        jobs += [q.enqueue("stall.mark", EMPTY, queue="own").id for _ in range(3)]
        procs["taker"] = workers.start("taker", pool, ["own"], 2, KESTRO_TEST_HOLD_IN_TAKE=str(held))
        wait_for(held.exists, "the taker to hold its take", 120, every=0.02)
        assert held.read_text().strip() == jobs[0]
        time.sleep(held_for)
        held.unlink()
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in jobs), "the jobs to run", 60)
    finally:
        held.unlink(missing_ok=True)  # a worker still holding could not stop
        codes = stop_all(procs)

    assert codes == {"watcher": 0, "taker": 0}
    assert_ran_once_uncharged(workers, q, jobs)
    assert "held up while taking" not in workers.log("taker")
    assert "recovering" not in workers.log("watcher")


# MB. Taken beside the heartbeat's own connection on PostgreSQL. SQLite's take rewrites the job's row, payload
# and all, holding the file's write lock, for which the heartbeat's stamp waits like every writer of the file:
# a take slower than the 20 s margin (100 MB on a loaded machine) goes back uncounted and is taken again. The
# Redis take of a big payload is slow for reasons of its own; the held takes above make it slow at will.
BIG_PAYLOAD_MB = {"sqlite": 20, "postgres": 100, "redis": 20}


def test_a_big_payload_runs_once_uncharged_with_small_jobs_behind_it(store, tmp_path):
    workers = Workers(store, tmp_path)
    q = store.queue()
    procs = {}
    try:
        big = b"x" * (BIG_PAYLOAD_MB[store.kind] << 20)
        jobs = [q.enqueue("stall.mark", cloudpickle.dumps(((big,), None)), queue="own", priority=10).id]
        jobs += [q.enqueue("stall.mark", EMPTY, queue="own").id for _ in range(3)]
        procs["taker"] = workers.start("taker", "async", ["own"], 1)
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in jobs), "the jobs to run", 300, every=0.5)
    finally:
        codes = stop_all(procs)

    assert codes == {"taker": 0}
    assert_ran_once_uncharged(workers, q, jobs)
    assert "held up while taking" not in workers.log("taker")


def test_a_worker_stopped_in_its_take_gives_it_back_though_its_heartbeat_stamps_first(store, tmp_path):
    """Stopped (SIGSTOP) in a batch take past the others' window, the worker is found dead and its claims are
    taken over. Resumed, its heartbeat thread stamps it alive before the take's answer is looked at: the take
    still counts as made while it was stopped, and goes back (what was taken over stays with the taker-over)
    instead of reaching the pool. Each job runs once, as the retry of the attempt taken over."""
    workers = Workers(types.SimpleNamespace(kwargs={**store.kwargs, "scheduler_batch_size": 4}), tmp_path)
    q = store.queue()
    held = tmp_path / "held-take"
    procs = {}
    try:
        procs["watcher"] = start_watcher(workers, q)
        jobs = [q.enqueue("stall.mark", EMPTY, queue="own").id for _ in range(2)]
        procs["taker"] = workers.start("taker", "async", ["own"], 2, KESTRO_TEST_HOLD_IN_TAKE=str(held))
        wait_for(held.exists, "the taker to hold its take", 120, every=0.02)
        stalled_at = store.stall(procs["taker"])
        wait_for(lambda: all(q.get_job(i).retry_count == 1 for i in jobs), "the watcher to take the jobs over", 120,
                 every=0.2)
        assert time.time() - stalled_at > 20
        procs["taker"].send_signal(signal.SIGCONT)
        time.sleep(2)  # its heartbeat thread stamps at once; the take is still held
        held.unlink()
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in jobs), "the jobs to run", 60)
    finally:
        held.unlink(missing_ok=True)  # a worker still holding could not stop
        codes = stop_all(procs)

    assert codes == {"watcher": 0, "taker": 0}
    assert workers.started() == {i: [1] for i in jobs}
    log = workers.log("taker")
    assert all(f"job {i} not handed back: another worker has taken it over" in log
               or f"job {i} handed back to the store: this worker was held up while taking it" in log for i in jobs), log
    assert "not starting job" not in log


# How long the jobs that hold both sync slots run: past the late job's held hand-back and the jobs after it.
HAND_BACK_HOLD = 12

# (pool, scheduler_batch_size): a single take, whose claim is a write of its own, and a batch take.
LATE_TAKES = {"single-async": ("async", 1), "batch-prefork": ("prefork", 4)}


@pytest.mark.parametrize("case", LATE_TAKES)
def test_a_job_whose_every_take_outlasts_its_time_limit_runs_and_holds_up_none_behind_it(store, tmp_path, case):
    """Every take of the job at the head of the queue answers past its 1 s time limit, as a payload too big
    for the limit makes it (the test hook lags each take 1.5 s). The take's time is the worker's, not the
    job's: the job runs once, uncharged, with its whole limit for its body, instead of going back at its own
    place for ever ahead of the small jobs behind it."""
    pool, batch = LATE_TAKES[case]
    workers = Workers(types.SimpleNamespace(kwargs={**store.kwargs, "scheduler_batch_size": batch}), tmp_path)
    q = store.queue()
    procs = {}
    try:
        jobs = [q.enqueue("stall.mark", cloudpickle.dumps(((b"x" * (1 << 20),), None)), queue="own", priority=10,
                          timeout=1, max_retries=0).id]
        jobs += [q.enqueue("stall.mark", EMPTY, queue="own", max_retries=0).id for _ in range(5)]
        procs["taker"] = workers.start("taker", pool, ["own"], 1, KESTRO_TEST_TAKE_LAG_MS="1500")
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in jobs), "the jobs to run", 90, every=0.2)
    finally:
        codes = stop_all(procs)

    assert codes == {"taker": 0}
    assert_ran_once_uncharged(workers, q, jobs)
    assert "handed back" not in workers.log("taker")


@pytest.mark.parametrize("case", LATE_TAKES)
def test_a_job_kept_under_its_claim_runs_with_its_whole_time_limit(store, tmp_path, case):
    """The worker's heartbeat lapses during both takes of the job at the head (the test hook records a lapse
    in each of the first two takes, as a take holding the store's write lock past the others' grace does, and
    lags each take 4 s): given back the first time, it is kept under its claim the second. Its claim is read as
    it is dispatched, and it runs once, uncharged, with its whole 6 s limit: its body ends 6.5 s after its
    claim, which was written 4 s before its dispatch."""
    pool, batch = LATE_TAKES[case]
    workers = Workers(types.SimpleNamespace(kwargs={**store.kwargs, "scheduler_batch_size": batch}), tmp_path)
    q = store.queue()
    procs = {}
    try:
        kept = q.enqueue("stall.hold", EMPTY, queue="own", priority=10, timeout=6, max_retries=0).id
        small = q.enqueue("stall.mark", EMPTY, queue="own", max_retries=0).id
        procs["taker"] = workers.start("taker", pool, ["own"], 1, KESTRO_TEST_TAKE_LAG_MS="4000",
                                       KESTRO_TEST_TAKE_LAPSES="2")
        wait_for(lambda: kept in workers.started(), "the kept job to start", 120, every=0.05)
        # Ended past the 6 s its claim's time would give it, and well inside the 6 s from its dispatch (4 s
        # after the claim), however late its body began.
        claimed = q.get_job(kept).started_at / 1000
        time.sleep(max(0.0, claimed + 6.5 - time.time()))
        workers.gate.touch()
        wait_for(lambda: q.get_job(kept).status != "running", "the kept job to end", 60, every=0.2)
        wait_for(lambda: q.get_job(small).status == "complete", "the small job to run", 60, every=0.2)
    finally:
        workers.gate.touch()
        codes = stop_all(procs)

    assert codes == {"taker": 0}
    log = workers.log("taker")
    assert f"job {kept} handed back to the store: this worker was held up while taking it" in log
    assert f"job {kept} kept, its claim to be read" in log
    assert_ran_once_uncharged(workers, q, [kept, small])


def test_a_slow_hand_back_holds_up_no_other_job(store, tmp_path, monkeypatch):
    """A sync job that waited for a slot until its time would run out goes back to the store; its hand-back is
    held (the test hook, as the rewrite of a 50 MB document holds it). Meanwhile the worker takes and starts
    the other jobs, and the job runs once, uncharged, after its hand-back lands and a slot frees. (The prefork
    pool takes a job only for a free child: it gives none back for its wait.)"""
    held = tmp_path / "held-hand-back"
    monkeypatch.setenv("KESTRO_TEST_HOLD_IN_HAND_BACK", str(held))
    q = store.queue()
    worker = Worker(store, tmp_path, 2, 1)
    try:
        holders = [q.enqueue("t.blocking", cloudpickle.dumps(((HAND_BACK_HOLD,), None)), priority=10,
                             timeout=0).id for _ in range(2)]
        wait_for(lambda: all(worker.started(i) for i in holders), "both sync slots to be busy", 60)
        late = q.enqueue("t.quick", EMPTY, timeout=2, max_retries=0).id
        wait_for(held.exists, "the late job's hand-back to be held", 60, every=0.02)
        assert held.read_text().strip() == late
        others = [q.enqueue("t.aquick", EMPTY, max_retries=0).id for _ in range(5)]
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in others),
                 "the other jobs to run while the hand-back is held", 60, every=0.1)
        assert held.exists() and not worker.started(late)
        held.unlink()
        wait_for(lambda: q.get_job(late).status == "complete", "the late job to run", 60, every=0.2)
    finally:
        held.unlink(missing_ok=True)  # a worker still holding could not stop
        worker.stop()

    assert worker.starts().count(late) == 1
    assert (q.get_job(late).retry_count, q.get_job_errors(late)) == (0, [])
