"""Executor against a small scheduler written here: a socket server speaking the wire protocol."""
import json
import os
import socket
import textwrap
import threading
import time

import cloudpickle
import pytest

from kestro import _kestro

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

APP = textwrap.dedent(
    """
    import time

    def add(a, b=0):
        return a + b

    def spin(started):
        open(started, "w").close()
        while True:
            time.sleep(0.01)

    task_registry = {"app.add": add, "app.spin": spin}
    """
)


@pytest.fixture(autouse=True)
def child_python(monkeypatch):
    monkeypatch.setenv("KESTRO_PYTHON", "/usr/bin/python3")
    monkeypatch.setenv("PYTHONPATH", ROOT)


@pytest.fixture
def app(tmp_path):
    path = tmp_path / "app.py"
    path.write_text(APP)
    return str(path)


class Scheduler:
    """Listens on a Unix or TCP socket, answers one hello (or refuses it), then is driven by the test."""

    def __init__(self, tmp_path, kind, token=None, capabilities=("steps", "side_channel")):
        if kind == "unix":
            self.path = str(tmp_path / "sched.sock")
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(self.path)
            self.address = "unix:" + self.path
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.listener.listen(4)
        self.listener.settimeout(20)
        self.token = token
        self.capabilities = list(capabilities)
        self.hello = None
        self.conn = None
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        conn, _ = self.listener.accept()
        conn.settimeout(30)
        self.stream = conn.makefile("rb")
        self.hello = json.loads(self.stream.readline())
        if self.token is not None and self.hello.get("token") != self.token:
            self.stream.close()
            conn.close()
            return
        self.conn = conn
        self.send({"type": "hello_ack", "scheduler_id": "sched-7", "protocol_version": 1,
                   "capabilities": self.capabilities})

    def attached(self):
        self.thread.join(20)
        return self.conn is not None

    def send(self, header, payload=b""):
        self.conn.sendall(json.dumps(header, separators=(",", ":")).encode() + b"\n" + payload)

    def job(self, job_id, task, args=(), kwargs=None, lease=None):
        body = cloudpickle.dumps((args, kwargs or {}))
        header = {"type": "job", "id": job_id, "task_name": task, "payload_len": len(body), "retry_count": 0,
                  "max_retries": 3, "queue": "default", "timeout_ms": 0, "namespace": None,
                  "disabled_middleware": [], "metadata": None}
        if lease is not None:
            header["lease"] = lease
        self.send(header, body)

    def read(self):
        """The next frame that is not a heartbeat: (header, payload)."""
        while True:
            line = self.stream.readline()
            assert line.endswith(b"\n"), line
            header = json.loads(line)
            n = header.get("result_len") or header.get("payload_len") or header.get("extra_len") or 0
            payload = self.stream.read(n)
            if header["type"] != "heartbeat":
                return header, payload

    def close(self):
        for f in (getattr(self, "stream", None), self.conn, self.listener):
            if f is not None:
                f.close()


@pytest.fixture
def schedulers(tmp_path):
    made = []

    def make(kind="tcp", **kw):
        s = Scheduler(tmp_path, kind, **kw)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_attach_run_cancel_and_scheduler_shutdown(schedulers, app, kind, tmp_path):
    sched = schedulers(kind, token="tok")
    ex = _kestro.Executor(sched.address, app, ["app.add", "app.spin"], 2, token="tok", executor_id="ex-1")
    try:
        assert sched.attached()
        assert list(sched.hello) == ["type", "executor_id", "sdk", "version", "tasks", "slots", "protocol_version",
                                     "capabilities", "token"]
        assert sched.hello == {"type": "hello", "executor_id": "ex-1", "sdk": "python", "version": "2.0.0",
                               "tasks": ["app.add", "app.spin"], "slots": 2, "protocol_version": 1,
                               "capabilities": ["steps", "lease"], "token": "tok"}
        assert (ex.executor_id, ex.scheduler_id) == ("ex-1", "sched-7")
        assert ex.peer == ("unix:" + sched.path if kind == "unix" else "tcp:" + sched.address)
        assert ex.is_running() and ex.wait(0) is False

        sched.job("j1", "app.add", (2,), {"b": 3}, lease="0011223344556677")
        header, payload = sched.read()
        assert (header["type"], header["job_id"], header["lease"]) == ("success", "j1", "0011223344556677")
        assert cloudpickle.loads(payload) == 5

        started = tmp_path / "started"
        sched.job("j2", "app.spin", (str(started),), lease="aa")
        for _ in range(1000):  # a cancel reaches a job only once a child runs it
            if started.exists():
                break
            time.sleep(0.01)
        sched.send({"type": "cancel", "job_id": "j2"})
        header, _ = sched.read()
        assert (header["type"], header["job_id"], header["lease"]) == ("cancelled", "j2", "aa")

        sched.send({"type": "shutdown"})
        for _ in range(500):
            if ex.wait(20):
                break
        assert not ex.is_running()
        assert ex.wait(0) is True
    finally:
        ex.shutdown()
    assert ex.shutdown() is None
    assert not ex.is_running() and ex.wait(0) is True


def test_stop_refuses_later_jobs_and_shutdown_is_idempotent(schedulers, app):
    sched = schedulers()
    ex = _kestro.Executor(address=sched.address, app_path=app, tasks=["app.add"], slots=1)
    try:
        assert sched.attached()
        assert "token" not in sched.hello
        assert ex.executor_id.startswith("python-executor-") and len(ex.executor_id) == len("python-executor-") + 36
        assert ex.stop() is None
        assert ex.wait(0) is True and not ex.is_running()
        sched.job("late", "app.add", (1,), lease="bb")
        header, _ = sched.read()
        assert header == {"type": "failure", "job_id": "late",
                          "error": "executor did not run 'app.add': the executor is draining", "retry_count": 0,
                          "max_retries": 3, "task_name": "app.add", "wall_time_ns": 0, "should_retry": True,
                          "timed_out": False, "lease": "bb"}
    finally:
        ex.shutdown()
        ex.shutdown()


def test_attach_errors(schedulers, app, tmp_path):
    missing = tmp_path / "nobody.sock"
    with pytest.raises(RuntimeError) as e:
        _kestro.Executor("unix:" + str(missing), app, ["app.add"], 1)
    assert str(e.value).startswith("could not reach the scheduler at unix:%s: " % missing)

    sched = schedulers(token="right")
    with pytest.raises(RuntimeError) as e:
        _kestro.Executor(sched.address, app, ["app.add"], 1, token="wrong-secret")
    assert str(e.value) == "the scheduler refused the attach (check the attach token)"

    with pytest.raises(RuntimeError) as e:
        _kestro.Executor("  ", app, ["app.add"], 1)
    assert str(e.value) == "an attach address must not be empty"


def test_argument_checks(app):
    with pytest.raises(ValueError, match="^slots must be at least 1$"):
        _kestro.Executor("127.0.0.1:1", app, [], 0)
    with pytest.raises(ValueError) as e:
        _kestro.Executor("127.0.0.1:1", app, [], 1)
    assert str(e.value) == "no tasks are registered on this app, so the executor would never be sent any work"
    with pytest.raises(TypeError):
        _kestro.Executor("127.0.0.1:1", app, "app.add", 1)
    with pytest.raises(OverflowError):
        _kestro.Executor("127.0.0.1:1", app, ["a"], -1)
    with pytest.raises(TypeError):
        _kestro.Executor(1, app, ["a"], 1)


def test_class_surface():
    import inspect

    cls = _kestro.Executor
    assert cls.__module__ == "kestro._kestro"
    assert str(inspect.signature(cls)) == "(address, app_path, tasks, slots, token=None, executor_id=None)"
    assert cls.__doc__.startswith("A running attachment to a scheduler.")
    assert str(inspect.signature(cls.wait)) == "(self, /, timeout_ms)"
    assert cls.shutdown.__doc__ == "Drain in-flight work, disconnect, and join. Idempotent."
    assert cls.stop.__doc__.startswith("Ask the scheduler to stop sending work and finish what is in flight.")
