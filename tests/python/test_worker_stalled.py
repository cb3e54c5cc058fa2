"""Workers stopped with SIGSTOP past the 30 s liveness window, as a paused VM or a long stall stops them,
while jobs they claimed wait in them unstarted: in the asynchronous pool for its only slot, in the
prefork pool for children still loading the application. The other workers take those jobs over and
complete them; once resumed, the stalled workers must not start them again, and must go on taking new
jobs (the slots of the dropped ones are free again)."""
import os
import signal
import subprocess
import sys
import time

import cloudpickle

from conftest import PG_URL, tool_env, wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

APP = r'''
import os, time
from kestro.context import current_job

RUN_LOG = os.environ["STALL_RUN_LOG"]
GATE = os.environ["STALL_GATE"]


def _log(*words):
    fd = os.open(RUN_LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (" ".join(str(w) for w in words) + "\n").encode())
    finally:
        os.close(fd)


def _wait_for_gate():
    while not os.path.exists(GATE):
        time.sleep(0.02)


if os.environ.get("STALL_SLOW_LOAD"):
    _log("loading", os.getpid())
    _wait_for_gate()


def mark():
    job = current_job()
    _log("start", job.id, job.retry_count, os.getpid())


def hold():
    mark()
    _wait_for_gate()


task_registry = {"stall.mark": mark, "stall.hold": hold}
'''

WORKER = r'''
import logging, os, signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k

kwargs, worker_id, pool, queues = eval(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5].split(",")
# A prefork worker's children load the application; the worker itself does not.
registry = {} if pool == "prefork" else __import__("stallapp").task_registry
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(name)s %(message)s")
k._init_native_logging()
q = k.PyQueue(**kwargs, workers=int(sys.argv[6]), scheduler_poll_interval_ms=20,
              scheduler_reap_interval=int(os.environ.get("STALL_REAP_INTERVAL", "5")))
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(registry, [], queues=queues, worker_id=worker_id, async_concurrency=1,
             drain_timeout_secs=10, pool=None if pool == "async" else pool,
             app_path=sys.argv[7] if pool == "prefork" else None)
'''

EMPTY = cloudpickle.dumps(((), None))


def test_a_worker_stalled_past_the_liveness_window_starts_nothing_taken_over(store, tmp_path):
    (tmp_path / "stallapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    run_log, gate = tmp_path / "runs.log", tmp_path / "gate"
    run_log.touch()
    env = dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, STALL_RUN_LOG=str(run_log), STALL_GATE=str(gate))
    app = f"{tmp_path / 'stallapp.py'}:task_registry"
    logs = {}

    def start(worker_id, pool, queues, workers, **extra):
        logs[worker_id] = tmp_path / f"{worker_id}.log"
        out = open(logs[worker_id], "ab")
        return subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), worker_id,
                                 pool, ",".join(queues), str(workers), app],
                                stdout=out, stderr=subprocess.STDOUT, env=dict(env, **extra))

    def runs():
        return [line.split() for line in run_log.read_text().splitlines()]

    def status(job_id):
        return q.get_job(job_id).status

    q = store.queue()
    hold = q.enqueue("stall.hold", EMPTY, queue="qa", priority=10).id
    waits_for_slot = q.enqueue("stall.mark", EMPTY, queue="qa").id
    waits_for_child = [q.enqueue("stall.mark", EMPTY, queue="qp").id for _ in range(2)]
    stale = [waits_for_slot, *waits_for_child]
    procs = {}
    try:
        # The asynchronous worker has one slot: `hold` runs in it and the next job waits for it. The
        # prefork worker's children load the application slowly, so its two jobs wait for them.
        procs["async"] = start("stalled-async", "async", ["qa"], 1)
        procs["prefork"] = start("stalled-prefork", "prefork", ["qp"], 2, STALL_SLOW_LOAD="1")
        wait_for(lambda: all(status(i) == "running" for i in [hold, *stale])
                 and sum(r[0] == "loading" for r in runs()) == 2 and any(r[1:2] == [hold] for r in runs()),
                 "both workers to hold their jobs", 60, every=0.02)
        for p in (procs["async"], procs["prefork"]):
            store.stall(p)
        gate.touch()  # the children finish loading, and the held job would end, but their workers are stopped

        procs["rescuer"] = start("rescuer", "async", ["qa", "qp"], 4)
        wait_for(lambda: all(status(i) == "complete" for i in [hold, *stale]), "the rescuer to take over", 120)
        procs["rescuer"].send_signal(signal.SIGTERM)
        assert procs["rescuer"].wait(timeout=30) == 0

        for p in (procs["async"], procs["prefork"]):
            p.send_signal(signal.SIGCONT)
        stalled_log = lambda: logs["stalled-async"].read_text() + logs["stalled-prefork"].read_text()  # noqa: E731
        # Each stale job is either dropped (said in the log) or, wrongly, started again.
        wait_for(lambda: all(f"not starting job {i}" in stalled_log() or sum(r[1:2] == [i] for r in runs()) > 1
                             for i in stale), "the resumed workers to reach the jobs they held", 60)

        # Their slots are free: new jobs on both queues run on the resumed workers.
        fresh = [q.enqueue("stall.mark", EMPTY, queue=name).id for name in ("qa", "qp", "qp")]
        wait_for(lambda: all(status(i) == "complete" for i in fresh), "the resumed workers to run new jobs", 60)
    finally:
        for p in procs.values():
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.send_signal(signal.SIGTERM)
        codes = {name: p.wait(timeout=30) for name, p in procs.items()}

    assert codes == {"async": 0, "prefork": 0, "rescuer": 0}
    started = {}
    for r in runs():
        if r[0] == "start":
            started.setdefault(r[1], []).append(int(r[2]))
    # `hold` started once in the stalled worker and once more when the rescuer retried it; the jobs that
    # waited started only in the rescuer, as the retry of the attempt it took over.
    assert started[hold] == [0, 1]
    assert {i: started.get(i) for i in stale} == {i: [1] for i in stale}


def test_a_resumed_worker_is_alive_again_before_it_takes_a_job(store, tmp_path):
    """Jobs queued only for a worker while it was stopped past the liveness window: it takes them the
    moment it resumes. Another worker's reap, which finds it dead until it stamps its heartbeat, must not
    take them over while it runs them: each job runs once."""
    (tmp_path / "stallapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    run_log, gate = tmp_path / "runs.log", tmp_path / "gate"
    run_log.touch()
    env = dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, STALL_RUN_LOG=str(run_log), STALL_GATE=str(gate))

    def start(worker_id, queue, workers, **extra):
        out = open(tmp_path / f"{worker_id}.log", "ab")
        return subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), worker_id,
                                 "async", queue, str(workers), ""],
                                stdout=out, stderr=subprocess.STDOUT, env=dict(env, **extra))

    q = store.queue()
    procs, holder = {}, None
    try:
        procs["sleeper"] = start("sleeper", "own", 4)
        # The watcher takes nothing of the sleeper's queue; it reaps on every turn.
        procs["watcher"] = start("watcher", "elsewhere", 1, STALL_REAP_INTERVAL="1")
        probes = [q.enqueue("stall.mark", EMPTY, queue=name).id for name in ("own", "elsewhere")]
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in probes), "both workers to run a job", 60)
        stalled_at = store.stall(procs["sleeper"])
        # They run until the gate opens, a while after the sleeper resumed.
        own = [q.enqueue("stall.hold", EMPTY, queue="own").id for _ in range(8)]
        # Its last heartbeat is older than the stop: past this the watcher finds it dead.
        wait_for(lambda: time.time() - stalled_at > 31, "the sleeper to outlive the liveness window", 60, every=0.5)
        if store.kind == "postgres":
            # A session holds the sleeper's registry row, so a heartbeat stamp waits for it: the time between
            # resuming and being alive again in the registry grows from milliseconds to a second.
            holder = subprocess.Popen(["psql", PG_URL, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=tool_env())
            holder.stdin.write(f'SET search_path TO "{store.kwargs["schema"]}";\nBEGIN;\n'
                               "SELECT 'held' FROM workers WHERE worker_id = 'sleeper' FOR UPDATE;\n")
            holder.stdin.flush()
            assert holder.stdout.readline().strip() == "held"
        procs["sleeper"].send_signal(signal.SIGCONT)
        time.sleep(1)
        if holder:
            holder.stdin.write("COMMIT;\n")
            holder.stdin.close()
            assert holder.wait(timeout=30) == 0
        time.sleep(1)
        gate.touch()
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in own), "the sleeper to run its jobs", 60)
    finally:
        if holder and holder.poll() is None:
            holder.kill()
        for p in procs.values():
            p.send_signal(signal.SIGCONT)
            p.send_signal(signal.SIGTERM)
        codes = {name: p.wait(timeout=30) for name, p in procs.items()}

    assert codes == {"sleeper": 0, "watcher": 0}
    started = {}
    for words in (line.split() for line in run_log.read_text().splitlines()):
        started.setdefault(words[1], []).append(int(words[2]))
    assert {i: started.get(i) for i in own} == {i: [0] for i in own}
    assert not [e for i in own for e in q.get_job_errors(i)]
