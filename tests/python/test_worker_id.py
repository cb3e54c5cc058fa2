"""A worker id is one live process. run_worker refuses to start under an id whose registry row another live
process holds: its pid runs, in this pid namespace, the process that registered (the row names that
process's pid namespace and start), or it cannot be told dead from here (another pid namespace, another
host, a row that names no pid namespace; the refusal says when the id frees). It takes over at once a row
whose process is gone or was replaced under its pid, and a stale one. A stopped worker's keeper stamps and
removes only the registration its own process made. Real worker processes, real pid namespaces, every
store."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import pytest

import kestro._kestro as k
from conftest import wait_for
from test_stop_thread_work import APP, first, read_log

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.uname().nodename
ELSEWHERE = "elsewhere.invalid"
# What a loaded two-core machine may add to a bound: starting a process, a store call, a slow turn.
SLACK = 8
WINDOW_MS = 30_000

WORKER = '''
import json, logging, os, sys, threading, time
sys.path.insert(0, {root!r})
import kestro._kestro as k

# The start's judgement of a row it takes over is an INFO line: shown on standard error, for a failure.
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(asctime)s %(name)s %(message)s")
k._init_native_logging()

case = json.loads(sys.argv[1])
sys.path.insert(0, case["app_dir"])
import workapp

q = k.PyQueue(**case["store"], workers=1, scheduler_poll_interval_ms=20, scheduler_reap_interval=5)


def say(*parts):
    # One write a line: print() writes its parts one by one, and two threads' lines would interleave.
    sys.stdout.write(" ".join(map(str, parts)) + "\\n")
    sys.stdout.flush()


say("ready", os.getpid())
while case.get("go") and not os.path.exists(case["go"]):
    time.sleep(0.002)


def stop_on_mark():
    while not os.path.exists(case["stop"]):
        time.sleep(0.01)
    # The row as it was while this worker ran, then the stop.
    say("row", json.dumps([w for w in q.list_workers() if w["worker_id"] == case["worker_id"]]))
    q.request_shutdown()


threading.Thread(target=stop_on_mark, daemon=True).start()
try:
    q.run_worker(workapp.task_registry, [], queues=case["queues"], worker_id=case["worker_id"], drain_timeout_secs=1)
    say("returned", time.time(), "none")
except BaseException as e:
    say("returned", time.time(), type(e).__name__, json.dumps(str(e)))
if case["stay"]:
    time.sleep(600)  # the process lives on, its keeper with it; the test ends it
'''


class Proc:
    """A worker process: `worker_id` on `queues`; stopped by `stop()`; `stay` keeps the process alive
    after run_worker returns; with `go`, it waits for that file before it starts the worker; `wrap` is a
    command that runs it (a new pid namespace); `namespace` the queue's namespace."""

    def __init__(self, tmp_path, store, name, worker_id, queues, stay=False, go=None, wrap=(), namespace=None):
        self.name = name
        self.stop_mark = tmp_path / f"stop-{name}"
        case = {"store": {**store.kwargs, **({"namespace": namespace} if namespace else {})}, "queues": queues, "worker_id": worker_id, "stay": stay,
                "app_dir": str(tmp_path), "stop": str(self.stop_mark), "go": str(go) if go else None}
        script = tmp_path / "id_worker.py"
        if not script.exists():
            (tmp_path / "workapp.py").write_text(APP)
            script.write_text(textwrap.dedent(WORKER).format(root=ROOT))
            (tmp_path / "logs").mkdir(exist_ok=True)
        env = dict(os.environ, WORK_LOGS=str(tmp_path / "logs"), WORKER_NAME=name, PYTHONPATH=ROOT)
        self.proc = subprocess.Popen([*wrap, sys.executable, str(script), json.dumps(case)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def said(self, what):
        """The rest of the first line that begins with `what`."""
        return next((line[len(what) + 1:] for line in self.lines if line.split(" ", 1)[0] == what), None)

    def stop(self):
        self.stop_mark.touch()

    def returned(self):
        """(when, what it raised, its message) once run_worker has returned, else None."""
        got = self.said("returned")
        if got is None:
            return None
        when, raised, *message = got.split(" ", 2)
        return float(when), raised, json.loads(message[0]) if message else ""

    def ended(self):
        return self.returned() is not None or self.proc.poll() is not None

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        return self.proc.stderr.read()


def seed_row(store, worker_id, host, pid, stamped_at, started_at, sdk_version=None):
    """A registry row as another process would have written it."""
    if store.kind == "redis":
        store.redis("HSET", f"kestro:worker:{worker_id}", "last_heartbeat", stamped_at, "queues", "default",
                    "status", "active", "threads", 1, "started_at", started_at, "hostname", host, "pid", pid,
                    "sdk_version", sdk_version or "")
        store.redis("SADD", "kestro:workers:all", worker_id)
    else:
        store.sql("INSERT INTO workers (worker_id, last_heartbeat, queues, status, threads, started_at, hostname, pid,"
                  " sdk_version) VALUES (?, ?, 'default', 'active', 1, ?, ?, ?, ?)",
                  (worker_id, stamped_at, started_at, host, pid, sdk_version))


def start_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def version_marked(pid_ns, start):
    """The sdk_version a worker of pid namespace `pid_ns` whose process started at `start` registers."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    return f"2.0.0+pidns.{pid_ns}.boot.{boot}.start.{start}"


PID_NS = os.stat("/proc/self/ns/pid").st_ino
OTHER_NS = PID_NS + 1

class Holders:
    """Stamps the seeded rows of holders that live on, as their processes would (every second, keeping
    each row's age), until stopped: on a loaded machine the starts may come later than a stamp written
    once stays fresh. A row another process has taken over since is left alone."""

    def __init__(self, store, rows):
        self.store = store
        self.rows = rows  # worker id -> (pid, stamp age in ms)
        self.stamped = {}  # worker id -> when its last stamp was written (s)
        self.failed = []  # the errors of stamps that were not written
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(1):
            for worker_id, (pid, age_ms) in self.rows.items():
                try:
                    stamp_if_held(self.store, worker_id, pid, int(time.time() * 1000) - age_ms)
                    self.stamped[worker_id] = time.time()
                except Exception as e:  # noqa: BLE001 (a store busy with the starts: the next round stamps)
                    self.failed.append(f"{time.time():.1f} {worker_id}: {e}")

    def stop(self):
        self.done.set()
        self.thread.join()


def stamp_if_held(store, worker_id, pid, stamped_at):
    if store.kind == "redis":
        store.redis("EVAL", "if redis.call('HGET', KEYS[1], 'pid') == ARGV[1] then "
                    "redis.call('HSET', KEYS[1], 'last_heartbeat', ARGV[2]) end", "1",
                    f"kestro:worker:{worker_id}", pid, stamped_at)
    else:
        store.sql("UPDATE workers SET last_heartbeat = ? WHERE worker_id = ? AND pid = ?", (stamped_at, worker_id, pid))


def restamp_row(store, worker_id, stamped_at):
    if store.kind == "redis":
        store.redis("HSET", f"kestro:worker:{worker_id}", "last_heartbeat", stamped_at)
    else:
        store.sql("UPDATE workers SET last_heartbeat = ? WHERE worker_id = ?", (stamped_at, worker_id))


def row_of(q, worker_id):
    return next((w for w in q.list_workers() if w["worker_id"] == worker_id), None)


def payload(*args):
    return cloudpickle.dumps((args, None))


def dead_pid():
    done = subprocess.Popen(["true"])
    done.wait()
    return done.pid


# name: (host, pid, stamp age in s, the pid namespace and start the row names, refused?, texts its error names).
# "own" is the starting process's pid, "later" that of a process started after the row was registered (a dead
# worker's pid reused); a start of None is the pid's own, "before" one before it. A refusal that says when
# the id frees is checked for the time it gives.
WAIT = "wait for that process to stop"
FREES = "wait until the id frees, in "
ROWS = {
    "a live process here": (HERE, os.getpid(), 0, (PID_NS, None), True,
                            [HERE, str(os.getpid()), WAIT, "another worker_id"]),
    "a process on another host": (ELSEWHERE, 4242, 0, None, True,
                                  [ELSEWHERE, "4242", "another host", FREES, "another worker_id"]),
    "a dead pid here": (HERE, dead_pid(), 0, (PID_NS, 1), False, []),
    "a pid here that a process started since holds": (HERE, "later", 0, (PID_NS, "before"), False, []),
    "the starting process's own pid, in another pid namespace": (
        HERE, "own", 0, (OTHER_NS, 1), True, [f"another pid namespace (pid:[{OTHER_NS}]", FREES]),
    "a dead pid here, the row naming no pid namespace": (HERE, dead_pid(), 5, None, True,
                                                         ["names no pid namespace", FREES]),
    "a stale live process here": (HERE, os.getpid(), 31, (PID_NS, None), False, []),
    "a stale process on another host": (ELSEWHERE, 4242, 31, None, False, []),
    "a stale process of another pid namespace": (HERE, 1, 31, (OTHER_NS, 1), False, []),
}


def test_run_worker_refuses_an_id_another_live_process_holds_and_takes_one_whose_process_is_gone(store, tmp_path):
    q = store.queue()
    go = tmp_path / "go"
    procs = {name: Proc(tmp_path, store, f"p{i}", f"id-{i}", [f"q{i}"], go=go) for i, name in enumerate(ROWS)}
    # Two processes starting under one free id at the same moment, in two namespaces of the store: exactly one
    # holds it, since an id is the store's.
    twins = [Proc(tmp_path, store, f"twin{i}", "twins", ["twins"], go=go, namespace=f"twin-ns{i}") for i in range(2)]
    everyone = list(procs.values()) + twins
    later = subprocess.Popen(["sleep", "3600"])
    holders = None
    try:
        wait_for(lambda: all(p.said("ready") or p.proc.poll() is not None for p in everyone), "the processes", 60)
        now = int(time.time() * 1000)
        seeded = {}
        for (name, (host, pid, age, mark, _, _)), (i, proc) in zip(ROWS.items(), enumerate(procs.values())):
            pid = {"own": proc.proc.pid, "later": later.pid}.get(pid, pid)
            seeded[name] = (pid, now - 5000)
            start = {None: lambda: start_ticks(pid), "before": lambda: start_ticks(pid) - 1}.get(mark and mark[1])
            version = mark and version_marked(mark[0], start() if start else mark[1])
            seed_row(store, f"id-{i}", host, pid, now - age * 1000, now - 5000, version)
        # The holders of the rows that must be refused live on and stamp them.
        holders = Holders(store, {f"id-{i}": (seeded[name][0], age * 1000)
                                  for i, (name, (_, _, age, _, refused, _)) in enumerate(ROWS.items()) if refused})
        go.touch()
        went = time.time()
        # Each either takes its row over or is refused; either way it is then stopped.
        for i, proc in enumerate(procs.values()):
            wait_for(lambda: row_of(q, f"id-{i}")["pid"] == proc.proc.pid or proc.ended(),
                     f"{proc.name}: the row taken over or a refusal", 10 + SLACK)
            proc.stop()
        wait_for(lambda: any(row_of(q, "twins") and row_of(q, "twins")["pid"] == t.proc.pid for t in twins)
                 and any(t.ended() for t in twins), "one twin to hold the id and the other to end", 10 + SLACK)
        holder = next(t for t in twins if row_of(q, "twins")["pid"] == t.proc.pid)
        holder.stop()
        wait_for(lambda: all(p.ended() for p in everyone), "every run_worker to return", 10 + SLACK)
        holders.stop()

        failures = []
        for i, (name, (host, _, age, _, refused, texts)) in enumerate(ROWS.items()):
            proc, returned = procs[name], procs[name].returned()
            if returned is None:
                failures.append(f"{name}: no return\n{proc.end()[-2000:]}")
                continue
            row = row_of(q, f"id-{i}")
            if refused:
                if returned[1] != "RuntimeError" or not all(t in returned[2] for t in texts):
                    failures.append(f"{name}: expected a refusal naming {texts}, got {returned}; seeded at "
                                    f"{now / 1000:.1f}, go at {went:.1f}, last stamped at "
                                    f"{holders.stamped.get(f'id-{i}')}, stamps not written: {holders.failed[-5:]}; "
                                    f"the worker's log: {proc.end()[-1500:]}")
                elif FREES in texts:
                    # Counted from the holder's stamp, at some moment between the seeding and the return.
                    frees_in = int(returned[2].split(FREES, 1)[1].split(" ", 1)[0])
                    if not 30 - age - (returned[0] - now / 1000) - 1 <= frees_in <= 30 - age:
                        failures.append(f"{name}: the id frees in {frees_in} s, not {30 - age} s: {returned}")
                # The holder's row is left as it was.
                if not row or (row["pid"], row["started_at"]) != seeded[name]:
                    failures.append(f"{name}: the holder's row was touched: {row}")
            else:
                if returned[1] != "none":
                    failures.append(f"{name}: expected the row taken over, got {returned}")
                ran = json.loads(proc.said("row") or "[]")
                if [(w["pid"], w["hostname"]) for w in ran] != [(proc.proc.pid, HERE)]:
                    failures.append(f"{name}: the row while it ran: {ran}")
        other = next(t for t in twins if t is not holder)
        refused = other.returned()
        named = [str(holder.proc.pid), "across namespaces", f"namespace is 'twin-ns{twins.index(other)}'"]
        if refused is None or refused[1] != "RuntimeError" or not all(t in refused[2] for t in named):
            failures.append(f"the second twin: expected a refusal naming {named}, got {refused}")
        assert not failures, "\n".join(failures)
    finally:
        if holders:
            holders.stop()
        later.kill()
        later.wait()
        for p in everyone:
            p.end()


def test_a_second_run_worker_in_one_process_under_a_running_id_is_refused(store):
    first_queue, second_queue = store.queue(), store.queue()
    runner = threading.Thread(target=first_queue.run_worker, args=({}, []), kwargs={"worker_id": "twice"})
    runner.start()
    try:
        wait_for(lambda: row_of(first_queue, "twice"), "the first run to register", 30)
        started = row_of(first_queue, "twice")
        ends_a_run = threading.Timer(5, second_queue.request_shutdown)  # should it run after all
        ends_a_run.start()
        try:
            second_queue.run_worker({}, [], worker_id="twice")
            raised = None
        except RuntimeError as e:
            raised = str(e)
        finally:
            ends_a_run.cancel()
        assert raised and "running in this process already" in raised, raised
        assert row_of(first_queue, "twice") is not None
        assert row_of(first_queue, "twice")["started_at"] == started["started_at"]
    finally:
        first_queue.request_shutdown()
        runner.join(30)
    assert row_of(first_queue, "twice") is None


def test_a_stopped_workers_keeper_leaves_the_row_another_process_registered_since(store, tmp_path):
    # A (id "kept") stops while its thread work runs; its keeper stamps the row. A is then held up past the
    # liveness window (stopped, and its stamp made 31 s old), so B starts under "kept", takes the row over
    # and recovers the job. A resumes; when its work returns its keeper must leave B's row alone: were it
    # removed, a third worker would take over the job B runs.
    q = store.queue()
    job = q.enqueue("w.hands_over", payload("kept", "blocking", 12), queue="kept", max_retries=3).id
    log = str(tmp_path / "logs" / "kept")
    a = Proc(tmp_path, store, "A", "kept", ["kept"], stay=True)
    b = third = None
    try:
        wait_for(lambda: first(read_log(log), "start", "A") or a.ended(), "A to start the job", 60)
        a.stop()
        wait_for(a.ended, "A's run_worker to return", 20 + SLACK)
        assert a.proc.poll() is None and a.returned()[1] == "none", a.end()[-3000:]
        assert row_of(q, "kept")["pid"] == a.proc.pid
        store.stall(a.proc)
        try:
            restamp_row(store, "kept", int(time.time() * 1000) - WINDOW_MS - 1000)
            b = Proc(tmp_path, store, "B", "kept", ["kept"], stay=True)
            wait_for(lambda: (row_of(q, "kept") or {}).get("pid") == b.proc.pid or b.ended(), "B to take the row", 30)
            b_row = row_of(q, "kept")
            assert b_row["pid"] == b.proc.pid, b.end()[-3000:]
        finally:
            a.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: first(read_log(log), "start", "B") or b.ended(), "B to run the job it recovered", 30)
        third = Proc(tmp_path, store, "C", "third", ["kept"])
        wait_for(lambda: third.said("ready"), "the third worker", 30)
        wait_for(lambda: first(read_log(log), "end", "A"), "A's work to return", 30)
        # From A's end to B's: B's row stays as B registered it, and nobody takes the job over.
        while not first(read_log(log), "end", "B"):
            row = row_of(q, "kept")
            assert row and (row["pid"], row["started_at"]) == (b.proc.pid, b_row["started_at"]), row
            assert [who for what, who, _, _ in read_log(log) if what == "start"] == ["A", "B"], read_log(log)
            assert not b.ended() and not third.ended(), (b.end()[-2000:], third.end()[-2000:])
            time.sleep(0.1)
        wait_for(lambda: q.get_job(job).status == "complete", "B's run to complete the job", 10 + SLACK)
        assert [e["error"] for e in q.get_job_errors(job)] == ["worker kept died; recovering in-flight job"]
    finally:
        for p in (a, b, third):
            if p:
                p.end()


def test_a_worker_whose_id_was_taken_over_while_it_was_held_up_stops_and_leaves_the_row(store, tmp_path):
    # A runs under "frozen" and is held up past the liveness window (stopped, and its stamp made 31 s old);
    # B starts under "frozen" and takes the row over. Resumed, A must not stamp B's row nor go on beside
    # B under the same id (each would take the other's claims for unheld ones of its own): it stops,
    # saying why, and its stop leaves B's row alone.
    q = store.queue()
    a = Proc(tmp_path, store, "A", "frozen", ["frozen"], stay=True)
    b = None
    try:
        wait_for(lambda: (row_of(q, "frozen") or {}).get("pid") == a.proc.pid or a.ended(), "A to register", 60)
        store.stall(a.proc)
        try:
            restamp_row(store, "frozen", int(time.time() * 1000) - WINDOW_MS - 1000)
            b = Proc(tmp_path, store, "B", "frozen", ["frozen"], stay=True)
            wait_for(lambda: (row_of(q, "frozen") or {}).get("pid") == b.proc.pid or b.ended(), "B to take the row", 30)
            b_row = row_of(q, "frozen")
        finally:
            a.proc.send_signal(signal.SIGCONT)
        wait_for(a.ended, "A to stop", 10 + SLACK)
        raised = a.returned()
        assert raised and raised[1] == "RuntimeError", (raised, a.end()[-3000:])
        assert "took its worker id over" in raised[2] and f"pid {b.proc.pid}" in raised[2], raised
        time.sleep(1)
        row = row_of(q, "frozen")
        assert row and (row["pid"], row["started_at"]) == (b.proc.pid, b_row["started_at"]), row
        assert not b.ended(), b.end()[-3000:]
    finally:
        for p in (a, b):
            if p:
                p.end()


# Runs a worker as pid 1 of a pid namespace of its own, as a container does; killing the command kills it.
CONTAINER = ("unshare", "--pid", "--mount-proc", "--kill-child")


def containers_work():
    try:
        out = subprocess.run([*CONTAINER, "sh", "-c", "echo $$"], capture_output=True, text=True, timeout=30)
    except OSError:
        return False
    return out.returncode == 0 and out.stdout.strip() == "1"


def test_two_containers_under_one_id_on_one_host_run_each_job_once(store, tmp_path):
    # A and B share the host name, and each runs its worker as pid 1 of its own pid namespace. B, started
    # while A runs three jobs, must not take A's row for one of its own pid: it is refused, naming A's
    # namespace, and nothing of A's runs a second time. A then crashes with its jobs running; C, its
    # container restarted, cannot tell A dead and is refused until A's stamp is out of the window (made
    # 31 s old here); D then takes the row and recovers the jobs.
    if not containers_work():
        pytest.skip("no new pid namespaces here (unshare needs root)")
    q = store.queue()
    jobs = [q.enqueue("w.hands_over", payload("box", "blocking", 15), queue="box", max_retries=3).id
            for _ in range(3)]
    log = str(tmp_path / "logs" / "box")

    def starts():
        return [who for what, who, _, _ in read_log(log) if what == "start"]

    def refusal(proc, held):
        wait_for(lambda: proc.ended() or row_of(q, "box")["started_at"] != held["started_at"],
                 f"{proc.name} to return", 30 + SLACK)
        assert row_of(q, "box") == {**row_of(q, "box"), "started_at": held["started_at"]}, \
            (f"{proc.name} took the row over", starts())
        wait_for(proc.ended, f"{proc.name} to return", 30 + SLACK)
        raised = proc.returned()
        assert raised and raised[1] == "RuntimeError", (raised, proc.end()[-3000:])
        assert "another pid namespace" in raised[2] and FREES in raised[2] and WAIT not in raised[2], raised

    a = Proc(tmp_path, store, "A", "box", ["box"], stay=True, wrap=CONTAINER)
    others = []
    try:
        wait_for(lambda: starts().count("A") == 3 or a.ended(), "A to start the three jobs", 60)
        a_row = row_of(q, "box")
        assert (a_row["pid"], a_row["hostname"]) == (1, HERE), a_row
        others.append(Proc(tmp_path, store, "B", "box", ["box"], stay=True, wrap=CONTAINER))
        refusal(others[-1], a_row)
        row = row_of(q, "box")
        assert row and (row["pid"], row["started_at"]) == (1, a_row["started_at"]), row
        assert starts() == ["A"] * 3 and not a.ended(), a.end()[-3000:]

        a.proc.kill()
        a.proc.wait()
        others.append(Proc(tmp_path, store, "C", "box", ["box"], stay=True, wrap=CONTAINER))
        refusal(others[-1], a_row)
        restamp_row(store, "box", int(time.time() * 1000) - WINDOW_MS - 1000)
        d = Proc(tmp_path, store, "D", "box", ["box"], stay=True, wrap=CONTAINER)
        others.append(d)
        wait_for(lambda: all(q.get_job(j).status == "complete" for j in jobs) or d.ended(),
                 "D to recover and run the jobs", 60 + SLACK)
        assert sorted(starts()) == ["A"] * 3 + ["D"] * 3, (read_log(log), d.end()[-3000:])
        for j in jobs:
            assert [e["error"] for e in q.get_job_errors(j)] == ["worker box died; recovering in-flight job"]
    finally:
        for p in [a, *others]:
            p.end()
