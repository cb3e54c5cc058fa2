"""Several worker processes on one PostgreSQL schema: every job runs once, racing processes never share
a job, concurrent migrations of a fresh schema agree, and a worker outlives a server restart."""
import json
import os
import signal
import subprocess
import sys
import time
from collections import Counter

import cloudpickle
import pytest

import kestro._kestro as k
from private_pg import PrivateServer

STORES = ("postgres",)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
EMPTY = cloudpickle.dumps(((), None))

# A worker process: builds the queue from the JSON kwargs it is given, writes one line per task run
# ("job pid attempt start-time") and stops once `total` jobs have finished or on SIGTERM.
WORKER = r'''
import json, logging, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from kestro.context import current_job

kwargs, worker_id, run_log, total = json.loads(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
logging.basicConfig(level=logging.WARNING, stream=sys.stderr,
                    format="%(created).3f %(levelname)s %(name)s %(message)s")
k._init_native_logging()
fd = os.open(run_log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)


def work(seconds=0.0, gate=None):
    job = current_job()
    os.write(fd, f"{job.id} {os.getpid()} {job.retry_count} {time.time()!r}\n".encode())
    if seconds:
        time.sleep(seconds)
    # A gated job ends once the test creates its file: its ending lands in a moment the test chose.
    deadline = time.monotonic() + 60
    while gate and not os.path.exists(gate) and time.monotonic() < deadline:
        time.sleep(0.01)


q = k.PyQueue(**kwargs)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())


def watch():
    while True:
        try:
            st = q.stats()
            if st["completed"] + st["dead"] + st["cancelled"] >= total:
                break
        except RuntimeError:
            pass  # the server may be away for a while
        time.sleep(0.1)
    q.request_shutdown()


threading.Thread(target=watch, daemon=True).start()
q.run_worker({"c.work": work}, [], worker_id=worker_id, drain_timeout_secs=10)
'''


class Workers:
    """Worker processes on one store, their run log and their output."""

    def __init__(self, tmp_path, kwargs):
        self.tmp = tmp_path
        self.kwargs = kwargs
        self.script = tmp_path / "worker.py"
        self.script.write_text(WORKER)
        self.run_log = tmp_path / "runs.log"
        self.run_log.touch()
        self.procs = {}

    def start(self, worker_id, total, **queue_kwargs):
        out = open(self.tmp / f"{worker_id}.log", "wb")
        args = [PYTHON, str(self.script), ROOT, json.dumps({**self.kwargs, **queue_kwargs}), worker_id,
                str(self.run_log), str(total)]
        self.procs[worker_id] = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                                 env=dict(os.environ, PYTHONPATH=ROOT))

    def wait(self, timeout):
        """Exit codes by worker; a worker still running at the deadline is stopped and counted as None."""
        deadline = time.monotonic() + timeout
        codes = {}
        for wid, proc in self.procs.items():
            try:
                codes[wid] = proc.wait(timeout=max(deadline - time.monotonic(), 0.1))
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                codes[wid] = None
        return codes

    def output(self, worker_id):
        return (self.tmp / f"{worker_id}.log").read_text(errors="replace")

    def log_lines(self, worker_id, start=0.0, end=float("inf")):
        """(time, text) of the worker's log lines written between two clock readings (time.time())."""
        out = []
        for line in self.output(worker_id).splitlines():
            at, _, text = line.partition(" ")
            try:
                at = float(at)
            except ValueError:
                continue  # a traceback's continuation line
            if start <= at <= end:
                out.append((at, text))
        return out

    def runs(self):
        """job id -> [(pid, attempt, start time)] in log order."""
        out = {}
        # Whole lines only: a start being written as the log is read leaves a partial last line.
        for line in self.run_log.read_text().split("\n")[:-1]:
            job, pid, attempt, at = line.split()
            out.setdefault(job, []).append((int(pid), int(attempt), float(at)))
        return out


def archived(store):
    """job id -> (status code, retry count, completed_at) of every archived job."""
    return {r[0]: (int(r[1]), int(r[2]), int(r[3]) if r[3] else None)
            for r in store.sql("SELECT id, status, retry_count, completed_at FROM archived_jobs")}


def enqueue(q, n, body=EMPTY, **per_job):
    """Enqueues n jobs in batches; each keyword names a batch list (timeouts=...) and the value every job gets."""
    ids = []
    for at in range(0, n, 1000):
        m = min(1000, n - at)
        lists = {name: [value] * m for name, value in per_job.items()}
        ids += [j.id for j in q.enqueue_batch(["c.work"] * m, [body] * m, **lists)]
    return ids


def test_four_worker_processes_run_20000_jobs_each_exactly_once(store, tmp_path):
    q = store.queue()
    ids = enqueue(q, 20_000)
    workers = Workers(tmp_path, store.kwargs)
    for n in range(4):
        workers.start(f"w{n}", len(ids), workers=4, scheduler_batch_size=16, scheduler_poll_interval_ms=5)
    codes = workers.wait(300)
    assert codes == {f"w{n}": 0 for n in range(4)}, [workers.output(f"w{n}")[-2000:] for n in range(4)]

    runs = workers.runs()
    assert set(runs) == set(ids)
    assert [j for j, r in runs.items() if len(r) != 1] == []
    done = archived(store)
    assert set(done) == set(ids) and {(s, r) for s, r, _ in done.values()} == {(2, 0)}
    assert int(store.sql("SELECT count(*) FROM jobs")[0][0]) == 0
    # All four took part.
    assert len({r[0][0] for r in runs.values()}) == 4


def test_two_processes_racing_for_each_due_job_never_both_take_it(store, tmp_path):
    # One job falls due every 10 ms; both workers poll every millisecond, so each job is raced for.
    q = store.queue()
    rounds = 1000
    ids = [j.id for j in q.enqueue_batch(["c.work"] * rounds, [EMPTY] * rounds,
                                         delay_seconds_list=[3 + i / 100 for i in range(rounds)])]
    workers = Workers(tmp_path, store.kwargs)
    for wid in ("a", "b"):
        workers.start(wid, rounds, workers=1, scheduler_batch_size=1, scheduler_poll_interval_ms=1)
    codes = workers.wait(120)
    assert codes == {"a": 0, "b": 0}, [workers.output(w)[-2000:] for w in ("a", "b")]

    runs = workers.runs()
    assert set(runs) == set(ids)
    assert {j: r for j, r in runs.items() if len(r) != 1} == {}
    assert {(s, r) for s, r, _ in archived(store).values()} == {(2, 0)}
    wins = Counter(r[0][0] for r in runs.values())
    assert len(wins) == 2, wins


MIGRATE = r'''
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
kwargs, mode = json.loads(sys.argv[2]), sys.argv[3]
# "migrate": every queue is open on the empty schema before any of them starts migrating.
q = k.PyQueue(**kwargs, auto_migrate=False) if mode == "migrate" else None
print("ready", flush=True)
start_at = float(sys.stdin.readline())  # sent once all four are ready
while time.time() < start_at:
    time.sleep(0.001)
if mode == "open":
    q = k.PyQueue(**kwargs)
    print(json.dumps({"applied": None, "migrated": q.is_migrated()}))
else:
    report = q.migrate()
    print(json.dumps({"applied": report["applied"], "workflow_applied": report["workflow_applied"],
                      "migrated": q.is_migrated()}))
'''


@pytest.mark.parametrize("mode", ["open", "migrate"])
def test_four_processes_migrate_one_fresh_schema_at_once(store, tmp_path, mode):
    script = tmp_path / "migrate.py"
    script.write_text(MIGRATE)
    procs = [subprocess.Popen([PYTHON, str(script), ROOT, json.dumps(store.kwargs), mode], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    ready = [p.stdout.readline() for p in procs]
    # Every process is ready before any starts, however slowly each came up, and all start at one instant.
    start_at = time.time() + 0.5
    for p in procs:
        try:
            p.stdin.write(f"{start_at!r}\n")
            p.stdin.flush()
        except BrokenPipeError:
            pass  # it failed before it was ready: its error is shown below
    results = [p.communicate(timeout=120) for p in procs]
    assert ready == ["ready\n"] * 4, [err for _, err in results]
    assert [p.returncode for p in procs] == [0] * 4, [err for _, err in results]
    reports = [json.loads(out) for out, _ in results]
    assert all(r["migrated"] for r in reports)
    names = [row[0] for row in store.sql("SELECT version FROM schema_migrations ORDER BY version")]
    assert len(names) == 17 and len(set(names)) == 17
    if mode == "migrate":
        # Each migration applied by exactly one of the four.
        applied = [name for r in reports for name in r["applied"]]
        assert sorted(applied) == names
        workflow = [name for r in reports for name in r["workflow_applied"]]
        assert len(workflow) == len(set(workflow))
    # The schema works afterwards.
    q = store.queue()
    job = q.enqueue("c.work", EMPTY)
    assert q.get_job(job.id).status == "pending" and q.migrate()["applied"] == []


@pytest.fixture
def private_server(store):
    server = PrivateServer()
    yield server
    server.remove()


def assert_every_job_completed_once(kwargs, ids, workers):
    """Every job ran and is complete, and none ran again after its completion was stored (a job runs
    again only when its earlier ending was lost)."""
    q = k.PyQueue(**kwargs)
    runs = workers.runs()
    assert set(runs) == set(ids)  # none lost
    jobs = {i: q.get_job(i) for i in ids}
    assert {i: j.status for i, j in jobs.items() if j.status != "complete"} == {}
    late = {i: r for i, r in runs.items() if any(at * 1000 > jobs[i].completed_at for _, _, at in r)}
    assert late == {}


def test_a_worker_outlives_a_server_restart_and_finishes_every_job_once(private_server, tmp_path):
    kwargs = {"backend": "postgres", "db_url": private_server.url, "schema": "restart", "pool_size": 4}
    q = k.PyQueue(**kwargs)
    # Short timeouts: an attempt whose ending was lost with the server is taken back and retried soon.
    ids = enqueue(q, 1500, cloudpickle.dumps(((0.01,), None)), timeouts=3, max_retries_list=5)
    workers = Workers(tmp_path, kwargs)
    workers.start("w", len(ids), workers=4, scheduler_poll_interval_ms=5, scheduler_reap_interval=1)
    deadline = time.monotonic() + 60
    while len(workers.runs()) < 300 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(workers.runs()) >= 300, workers.output("w")[-2000:]
    private_server.stop("fast")
    time.sleep(3)
    private_server.start()
    codes = workers.wait(180)
    output = workers.output("w")
    assert codes == {"w": 0}, output[-3000:]
    # The failures while the server was away were logged, a bounded number of them: the pool backs off
    # (one failed connect line when the outage starts, at most one a second while it lasts, one when it
    # ends), and each caller's call fails once per wait rather than once per attempt.
    assert "postgres connection failed" in output and "postgres connection restored" in output, output[-3000:]
    lines = workers.log_lines("w")
    assert len([t for _, t in lines if "postgres connection failed" in t]) <= 15, output[-5000:]
    assert len(lines) <= 150, output[-5000:]

    assert_every_job_completed_once(kwargs, ids, workers)


def test_a_worker_rides_out_a_frozen_server_and_a_held_row_lock(private_server, tmp_path):
    # Short bounds, set through the connection string as a user may: statements may run 2 s and wait 1 s
    # for a lock, a connect 3 s; a server silent for 2 s plus the client's 5 s of grace is given up on.
    url = private_server.url + "?connect_timeout=3&options=-c%20statement_timeout%3D2s%20-c%20lock_timeout%3D1s"
    kwargs = {"backend": "postgres", "db_url": url, "schema": "frozen", "pool_size": 4}
    q = k.PyQueue(**kwargs)
    ids = enqueue(q, 1200, cloudpickle.dumps(((0.01,), None)), timeouts=30, max_retries_list=5)
    workers = Workers(tmp_path, kwargs)
    workers.start("w", len(ids) + 2, workers=4, scheduler_poll_interval_ms=5, scheduler_reap_interval=1)

    def wait_runs(n):
        deadline = time.monotonic() + 90
        while len(workers.runs()) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(workers.runs()) >= n, workers.output("w")[-3000:]

    wait_runs(200)
    frozen_at = time.time()
    with private_server.frozen():
        time.sleep(15)
    thawed_at = time.time()
    wait_runs(len(workers.runs()) + 200)
    # Two jobs that run until the rows are held, so that some endings meet the held rows however fast
    # the worker drains the rest.
    gate = tmp_path / "gate"
    gated = [j.id for j in q.enqueue_batch(["c.work"] * 2, [cloudpickle.dumps(((0.0, str(gate)), None))] * 2,
                                           priorities=[100] * 2, timeouts=[60] * 2)]
    ids += gated
    deadline = time.monotonic() + 60
    while not set(gated) <= set(workers.runs()) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert set(gated) <= set(workers.runs()), workers.output("w")[-3000:]

    # Another session holds every job row for 6 s: endings wait for the lock, fail after lock_timeout and
    # are tried again; the dequeue skips the locked rows.
    holder = subprocess.Popen(["psql", private_server.url, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        holder.stdin.write("BEGIN;\nSELECT count(*) FROM frozen.jobs WHERE id IN (SELECT id FROM frozen.jobs FOR UPDATE);\n"
                           "\\echo locked\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip().isdigit()
        assert holder.stdout.readline().strip() == "locked"
        locked_at = time.time()
        gate.touch()
        time.sleep(6)
        holder.stdin.write("COMMIT;\n")
        holder.stdin.close()
        assert holder.wait(timeout=30) == 0
    finally:
        if holder.poll() is None:
            holder.kill()
    released_at = time.time()

    codes = workers.wait(180)
    output = workers.output("w")
    assert codes == {"w": 0}, output[-3000:]
    # While the server was frozen, calls gave up on it within their bound instead of waiting for it.
    # A call begun in the freeze gives up at its 7 s bound, which may come a moment after the thaw: it waited
    # out its bound all the same.
    gave_up = [at for at, t in workers.log_lines("w", frozen_at, thawed_at + 8) if "no answer from the PostgreSQL server" in t]
    assert gave_up, output[-5000:]
    # Endings blocked by the held rows failed on the lock timeout and were kept to be tried again.
    assert any("lock timeout" in t for _, t in workers.log_lines("w", locked_at, released_at + 1)), output[-5000:]
    # A bounded log: a few lines a second of trouble at most, not one per attempt.
    assert len(workers.log_lines("w")) <= 150, output[-5000:]

    assert_every_job_completed_once(kwargs, ids, workers)
