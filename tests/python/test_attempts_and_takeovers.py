"""When an attempt counts: the third table of kestro/endings_and_stops.md, one row per job, on real worker
processes of both pools, all rows of a pool in one worker run per store. A counted attempt leaves an error in
the job's history (and raises its event); a job that never reached its body leaves none and goes back pending.
The take-over rows (no job taken over while its attempt's work runs in a live process) are
tests/python/test_stop_thread_work.py, but for the rows of a worker id: a second process under a live worker's
id is below; a holder in another pid namespace, one that cannot be told dead and a pid reused since are
tests/python/test_worker_id.py, with the other cases of a worker id held or free; a frame that could not be
written to a child, and a child that took in part of a frame and then died, stalled or broke its input, are
tests/cpp/worker/prefork_test.cpp, where these can be made at will; a frame that kills the child reading it,
and a late start check, are tests/python/test_prefork_dispatch.py."""
import os
import re
import signal
import subprocess
import time

import cloudpickle

from conftest import PREFORK_LEAVE_UNREAD, child_pids, wait_for
from test_stop_thread_work import first, read_log
from test_worker_id import HERE, SLACK, Proc

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

APP = r'''
import os, time

if os.environ.get("COUNTS_SLOW_IMPORT"):
    time.sleep(float(os.environ["COUNTS_SLOW_IMPORT"]))


def fails():
    raise ValueError("broken")


def hold(seconds):
    time.sleep(seconds)


def quick():
    return "done"


async def block_loop(seconds):
    time.sleep(seconds)  # the loop runs nothing else meanwhile


async def aquick():
    return "done"


block_loop._kestro_is_async = aquick._kestro_is_async = True

task_registry = {"t.fails": fails, "t.hold": hold, "t.quick": quick, "t.block_loop": block_loop, "t.aquick": aquick}
'''

WORKER = r'''
import signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from countsapp import task_registry

q = k.PyQueue(**eval(sys.argv[2]), workers=1, scheduler_poll_interval_ms=20, scheduler_reap_interval=10)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
pool = dict(pool="prefork", app_path=sys.argv[1] + "/countsapp.py") if sys.argv[3] == "prefork" else {}
q.run_worker(task_registry, [], queues=[sys.argv[3]], worker_id="counts-" + sys.argv[3], drain_timeout_secs=1,
             **pool)
'''

# name: (pool, task, args, enqueue options, left in the store: status, retry_count, stored errors, a text of
# the last error). Rows of the "before" phase are enqueued before the worker starts, the "stop" phase's
# while the worker runs, just before it is stopped.
ROWS = {
    "its body ran and ended": ("async", "t.fails", (), {"max_retries": 1}, ("dead", 1, 2, "ValueError")),
    "ended before its body by its own fault": ("async", "t.missing", (), {"max_retries": 0}, ("dead", 0, 1, "t.missing")),
    # The sync slot is held, and the loop blocked, past the time limits of the jobs behind them.
    "holds the slot": ("async", "t.hold", (3,), {"priority": 10}, ("complete", 0, 0, None)),
    "blocks the loop": ("async", "t.block_loop", (3,), {"priority": 10}, ("complete", 0, 0, None)),
    # Handed to the blocked loop.
    "its time ran out before it started": ("async", "t.aquick", (), {"timeout": 1, "max_retries": 0, "priority": 5},
                                           ("dead", 0, 1, "before it started")),
    # Held while the only sync slot is busy, given back before its wait would outlast its time (and taken
    # again) until the slot is free, then run.
    "no sync slot or async permit of its own kind was free for it": (
        "async", "t.quick", (), {"timeout": 1, "max_retries": 0, "priority": 5}, ("complete", 0, 0, None)),
    # The children import for 4 s: a worker that claimed them at once would time them out unstarted.
    "the pool could not run it yet": ("prefork", "t.quick", (), {"timeout": 2, "max_retries": 0},
                                      ("complete", 0, 0, None)),
}
# Claimed behind a busy sync slot when the worker stops: handed back, not run, nothing counted.
STOPPED_BEFORE_IT_STARTED = ("pending", 0, 0, None)


def start_worker(tmp_path, store, pool, env):
    log = tmp_path / f"{pool}.log"
    proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), pool],
                            stdout=open(log, "ab"), stderr=subprocess.STDOUT, env=env)
    return proc, log


def stop_worker(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=60)
    finally:
        proc.kill()


def test_an_attempt_counts_only_when_its_job_reached_its_body(store, tmp_path):
    (tmp_path / "countsapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    q = store.queue()
    ids = {name: q.enqueue(task, cloudpickle.dumps((args, None)), queue=pool, **options).id
           for name, (pool, task, args, options, _) in ROWS.items()}
    env = dict(os.environ, PYTHONPATH=ROOT)
    prefork, prefork_log = start_worker(tmp_path, store, "prefork", dict(env, COUNTS_SLOW_IMPORT="4"))
    worker, log = start_worker(tmp_path, store, "async", env)
    stopped = []
    try:
        wait_for(lambda: all(q.get_job(ids[name]).status == row[4][0] for name, row in ROWS.items()),
                 "every row but the stop's to settle", 90)
        # The stop's row: a slot held, and two jobs claimed behind it that never start.
        held = q.enqueue("t.hold", cloudpickle.dumps(((30,), None)), queue="async", priority=10).id
        wait_for(lambda: q.get_job(held).status == "running", "the slot to be held", 30)
        stopped = [q.enqueue("t.quick", cloudpickle.dumps(((), None)), queue="async").id for _ in range(2)]
        wait_for(lambda: set(stopped) <= store.claimed_ids(), "the jobs behind the slot to be claimed", 30)
    finally:
        code = stop_worker(worker)
        prefork_code = stop_worker(prefork)
    assert code == 0, log.read_text()
    assert prefork_code == 0, prefork_log.read_text()

    def left(job_id):
        job = q.get_job(job_id)
        errors = [e["error"] for e in q.get_job_errors(job_id)]
        return job.status, job.retry_count, len(errors), errors[-1] if errors else None

    for name, row in ROWS.items():
        status, retry_count, error_count, text = row[4]
        seen = left(ids[name])
        assert seen[:3] == (status, retry_count, error_count), (name, seen, log.read_text()[-3000:])
        if text:
            assert text in seen[3], (name, seen)
    for job_id in stopped:
        assert left(job_id) == STOPPED_BEFORE_IT_STARTED
        assert job_id not in store.claimed_ids()


# The prefork rows: a job counts only once its child took in its frame, and the worker takes no prefork job
# that no free child can take. One worker of two children whose application takes 3 s to load.
PREFORK_APP = r'''
import os, time
from kestro.context import current_job

MARKS = os.environ["COUNTS_MARKS"]
time.sleep(3)
open(os.path.join(MARKS, f"loaded-{os.getpid()}"), "w").close()


def _mark(name):
    with open(os.path.join(MARKS, name), "w") as f:
        f.write(str(os.getpid()))


def hold(seconds):
    _mark(f"{current_job().id}.start")
    time.sleep(seconds)


def quick():
    _mark(f"{current_job().id}.start")


def crash():
    os._exit(1)


def end_unread():
    # Once this child waits for its next frame, a thread keeps it from reading it and ends the child.
    _mark(f"{current_job().id}.start")
    _leave_unread(MARKS)


task_registry = {"t.hold": hold, "t.quick": quick, "t.crash": crash, "t.end_unread": end_unread}
''' + PREFORK_LEAVE_UNREAD

PREFORK_WORKER = r'''
import logging, signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k

# The pool's account of its children (kills, restarts, hand-backs) in the log a failed wait prints.
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(asctime)s %(levelname)s %(name)s %(message)s")
k._init_native_logging()

q = k.PyQueue(**eval(sys.argv[2]), workers=2, scheduler_poll_interval_ms=20, scheduler_reap_interval=5)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker({}, [], queues=["prefork-rows"], pool="prefork", app_path=sys.argv[1] + "/rowsapp.py",
             drain_timeout_secs=1)
'''


# Seconds: the first child's held job, and how long a child may take in nothing of a frame written to it.
HELD_SECONDS = 12
TAKE_IN_BOUND = 5
# name: what is left in the store (status, retry_count, stored errors).
PREFORK_ROWS = {
    # One child holds a 12 s job, the other reloads its application after its task crashed it: a job with
    # 1 s stays in the queue meanwhile, and runs once a child is free.
    "no prefork child was free for it": ("complete", 0, 0),
    # Its child, frozen, holds the frame in its pipe past the bound: killed, the job runs elsewhere.
    "its child took in nothing of its frame for 5 s": ("complete", 0, 0),
    # A thread its last task left keeps the child from reading, then ends it with the frame unread.
    "a prefork child died before it took in any of the job's frame": ("complete", 0, 0),
}


def all_threads_stopped(pid):
    """Whether every thread of process `pid` is stopped ("T")."""
    states = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
    return bool(states) and all(s == "T" for s in states)


def test_a_prefork_job_counts_only_once_its_child_took_it_in(store, tmp_path):
    (tmp_path / "rowsapp.py").write_text(PREFORK_APP)
    (tmp_path / "rows_worker.py").write_text(PREFORK_WORKER)
    marks = tmp_path / "marks"
    marks.mkdir()
    q = store.queue()

    def enqueue(task, *args, **options):
        return q.enqueue(task, cloudpickle.dumps((args, None)), queue="prefork-rows", max_retries=0, **options).id

    def status(job_id):
        return q.get_job(job_id).status

    def running_on(job_id):
        # The child creates the mark, then writes its pid into it: wait for the pid, not the file.
        mark = marks / f"{job_id}.start"
        wait_for(lambda: mark.exists() and mark.read_text().strip(), f"job {job_id} to start", 60)
        return int(mark.read_text())

    log = tmp_path / "rows.log"
    proc = subprocess.Popen([PYTHON, str(tmp_path / "rows_worker.py"), str(tmp_path), repr(store.kwargs)],
                            stdout=open(log, "ab"), stderr=subprocess.STDOUT,
                            env=dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, COUNTS_MARKS=str(marks)))

    def children():
        return child_pids(proc.pid)

    ids = {}
    try:
        first = running_on(enqueue("t.hold", HELD_SECONDS))
        crashed = enqueue("t.crash")
        wait_for(lambda: status(crashed) == "dead", "the other child's crash", 30)
        crashed_at = time.monotonic()
        ids["no prefork child was free for it"] = row = enqueue("t.quick", timeout=1)
        time.sleep(1.5)
        assert status(row) == "pending"
        wait_for(lambda: status(row) == "complete", "the job to run once a child is free", 60)
        # It may have run on the first child, its hold over: the crashed child's replacement must have said
        # hello before it is frozen (frozen in its start-up, it never comes up within this test's waits).
        wait_for(lambda: len(re.findall(r"prefork child \d+ ready$", log.read_text(), re.M)) >= 3,
                 "the crashed child's replacement to say hello", 60)
        # What a child's restart (and a job's run on it) takes on this machine now: each wait below may
        # wait for a restart, after a child is killed for its frame or dies.
        restart = time.monotonic() - crashed_at
        restarting = max(60, TAKE_IN_BOUND + 2 * restart + SLACK)

        # The first child is still held: the other, the only free one, is frozen.
        (other,) = [pid for pid in children() if pid != first]
        os.kill(other, signal.SIGSTOP)
        # A stop lands only once the child next runs: on a loaded machine its frame can reach its pipe
        # before that, and its blocked read takes it in whole first (the job then counts, held by a frozen
        # child). Its job is enqueued once every thread of it has stopped.
        wait_for(lambda: all_threads_stopped(other), "the child to stop", 60, every=0.005)
        ids["its child took in nothing of its frame for 5 s"] = row = enqueue("t.quick")
        # Killed once it took in nothing of the frame for 5 s, the job goes back and runs on a free child:
        # the first once its held job ends, or the frozen one's replacement once it has started.
        wait_for(lambda: status(row) == "complete", f"the frozen child's job to run elsewhere (a restart took {restart:.0f} s)",
                 restarting)

        # Both children up again (the frozen one was restarted): one holds a job, the other ends unread.
        wait_for(lambda: len(children()) == 2 and all((marks / f"loaded-{pid}").exists() for pid in children()),
                 "both children to be up", restarting)
        # Held through the rest of the test (the stop's grace ends it), so that the next job finds only the
        # other child free, however long its take takes.
        held = running_on(enqueue("t.hold", 600))
        ending = enqueue("t.end_unread")
        wait_for(lambda: (marks / "holding").exists(), "the child to stop reading", 60)
        assert running_on(ending) != held
        ids["a prefork child died before it took in any of the job's frame"] = row = enqueue("t.quick")
        wait_for(lambda: status(row) == "complete", "the unread job to run again", restarting)
    except BaseException:
        print(log.read_text()[-5000:])  # the worker's side of a wait that failed
        raise
    finally:
        code = stop_worker(proc)
    assert code == 0, log.read_text()[-3000:]
    for name, (status_left, retry_count, errors) in PREFORK_ROWS.items():
        job = q.get_job(ids[name])
        assert (job.status, job.retry_count, len(q.get_job_errors(ids[name]))) == (status_left, retry_count, errors), \
            (name, q.get_job_errors(ids[name]), log.read_text()[-3000:])


# The work a stop cannot end, by the kind of job it belongs to: a coroutine's asyncio.to_thread call, and a
# sync body past the stop's grace. It runs on in the stopped worker's process, which lives on.
HELD_WORK_SECONDS = 30
HELD = {"thread work": ("w.hands_over", ("blocking", HELD_WORK_SECONDS)), "sync body": ("w.sync", (HELD_WORK_SECONDS,))}


def test_a_second_process_under_a_live_workers_id_refuses_to_start_and_the_job_runs_once(store, tmp_path):
    q = store.queue()
    cases = {name: f"held-{i}" for i, name in enumerate(HELD)}
    jobs = {name: q.enqueue(task, cloudpickle.dumps(((cases[name], *args), None)), queue=cases[name]).id
            for name, (task, args) in HELD.items()}
    logs = {name: str(tmp_path / "logs" / cases[name]) for name in HELD}
    started = []

    def start(name, who):
        started.append(Proc(tmp_path, store, who, cases[name], [cases[name]], stay=True))
        return started[-1]

    try:
        held = {name: start(name, "A") for name in HELD}
        wait_for(lambda: all(first(read_log(logs[n]), "start", "A") for n in HELD) or any(p.ended() for p in started),
                 "every job to start", 60)
        for p in held.values():
            p.stop()
        wait_for(lambda: all(p.ended() for p in held.values()), "the stopped workers to return", 20 + SLACK)
        second = {name: start(name, "B") for name in HELD}
        wait_for(lambda: all(p.ended() for p in second.values()), "the second processes to return", 20 + SLACK)
        for name, p in second.items():
            raised = p.returned()
            assert raised and raised[1] == "RuntimeError", (name, raised, p.end()[-3000:])
            for text in (HERE, f"pid {held[name].proc.pid}", "another worker_id"):
                assert text in raised[2], (name, text, raised[2])
            # Refused while the work ran; nothing happened to the job: it ran once, in the first process,
            # under its claim.
            log = read_log(logs[name])
            assert first(log, "end", "A") is None or first(log, "end", "A") > raised[0], (name, log)
            assert [who for what, who, _, _ in log if what == "start"] == ["A"], (name, log)
            assert q.get_job(jobs[name]).status == "running" and not q.get_job_errors(jobs[name])
        # Once the work has returned the id is free: a process started under it then takes the job over.
        wait_for(lambda: all(first(read_log(logs[n]), "end", "A") for n in HELD), "the work to return",
                 HELD_WORK_SECONDS + SLACK)
        wait_for(lambda: not {w["worker_id"] for w in q.list_workers()} & set(cases.values()), "the rows to go", SLACK)
        third = {name: start(name, "C") for name in HELD}
        wait_for(lambda: all(first(read_log(logs[n]), "start", "C") or third[n].ended() for n in HELD),
                 "the job taken over", 20 + SLACK)
        for name in HELD:
            log = read_log(logs[name])
            assert first(log, "start", "C") >= first(log, "end", "A"), (name, log, third[name].end()[-3000:])
    finally:
        for p in started:
            p.end()
