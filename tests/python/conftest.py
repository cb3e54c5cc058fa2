import faulthandler
import fcntl
import json
import os
import signal
import socket
import sqlite3
import struct
import sys
import tempfile
import termios
import threading
import time
import uuid

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import kestro._kestro as k  # noqa: E402 (after the path is set)

# Every store a module may list in its STORES tuple; a module without one runs on SQLite only.
ALL_STORES = ("sqlite", "postgres", "redis")
PG_URL = os.environ.get("KESTRO_TEST_PG_URL")
REDIS_URL = os.environ.get("KESTRO_TEST_REDIS_URL")
# Under pytest-xdist each worker process ("gw0", "gw1", ...) runs tests beside the others: it gets a
# Redis database of its own (the C++ tests keep to database 0 under prefixes of their own), and its own
# temp folders from pytest; PostgreSQL schemas are random per test already.
XDIST_WORKER = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0").removeprefix("gw"))
REDIS_TEST_DB = 1 + XDIST_WORKER  # scripts/services starts Redis with 128 databases


def redis_test_url():
    """The URL of this worker's Redis database, or None outside make test."""
    return f"{REDIS_URL.rsplit('/', 1)[0]}/{REDIS_TEST_DB}" if REDIS_URL else None


# Where a test process that dies leaves what it can: the fault handler's stacks (a crash, the hang guard
# below), one file per process, named by its xdist worker and pid, holding the id of each test as it
# starts, so that the last one names the test that was running. pytest's own fault handler writes to the
# process's stderr, which xdist loses with a node that dies. A process that ends normally removes its
# file. .ci/run points core dumps here too, where the kernel lets it.
TEST_LOGS = os.environ.get("KESTRO_TEST_LOGS") or os.path.join(ROOT, ".test-logs")
_fault_log = None


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    global _fault_log
    os.makedirs(TEST_LOGS, exist_ok=True)
    name = f"faults-{os.environ.get('PYTEST_XDIST_WORKER', 'main')}-{os.getpid()}.log"
    _fault_log = open(os.path.join(TEST_LOGS, name), "w", buffering=1)
    # After pytest's plugin (trylast), so that this file, not its stderr, is the one written to.
    faulthandler.enable(file=_fault_log, all_threads=True)
    config.addinivalue_line(
        "markers",
        "unbuilt(store, operation): the test needs an operation the store does not have yet; its runs on "
        "that store are strict xfails, so they flip to failures the day the operation lands",
    )
    config.addinivalue_line("markers", "stores(*kinds): the stores this test runs on, in place of its module's STORES")


def pytest_unconfigure(config):
    global _fault_log
    if _fault_log is None:
        return
    faulthandler.disable()
    _fault_log.close()
    os.unlink(_fault_log.name)
    _fault_log = None


def pytest_runtest_logstart(nodeid, location):
    if _fault_log is not None:
        _fault_log.write(f"{time.strftime('%H:%M:%S')} test {nodeid}\n")


def pytest_generate_tests(metafunc):
    if "store_kind" in metafunc.fixturenames:
        only = metafunc.definition.get_closest_marker("stores")
        metafunc.parametrize("store_kind", only.args if only else getattr(metafunc.module, "STORES", ("sqlite",)))


def pytest_collection_modifyitems(config, items):
    for item in items:
        kind = getattr(getattr(item, "callspec", None), "params", {}).get("store_kind")
        for mark in item.iter_markers("unbuilt"):
            store, operation = mark.args
            if store == kind:
                item.add_marker(pytest.mark.xfail(strict=True, reason=f"{operation} is not built on the {store} store yet"))


def pytest_runtest_setup(item):
    # While the operation is still missing, the case is reported as an expected failure at once rather
    # than run into its time limits; once it works, the strict mark above turns the pass into a failure
    # that says the mark can go.
    kind = getattr(getattr(item, "callspec", None), "params", {}).get("store_kind")
    for mark in item.iter_markers("unbuilt"):
        store, operation = mark.args
        if store == kind and not operation_works(store, operation):
            pytest.xfail(f"{operation} is not built on the {store} store yet")


def probe_worker_run(queue):
    """Whether a worker on `queue` takes and completes one job within a few seconds."""
    import cloudpickle

    job = queue.enqueue("probe.nothing", cloudpickle.dumps(((), None)))
    deadline = time.monotonic() + 5

    def watch():
        while time.monotonic() < deadline and queue.get_job(job.id).status != "complete":
            time.sleep(0.02)
        queue.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    queue.run_worker({"probe.nothing": lambda: None}, [], drain_timeout_secs=1)
    watcher.join()
    return queue.get_job(job.id).status == "complete"


# Operations whose missing form would cost a test its whole time limit, and how each is tried; an
# operation not listed here is simply run under the strict mark.
PROBES = {"worker runs": probe_worker_run}
_probed = {}


def operation_works(store, operation):
    if operation not in PROBES:
        return True
    if (store, operation) not in _probed:
        kwargs, cleanup = open_store(store, os.path.join(tempfile.mkdtemp(), "probe.db"))
        try:
            _probed[(store, operation)] = PROBES[operation](k.PyQueue(**kwargs))
        finally:
            cleanup()
    return _probed[(store, operation)]


def tool_env():
    """This process's environment without a sanitizer runtime preloaded: psql, redis-cli, the servers
    and ps hang or fail under it."""
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def child_pids(pid):
    """The live child processes of `pid`, read from /proc (no tool is run: ps hangs under a sanitizer
    runtime preloaded); a child that has died and is not yet reaped is left out."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # gone meanwhile
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if int(parent) == pid and state != "Z":
            out.append(int(entry))
    return out


def unread_input(pid):
    """The bytes written to process `pid` through pipes it reads and not yet read by it (a prefork child
    reads its job frames from one), seen through a second opening of each pipe without taking any."""
    total = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:"):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
            if flags & os.O_ACCMODE != os.O_RDONLY:
                continue
            ours = os.open(f"/proc/{pid}/fd/{fd}", os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue  # closed meanwhile
        try:
            total += struct.unpack("i", fcntl.ioctl(ours, termios.FIONREAD, b"\0\0\0\0"))[0]
        finally:
            os.close(ours)
    return total


# One connection to each test server per test process, kept for the whole run: a look at the store
# inside a polling loop costs a round trip, not a process start (a psql took seconds on a loaded
# machine). A connection the server dropped (a test that restarted it) is opened again once.
_pg_connection = None
_redis_clients = {}


def _pg():
    import psycopg2
    import psycopg2.extensions

    global _pg_connection
    if _pg_connection is None or _pg_connection.closed:
        _pg_connection = psycopg2.connect(PG_URL, connect_timeout=30)
        _pg_connection.autocommit = True
        # Every value in the server's text form, as psql shows it ('t'/'f', '\\x..' for bytea, digits for
        # numbers): each type the server knows is read as it comes (a type created later has no caster
        # and comes as text anyway).
        with _pg_connection.cursor() as cursor:
            cursor.execute("SELECT oid FROM pg_type")
            oids = tuple(oid for (oid,) in cursor.fetchall())
        as_text = psycopg2.extensions.new_type(oids, "AS_TEXT", lambda value, cursor: value)
        psycopg2.extensions.register_type(as_text, _pg_connection)
    return _pg_connection


def pg_sql(text):
    """Runs `text` (statements separated by semicolons) on this process's connection; the rows of the
    last one come back as tuples of text, NULL as None."""
    import psycopg2

    for attempt in (1, 2):
        connection = _pg()
        try:
            with connection.cursor() as cursor:
                cursor.execute(text)
                return [tuple(row) for row in cursor.fetchall()] if cursor.description else []
        except (psycopg2.InterfaceError, psycopg2.OperationalError) as e:
            if not connection.closed or attempt == 2:
                raise RuntimeError(str(e).strip()) from e
        except psycopg2.Error as e:
            raise RuntimeError(str(e).strip()) from e


def pg_schema_sql(schema, text):
    """Runs `text` inside `schema`; rows come back as tuples of text, NULL as None."""
    return pg_sql(f'SET search_path TO "{schema}";\n{text}')


def _redis_text(reply):
    """A reply as redis-cli prints it to a pipe: a value a line, nil as an empty one."""
    if isinstance(reply, (list, tuple)):
        return "".join(_redis_text(item) for item in reply)
    if reply is None:
        return "\n"
    if isinstance(reply, bytes):
        reply = reply.decode("utf-8", "surrogateescape")
    return f"{reply}\n"


def redis_command(url, *args):
    """One command on this process's connection to the Redis database `url`; the reply as redis-cli
    prints it."""
    import redis

    client = _redis_clients.get(url)
    if client is None:
        client = _redis_clients[url] = redis.Redis.from_url(url, socket_timeout=60)
        client.response_callbacks.clear()  # replies as the server gives them ("OK", "1"), not parsed
    try:
        reply = client.execute_command(*map(str, args))
    except redis.ConnectionError:
        client.connection_pool.disconnect()
        reply = client.execute_command(*map(str, args))
    return _redis_text(reply)


def redis_pings(port):
    """Whether a Redis server answers PING on loopback `port` (one round trip on a socket: no process is
    started per look while a server starts)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


def pg_literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return "'\\x" + bytes(value).hex() + "'::bytea"
    return "'" + str(value).replace("'", "''") + "'"


class Store:
    """One test's store: `queue(**kw)` builds a PyQueue on it, `kwargs` lets a child process build the
    same one, `sql`/`redis` reach the raw rows where a test needs to seed or inspect them."""

    def __init__(self, kind, kwargs):
        self.kind = kind
        self.kwargs = kwargs

    def queue(self, **kwargs):
        return k.PyQueue(**{**self.kwargs, **kwargs})

    def sql(self, text, params=()):
        """Rows of one statement. SQLite gives typed values; PostgreSQL gives text (params are
        inlined as literals there, so keep them to test-made values)."""
        if self.kind == "sqlite":
            with sqlite3.connect(self.kwargs["db_path"]) as c:
                return [tuple(r) for r in c.execute(text, params)]
        if self.kind == "postgres":
            pieces = text.split("?")
            assert len(pieces) == len(params) + 1, "one ? per parameter"
            text = pieces[0] + "".join(pg_literal(p) + rest for p, rest in zip(params, pieces[1:]))
            return pg_schema_sql(self.kwargs["schema"], text + ";")
        raise AssertionError("no SQL on the Redis store")

    def bury(self, dead_id, failed_at, task="t", ns=None, error="boom", metadata=None):
        """Seeds a dead letter straight into the store, as a worker would leave one."""
        if self.kind == "redis":
            doc = {"id": dead_id, "original_job_id": "job-" + dead_id, "queue": "default", "task_name": task,
                   "payload": [], "error": error, "retry_count": 3, "failed_at": failed_at, "metadata": metadata,
                   "notes": None, "priority": 0, "max_retries": 3, "timeout_ms": 0, "result_ttl_ms": None,
                   "namespace": ns, "dlq_retry_count": 0}
            self.redis("SET", f"kestro:dlq:{dead_id}", json.dumps(doc))
            self.redis("ZADD", "kestro:dlq:all", failed_at, dead_id)
            return
        self.sql("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count,"
                 " failed_at, metadata, namespace) VALUES (?, ?, 'default', ?, ?, ?, 3, ?, ?, ?)",
                 (dead_id, "job-" + dead_id, task, b"", error, failed_at, metadata, ns))

    def stall(self, proc):
        """Stops a worker process with SIGSTOP, as a paused machine stops it, and returns when (as
        time.time()). On SQLite a process stopped inside a write transaction would hold the file's write
        lock, and so stop every other worker of the file as well, until it resumes: such a stop is undone
        at once and tried again."""
        while True:
            proc.send_signal(signal.SIGSTOP)
            stalled_at = time.time()
            wait_for(lambda: process_state(proc.pid) == "T", "the process to stop", 30, every=0.005)
            if self.kind != "sqlite" or self._write_lock_free():
                return stalled_at
            proc.send_signal(signal.SIGCONT)
            time.sleep(0.01)

    def _write_lock_free(self):
        c = sqlite3.connect(self.kwargs["db_path"], timeout=1, isolation_level=None)
        try:
            c.execute("BEGIN IMMEDIATE")
            c.execute("ROLLBACK")
            return True
        except sqlite3.OperationalError:
            return False
        finally:
            c.close()

    def claims(self):
        """job id -> owner of every execution claim."""
        if self.kind == "redis":
            # Key and value of each claim in one call; the value is "owner:claimed_at.epoch".
            script = ("local r = {} for _, k in ipairs(redis.call('KEYS', ARGV[1])) do "
                      "r[#r + 1] = k r[#r + 1] = redis.call('GET', k) end return r")
            out = self.redis("EVAL", script, "0", "kestro:exec_claim:*").splitlines()
            return {key.rsplit(":", 1)[1]: value.rsplit(":", 1)[0] for key, value in zip(out[::2], out[1::2])}
        return {job_id: owner for job_id, owner in self.sql("SELECT job_id, worker_id FROM execution_claims")}

    def claimed_ids(self):
        """The ids of the jobs that hold an execution claim."""
        return set(self.claims())

    def redis(self, *args):
        assert self.kind == "redis"
        return redis_command(self.kwargs["db_url"], *args)


@pytest.fixture
def db(tmp_path):
    """A store file of this test's own."""
    return str(tmp_path / "q.db")


def open_store(kind, db):
    """The queue kwargs of a fresh store of `kind` and the call that removes it again."""
    if kind == "sqlite":
        return {"db_path": db}, lambda: None
    if kind == "postgres":
        if not PG_URL:
            pytest.skip("KESTRO_TEST_PG_URL not set (run under make test)")
        schema = "kt_py_" + uuid.uuid4().hex[:12]

        def drop():
            pg_sql(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')

        return {"backend": "postgres", "db_url": PG_URL, "schema": schema, "pool_size": 4}, drop
    if not REDIS_URL:
        pytest.skip("KESTRO_TEST_REDIS_URL not set (run under make test)")
    url = redis_test_url()

    def flush():
        redis_command(url, "FLUSHDB")

    flush()
    return {"backend": "redis", "db_url": url}, flush


@pytest.fixture
def redis_db_url(request):
    """This process's Redis database, emptied, for a test that drives Redis without the store fixture."""
    kwargs, cleanup = open_store("redis", None)
    request.addfinalizer(cleanup)
    return kwargs["db_url"]


@pytest.fixture
def store(store_kind, db, request):
    kwargs, cleanup = open_store(store_kind, db)
    request.addfinalizer(cleanup)
    return Store(store_kind, kwargs)


@pytest.fixture
def new_queue(store):
    return store.queue


@pytest.fixture
def q(new_queue):
    return new_queue()


def process_state(pid):
    """The one-letter state of a process ("R", "S", "T" when stopped, "Z"), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def wait_for(condition, what, timeout, every=0.05):
    """Polls `condition` until it holds; fails the test naming `what` once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(every)


class MachineLag:
    """How late this process gets to run a thread that asks to wake every 10 ms, at worst, since it was
    made: what a loaded machine (other processes on its cores, other threads on the interpreter lock)
    adds to any promptness a test measures in the meantime."""

    EVERY = 0.01

    def __init__(self):
        self.worst = 0.0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, name="machine-lag", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            before = time.monotonic()
            if self._done.wait(self.EVERY):
                return
            self.worst = max(self.worst, time.monotonic() - before - self.EVERY)

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.worst


@pytest.fixture
def machine_lag():
    lag = MachineLag()
    yield lag
    lag.stop()


# A test that hangs ends the run with every thread's stack instead of holding it until the CI limit.
HANG_LIMIT_SECONDS = 600


@pytest.fixture(autouse=True)
def leftover_workers():
    """A Python process a test started and left running (a worker still polling its store) would take, fail
    or purge the jobs of the next test on the same database: each is killed once its test ends, and named on
    standard error."""
    before = set(child_pids(os.getpid()))
    yield
    for pid in child_pids(os.getpid()):
        if pid in before:
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile
        if "python" not in command.split(" ", 1)[0]:
            continue
        print(f"[tests] killing a process its test left running: {pid} {command[:300]}", file=sys.stderr)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.fixture(autouse=True)
def hang_guard():
    faulthandler.dump_traceback_later(HANG_LIMIT_SECONDS, exit=True, file=_fault_log or sys.stderr)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def free_port():
    """A function that returns a loopback port nothing listens on at the moment it is asked."""
    def pick():
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port
    return pick


# Source for a prefork test application. _leave_unread(marks) leaves a thread that, once the child waits
# for its next frame, keeps it from reading that frame (the thread holds the interpreter lock, and the read
# it interrupts cannot resume without it) and ends the child 3 s later, still holding it: a frame written
# meanwhile is still in the pipe when the child dies. It marks "holding" in `marks` from then on.
PREFORK_LEAVE_UNREAD = r'''

def _leave_unread(marks):
    import ctypes, os, signal, sys, threading, time

    main = threading.main_thread().ident
    signal.signal(signal.SIGUSR1, lambda *_: None)
    libc = ctypes.PyDLL(None)  # its calls keep the interpreter lock

    # No forced switch hands the lock back to the main thread: only this thread's own waits do.
    sys.setswitchinterval(600)
    holding = os.path.join(marks, "holding").encode()
    # The main thread's system call, read from /proc: once the signal has ended its read it waits for the
    # lock (a futex), and only then has it let go of its input.
    main_syscall = f"/proc/self/task/{threading.main_thread().native_id}/syscall".encode()
    futex = {"x86_64": b"202", "aarch64": b"98"}.get(os.uname().machine)
    seen = ctypes.create_string_buffer(128)

    def out_of_its_read():
        fd = libc.open(main_syscall, os.O_RDONLY)
        n = libc.read(fd, seen, 127) if fd >= 0 else -1
        libc.close(fd)
        return futex is None or n <= 0 or seen.raw[:n].split(b" ")[0].strip() == futex

    def later():
        time.sleep(0.3)
        # From here on nothing lets go of the lock: the mark is made through libc too, so that the next
        # frame is written only once the main thread can no longer read it.
        libc.pthread_kill(ctypes.c_ulong(main), signal.SIGUSR1)
        # A read the signal has not ended yet (its thread not run since, on a loaded machine) would still
        # take in the first bytes of a frame written now.
        for _ in range(2000):
            if out_of_its_read():
                break
            libc.usleep(1000)
        libc.alarm(3)  # the end: SIGALRM's default action, while the lock is still held
        libc.close(libc.creat(holding, 0o644))
        libc.usleep(10_000_000)

    threading.Thread(target=later, daemon=True).start()
'''
