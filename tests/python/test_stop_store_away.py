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
    with open(os.path.join(MARKS, f"at-{n}"), "w") as f:
        f.write(repr(time.monotonic()))
    # A negative length: the body runs until the test lets it end.
    release = os.path.join(MARKS, "release")
    while secs < 0 and not os.path.exists(release):
        time.sleep(0.01)
    time.sleep(max(secs, 0))


task_registry = {"t.work": work}
'''

WORKER = r'''
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
import logging

# The worker's own lines (store outages, what a stop left) go to its log file, for a failure to show.
logging.basicConfig(level=logging.WARNING, format="%(asctime)s %(name)s %(message)s")

kwargs, pool, app = eval(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, os.path.dirname(app))
# The maintenance every tick: a store call of it is in progress too when the stop comes.
q = k.PyQueue(**kwargs, scheduler_poll_interval_ms=50, scheduler_reap_interval=1,
              scheduler_batch_size=int(os.environ.get("STOP_BATCH", "1")))


def on_term(*_):
    q.request_shutdown()
    print("asked", time.monotonic(), flush=True)


signal.signal(signal.SIGTERM, on_term)
# request_shutdown() from another thread of the process, once the test asks for it.
ask = os.environ.get("STOP_ASK")
if ask:
    def ask_from_a_thread():
        while not os.path.exists(ask):
            time.sleep(0.01)
        on_term()
    import threading
    threading.Thread(target=ask_from_a_thread, daemon=True).start()
in_run = True


def on_int(signum, frame):
    # Python's own handler while run_worker runs. A second Ctrl-C that comes once it has returned (its stop
    # was over before it) is not the worker's.
    if in_run:
        signal.default_int_handler(signum, frame)


signal.signal(signal.SIGINT, on_int)
registry = {} if pool == "prefork" else __import__("stopapp").task_registry
# What run_worker imports once its worker is registered, imported before: on a loaded machine that import
# takes seconds, and a stop the test sends once the worker is registered would land in it.
import kestro.async_support.executor  # noqa: E402,F401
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
    in_run = False
    ended = "none"
except BaseException as e:
    in_run = False  # first: no handler runs before it
    ended = type(e).__name__
# Ignored through the interpreter's exit too, which sets a Python handler back to the default action.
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
        self.ask = tmp_path / "ask"
        self.log = tmp_path / "worker.log"
        self.lines = []
        self.proc = subprocess.Popen(
            [PYTHON, str(tmp_path / "worker.py"), ROOT, repr(kwargs), pool, str(tmp_path / "stopapp.py")],
            stdout=subprocess.PIPE, stderr=open(self.log, "wb"), text=True,
            env=dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, STOP_MARKS=str(self.marks), STOP_ASK=str(self.ask),
                     **env))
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

    def begun(self):
        """The jobs whose bodies began, and when (the worker's clock)."""
        return {int(name[3:]): float((self.marks / name).read_text() or "inf")
                for name in os.listdir(self.marks) if name.startswith("at-")}

    def stop(self, how):
        """SIGTERM (the handler calls request_shutdown()), request_shutdown() from another thread of the
        worker, a Ctrl-C, or two half a second apart; how long run_worker took to return after the first, and
        what it ended with ("none" when it returned)."""
        sent = time.monotonic()
        if how == "request_shutdown":
            self.ask.touch()
        else:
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


# A take the stop gives up may still have been applied by the store (its answer lost): the jobs it moved are
# Running, unclaimed (a single take claims apart) or under the worker's claim (a batch take), and no dispatch
# holds them. The test's hook drops the answer of a take that ends after the stop was asked.
@pytest.mark.parametrize("batch", [1, 3], ids=["single take", "batch take"])
@pytest.mark.parametrize("answer", ["answered", "lost"])
def test_a_take_in_flight_holds_back_no_stop_and_its_jobs_go_back_unstarted(store, tmp_path, answer, batch):
    held = tmp_path / "held"
    q = store.queue()
    ids = [q.enqueue("t.work", cloudpickle.dumps(((n,), None)), max_retries=0).id for n in range(3)]
    lose = {"KESTRO_TEST_LOSE_STOPPED_TAKES": "1"} if answer == "lost" else {}
    worker = Worker(tmp_path, store.kwargs, "async", KESTRO_TEST_HOLD_IN_TAKE=str(held), STOP_BATCH=str(batch), **lose)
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
    # What the take moved went back, answered or not: none started, none counted, nothing claimed.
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


class PausedRedis:
    """A Redis server of the test's own (the shared one serves the other tests side by side), paused by
    cut() with DEBUG SLEEP, as a slow script or a fork on a big dataset pauses it: it still takes
    connections, and answers nothing."""

    def __init__(self, tmp_path):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
             "--dir", str(tmp_path), "--enable-debug-command", "yes"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.kwargs = {"backend": "redis", "db_url": f"redis://127.0.0.1:{self.port}/0"}
        self.sleeper = None
        wait_for(lambda: self._answers(timeout=5), "the test's Redis server to start", 60, every=0.2)

    def _answers(self, timeout):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as c:
                c.sendall(b"PING\r\n")
                return c.recv(16).startswith(b"+PONG")
        except OSError:
            return False

    def cut(self, secs=90):
        self.sleeper = socket.create_connection(("127.0.0.1", self.port))
        self.sleeper.sendall(f"DEBUG SLEEP {secs}\r\n".encode())
        wait_for(lambda: not self._answers(timeout=1), "the test's Redis server to pause", 30)

    def restore(self):
        self.proc.kill()
        self.proc.wait()
        if self.sleeper:
            self.sleeper.close()


# Two jobs run and two are held (2 sync slots); the store goes away, the two bodies end and their outcomes
# wait for it on the worker's own thread, then the stop comes: PostgreSQL refusing connections (a restart, a
# failover) stopped by SIGTERM (its handler calls request_shutdown()), by request_shutdown() from another
# thread and by one Ctrl-C; another process holding SQLite's write lock; Redis paused.
@pytest.mark.parametrize("kind, away, stop", [
    ("postgres", "connections refused", "sigterm"),
    ("postgres", "connections refused", "request_shutdown"),
    ("postgres", "connections refused", "ctrl-c"),
    ("sqlite", "write lock held", "sigterm"),
    ("redis", "paused", "sigterm"),
])
def test_a_stop_while_outcomes_wait_for_the_store_keeps_its_bound(db, request, tmp_path, kind, away, stop):
    """The handler runs at once, no held job starts after the stop was asked, and run_worker returns within
    the guide's bound (twice the drain plus 20 s), whatever the store does meanwhile."""
    drain = 5
    if away == "paused":
        cut = PausedRedis(tmp_path)
        request.addfinalizer(cut.restore)
        q = Store("redis", cut.kwargs).queue()
    else:
        store = store_of(kind, db, request)
        cut = StoreAway(store, away)
        q = store.queue()
    ids = [q.enqueue("t.work", cloudpickle.dumps(((n, -1), None)), max_retries=0).id for n in range(4)]
    worker = Worker(tmp_path, dict(cut.kwargs, workers=2), "async", STOP_DRAIN=str(drain))
    try:
        wait_for(lambda: len(worker.begun()) == 2 and {q.get_job(i).status for i in ids} == {"running"},
                 "two jobs to run and two to be held", 120)
        ran = set(worker.begun())
        cut.cut()
        # The two bodies end a second into the outage; their outcomes wait for the store on the worker's thread.
        time.sleep(1)
        (worker.marks / "release").touch()
        time.sleep(2)
        sent = time.monotonic()
        returned, ended = worker.stop(stop)
    finally:
        worker.kill()
        cut.restore()
    log = worker.log.read_text()[-4000:]
    if stop != "ctrl-c":
        assert worker.at("asked") - sent < ASK_BOUND, (worker.at("asked") - sent, log)
    assert returned < 2 * drain + 20, (returned, log)
    assert ended == ("KeyboardInterrupt" if stop == "ctrl-c" else "none"), log
    late = {n: at for n, at in worker.begun().items() if n not in ran and at >= sent}
    assert not late, (late, log)


def test_a_redis_command_the_server_does_not_answer_fails_saying_so(tmp_path):
    """A paused server's answer is waited for 60 s, the client's command time-out, and the error then says
    so rather than what the socket said."""
    paused = PausedRedis(tmp_path)
    try:
        q = Store("redis", paused.kwargs).queue()
        job = q.enqueue("t.work", cloudpickle.dumps(((0,), None)))
        paused.cut(secs=120)
        began = time.monotonic()
        with pytest.raises(RuntimeError) as failed:
            q.get_job(job.id)
        waited = time.monotonic() - began
    finally:
        paused.restore()
    assert "did not answer within 60 s" in str(failed.value), failed.value
    assert "temporarily unavailable" not in str(failed.value)
    assert waited >= 59, waited


@pytest.mark.stores("postgres", "redis")
def test_a_stop_during_an_outage_pays_what_it_owes_once_the_store_is_back(store, tmp_path):
    """Two jobs run and two wait for a slot; the store goes away (a restart, a failover), a SIGTERM with a
    5 s drain comes a second into it, and the two running end in the drain with their outcomes owed. The
    store comes back 1 s before the stop's last writes end (the drain plus 12 s from the request): the stop
    writes all it owes; no held job is charged, none that ended runs again. The test looks at the store
    through the module's own calls, and times the outage from the worker's own lines."""
    drain, last_writes = 5, 12
    proxy, kwargs = through_proxy(store.kwargs)
    q = store.queue()
    ids = [q.enqueue("t.work", cloudpickle.dumps(((n, -1), None)), max_retries=0).id for n in range(4)]
    worker = Worker(tmp_path, dict(kwargs, workers=2), "async", STOP_DRAIN=str(drain))
    try:
        wait_for(lambda: len(worker.begun()) == 2 and {q.get_job(i).status for i in ids} == {"running"},
                 "two jobs to run and two to be held", 120)
        proxy.close()
        time.sleep(1)
        sent = time.monotonic()
        worker.proc.send_signal(signal.SIGTERM)
        # The two running end in the drain, with the store away (a slot freed before the stop was asked would
        # start a held job).
        wait_for(lambda: worker.at("asked") is not None, "the SIGTERM's handler", 30)
        (worker.marks / "release").touch()
        # Back 1 s before the last writes end, counted from before the request.
        time.sleep(max(0.0, sent + drain + last_writes - 1 - time.monotonic()))
        assert worker.proc.poll() is None, "the stop gave up while the store was away"
        proxy.reopen()
        wait_for(lambda: worker.at("returned") is not None or worker.proc.poll() is not None, "the stop", 2 * drain + 60)
        assert worker.proc.wait(timeout=30) == 0, worker.log.read_text()[-3000:]
        wait_for(lambda: worker.at("returned") is not None, "the last line", 5)
    finally:
        worker.kill()
        proxy.close()
    log = (worker.at("asked") - sent, worker.at("returned") - sent, worker.log.read_text()[-4000:])
    assert worker.at("returned") - sent < 2 * drain + 20, log
    ran = sorted(worker.begun())
    jobs = [q.get_job(i) for i in ids]
    # The two that ran ended once, their outcomes stored; the two held never began and were never charged.
    assert [(worker.marks / f"begun-{n}").read_text() for n in ran] == ["run\n"] * 2, (worker.begun(), sent, log)
    assert sorted((j.status, j.retry_count) for j in jobs) == [("complete", 0)] * 2 + [("pending", 0)] * 2, log
    assert {jobs[n].status for n in ran} == {"complete"}
    assert store.claimed_ids() == set() and q.list_workers() == [], log


def test_an_applications_signal_wakeup_fd_keeps_its_signals_and_comes_back(tmp_path):
    """The worker watches for signals through Python's wakeup fd while it runs: one the application set
    before still gets every signal, and is the application's again once run_worker returns. A handler that
    asks no stop leaves the worker running its jobs."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    q = Store("sqlite", {"db_path": str(tmp_path / "q.db")}).queue()
    mine, theirs = socket.socketpair()
    mine.setblocking(False)
    theirs.setblocking(False)
    handled = []
    old_handler = signal.signal(signal.SIGUSR1, lambda *_: handled.append(time.monotonic()))
    old_fd = signal.set_wakeup_fd(theirs.fileno())
    jobs = []

    def drive():
        try:
            wait_for(lambda: q.list_workers(), "the worker to register", 60)
            os.kill(os.getpid(), signal.SIGUSR1)
            wait_for(lambda: handled, "the handler to run", 30)
            jobs.append(q.enqueue("t.ok", cloudpickle.dumps(((), None))).id)
            wait_for(lambda: q.get_job(jobs[0]).status == "complete", "the job to run", 60)
        finally:
            q.request_shutdown()

    driver = threading.Thread(target=drive)
    driver.start()
    try:
        q.run_worker({"t.ok": lambda: None}, [], drain_timeout_secs=2)
    finally:
        driver.join()
        back = signal.set_wakeup_fd(old_fd)
        signal.signal(signal.SIGUSR1, old_handler)
    assert back == theirs.fileno()
    assert mine.recv(64) == bytes([signal.SIGUSR1])
    assert len(handled) == 1 and q.get_job(jobs[0]).status == "complete"
    mine.close()
    theirs.close()
