"""A worker's whole life on every store: stopping, interrupts, a broken child interpreter, a killed worker."""
import os
import signal
import subprocess
import sys
import threading
import time
from collections import Counter

import cloudpickle
import pytest

import kestro._kestro as k
from conftest import tool_env

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FINISHED = {"complete", "dead", "cancelled"}


def nothing():
    return None


REGISTRY = {"t.nothing": nothing}
EMPTY = cloudpickle.dumps(((), None))


def children():
    """(pid, stat) of the live processes whose parent is this one."""
    ps = subprocess.Popen(["ps", "-o", "pid=,stat=,ppid=", "-e"], stdout=subprocess.PIPE, text=True, env=tool_env())
    out, _ = ps.communicate()
    rows = [line.split() for line in out.splitlines()]
    return [(int(pid), stat) for pid, stat, ppid in rows if int(ppid) == os.getpid() and int(pid) != ps.pid]


def stop_when(q, done, timeout=120):
    """A watcher thread that calls request_shutdown once done() holds (or the timeout passes)."""
    def watch():
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and not done():
                time.sleep(0.02)
        finally:
            q.request_shutdown()

    t = threading.Thread(target=watch)
    t.start()
    return t


def all_finished(q, ids):
    return lambda: all(q.get_job(i).status in FINISHED for i in ids)


def prefork_app(tmp_path, monkeypatch, python="/usr/bin/python3"):
    monkeypatch.setenv("KESTRO_PYTHON", python)
    monkeypatch.setenv("PYTHONPATH", ROOT)
    app = tmp_path / "app.py"
    app.write_text("def nothing():\n    return None\ntask_registry = {'t.nothing': nothing}\n")
    return f"{app}:task_registry"


def test_request_shutdown_drains_deregisters_and_reaps_children(store, tmp_path, monkeypatch):
    q = store.queue(workers=2, scheduler_poll_interval_ms=10)
    ids = [j.id for j in q.enqueue_batch(["t.nothing"] * 20, [EMPTY] * 20)]
    before = {pid for pid, _ in children()}
    seen = {}

    def done():
        if not all_finished(q, ids)():
            return False
        seen["during"] = [pid for pid, _ in children() if pid not in before]
        seen["workers"] = [w["worker_id"] for w in q.list_workers()]
        return True

    watcher = stop_when(q, done)
    q.run_worker(REGISTRY, [], worker_id="w-drain", pool="prefork", app_path=prefork_app(tmp_path, monkeypatch))
    watcher.join()
    assert [q.get_job(i).status for i in ids] == ["complete"] * 20
    assert len(seen["during"]) == 2 and seen["workers"] == ["w-drain"]
    assert q.list_workers() == []
    assert [c for c in children() if c[0] not in before] == []  # neither running nor a zombie


BROKEN_CHILDREN = """
import logging, sys, threading, time
sys.path.insert(0, {root!r})
import kestro._kestro as k

class Seen(logging.Handler):
    names = []
    def emit(self, record):
        self.names.append(record.name)

logging.getLogger().addHandler(Seen())
logging.getLogger().setLevel(logging.DEBUG)
k._init_native_logging()
q = k.PyQueue(**{kwargs!r}, workers=2, scheduler_poll_interval_ms=10)
threading.Timer(2.0, q.request_shutdown).start()
try:
    q.run_worker({{}}, [], worker_id="w-false", pool="prefork", app_path={app!r})
except RuntimeError:
    print("raised", any(n.startswith("_kestro") for n in Seen.names), len(q.list_workers()))
"""


def test_broken_child_interpreter_is_logged_and_worker_still_stops(store, tmp_path, monkeypatch):
    # In a child process: the fault is a hang, and a hang in this process would stop the suite.
    app = prefork_app(tmp_path, monkeypatch, python="/bin/false")
    script = tmp_path / "broken.py"
    script.write_text(BROKEN_CHILDREN.format(root=ROOT, kwargs=store.kwargs, app=app))
    try:
        out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60).stdout
    except subprocess.TimeoutExpired:
        pytest.fail("run_worker did not return after request_shutdown")
    assert out.split() == ["raised", "True", "0"]


KILLED_WORKER = """
import os, sys
sys.path.insert(0, {root!r})
import kestro._kestro as k

def record(i):
    fd = os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, b"%d\\n" % i)
    os.close(fd)

q = k.PyQueue(**{kwargs!r}, workers=4, scheduler_poll_interval_ms=5, scheduler_reap_interval=20)
q.run_worker({{"t.record": record}}, [], worker_id="doomed")
"""


def record_to(log):
    def record(i):
        fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        os.write(fd, b"%d\n" % i)
        os.close(fd)
    return record


def test_killed_worker_loses_no_job(store, tmp_path):
    log = str(tmp_path / "ran.log")
    q = store.queue(workers=4, scheduler_poll_interval_ms=5, scheduler_reap_interval=20)
    n = 1000
    jobs = q.enqueue_batch(["t.record"] * n, [cloudpickle.dumps(((i,), None)) for i in range(n)],
                           timeouts=[3] * n, max_retries_list=[5] * n)
    ids = [j.id for j in jobs]
    script = tmp_path / "doomed.py"
    script.write_text(KILLED_WORKER.format(root=ROOT, log=log, kwargs=store.kwargs))
    child = subprocess.Popen([sys.executable, str(script)])
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and child.poll() is None:
            if os.path.exists(log) and os.path.getsize(log) > 0 and len(open(log).read().split()) >= 100:
                break
            time.sleep(0.01)
        assert child.poll() is None, "the first worker ended before it was killed"
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait()
    at_kill = {j.id for j in (q.get_job(i) for i in ids) if j.status == "running"}
    ran_before = Counter(int(x) for x in open(log).read().split())
    assert 0 < sum(ran_before.values()) < n

    watcher = stop_when(q, all_finished(q, ids), timeout=240)
    q.run_worker({"t.record": record_to(log)}, [], worker_id="rescuer")
    watcher.join()

    final = [q.get_job(i) for i in ids]
    assert Counter(j.status for j in final) == {"complete": n}
    runs = Counter(int(x) for x in open(log).read().split())
    by_id = dict(zip(ids, range(n)))
    for job_id, arg in by_id.items():
        allowed = {1, 2} if job_id in at_kill else {1}
        assert runs[arg] in allowed, (arg, runs[arg], job_id in at_kill)
