"""The prefork child entry point, driven over its pipes the way a worker's pool drives it."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import cloudpickle
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

APP = textwrap.dedent(
    """
    import os
    import threading
    import time
    from kestro.context import current_job
    from kestro.exceptions import TaskCancelledError
    from kestro.steps.errors import StepSleepSignal

    def add(a, b=0):
        print("noise on stdout must not reach the parent")
        return a + b

    def nothing():
        return None

    def boom():
        raise ValueError("bad input")

    def final():
        e = RuntimeError("no point retrying")
        e.kestro_should_retry = False
        raise e

    def whoami():
        job = current_job()
        return (job.id, job.task_name, job.retry_count, job.queue_name, job.namespace)

    def spin():
        while True:
            time.sleep(0.01)

    async def coro(x):
        return x * 2

    def boom_long():
        raise ValueError("\\x01" * 40000 + "tail")

    def touch(path):
        open(path, "w").close()

    def count(*args, **kwargs):
        return len(args) + len(kwargs)

    def wait_for(started, go):
        # Says it has started, then waits (in Python, so a cancel can reach it) until told to end.
        open(started, "w").close()
        while not os.path.exists(go):
            time.sleep(0.005)
        return "ended"

    def sleeper(wake_at):
        raise StepSleepSignal(wake_at)

    def leave_thread():
        # A thread the interpreter would wait for at its exit.
        threading.Thread(target=time.sleep, args=(3600,), daemon=False).start()
        return "left"

    task_registry = {"app.sleeper": sleeper, "app.leave_thread": leave_thread, "app.add": add, "app.nothing": nothing, "app.boom": boom, "app.final": final,
                     "app.whoami": whoami, "app.spin": spin, "app.coro": coro,
                     "app.boom_long": boom_long, "app.touch": touch, "app.wait_for": wait_for, "app.count": count}
    """
)
# The same tasks in a child whose watcher never looks at the pipe while a job runs: what reaches the
# job then is only what the child reads at the job's end.
APP_UNWATCHED = APP + "\nimport kestro.prefork.child\nkestro.prefork.child.WATCH_PERIOD = 3600\n"


# The signals a stop sends to the worker's whole process group (a terminal's Ctrl-C, a service manager's stop).
GROUP_STOPS = (signal.SIGINT, signal.SIGTERM)


def wait_until(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


class Parent:
    def __init__(self, app):
        env = dict(os.environ, PYTHONPATH=ROOT)
        # SIGINT and SIGTERM at their defaults, as under a terminal (a suite started in the background by
        # a shell inherits SIGINT ignored), and blocked, as the pool starts its children.
        def signals_as_the_pool_sets_them():
            for signum in GROUP_STOPS:
                signal.signal(signum, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_BLOCK, set(GROUP_STOPS))

        self.proc = subprocess.Popen(
            [sys.executable, "-m", "kestro.prefork", app],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            preexec_fn=signals_as_the_pool_sets_them,
        )

    def send(self, header, payload=b""):
        self.proc.stdin.write(json.dumps(header, separators=(",", ":")).encode() + b"\n" + payload)
        self.proc.stdin.flush()

    def read(self):
        line = self.proc.stdout.readline()
        assert line.endswith(b"\n"), (line, self.proc.stderr.read() if self.proc.poll() is not None else "")
        header = json.loads(line)
        n = header.get("result_len") or header.get("payload_len") or header.get("extra_len") or 0
        return header, self.proc.stdout.read(n)

    def job(self, job_id, task, args=(), kwargs=None, lease=None, payload=None, then=None, checked_at=None):
        """Sends a job frame; `then`, a further header, goes in the same write."""
        body = cloudpickle.dumps((args, kwargs)) if payload is None else payload
        header = {"type": "job", "id": job_id, "task_name": task, "payload_len": len(body), "retry_count": 2,
                  "max_retries": 5, "queue": "q1", "timeout_ms": 0, "namespace": "ns", "disabled_middleware": [],
                  "metadata": None}
        if lease:
            header["lease"] = lease
        if checked_at is not None:
            header["checked_at"] = checked_at
        more = b"" if then is None else json.dumps(then, separators=(",", ":")).encode() + b"\n"
        self.send(header, body + more)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


def greeted(tmp_path, source, while_starting=lambda parent: None):
    app = tmp_path / "app.py"
    app.write_text(source)
    parent = Parent(str(app))
    while_starting(parent)
    hello, _ = parent.read()
    parent.hello = hello
    parent.send({"type": "hello_ack", "scheduler_id": "prefork", "protocol_version": 1, "capabilities": ["lease"]})
    return parent


@pytest.fixture
def child(tmp_path):
    parent = greeted(tmp_path, APP)
    yield parent
    parent.close()


def test_hello_lists_tasks_and_lease(child):
    h = child.hello
    assert list(h) == ["type", "executor_id", "sdk", "version", "tasks", "slots", "protocol_version", "capabilities"]
    assert (h["type"], h["sdk"], h["version"], h["slots"], h["protocol_version"]) == ("hello", "python", "2.0.0", 1, 1)
    assert "app.add" in h["tasks"] and h["capabilities"] == ["lease"]


def now_ms():
    return time.time_ns() // 1_000_000


class MakesDir:
    """An argument whose unpickling creates a directory: it shows when the child decoded the payload."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.mkdir, (self.path,))


def test_outcomes(child):
    before = now_ms()
    child.job("j1", "app.add", (2,), {"b": 3}, lease="L1")
    header, payload = child.read()
    assert list(header) == ["type", "job_id", "result_len", "task_name", "wall_time_ns", "lease", "finished_at"]
    assert (header["type"], header["job_id"], header["lease"]) == ("success", "j1", "L1")
    assert cloudpickle.loads(payload) == 5
    # When the attempt ended, on the wall clock: the parent judges a late answer by it.
    assert before <= header["finished_at"] <= now_ms()

    child.job("j2", "app.nothing")
    header, payload = child.read()
    assert header["type"] == "success" and header["result_len"] is None and payload == b"" and "lease" not in header

    child.job("j3", "app.coro", (21,))
    assert cloudpickle.loads(child.read()[1]) == 42

    child.job("j4", "app.whoami")
    assert cloudpickle.loads(child.read()[1]) == ("j4", "app.whoami", 2, "q1", "ns")

    # A step sleep says when its attempt ended too.
    child.job("j6", "app.sleeper", (1_700_000_000_000,))
    header, _ = child.read()
    assert (header["type"], header["wake_at"]) == ("slept", 1_700_000_000_000)
    assert before <= header["finished_at"] <= now_ms()

    # Frames far larger than one pipe read, both ways.
    big = os.urandom(3_000_000)
    child.job("j5", "app.add", (big, b"!"))
    header, payload = child.read()
    assert header["result_len"] == len(payload) and cloudpickle.loads(payload) == big + b"!"


@pytest.mark.parametrize(
    "task, payload, should_retry, text",
    [
        ("app.boom", None, True, "ValueError: bad input"),
        ("app.final", None, False, "RuntimeError: no point retrying"),
        ("app.missing", None, True, "KeyError: \"task 'app.missing' not registered\""),
        ("app.add", cloudpickle.dumps((1, 2, 3)), True, "expected payload to be a 2-tuple (args, kwargs), got 3-tuple"),
    ],
)
def test_failures(child, task, payload, should_retry, text):
    child.job("jf", task, payload=payload, lease="L9")
    header, _ = child.read()
    assert header["type"] == "failure" and header["should_retry"] is should_retry and header["timed_out"] is False
    assert (header["retry_count"], header["max_retries"], header["lease"]) == (2, 5, "L9")
    assert text in header["error"] and "Traceback" in header["error"]
    assert isinstance(header["finished_at"], int)


def test_an_empty_payload_calls_the_task_without_arguments(child):
    # What a periodic task registered without arguments enqueues.
    child.job("je", "app.count", payload=b"")
    header, payload = child.read()
    assert (header["type"], cloudpickle.loads(payload)) == ("success", 0)


def test_cancel_reaches_running_task_and_child_goes_on(child):
    child.job("jc", "app.spin", lease="L2")
    child.send({"type": "cancel", "job_id": "other"})
    child.send({"type": "cancel", "job_id": "jc"})
    header, _ = child.read()
    assert (header["type"], header["job_id"], header["lease"]) == ("cancelled", "jc", "L2")
    child.job("jn", "app.add", (1,))
    assert cloudpickle.loads(child.read()[1]) == 1


def test_a_cancel_sent_with_its_job_keeps_it_from_starting(child, tmp_path):
    marker = tmp_path / "ran"
    child.job("jw", "app.touch", (str(marker),), lease="L3", then={"type": "cancel", "job_id": "jw"})
    header, _ = child.read()
    assert (header["type"], header["job_id"], header["lease"]) == ("cancelled", "jw", "L3")
    child.job("jn", "app.add", (1,))
    assert cloudpickle.loads(child.read()[1]) == 1
    assert not marker.exists()


def test_a_job_read_long_after_its_start_check_starts_only_once_the_parent_checked_again(child, tmp_path):
    def now():
        return time.time_ns() // 1_000_000

    marker = tmp_path / "ran"
    # Read soon after the check: it starts without asking.
    child.job("jf", "app.add", (1,), checked_at=now())
    assert child.read()[0]["type"] == "success"

    # Read a minute after it: the child asks; told to drop it, it answers nothing and goes on.
    child.job("jd", "app.touch", (str(marker),), lease="L1", checked_at=now() - 60_000)
    assert child.read()[0] == {"type": "start_query", "job_id": "jd", "lease": "L1"}
    child.send({"type": "start_reply", "job_id": "jd", "start": False})
    child.job("jn", "app.add", (2,))
    header, payload = child.read()
    assert (header["job_id"], cloudpickle.loads(payload)) == ("jn", 2) and not marker.exists()

    # A reply as old asks again; a fresh one starts it.
    child.job("js", "app.add", (3,), checked_at=now() - 60_000)
    assert child.read()[0]["type"] == "start_query"
    child.send({"type": "start_reply", "job_id": "js", "start": True, "checked_at": now() - 30_000})
    assert child.read()[0] == {"type": "start_query", "job_id": "js"}
    child.send({"type": "start_reply", "job_id": "js", "start": True, "checked_at": now()})
    header, payload = child.read()
    assert (header["type"], header["job_id"], cloudpickle.loads(payload)) == ("success", "js", 3)

    # The check is the last step before the body: the payload is decoded before the child asks. Dropped,
    # a job whose payload cannot be used answers nothing either.
    decoded = tmp_path / "decoded"
    child.job("jp", "app.count", (MakesDir(str(decoded)),), checked_at=now() - 60_000)
    assert child.read()[0]["type"] == "start_query" and decoded.is_dir()
    child.send({"type": "start_reply", "job_id": "jp", "start": False})
    child.job("jb", "app.count", payload=cloudpickle.dumps("not a pair"), checked_at=now() - 60_000)
    assert child.read()[0] == {"type": "start_query", "job_id": "jb"}
    child.send({"type": "start_reply", "job_id": "jb", "start": False})
    child.job("jn", "app.add", (4,))
    header, payload = child.read()
    assert (header["job_id"], cloudpickle.loads(payload)) == ("jn", 4)

    # A cancel that comes while it waits for the reply keeps it from starting.
    child.job("jc", "app.touch", (str(marker),), checked_at=now() - 60_000)
    assert child.read()[0]["type"] == "start_query"
    child.send({"type": "cancel", "job_id": "jc"})
    child.send({"type": "start_reply", "job_id": "jc", "start": True, "checked_at": now()})
    assert child.read()[0]["type"] == "cancelled" and not marker.exists()


def test_a_cancel_that_came_while_a_job_ran_is_found_at_its_end(tmp_path):
    # The watcher never reads here: the cancel waits in the pipe until the job ends by itself.
    child = greeted(tmp_path, APP_UNWATCHED)
    try:
        started, go = tmp_path / "started", tmp_path / "go"
        child.job("jc", "app.wait_for", (str(started), str(go)), lease="L4")
        wait_until(started.exists, "the job to start")
        child.send({"type": "cancel", "job_id": "jc"})
        go.touch()
        header, _ = child.read()
        assert (header["type"], header["job_id"], header["lease"]) == ("cancelled", "jc", "L4")
        # A cancel for a job that has already answered changes nothing.
        child.send({"type": "cancel", "job_id": "jc"})
        child.job("jn", "app.add", (2,))
        assert cloudpickle.loads(child.read()[1]) == 2
    finally:
        child.close()


def test_a_broken_frame_while_a_job_runs_ends_the_child_after_its_answer(child, tmp_path):
    started, go = tmp_path / "started", tmp_path / "go"
    child.job("jb", "app.wait_for", (str(started), str(go)))
    wait_until(started.exists, "the job to start")
    child.proc.stdin.write(b"not a frame\n")
    child.proc.stdin.flush()
    go.touch()
    header, payload = child.read()
    assert (header["type"], header["job_id"], cloudpickle.loads(payload)) == ("success", "jb", "ended")
    assert child.proc.wait(timeout=30) == 1
    assert b"malformed frame header" in child.proc.stderr.read()


@pytest.mark.parametrize("signum", GROUP_STOPS, ids=lambda signum: signal.Signals(signum).name)
@pytest.mark.parametrize("when", ["starting", "idle", "running a job"])
def test_a_stop_sent_to_the_process_group_is_left_to_the_parent(tmp_path, when, signum):
    # A Ctrl-C, or a service manager's SIGTERM to every process of the service, reaches the children with
    # their parent, which stops them itself: the child goes on, and ends only at the parent's shutdown.
    interrupt = lambda parent: parent.proc.send_signal(signum)  # noqa: E731
    child = greeted(tmp_path, APP, interrupt if when == "starting" else lambda parent: None)
    try:
        # Started blocked, unblocked once the child's handler is in place: what its tasks start gets it.
        # (Polled: the thread blocks every signal for a moment while it starts another thread.)
        def unblocked():
            with open(f"/proc/{child.proc.pid}/status") as f:
                blocked = int(dict(line.rstrip("\n").split(":\t") for line in f)["SigBlk"], 16)
            return not blocked & (1 << (signum - 1))

        wait_until(unblocked, "the signal to be unblocked", timeout=30)
        if when == "running a job":
            started, go = tmp_path / "started", tmp_path / "go"
            child.job("ji", "app.wait_for", (str(started), str(go)))
            wait_until(started.exists, "the job to start")
            interrupt(child)
            time.sleep(0.1)  # the interrupt has landed in the job, or comes later: either way it must not end it
            go.touch()
            header, payload = child.read()
            assert (header["type"], cloudpickle.loads(payload)) == ("success", "ended")
        elif when == "idle":
            interrupt(child)
        child.job("j1", "app.add", (2, 3))
        assert cloudpickle.loads(child.read()[1]) == 5
        child.send({"type": "shutdown"})
        assert child.proc.wait(timeout=30) == 0
        err = child.proc.stderr.read()
        assert b"Traceback" not in err and b"KeyboardInterrupt" not in err, err
    finally:
        child.close()


def test_shutdown_finishes_and_exits(child):
    child.job("js", "app.add", (4, 4))
    child.send({"type": "shutdown"})
    assert cloudpickle.loads(child.read()[1]) == 8
    assert child.proc.wait(timeout=30) == 0


@pytest.mark.parametrize("end", ["shutdown", "end of input"])
def test_a_child_ends_whatever_threads_its_tasks_left(child, end):
    child.job("jt", "app.leave_thread")
    assert cloudpickle.loads(child.read()[1]) == "left"
    if end == "shutdown":
        child.send({"type": "shutdown"})
    else:
        child.proc.stdin.close()
    assert child.proc.wait(timeout=10) == (0 if end == "shutdown" else 1)


@pytest.mark.parametrize(
    "app, reason",
    [
        ("missing.py", "ImportError: cannot load application file"),
        ("no_such_app_module:tasks", "ModuleNotFoundError: No module named 'no_such_app_module'"),
        ("app.py:nope", "AttributeError: module 'kestro_app_app' has no attribute 'nope'"),
    ],
)
def test_unloadable_application_says_why_instead_of_hello(tmp_path, app, reason):
    (tmp_path / "app.py").write_text(APP)
    if app.endswith(".py") or ".py:" in app:
        app = str(tmp_path / app)
    parent = Parent(app)
    try:
        header, _ = parent.read()
        assert (header["type"], header["job_id"], header["level"]) == ("task_log", "", "error")
        assert header["message"].startswith(f"cannot load application {app!r}: ")
        assert reason in header["message"]
        assert parent.proc.stdout.read() == b""
        assert parent.proc.wait(timeout=30) == 1
        assert b"cannot load application" in parent.proc.stderr.read()
    finally:
        parent.close()


def test_failure_text_is_shortened_to_fit_the_header_limit(child):
    child.job("jl", "app.boom_long")
    header, _ = child.read()
    line = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode()
    assert header["type"] == "failure" and len(line) < 65536
    assert "characters cut" in header["error"] and header["error"].endswith("tail")
    child.job("jn", "app.add", (1,))
    assert cloudpickle.loads(child.read()[1]) == 1


def test_a_child_whose_parent_is_already_gone_exits_without_loading_the_application(tmp_path):
    # The parent's ends of both pipes are closed before the child starts, as after a parent killed
    # before the child could ask to end with it: the child must not go on to load the application
    # (this one would never finish loading) and run jobs for nobody.
    (tmp_path / "app.py").write_text("import time\nwhile True:\n    time.sleep(0.05)\n")
    child_in, parent_out = os.pipe()
    parent_in, child_out = os.pipe()
    os.close(parent_out)
    os.close(parent_in)
    try:
        proc = subprocess.Popen([sys.executable, "-m", "kestro.prefork", str(tmp_path / "app.py")],
                                stdin=child_in, stdout=child_out, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, PYTHONPATH=ROOT))
    finally:
        os.close(child_in)
        os.close(child_out)
    try:
        assert proc.wait(timeout=30) == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
