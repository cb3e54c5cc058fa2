"""Workers stopped with SIGSTOP past the 30 s liveness window, as a paused VM or a long stall stops them,
while jobs they claimed wait in them unstarted: in the asynchronous pool for its only slot. The other
workers take those jobs over and complete them; once resumed, the stalled workers must not start them
again, and must go on taking new jobs (the slots of the dropped ones are free again). A prefork worker
whose children are all busy or restarting claims no job meanwhile: the job waiting for a child stays in
the queue for any worker, and runs once, uncounted."""
import os
import signal
import subprocess
import sys
import time
import types

import cloudpickle
import pytest

import kestro._kestro as k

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


# A child that loads the application while this file exists waits for the gate first.
if os.path.exists(GATE + ".slow-load"):
    _log("loading", os.getpid())
    _wait_for_gate()


def mark(*_payload):
    job = current_job()
    _log("start", job.id, job.retry_count, os.getpid())


def hold():
    mark()
    _wait_for_gate()


async def amark():
    mark()


amark._kestro_is_async = True

task_registry = {"stall.mark": mark, "stall.hold": hold, "stall.amark": amark}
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
q.run_worker(registry, [], queues=queues, worker_id=worker_id,
             async_concurrency=int(os.environ.get("STALL_ASYNC_CONCURRENCY", "1")),
             drain_timeout_secs=10, pool=None if pool == "async" else pool,
             app_path=sys.argv[7] if pool == "prefork" else None)
'''

EMPTY = cloudpickle.dumps(((), None))


class Workers:
    """Worker processes of the test app on the test's store, each logging to <worker_id>.log; the app's
    tasks write what they start to runs.log and wait on the gate file."""

    def __init__(self, store, tmp_path):
        (tmp_path / "stallapp.py").write_text(APP)
        (tmp_path / "worker.py").write_text(WORKER)
        self.store, self.dir = store, tmp_path
        self.run_log, self.gate = tmp_path / "runs.log", tmp_path / "gate"
        self.run_log.touch()
        self.env = dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, STALL_RUN_LOG=str(self.run_log),
                        STALL_GATE=str(self.gate))
        self.logs = {}

    def start(self, worker_id, pool, queues, workers, **extra):
        self.logs[worker_id] = self.dir / f"{worker_id}.log"
        out = open(self.logs[worker_id], "ab")
        return subprocess.Popen([PYTHON, str(self.dir / "worker.py"), str(self.dir), repr(self.store.kwargs),
                                 worker_id, pool, ",".join(queues), str(workers),
                                 f"{self.dir / 'stallapp.py'}:task_registry"],
                                stdout=out, stderr=subprocess.STDOUT, env=dict(self.env, **extra))

    def log(self, worker_id):
        return self.logs[worker_id].read_text()

    def runs(self):
        return [line.split() for line in self.run_log.read_text().splitlines()]

    def started(self):
        """job id -> the attempts started, in order."""
        out = {}
        for r in self.runs():
            if r[0] == "start":
                out.setdefault(r[1], []).append(int(r[2]))
        return out


def stop_all(procs):
    """Resumes and stops every worker; their exit codes."""
    for p in procs.values():
        if p.poll() is None:
            p.send_signal(signal.SIGCONT)
            p.send_signal(signal.SIGTERM)
    return {name: p.wait(timeout=30) for name, p in procs.items()}


def test_a_worker_stalled_past_the_liveness_window_starts_nothing_taken_over(store, tmp_path):
    workers = Workers(store, tmp_path)
    start, runs, gate = workers.start, workers.runs, workers.gate

    def status(job_id):
        return q.get_job(job_id).status

    q = store.queue()
    hold = q.enqueue("stall.hold", EMPTY, queue="qa", priority=10).id
    waits_for_slot = q.enqueue("stall.mark", EMPTY, queue="qa").id
    hold_child = q.enqueue("stall.hold", EMPTY, queue="qp", priority=10).id
    killed = q.enqueue("stall.hold", EMPTY, queue="qp", priority=10, timeout=3, max_retries=0).id
    held = [hold, hold_child]
    procs = {}
    try:
        # The asynchronous worker has one slot: `hold` runs in it and the next job waits for it. The
        # prefork worker has two children: one runs `hold`, the other is killed at its job's deadline and
        # its restart loads the application slowly, so the next job waits for a child.
        procs["async"] = start("stalled-async", "async", ["qa"], 1)
        procs["prefork"] = start("stalled-prefork", "prefork", ["qp"], 2)
        wait_for(lambda: all(any(r[1:2] == [i] for r in runs()) for i in [*held, killed]), "the holds to start", 60,
                 every=0.02)
        (tmp_path / "gate.slow-load").touch()
        wait_for(lambda: q.get_job(killed).status == "dead", "the watchdog to end its job", 60)
        waits_for_child = q.enqueue("stall.mark", EMPTY, queue="qp").id
        stale = [waits_for_slot]
        wait_for(lambda: all(status(i) == "running" for i in [*held, *stale])
                 and any(r[0] == "loading" for r in runs()), "both workers to hold their jobs", 60, every=0.02)
        # No child of the prefork worker is free: it leaves the job in the queue.
        time.sleep(0.5)
        assert status(waits_for_child) == "pending"
        for p in (procs["async"], procs["prefork"]):
            store.stall(p)
        gate.touch()  # the restart finishes loading, and the held jobs would end, but their workers are stopped

        procs["rescuer"] = start("rescuer", "async", ["qa", "qp"], 4)
        wait_for(lambda: all(status(i) == "complete" for i in [*held, *stale, waits_for_child]),
                 "the rescuer to take over", 120)
        procs["rescuer"].send_signal(signal.SIGTERM)
        assert procs["rescuer"].wait(timeout=30) == 0

        for p in (procs["async"], procs["prefork"]):
            p.send_signal(signal.SIGCONT)
        stalled_log = lambda: workers.log("stalled-async") + workers.log("stalled-prefork")  # noqa: E731
        # Each stale job is either dropped or given back under its lost claim, which changes nothing (said in
        # the log), or, wrongly, started again.
        wait_for(lambda: all(f"not starting job {i}" in stalled_log() or f"job {i} not handed back" in stalled_log()
                             or sum(r[1:2] == [i] for r in runs()) > 1
                             for i in stale), "the resumed workers to reach the jobs they held", 60)

        # Their slots are free: new jobs on both queues run on the resumed workers.
        fresh = [q.enqueue("stall.mark", EMPTY, queue=name).id for name in ("qa", "qp", "qp")]
        wait_for(lambda: all(status(i) == "complete" for i in fresh), "the resumed workers to run new jobs", 60)
    finally:
        codes = stop_all(procs)

    assert codes == {"async": 0, "prefork": 0, "rescuer": 0}
    started = workers.started()
    # Each `hold` started once in its stalled worker and once more when the rescuer retried it; the jobs
    # that waited started only in the rescuer, as the retry of the attempt it took over.
    assert {i: started[i] for i in held} == {i: [0, 1] for i in held}
    assert {i: started.get(i) for i in stale} == {i: [1] for i in stale}
    assert started.get(waits_for_child) == [0]


def test_a_resumed_worker_is_alive_again_before_it_takes_a_job(store, tmp_path):
    """Jobs queued only for a worker while it was stopped past the liveness window: it takes them the
    moment it resumes. Another worker's reap, which finds it dead until it stamps its heartbeat, must not
    take them over while it runs them: each job runs once."""
    workers = Workers(store, tmp_path)
    gate = workers.gate

    def start(worker_id, queue, count, **extra):
        return workers.start(worker_id, "async", [queue], count, **extra)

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
    started = workers.started()
    assert {i: started.get(i) for i in own} == {i: [0] for i in own}
    assert not [e for i in own for e in q.get_job_errors(i)]


# Each pool's way from a job's passed start check to the task's start: a sync task handed to a thread
# of the asynchronous pool, a coroutine handed to its event loop, a job frame written to a prefork child.
HAND_OVERS = {"thread": ("async", "stall.mark"), "loop": ("async", "stall.amark"), "child": ("prefork", "stall.mark")}


def start_held(workers, q, procs, **extra):
    """Starts a worker for each hand-over, on a queue of that name, to hold the first job whose start check
    passes until its file (returned, by name) is removed; returns once each takes jobs."""
    held = {name: workers.dir / f"held-{name}" for name in HAND_OVERS}
    for name, (pool, _) in HAND_OVERS.items():
        procs[name] = workers.start(name, pool, [name], 1, KESTRO_TEST_HOLD_AFTER_START_CHECK=str(held[name]),
                                    **extra)

    def ready(name):
        if HAND_OVERS[name][0] == "prefork":
            return "prefork pool running" in workers.log(name)
        return name in [w["worker_id"] for w in q.list_workers()]

    wait_for(lambda: all(ready(name) for name in HAND_OVERS), "the workers to start", 120)
    return held


def release(held):
    for path in held.values():
        path.unlink(missing_ok=True)


def test_a_worker_stopped_between_the_start_check_and_the_start_starts_nothing_taken_over(store, tmp_path):
    """A worker stopped after a job's start check passed and before the job started, past the liveness
    window, while another worker takes the job over and runs it: once resumed it must not start the job
    (the task records every start: one per attempt), and the slot it held is free again."""
    workers = Workers(store, tmp_path)
    q = store.queue()
    procs, held = {}, {}
    try:
        held = start_held(workers, q, procs)
        jobs = {name: q.enqueue(task, EMPTY, queue=name).id for name, (_, task) in HAND_OVERS.items()}
        wait_for(lambda: all(path.exists() for path in held.values()), "each worker to hold its job", 60)
        assert {name: path.read_text().strip() for name, path in held.items()} == jobs
        for p in procs.values():
            store.stall(p)

        procs["rescuer"] = workers.start("rescuer", "async", list(HAND_OVERS), 4)
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in jobs.values()), "the rescuer to take over",
                 120)
        procs["rescuer"].send_signal(signal.SIGTERM)
        assert procs["rescuer"].wait(timeout=30) == 0

        for name in HAND_OVERS:
            procs[name].send_signal(signal.SIGCONT)
        release(held)
        # Each job is either dropped (said in the log) or, wrongly, started again.
        wait_for(lambda: all(f"not starting job {jobs[n]}" in workers.log(n) or len(workers.started()[jobs[n]]) > 1
                             for n in HAND_OVERS), "the resumed workers to reach the jobs they held", 60)

        # The slot each held is free: a new job runs on each resumed worker.
        fresh = [q.enqueue(task, EMPTY, queue=name).id for name, (_, task) in HAND_OVERS.items()]
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in fresh), "the resumed workers to run new jobs",
                 60)
    finally:
        release(held)  # a worker still holding could not stop
        codes = stop_all(procs)

    assert codes == {name: 0 for name in [*HAND_OVERS, "rescuer"]}
    started = workers.started()
    # Only the rescuer started them, as the retry of the attempt it took over.
    assert {n: started.get(jobs[n]) for n in HAND_OVERS} == {n: [1] for n in HAND_OVERS}


def test_a_job_held_past_its_deadline_before_it_starts_ends_timed_out_unstarted(store, tmp_path):
    """Held between its start check and its start until its attempt's deadline has passed (and not taken
    over), a job does not start: its attempt ends timed out."""
    workers = Workers(store, tmp_path)
    q = store.queue()
    procs, held = {}, {}
    try:
        # No reap of their own meanwhile: only the start can end the attempts.
        held = start_held(workers, q, procs, STALL_REAP_INTERVAL="3600")
        # Queued once the workers take jobs, so that each passes its check well within its 2 s.
        jobs = {name: q.enqueue(task, EMPTY, queue=name, timeout=2, max_retries=0).id
                for name, (_, task) in HAND_OVERS.items()}
        wait_for(lambda: all(path.exists() for path in held.values()), "each worker to hold its job", 60)
        held_at = time.time()
        wait_for(lambda: time.time() - held_at > 2.5, "the deadlines to pass", 10)
        release(held)
        wait_for(lambda: all(q.get_job(i).status == "dead" for i in jobs.values()), "the attempts to end", 60)
    finally:
        release(held)  # a worker still holding could not stop
        codes = stop_all(procs)

    assert codes == {name: 0 for name in HAND_OVERS}
    assert all("job timed out after 2000ms" in q.get_job(i).error for i in jobs.values())
    assert not any(i in workers.started() for i in jobs.values())


def test_a_worker_stopped_between_a_take_and_its_claim_leaves_no_claim_behind(store, tmp_path):
    """A worker stopped between taking a job and claiming it (two store writes), past the others' 30 s grace:
    another worker's reap gives the job back, uncounted (a job starts only under a claim: it never started).
    Resumed, the stopped worker writes no claim for the take it made (one left behind would keep the job's
    next take from running it), and the job runs once, as its first attempt."""
    workers = Workers(store, tmp_path)
    q = store.queue()
    held = tmp_path / "held-take"
    procs = {}
    try:
        procs["taker"] = workers.start("taker", "async", ["own"], 1, KESTRO_TEST_HOLD_BEFORE_CLAIM=str(held))
        # The watcher takes nothing of the taker's queue; it reaps on every turn.
        procs["watcher"] = workers.start("watcher", "async", ["elsewhere"], 1, STALL_REAP_INTERVAL="1")
        wait_for(lambda: {"taker", "watcher"} <= {w["worker_id"] for w in q.list_workers()}, "the workers to start",
                 60)
        job = q.enqueue("stall.mark", EMPTY, queue="own", max_retries=3).id
        wait_for(held.exists, "the taker to hold the job it took", 60, every=0.02)
        assert held.read_text().strip() == job
        store.stall(procs["taker"])
        held.unlink()
        wait_for(lambda: q.get_job(job).status == "pending", "the watcher to give the job back", 90, every=0.2)
        procs["taker"].send_signal(signal.SIGCONT)
        wait_for(lambda: q.get_job(job).status == "complete", "the resumed taker to run the job", 60)
    finally:
        held.unlink(missing_ok=True)  # a worker still holding could not stop
        codes = stop_all(procs)

    assert codes == {"taker": 0, "watcher": 0}
    assert workers.started() == {job: [0]}
    assert q.get_job(job).retry_count == 0 and q.get_job_errors(job) == []
    assert f"job {job} was left running without an execution claim and never started" in workers.log("watcher")


def outage_of(store, tmp_path, free_port):
    from test_workflow_outcomes import PostgresOutage, PrivateRedis, SqliteOutage
    return {"sqlite": lambda: SqliteOutage(store), "postgres": lambda: PostgresOutage(store),
            "redis": lambda: PrivateRedis(tmp_path, free_port)}[store.kind]()


def take_into_an_outage(outage, tmp_path, procs, **extra):
    """A taker worker (reaping every turn) holds a job it took (max_retries=0) before claiming it; the outage
    begins and the hold ends: the claim and the job's hand-back fail, and the worker keeps the hand-back.
    The workers, the queue and the job's id."""
    held = tmp_path / "held-take"
    workers = Workers(types.SimpleNamespace(kwargs=outage.kwargs), tmp_path)
    q = k.PyQueue(**outage.kwargs)
    procs["taker"] = workers.start("taker", "async", ["own"], 1, KESTRO_TEST_HOLD_BEFORE_CLAIM=str(held),
                                   STALL_REAP_INTERVAL="1")
    wait_for(lambda: "taker" in {w["worker_id"] for w in q.list_workers()}, "the worker to start", 60)
    job = q.enqueue("stall.mark", EMPTY, queue="own", max_retries=0, **extra).id
    wait_for(held.exists, "the worker to hold the job it took", 60, every=0.02)
    outage.begin()
    held.unlink()
    # PostgreSQL's calls each wait 30 s for a connection first: the claim, its roll-back, the hand-back.
    wait_for(lambda: f"could not hand job {job} back to the store" in workers.log("taker"),
             "the worker to keep the hand-back the store did not answer", 180, every=0.1)
    return workers, q, job


def test_a_stop_in_an_outage_between_a_take_and_its_claim_charges_nothing(store, tmp_path, free_port):
    """A worker stops while the store it could not hand a taken job back to is away. Where the store is back
    within the stop, the stop's last try hands the job back before the worker exits; where it stays away,
    the job is left Running without a claim, and another worker's recovery gives it back uncounted (it never
    started) once the 30 s grace for a take left unclaimed has passed. Either way it runs once, as its first
    attempt: no retry, no error, no dead letter with max_retries=0. Not on PostgreSQL: there every store call
    of the stop waits 30 s for a connection while the server is away, and the stop lasts minutes."""
    if store.kind == "postgres":
        pytest.skip("a stop during a PostgreSQL outage waits 30 s per store call")
    cases = ("back within the stop", "away through the stop")
    for case in cases:
        case_dir = tmp_path / case.replace(" ", "-")
        case_dir.mkdir()
        outage, procs = outage_of(store, case_dir, free_port), {}
        try:
            workers, q, job = take_into_an_outage(outage, case_dir, procs)
            procs["taker"].send_signal(signal.SIGTERM)
            if case == "back within the stop":
                outage.end()
                assert procs["taker"].wait(timeout=120) == 0, case
                assert f"handed job {job} back to the store" in workers.log("taker"), case
                # The running worker's own retry may hand it back, take it again and run it before the
                # SIGTERM's handler runs: either way it runs once, as its first attempt (checked below).
                assert q.get_job(job).status in ("pending", "complete"), case
            else:
                assert procs["taker"].wait(timeout=120) == 0, case
                assert f"job {job} not handed back before the worker stopped" in workers.log("taker"), case
                outage.end()
                assert q.get_job(job).status == "running", case
            procs["runner"] = workers.start("runner", "async", ["own"], 1, STALL_REAP_INTERVAL="1")
            wait_for(lambda: q.get_job(job).status == "complete", f"the job to run ({case})", 120, every=0.2)
            assert q.get_job(job).retry_count == 0 and q.get_job_errors(job) == [], case
        finally:
            codes = stop_all(procs)
            outage.remove()
        assert codes == {"taker": 0, "runner": 0}, case
        assert workers.started() == {job: [0]}, case


def test_an_outage_of_seconds_after_a_take_charges_its_job_nothing(store, tmp_path, free_port):
    """The store away for over 10 s between a take and its claim, past the job's 2 s deadline: the worker's
    own reap, reaching the job before the kept hand-back is written again, neither times it out (it never
    started) nor recovers its take as one no dispatch holds (on PostgreSQL, whose calls wait 30 s each for a
    connection, the outage outlasts the 30 s grace of a take left unclaimed too). The job runs once, as its
    first attempt."""
    outage, procs = outage_of(store, tmp_path, free_port), {}
    try:
        began = time.monotonic()
        workers, q, job = take_into_an_outage(outage, tmp_path, procs, timeout=2)
        time.sleep(max(0.0, 12 - (time.monotonic() - began)))
        outage.end()
        wait_for(lambda: q.get_job(job).status == "complete", "the job to run once the store is back", 60, every=0.2)
        assert q.get_job(job).retry_count == 0 and q.get_job_errors(job) == []
    finally:
        codes = stop_all(procs)
        outage.remove()

    assert codes == {"taker": 0}
    assert workers.started() == {job: [0]}


# How long the store is away after a single take, and the job's time limit (None: the default).
AWAY_AFTER_A_TAKE = {"briefly": (2, None), "past the job's deadline": (6, 3)}


@pytest.mark.parametrize("case", AWAY_AFTER_A_TAKE)
def test_a_store_away_between_a_take_and_its_claim_leaves_the_job_uncharged(store, tmp_path, free_port, case):
    """The store unreachable between a single take and its claim (a restart, a refused connection, a held
    write lock): the claim fails, or (PostgreSQL's calls wait for a connection) is written only once the
    store is back, past the job's deadline. Once the store answers again the job runs once, as its first
    attempt, and nothing is charged to it: no retry, no error, no dead letter (max_retries=0), well within
    the others' 30 s grace for a take left unclaimed."""
    away, timeout = AWAY_AFTER_A_TAKE[case]
    outage = outage_of(store, tmp_path, free_port)
    held = tmp_path / "held-take"
    procs = {}
    try:
        workers = Workers(types.SimpleNamespace(kwargs=outage.kwargs), tmp_path)
        q = k.PyQueue(**outage.kwargs)
        procs["taker"] = workers.start("taker", "async", ["own"], 1, KESTRO_TEST_HOLD_BEFORE_CLAIM=str(held),
                                       STALL_REAP_INTERVAL="1")
        wait_for(lambda: "taker" in {w["worker_id"] for w in q.list_workers()}, "the worker to start", 60)
        job = q.enqueue("stall.mark", EMPTY, queue="own", max_retries=0,
                        **({"timeout": timeout} if timeout else {})).id
        wait_for(held.exists, "the worker to hold the job it took", 60, every=0.02)
        outage.begin()
        held.unlink()
        time.sleep(away)
        outage.end()
        wait_for(lambda: q.get_job(job).status == "complete", "the job to run once the store is back", 60)
        assert q.get_job(job).retry_count == 0 and q.get_job_errors(job) == []
    finally:
        held.unlink(missing_ok=True)  # a worker still holding could not stop
        codes = stop_all(procs)
        outage.remove()

    assert codes == {"taker": 0}
    assert workers.started() == {job: [0]}


def test_jobs_held_for_a_slot_through_an_outage_are_charged_nothing(store, tmp_path, free_port):
    """The store goes away while every sync slot of a worker is busy and it holds short jobs (6 s limit,
    max_retries=0) for them. The long jobs end during the outage, well before the held jobs would go back
    for their wait: each held job's start check reads the store, and the answer (PostgreSQL's reads wait for
    a connection) comes only after the job's deadline; the jobs still held go back for their wait, also
    where the worker comes to them past their deadlines. None is charged: once the store is back each job
    runs once, as its first attempt."""
    outage, procs = outage_of(store, tmp_path, free_port), {}
    try:
        workers = Workers(types.SimpleNamespace(kwargs=outage.kwargs), tmp_path)
        q = k.PyQueue(**outage.kwargs)
        # Room in flight (sync slots and async permits together) for the held jobs too.
        procs["w"] = workers.start("w", "async", ["own"], 2, STALL_ASYNC_CONCURRENCY="4")
        wait_for(lambda: "w" in {w["worker_id"] for w in q.list_workers()}, "the worker to start", 60)
        busy = [q.enqueue("stall.hold", EMPTY, queue="own", priority=10).id for _ in range(2)]
        wait_for(lambda: set(busy) <= set(workers.started()), "the long jobs to start", 60)
        short = [q.enqueue("stall.mark", EMPTY, queue="own", timeout=6, max_retries=0).id for _ in range(4)]
        wait_for(lambda: all(q.get_job(i).status == "running" for i in short), "the worker to hold the short jobs",
                 60)
        outage.begin()
        # Held over a second: a start check now reads the store.
        time.sleep(1.2)
        workers.gate.touch()
        time.sleep(10)
        outage.end()
        wait_for(lambda: all(q.get_job(i).status == "complete" for i in busy + short), "every job to run", 120,
                 every=0.2)
        charged = [(q.get_job(i).retry_count, q.get_job_errors(i)) for i in short]
    finally:
        codes = stop_all(procs)
        outage.remove()

    assert codes == {"w": 0}
    assert workers.started() == {i: [0] for i in busy + short}
    assert charged == [(0, [])] * len(short)


# What a worker logs while its store is away: the first failed take, repeats thinned out, and one line as
# the store answers again. PostgreSQL's takes wait for the connection pool, which logs the outage itself.
OUTAGE_LINES = {
    "sqlite": ("the store failed a take", "the store has failed", "the store answers again"),
    "redis": ("the store failed a take", "the store has failed", "the store answers again"),
    "postgres": ("postgres connection failed", "postgres connection failed", "postgres connection restored"),
}


def test_a_store_away_is_logged_as_it_begins_thinly_while_it_lasts_and_once_as_it_returns(store, tmp_path, free_port):
    """A worker whose store is away for 14 s logs the outage's first failure, a bounded number of repeats
    (not a line per poll turn: the takes back off), and one line as the store answers again; it then
    takes and runs a job at once."""
    from test_workflow_outcomes import PostgresOutage, PrivateRedis, SqliteOutage
    outage = {"sqlite": lambda: SqliteOutage(store), "postgres": lambda: PostgresOutage(store),
              "redis": lambda: PrivateRedis(tmp_path, free_port)}[store.kind]()
    first, repeat, back = OUTAGE_LINES[store.kind]
    procs = {}
    try:
        workers = Workers(types.SimpleNamespace(kwargs=outage.kwargs), tmp_path)
        q = k.PyQueue(**outage.kwargs)
        procs["w"] = workers.start("w", "async", ["own"], 1)
        wait_for(lambda: "w" in {w["worker_id"] for w in q.list_workers()}, "the worker to start", 60)
        outage.begin()
        time.sleep(14)
        outage.end()
        wait_for(lambda: back in workers.log("w"), "the line saying the store answers again", 60)
        job = q.enqueue("stall.mark", EMPTY, queue="own").id
        wait_for(lambda: q.get_job(job).status == "complete", "a job taken once the store is back", 60)
    finally:
        codes = stop_all(procs)
        outage.remove()

    assert codes == {"w": 0}
    lines = workers.log("w").splitlines()
    assert len([line for line in lines if first in line]) >= 1
    # 14 s of poll turns of 20 ms would be hundreds of lines; the reports come at 5 s, 10 s and so on.
    assert len([line for line in lines if repeat in line or first in line]) <= 6, "\n".join(lines[-40:])
    assert len([line for line in lines if back in line]) == 1, "\n".join(lines[-40:])
    if store.kind != "postgres":
        assert len([line for line in lines if line.startswith("ERROR") and first in line]) == 1


@pytest.mark.stores("redis")
def test_outcomes_the_store_refuses_are_logged_as_one_outage_not_per_job_and_try(store, tmp_path, free_port):
    """Four jobs end while the Redis server is stopped for 8 s: their outcome writes fail at every try (100 ms
    back-off, doubling) until it is back. The log has one line as the failures begin, a few thinned
    repeats and one as the writes land again, not a line per outcome and try; each job completes once."""
    from test_workflow_outcomes import PrivateRedis
    outage, procs = PrivateRedis(tmp_path, free_port), {}
    try:
        workers = Workers(types.SimpleNamespace(kwargs=outage.kwargs), tmp_path)
        q = k.PyQueue(**outage.kwargs)
        procs["w"] = workers.start("w", "async", ["own"], 4)
        jobs = [q.enqueue("stall.hold", EMPTY, queue="own").id for _ in range(4)]
        wait_for(lambda: len(workers.started()) == 4, "the four jobs to start", 60)
        outage.begin()
        workers.gate.touch()
        time.sleep(8)
        outage.end()
        wait_for(lambda: all(q.get_job(j).status == "complete" for j in jobs), "the outcomes to land", 60)
    finally:
        codes = stop_all(procs)
        outage.remove()

    assert codes == {"w": 0}
    assert workers.started() == {j: [0] for j in jobs}
    lines = workers.log("w").splitlines()
    failed = [line for line in lines if "could not store the outcome" in line]
    # 8 s of tries for four outcomes were over 20 lines; the repeats come at 5 s, 10 s and so on.
    assert 1 <= len(failed) <= 3, "\n".join(failed)
    assert failed[0].startswith("ERROR") and "outcome" in failed[0]
    assert len([line for line in lines if "outcome writes resumed" in line]) == 1, "\n".join(lines[-40:])
    assert not [line for line in lines if line.startswith("ERROR") and "result handling error" in line]
