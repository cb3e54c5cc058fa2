"""A stop begins at once, whatever the store does. request_shutdown() returns without waiting for a take in
flight (the take's jobs go back uncounted as it answers, none of them starts), and an idle worker's
run_worker returns within seconds while another session holds the jobs table locked (a migration) or the
database refuses its connections (a restart, a failover). A stop during an outage keeps writing what it owes
the store (the hand-backs of the jobs it held, the outcomes of those that ended in its drain) until its bound
nears, so an outage that ends before then costs no job anything. Real worker processes; the store goes away
for one worker only, through a loopback proxy the test closes (and opens again), so the other tests sharing
the server go on."""
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from urllib.parse import urlsplit

import cloudpickle
import pytest

from conftest import PG_URL, Store, open_store, tool_env, wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# request_shutdown() returns within this of the signal, and an idle worker's run_worker within the second.
ASK_BOUND, RETURN_BOUND = 2.0, 10.0

APP = r'''
import os
import time

MARKS = os.environ["STOP_MARKS"]


def work(n, secs=0):
    with open(os.path.join(MARKS, f"begun-{n}"), "a") as f:
        f.write("run\n")
    time.sleep(secs)


task_registry = {"t.work": work}
'''

WORKER = r'''
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k

kwargs, pool, app = eval(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, os.path.dirname(app))
# The maintenance every tick: a store call of it is in progress too when the stop comes.
q = k.PyQueue(**kwargs, scheduler_poll_interval_ms=50, scheduler_reap_interval=1)


def on_term(*_):
    q.request_shutdown()
    print("asked", time.monotonic(), flush=True)


signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGINT, signal.default_int_handler)
registry = {} if pool == "prefork" else __import__("stopapp").task_registry
extra = dict(pool="prefork", app_path=app) if pool == "prefork" else {}
# Held before run_worker while the test takes the store away, when it asks so.
go = os.environ.get("STOP_GO")
if go:
    print("built", time.monotonic(), flush=True)
    while not os.path.exists(go):
        time.sleep(0.01)
    print("starting", time.monotonic(), flush=True)
try:
    q.run_worker(registry, [], drain_timeout_secs=int(os.environ.get("STOP_DRAIN", "5")), worker_id="stopper", **extra)
    ended = "none"
except BaseException as e:
    ended = type(e).__name__
# A Ctrl-C that comes after the return is not the worker's.
signal.signal(signal.SIGINT, signal.SIG_IGN)
print("returned", time.monotonic(), flush=True)
print("ended", ended, flush=True)
'''


class Worker:
    """One worker process of the test app; its standard output is read line by line as it comes."""

    def __init__(self, tmp_path, kwargs, pool, **env):
        (tmp_path / "stopapp.py").write_text(APP)
        (tmp_path / "worker.py").write_text(WORKER)
        self.marks = tmp_path / "marks"
        self.marks.mkdir()
        self.log = tmp_path / "worker.log"
        self.lines = []
        self.proc = subprocess.Popen(
            [PYTHON, str(tmp_path / "worker.py"), ROOT, repr(kwargs), pool, str(tmp_path / "stopapp.py")],
            stdout=subprocess.PIPE, stderr=open(self.log, "wb"), text=True,
            env=dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, STOP_MARKS=str(self.marks), **env))
        threading.Thread(target=lambda: self.lines.extend(line.split() for line in self.proc.stdout), daemon=True).start()

    def at(self, word):
        """The worker's clock (time.monotonic, shared by every process) when it printed `word`, or None."""
        return next((float(line[1]) for line in list(self.lines) if line[0] == word), None)

    def stop_and_time(self):
        """SIGTERM; how long request_shutdown() and run_worker took to return after it, in seconds."""
        sent = time.monotonic()
        returned, ended = self.stop("sigterm")
        assert ended == "none", ended
        return self.at("asked") - sent, returned

    def stop(self, how):
        """SIGTERM (the handler calls request_shutdown()), a Ctrl-C, or two half a second apart; how long
        run_worker took to return after the first, and what it ended with ("none" when it returned)."""
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGTERM if how == "sigterm" else signal.SIGINT)
        if how == "ctrl-c twice":
            time.sleep(0.5)
            self.proc.send_signal(signal.SIGINT)
        wait_for(lambda: self.at("returned") is not None or self.proc.poll() is not None, "run_worker to return", 90)
        assert self.proc.wait(timeout=30) == 0, self.log.read_text()[-3000:]
        wait_for(lambda: self.ended() is not None, "the last line", 5)
        return self.at("returned") - sent, self.ended()

    def ended(self):
        return next((line[1] for line in list(self.lines) if line[0] == "ended"), None)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def test_a_take_in_flight_holds_back_no_stop_and_its_jobs_go_back_unstarted(store, tmp_path):
    held = tmp_path / "held"
    q = store.queue()
    ids = [q.enqueue("t.work", cloudpickle.dumps(((n,), None)), max_retries=0).id for n in range(3)]
    worker = Worker(tmp_path, store.kwargs, "async", KESTRO_TEST_HOLD_IN_TAKE=str(held))
    try:
        # The first take is held after the store answered, as a slow store or a big payload holds it.
        wait_for(lambda: held.exists() and held.read_text(), "the take to be held", 30)
        sent = time.monotonic()
        worker.proc.send_signal(signal.SIGTERM)
        wait_for(lambda: worker.at("asked") is not None, "request_shutdown() to return", 30)
        assert worker.at("asked") - sent < ASK_BOUND and held.exists()
        held.unlink()
        assert worker.proc.wait(timeout=60) == 0, worker.log.read_text()[-3000:]
    finally:
        worker.kill()
    # What the take answered with went back as it answered: none started, none counted, nothing claimed.
    assert os.listdir(worker.marks) == []
    assert {(q.get_job(i).status, q.get_job(i).retry_count) for i in ids} == {("pending", 0)}
    assert store.claimed_ids() == set() and q.list_workers() == []


class Proxy:
    """A loopback TCP proxy to the test PostgreSQL server. close() makes the server refuse whoever connects
    through it: the listener is closed (a connect is refused) and the open connections are cut."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.closed = False
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                server = socket.create_connection(self.target)
            except OSError:
                if self.closed:
                    return
                continue
            with self.lock:
                self.open += [client, server]
                if self.closed:
                    return
                for a, b in ((client, server), (server, client)):
                    self.threads.append(threading.Thread(target=self._pipe, args=(a, b), daemon=True))
                    self.threads[-1].start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass

    def reopen(self):
        """Takes connections again, on the same port, as a server back from its restart does."""
        with self.lock:
            assert self.closed
            self.listener = socket.create_server(("127.0.0.1", self.port))
            self.open = []
            self.threads = [threading.Thread(target=self._accept, daemon=True)]
            self.closed = False
            self.threads[0].start()

    def close(self):
        """Cuts everything at once (shutdown wakes the threads blocked on the sockets), then closes the
        sockets once no thread uses them."""
        with self.lock:
            if self.closed:
                return
            self.closed = True
            for s in [self.listener] + self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            threads = list(self.threads)
        for t in threads:
            t.join(timeout=10)
        for s in [self.listener] + self.open:
            s.close()


def through_proxy(kwargs):
    """A proxy to the store of `kwargs`, and the kwargs that reach the store through it."""
    url = urlsplit(kwargs["db_url"])
    proxy = Proxy(url.hostname, url.port)
    netloc = url.netloc.replace(f"{url.hostname}:{url.port}", f"127.0.0.1:{proxy.port}")
    return proxy, dict(kwargs, db_url=url._replace(netloc=netloc).geturl())


def locked_jobs_table(schema):
    """A psql session that holds the jobs table of `schema` locked, as a migration's ALTER TABLE does, until
    it is closed (its transaction rolls back)."""
    session = subprocess.Popen(["psql", PG_URL, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=tool_env())
    session.stdin.write(f'SET search_path TO "{schema}";\nBEGIN;\nLOCK TABLE jobs;\nSELECT \'locked\';\n')
    session.stdin.flush()
    assert session.stdout.readline().strip() == "locked"
    return session


HOLD_WRITE_LOCK = """
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.read()
"""


def held_write_lock(path):
    """Another process that holds the SQLite file's write lock (as a long write of another program does)
    until it is closed."""
    holder = subprocess.Popen([PYTHON, "-c", HOLD_WRITE_LOCK, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    assert holder.stdout.readline().strip() == "locked"
    return holder


class StoreAway:
    """The store taken away from one worker at cut(), until restore(): PostgreSQL refusing its connections
    (through a proxy that closes), PostgreSQL's jobs table locked by another session, or SQLite's write lock
    held by another process. `kwargs` builds the worker's queue."""

    def __init__(self, store, how):
        self.store, self.how, self.kwargs = store, how, dict(store.kwargs)
        self.proxy = self.holder = None
        if how == "connections refused":
            self.proxy, self.kwargs = through_proxy(self.kwargs)

    def cut(self):
        if self.proxy:
            self.proxy.close()
        elif self.how == "jobs table locked":
            self.holder = locked_jobs_table(self.kwargs["schema"])
        else:
            self.holder = held_write_lock(self.kwargs["db_path"])

    def restore(self):
        if self.holder:
            self.holder.stdin.close()
            self.holder.wait(timeout=30)
            self.holder = None
        if self.proxy:
            self.proxy.close()


AWAY = [("postgres", "connections refused"), ("postgres", "jobs table locked"), ("sqlite", "write lock held")]


def store_of(kind, db, request):
    kwargs, cleanup = open_store(kind, db)
    request.addfinalizer(cleanup)
    return Store(kind, kwargs)


# One Ctrl-C (Python's own handler) skips the drain, a second one ends the stop; SIGTERM's handler calls
# request_shutdown(). Each gives up the store calls in progress.
@pytest.mark.parametrize("stop", ["sigterm", "ctrl-c", "ctrl-c twice"])
@pytest.mark.parametrize("kind, away", AWAY)
@pytest.mark.parametrize("pool", ["async", "prefork"])
def test_an_idle_worker_stops_at_once_while_the_store_is_away(db, request, tmp_path, pool, kind, away, stop):
    store = store_of(kind, db, request)
    cut = StoreAway(store, away)
    q = store.queue()
    worker = Worker(tmp_path, cut.kwargs, pool)
    try:
        wait_for(lambda: [w["worker_id"] for w in q.list_workers()] == ["stopper"], "the worker to register", 60)
        time.sleep(0.5)  # polling
        cut.cut()
        # Long enough for a take (and, refused, a checkout through the pool's back-off) to be waiting.
        time.sleep(2)
        sent = time.monotonic()
        returned, ended = worker.stop(stop)
        asked = worker.at("asked") - sent if stop == "sigterm" else 0
    finally:
        worker.kill()
        cut.restore()
    assert asked < ASK_BOUND and returned < RETURN_BOUND, (asked, returned, worker.log.read_text()[-3000:])
    assert ended == ("none" if stop == "sigterm" else "KeyboardInterrupt")
    if away == "jobs table locked":
        # The registry leave does not touch the jobs table: the row went.
        assert q.list_workers() == []


# A deploy or a restart during a failover: the store goes away as run_worker starts, and the stop comes
# while the start-up's store calls (the registration) wait for it.
@pytest.mark.parametrize("stop", ["sigterm", "ctrl-c"])
@pytest.mark.parametrize("kind, away", [("postgres", "connections refused"), ("sqlite", "write lock held")])
def test_a_stop_asked_while_the_worker_starts_ends_the_start(db, request, tmp_path, kind, away, stop):
    store = store_of(kind, db, request)
    cut = StoreAway(store, away)
    go = tmp_path / "go"
    worker = Worker(tmp_path, cut.kwargs, "async", STOP_GO=str(go))
    try:
        wait_for(lambda: worker.at("built") is not None, "the queue to be built", 60)
        cut.cut()
        go.touch()
        wait_for(lambda: worker.at("starting") is not None, "run_worker to be called", 30)
        time.sleep(1.5)  # its registration waits for the store
        assert worker.proc.poll() is None and worker.at("returned") is None
        returned, ended = worker.stop(stop)
    finally:
        worker.kill()
        cut.restore()
    assert returned < RETURN_BOUND, (returned, worker.log.read_text()[-3000:])
    assert ended == ("none" if stop == "sigterm" else "KeyboardInterrupt"), worker.log.read_text()[-3000:]
    # Nothing of the worker was left: no registry row, no job taken.
    assert store.queue().list_workers() == []


@pytest.mark.stores("postgres", "redis")
def test_a_stop_during_an_outage_pays_what_it_owes_once_the_store_is_back(store, tmp_path):
    """Two 6 s jobs run and two wait for a slot; the store goes away for 20 s (a restart, a failover) and a
    SIGTERM with a 10 s drain comes 2 s into it. The stop keeps giving the held jobs back and writing the
    outcomes of the two that end in its drain until the store answers, inside its bound (twice the drain
    plus 20 s): no held job is charged, none that ended runs again."""
    drain, outage, job_secs = 10, 20.0, 6
    proxy, kwargs = through_proxy(store.kwargs)
    q = store.queue()
    ids = [q.enqueue("t.work", cloudpickle.dumps(((n, job_secs), None)), max_retries=0).id for n in range(4)]
    worker = Worker(tmp_path, dict(kwargs, workers=2), "async", STOP_DRAIN=str(drain))
    try:
        wait_for(lambda: len(os.listdir(worker.marks)) == 2 and store.claimed_ids() == set(ids),
                 "two jobs to run and two to be held", 60)
        cut = time.monotonic()
        proxy.close()
        time.sleep(max(0.0, cut + 2 - time.monotonic()))
        sent = time.monotonic()
        worker.proc.send_signal(signal.SIGTERM)
        time.sleep(max(0.0, cut + outage - time.monotonic()))
        assert worker.proc.poll() is None, "the stop gave up while the store was away"
        proxy.reopen()
        wait_for(lambda: worker.at("returned") is not None or worker.proc.poll() is not None, "the stop", 2 * drain + 40)
        assert worker.proc.wait(timeout=30) == 0, worker.log.read_text()[-3000:]
        wait_for(lambda: worker.at("returned") is not None, "the last line", 5)
    finally:
        worker.kill()
        proxy.close()
    log = worker.log.read_text()[-4000:]
    assert worker.at("returned") - sent < 2 * drain + 20, log
    ran = sorted(n for n in range(4) if (worker.marks / f"begun-{n}").exists())
    jobs = [q.get_job(i) for i in ids]
    # The two that ran ended once, their outcomes stored; the two held never began and were never charged.
    assert [(worker.marks / f"begun-{n}").read_text() for n in ran] == ["run\n"] * 2, log
    assert sorted((j.status, j.retry_count) for j in jobs) == [("complete", 0)] * 2 + [("pending", 0)] * 2, log
    assert {jobs[n].status for n in ran} == {"complete"}
    assert store.claimed_ids() == set() and q.list_workers() == [], log
