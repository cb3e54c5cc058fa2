"""Workflow runs end in the state their steps reached, once, with a worker in a process of its own and the
workflow tracker beside it, on every store: running steps read running and a run that has ended keeps
its state when they finish; a fan-out whose enqueue fails part way still ends; a report the store
refused lands once the store is back; and outcomes that no result brought (orphan recovery, the
time-out reap, a worker killed between storing a result and raising its event) still reach the run."""
import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import cloudpickle
import pytest

import kestro._kestro as k
from conftest import redis_pings, tool_env
from kestro.workflow_tracker import WorkflowTracker

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
ENDED = {"completed", "failed", "cancelled"}

# The worker process: the tasks below, the tracker (none while the box holds "no-tracker"), and listeners
# registered before the tracker's that act on files of the test's box: "pause-<job id>" holds the worker's
# result loop at that job's JOB_COMPLETED until "resume-<job id>" appears; "kill-<job id>" kills the
# process there; "hold-start-<name>" holds it at the JOB_STARTED of step <name> until
# "release-start-<name>". Either way the tracker has not heard of the event yet. A step named in
# "hold-<name>" waits for "release-<name>".
WORKER = r'''
import asyncio, contextlib, json, logging, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from kestro import events
from kestro.events import EventType
from kestro.workflow_tracker import WorkflowTracker

kwargs, worker_id, box, queues = json.loads(sys.argv[2]), sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(name)s %(message)s")
k._init_native_logging()


def there(name):
    return os.path.exists(os.path.join(box, name))


def touch(name):
    open(os.path.join(box, name), "w").close()


def begin(name):
    touch("started-" + name)
    while there("hold-" + name) and not there("release-" + name):
        time.sleep(0.01)


def step(name, *_):
    begin(name)
    return name


def fail(name):
    begin(name)
    raise RuntimeError(name + " failed")


def die(name):
    touch("started-" + name)
    os.kill(os.getpid(), signal.SIGKILL)


async def hang(name):
    touch("started-" + name)
    await asyncio.sleep(3600)
hang._kestro_is_async = True


def at_completion(event_type, payload):
    job_id = payload["job_id"]
    if there("kill-" + job_id):
        os.kill(os.getpid(), signal.SIGKILL)
    if there("pause-" + job_id):
        touch("paused-" + job_id)
        while not there("resume-" + job_id):
            time.sleep(0.01)


def at_start(event_type, payload):
    step = json.loads(payload["metadata"] or "{}").get("workflow_node_name")
    if step is not None and there("hold-start-" + step):
        touch("held-start-" + step)
        while not there("release-start-" + step):
            time.sleep(0.01)


events.on(EventType.JOB_COMPLETED, at_completion)
events.on(EventType.JOB_STARTED, at_start)
q = k.PyQueue(**kwargs)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())


def watch():
    while not there("stop"):
        time.sleep(0.02)
    q.request_shutdown()


threading.Thread(target=watch, daemon=True).start()
with contextlib.nullcontext() if there("no-tracker") else WorkflowTracker(q):
    q.run_worker({"t.step": step, "t.fail": fail, "t.die": die, "t.hang": hang}, [], queues=queues,
                 worker_id=worker_id, drain_timeout_secs=1)
'''

WORKER_SETTINGS = {"workers": 4, "scheduler_poll_interval_ms": 10, "scheduler_reap_interval": 5}


class Box:
    """The files the test and its worker processes signal each other with."""

    def __init__(self, path):
        self.path = path
        path.mkdir()

    def touch(self, name):
        (self.path / name).touch()

    def there(self, name):
        return (self.path / name).exists()


class Workers:
    """Worker processes with the tracker, on one store."""

    def __init__(self, tmp_path, kwargs):
        self.tmp, self.kwargs = tmp_path, {**kwargs, **WORKER_SETTINGS}
        self.box = Box(tmp_path / "box")
        self.script = tmp_path / "worker.py"
        self.script.write_text(WORKER)
        self.procs = []

    def start(self, worker_id="w1", queues=None):
        log = open(self.tmp / f"worker{len(self.procs)}.log", "wb")
        proc = subprocess.Popen([PYTHON, str(self.script), ROOT, json.dumps(self.kwargs), worker_id, str(self.box.path),
                                 json.dumps(queues)],
                                stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, PYTHONPATH=ROOT))
        self.procs.append(proc)
        return proc

    def output(self):
        return "\n".join((self.tmp / f"worker{i}.log").read_text(errors="replace") for i in range(len(self.procs)))

    def wait_killed(self, proc, timeout=60):
        assert proc.wait(timeout=timeout) == -signal.SIGKILL, self.output()[-3000:]

    def stop(self):
        self.box.touch("stop")
        for proc in self.procs:
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return self.output()


@pytest.fixture
def workers(store, tmp_path):
    w = Workers(tmp_path, store.kwargs)
    yield w
    w.stop()


def wait_until(done, what, workers=None, timeout=90):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}" + (f"\n{workers.output()[-4000:]}" if workers else ""))
        time.sleep(0.02)


def submit(q, steps, deferred=()):
    """steps: [(name, task, after, extra add_step keywords)]; each step's task gets its name."""
    b = k.PyWorkflowBuilder()
    for name, task, after, extra in steps:
        b.add_step(name, task, after=after, **extra)
    dag, meta = b.serialize()
    payloads = {name: cloudpickle.dumps(((name,), None)) for name, *_ in steps if name not in deferred}
    return q.submit_workflow("wf", 1, dag, meta, payloads, deferred_node_names=list(deferred))


def nodes(q, run_id):
    return q.get_workflow_run_status(run_id).node_statuses()


def statuses(q, run_id):
    return {name: n["status"] for name, n in nodes(q, run_id).items()}


def run_of(q, run_id):
    return q.get_workflow_run_status(run_id)


def node_is(q, run_id, name, status):
    return lambda: nodes(q, run_id)[name]["status"] == status


def run_ended(q, run_id):
    return lambda: run_of(q, run_id).state in ENDED


# ---- a run that has ended keeps its state ---------------------------------------------------------------------


def test_a_cancelled_run_stays_cancelled_when_its_running_step_ends(store, workers):
    q = store.queue()
    workers.box.touch("hold-a")
    h = submit(q, [("a", "t.step", [], {}), ("b", "t.step", ["a"], {})])
    workers.start()
    wait_until(node_is(q, h.run_id, "a", "running"), "step a to read running", workers)
    q.cancel_workflow_run(h.run_id)
    cancelled = run_of(q, h.run_id)
    assert cancelled.state == "cancelled" and cancelled.completed_at is not None
    assert statuses(q, h.run_id) == {"a": "running", "b": "skipped"}

    workers.box.touch("release-a")
    wait_until(node_is(q, h.run_id, "a", "completed"), "step a's result", workers)
    after = run_of(q, h.run_id)
    assert (after.state, after.error, after.completed_at) == ("cancelled", None, cancelled.completed_at)
    assert statuses(q, h.run_id) == {"a": "completed", "b": "skipped"}
    assert q.get_job(nodes(q, h.run_id)["b"]["job_id"]).status == "cancelled"


def test_a_failed_run_keeps_its_error_when_a_running_step_ends_after_the_failure(store, workers):
    q = store.queue()
    for name in ("b", "e"):
        workers.box.touch("hold-" + name)
    h = submit(q, [("a", "t.step", [], {}), ("b", "t.fail", ["a"], {"max_retries": 0}),
                   ("e", "t.step", ["a"], {}), ("f", "t.step", ["b"], {})])
    workers.start()
    for name in ("b", "e"):
        wait_until(node_is(q, h.run_id, name, "running"), f"step {name} to read running", workers)
    workers.box.touch("release-b")
    wait_until(node_is(q, h.run_id, "b", "failed"), "step b's failure", workers)
    # e still runs: the run waits for it, and its pending successor of b is skipped (written after b's
    # failure, so waited for too).
    wait_until(node_is(q, h.run_id, "f", "skipped"), "step f skipped", workers)
    assert statuses(q, h.run_id) == {"a": "completed", "b": "failed", "e": "running", "f": "skipped"}
    assert run_of(q, h.run_id).state == "running"

    workers.box.touch("release-e")
    wait_until(run_ended(q, h.run_id), "the run to end", workers)
    run = run_of(q, h.run_id)
    assert run.state == "failed" and "b failed" in run.error
    assert statuses(q, h.run_id) == {"a": "completed", "b": "failed", "e": "completed", "f": "skipped"}


def test_a_step_that_started_before_its_tracker_heard_of_it_is_not_skipped_by_a_failure(store, workers):
    """a -> b (fails at once) and a -> e, e in a worker of its own whose tracker hears of e's start only after
    b's failure was reported by the other worker's tracker: e's job is running while its node reads pending
    when b's failure cascades."""
    q = store.queue()
    for name in ("hold-b", "hold-e", "hold-start-e"):
        workers.box.touch(name)
    h = submit(q, [("a", "t.step", [], {}), ("b", "t.fail", ["a"], {"max_retries": 0, "queue": "fast"}),
                   ("e", "t.step", ["a"], {"queue": "slow"})])
    workers.start("w1", ["default", "fast"])
    workers.start("w2", ["slow"])
    wait_until(lambda: workers.box.there("held-start-e"), "step e to start", workers)
    assert q.get_job(nodes(q, h.run_id)["e"]["job_id"]).status == "running"
    workers.box.touch("release-b")
    wait_until(lambda: statuses(q, h.run_id)["e"] != "pending" or run_ended(q, h.run_id)(), "b's cascade", workers)
    # The cascade found e's job started: e reads running, and the run waits for it.
    assert statuses(q, h.run_id) == {"a": "completed", "b": "failed", "e": "running"}
    assert run_of(q, h.run_id).state == "running"

    workers.box.touch("release-start-e")  # e's start, heard late
    workers.box.touch("release-e")
    wait_until(run_ended(q, h.run_id), "the run to end", workers)
    run, detail = q.get_workflow_run_detail(h.run_id)
    by_name = {n.node_name: n for n in detail}
    assert {name: n.status for name, n in by_name.items()} == {"a": "completed", "b": "failed", "e": "completed"}
    assert (run.state, run.error) == ("failed", by_name["b"].error) and "b failed" in run.error
    assert run.completed_at >= by_name["e"].completed_at


# ---- a fan-out whose enqueue fails part way ---------------------------------------------------------------------

# Payloads above this size are refused by the store's own rules, set up by the test: a trigger (SQLite), a
# check constraint (PostgreSQL), the request size limit of a server of the test's own (Redis, whose
# smallest limit is 1 MiB).
REFUSED_SIZE = 1 << 20


@pytest.fixture
def refusing_store(store, tmp_path, free_port):
    """Queue kwargs of a store that refuses large payloads."""
    if store.kind == "sqlite":
        store.queue()
        with sqlite3.connect(store.kwargs["db_path"]) as c:
            c.execute(f"CREATE TRIGGER refuse_large BEFORE INSERT ON jobs WHEN length(NEW.payload) > {REFUSED_SIZE} "
                      "BEGIN SELECT RAISE(ABORT, 'payload refused'); END")
        yield store.kwargs
    elif store.kind == "postgres":
        store.queue()
        store.sql(f"ALTER TABLE jobs ADD CONSTRAINT refuse_large CHECK (octet_length(payload) <= {REFUSED_SIZE}) "
                  "NOT VALID")
        yield store.kwargs
    else:
        server = PrivateRedis(tmp_path, free_port, "--proto-max-bulk-len", str(REFUSED_SIZE))
        try:
            yield server.kwargs
        finally:
            server.remove()


def test_a_fan_out_whose_enqueue_fails_part_way_still_ends(refusing_store, tmp_path):
    q = k.PyQueue(**refusing_store)
    workers = Workers(tmp_path, refusing_store)
    try:
        h = submit(q, [("split", "t.step", [], {})], deferred=["split"])
        names = [f"split[{i}]" for i in range(3)]
        payloads = [cloudpickle.dumps(((n,), None)) for n in names]
        payloads[1] = cloudpickle.dumps(((names[1], "x" * (2 * REFUSED_SIZE)), None))
        with pytest.raises(RuntimeError):
            q.expand_fan_out(h.run_id, "split", names, payloads, "t.step", "default", 0, 60_000, 0)
        # The children that got no job are failed with the enqueue's error; the one that did runs.
        after = nodes(q, h.run_id)
        assert {n: after[n]["status"] for n in names[1:]} == {names[1]: "failed", names[2]: "failed"}
        assert after[names[1]]["error"] == after[names[2]]["error"] and after[names[1]]["job_id"] is None
        assert (after["split"]["status"], after[names[0]]["status"]) == ("running", "pending")
        workers.start()
        wait_until(node_is(q, h.run_id, names[0], "completed"), "the enqueued child to complete", workers)
        assert q.check_fan_out_completion(h.run_id, "split") == (False, [after[names[0]]["job_id"]])
        # The tracker's report of that child may still be reading the nodes: whichever of it and this call
        # comes second finds the run ended already.
        assert q.finalize_run_if_terminal(h.run_id) in ("failed", None)
        wait_until(run_ended(q, h.run_id), "the run to end", workers)
        assert run_of(q, h.run_id).state == "failed"
        assert statuses(q, h.run_id) == {"split": "failed", names[0]: "completed", names[1]: "failed",
                                         names[2]: "failed"}
    finally:
        workers.stop()


# ---- a report the store refused -----------------------------------------------------------------------------------


class SqliteOutage:
    """The file's write lock held by another connection past the store's busy wait: every write fails."""

    def __init__(self, store):
        self.kwargs, self.conn = store.kwargs, None

    def begin(self):
        self.conn = sqlite3.connect(self.kwargs["db_path"], isolation_level=None)
        self.conn.execute("BEGIN EXCLUSIVE")

    def end(self):
        self.conn.execute("COMMIT")
        self.conn.close()

    def remove(self):
        if self.conn is not None:
            with contextlib.suppress(sqlite3.Error):
                self.conn.close()


class PostgresOutage:
    """A server of the test's own, stopped and started again."""

    def __init__(self, store):
        from test_pg_concurrency import PrivateServer
        self.server = PrivateServer()
        self.kwargs = {**store.kwargs, "db_url": self.server.url, "schema": "outage"}

    def begin(self):
        self.server.stop("fast")

    def end(self):
        self.server.start()

    def remove(self):
        self.server.remove()


class PrivateRedis:
    """A Redis server of the test's own (with `extra` settings), so that it can be stopped and started or
    configured without touching the servers the other tests share; an append-only file keeps its data
    across a restart."""

    def __init__(self, tmp_path, free_port, *extra):
        self.port, self.data, self.extra = free_port(), tmp_path / "redis", list(extra)
        self.data.mkdir()
        self.kwargs = {"backend": "redis", "db_url": f"redis://127.0.0.1:{self.port}/0"}
        self.end()

    def cli(self, *args):
        return subprocess.run(["redis-cli", "-p", str(self.port), *args], capture_output=True, text=True,
                              env=tool_env()).stdout

    def begin(self):
        self.cli("shutdown")

    def end(self):
        subprocess.run(["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--dir", str(self.data),
                        "--save", "", "--appendonly", "yes", "--appendfsync", "always", "--daemonize", "yes",
                        "--logfile", str(self.data / "log"), *self.extra], check=True, env=tool_env())
        wait_until(lambda: redis_pings(self.port), "redis-server to start")

    def remove(self):
        self.cli("shutdown", "nosave")


@pytest.fixture
def outage(store, tmp_path, free_port):
    o = {"sqlite": lambda: SqliteOutage(store), "postgres": lambda: PostgresOutage(store),
         "redis": lambda: PrivateRedis(tmp_path, free_port)}[store.kind]()
    yield o
    o.remove()


def test_a_report_the_store_refused_lands_once_it_is_back(outage, tmp_path):
    q = k.PyQueue(**outage.kwargs)
    workers = Workers(tmp_path, outage.kwargs)
    try:
        h = submit(q, [("a", "t.step", [], {}), ("b", "t.step", ["a"], {}), ("c", "t.step", ["b"], {})])
        a_job = nodes(q, h.run_id)["a"]["job_id"]
        workers.box.touch("pause-" + a_job)
        workers.box.touch("hold-a")
        workers.start()
        # a runs only once its node reads running: the tracker's catch-up, which comes before any event's
        # report, is then over and cannot find a's result in the store before the event brings it.
        wait_until(node_is(q, h.run_id, "a", "running"), "a to start", workers)
        workers.box.touch("release-a")
        # a's completion is stored; the worker holds its event until the store is away, so the tracker's
        # report of it is refused.
        wait_until(lambda: workers.box.there("paused-" + a_job), "a's completion", workers)
        outage.begin()
        try:
            workers.box.touch("resume-" + a_job)
            wait_until(lambda: "could not report the outcome of job " + a_job in workers.output(),
                       "the refused report", workers)
            time.sleep(2)
        finally:
            outage.end()
        wait_until(run_ended(q, h.run_id), "the run to end", workers)
        assert run_of(q, h.run_id).state == "completed"
        assert statuses(q, h.run_id) == {"a": "completed", "b": "completed", "c": "completed"}
        assert f"reported the outcome of job {a_job} after" in workers.output()
    finally:
        workers.stop()


# ---- outcomes that no result brought --------------------------------------------------------------------------


def test_a_step_failed_by_orphan_recovery_fails_the_run(store, workers):
    q = store.queue()
    h = submit(q, [("a", "t.step", [], {}), ("b", "t.die", ["a"], {"max_retries": 0}), ("c", "t.step", ["b"], {})])
    workers.wait_killed(workers.start())  # b's task kills its worker, leaving b claimed
    assert q.get_job(nodes(q, h.run_id)["b"]["job_id"]).status == "running"
    workers.start()  # the same worker id: its recovery takes back what the killed process held
    wait_until(run_ended(q, h.run_id), "the run to end", workers)
    run = run_of(q, h.run_id)
    assert (run.state, run.error) == ("failed", "worker w1 died; recovering in-flight job")
    assert statuses(q, h.run_id) == {"a": "completed", "b": "failed", "c": "skipped"}
    assert q.get_job(nodes(q, h.run_id)["c"]["job_id"]).status == "cancelled"


def test_a_step_failed_by_the_time_out_reap_fails_the_run(store, workers):
    q = store.queue()
    h = submit(q, [("a", "t.step", [], {}), ("b", "t.hang", ["a"], {"max_retries": 0, "timeout_ms": 1000})])
    workers.start()
    wait_until(run_ended(q, h.run_id), "the run to end", workers)
    run = run_of(q, h.run_id)
    assert (run.state, run.error) == ("failed", "job timed out after 1000ms")
    assert statuses(q, h.run_id) == {"a": "completed", "b": "failed"}


def test_the_catch_up_reports_a_failure_before_the_cancellations_it_caused(store, workers):
    """A run whose outcomes were stored while no tracker ran: x failed, and the store cancelled the steps
    waiting on it. The names sort against the steps' order, and x's node was written last (marked running by
    a tracker that then went away), so a listing in name or row order meets the cancellations first."""
    q = store.queue()
    steps = [("a", "t.step", [], {}), ("x", "t.fail", ["a"], {"max_retries": 0})]
    steps += [(c, "t.step", ["x"], {}) for c in ("c1", "c2", "c3")]
    h = submit(q, steps)
    q.set_workflow_node_running(h.run_id, "x")
    workers.box.touch("no-tracker")
    workers.start()
    jobs = {name: n["job_id"] for name, n in nodes(q, h.run_id).items()}
    wait_until(lambda: all(q.get_job(jobs[c]).status == "cancelled" for c in ("c1", "c2", "c3")),
               "x's failure to cancel its dependents", workers)
    workers.stop()
    assert q.get_job(jobs["x"]).status == "dead"
    assert statuses(q, h.run_id) == {"a": "pending", "x": "running", "c1": "pending", "c2": "pending", "c3": "pending"}

    tracker = WorkflowTracker(q).start()
    try:
        wait_until(run_ended(q, h.run_id), "the catch-up to end the run")
    finally:
        tracker.stop()
    assert statuses(q, h.run_id) == {"a": "completed", "x": "failed", "c1": "skipped", "c2": "skipped", "c3": "skipped"}
    run = run_of(q, h.run_id)
    assert (run.state, run.error) == ("failed", q.get_job(jobs["x"]).error)


def test_a_result_stored_by_a_worker_killed_before_its_event_still_reaches_the_run(store, workers):
    q = store.queue()
    h = submit(q, [("a", "t.step", [], {}), ("b", "t.step", ["a"], {}), ("c", "t.step", ["b"], {})])
    b_job = nodes(q, h.run_id)["b"]["job_id"]
    workers.box.touch("kill-" + b_job)
    workers.wait_killed(workers.start())
    assert q.get_job(b_job).status == "complete"
    assert nodes(q, h.run_id)["b"]["status"] in {"pending", "running"}
    workers.start()  # its tracker catches up on b when it starts
    wait_until(run_ended(q, h.run_id), "the run to end", workers)
    assert run_of(q, h.run_id).state == "completed"
    assert statuses(q, h.run_id) == {"a": "completed", "b": "completed", "c": "completed"}
