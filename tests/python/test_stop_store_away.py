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

from conftest import PG_URL, tool_env, wait_for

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
q = k.PyQueue(**kwargs, scheduler_poll_interval_ms=50)


def on_term(*_):
    q.request_shutdown()
    print("asked", time.monotonic(), flush=True)


signal.signal(signal.SIGTERM, on_term)
registry = {} if pool == "prefork" else __import__("stopapp").task_registry
extra = dict(pool="prefork", app_path=app) if pool == "prefork" else {}
q.run_worker(registry, [], drain_timeout_secs=int(os.environ.get("STOP_DRAIN", "5")), worker_id="stopper", **extra)
print("returned", time.monotonic(), flush=True)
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
        self.proc.send_signal(signal.SIGTERM)
        wait_for(lambda: self.at("returned") is not None or self.proc.poll() is not None, "run_worker to return", 60)
        assert self.proc.wait(timeout=30) == 0, self.log.read_text()[-3000:]
        wait_for(lambda: self.at("returned") is not None, "the last line", 5)
        return self.at("asked") - sent, self.at("returned") - sent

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


@pytest.mark.stores("postgres")
@pytest.mark.parametrize("away", ["jobs table locked", "connections refused"])
@pytest.mark.parametrize("pool", ["async", "prefork"])
def test_an_idle_worker_stops_at_once_while_the_store_is_away(store, tmp_path, pool, away):
    kwargs = dict(store.kwargs)
    proxy = None
    if away == "connections refused":
        proxy, kwargs = through_proxy(kwargs)
    q = store.queue()
    worker = Worker(tmp_path, kwargs, pool)
    session = None
    try:
        wait_for(lambda: [w["worker_id"] for w in q.list_workers()] == ["stopper"], "the worker to register", 60)
        time.sleep(0.5)  # polling
        if proxy:
            proxy.close()
        else:
            session = locked_jobs_table(kwargs["schema"])
        # Long enough for a take (and, refused, a checkout through the pool's back-off) to be waiting.
        time.sleep(2)
        asked, returned = worker.stop_and_time()
    finally:
        worker.kill()
        if session:
            session.stdin.close()
            session.wait(timeout=30)
        if proxy:
            proxy.close()
    assert asked < ASK_BOUND and returned < RETURN_BOUND, (asked, returned, worker.log.read_text()[-3000:])
    if session:
        # The registry leave does not touch the jobs table: the row went.
        assert q.list_workers() == []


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
