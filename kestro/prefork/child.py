"""A prefork child: loads the application's tasks, greets its parent and runs one job at a time.

The main thread reads the parent's frames; a runner thread executes jobs, so a cancel can reach the
job while it runs. A cancel raises TaskCancelledError inside the running task at its next Python
instruction (a task blocked in a C call sees it when the call returns).
"""
import asyncio
import ctypes
import importlib
import inspect
import json
import os
import queue
import select
import signal
import sys
import threading
import time
import traceback
import types

import cloudpickle

from kestro import context
from kestro._registry import find_task
from kestro._retry import should_retry
from kestro.exceptions import TaskCancelledError
from kestro.prefork.frames import (
    MAX_HEADER_BYTES,
    MAX_PAYLOAD_BYTES,
    PROTOCOL_VERSION,
    PeerClosed,
    ProtocolError,
    encode_frame,
    read_frame,
)
from kestro.steps.errors import StepSleepSignal
from kestro.task_errors import encode_from_parts

SDK = "python"
SDK_VERSION = "2.0.0"
DEFAULT_REGISTRY_ATTRIBUTE = "task_registry"
_PR_SET_PDEATHSIG = 1  # <linux/prctl.h>


def load_registry(app):
    """The task registry of APP (see the package docstring)."""
    if not app:
        return {}
    target, _, attribute = app.partition(":")
    attribute = attribute or DEFAULT_REGISTRY_ATTRIBUTE
    if target.endswith(".py") or os.sep in target:
        path = os.path.abspath(target)
        name = "kestro_app_" + os.path.splitext(os.path.basename(path))[0]
        try:
            with open(path, "rb") as f:
                source = f.read()
        except OSError as e:
            raise ImportError(f"cannot load application file {path!r}") from e
        module = types.ModuleType(name)
        module.__file__ = path
        # Registered before it runs, as an import would, so the file's own pickles resolve to it.
        sys.modules[name] = module
        exec(compile(source, path, "exec"), module.__dict__)
    else:
        module = importlib.import_module(target)
    registry = getattr(module, attribute)
    if not isinstance(registry, dict):
        raise TypeError(f"{app}: {attribute} must be a dict from task name to function")
    return registry


class Child:
    def __init__(self, registry, proto_in, proto_out):
        self._registry = registry
        self._in = proto_in
        self._out = proto_out
        self._write_lock = threading.Lock()
        self._jobs = queue.Queue()
        self._cancel_lock = threading.Lock()
        self._running = None  # id of the job whose body runs now
        self._queued = set()  # ids of jobs received and not started yet
        self._cancelled_early = set()  # of those, the ones already cancelled
        self._runner = threading.Thread(target=self._run_jobs, name="kestro-prefork-runner", daemon=True)

    def send(self, header, payload=b""):
        frame = encode_frame(header, payload)
        with self._write_lock:
            self._out.write(frame)
            self._out.flush()

    def handshake(self):
        tasks = sorted(k for k in self._registry if isinstance(k, str))
        self.send(
            {
                "type": "hello",
                "executor_id": f"prefork-{os.getpid()}",
                "sdk": SDK,
                "version": SDK_VERSION,
                "tasks": tasks,
                "slots": 1,
                "protocol_version": PROTOCOL_VERSION,
                "capabilities": ["lease"],
            }
        )
        header, _ = read_frame(self._in)
        if header["type"] != "hello_ack":
            raise ProtocolError("expected a hello_ack frame")
        if header.get("protocol_version") != PROTOCOL_VERSION:
            raise ProtocolError(
                f"protocol version mismatch: we speak {PROTOCOL_VERSION}, peer speaks {header.get('protocol_version')}"
            )

    def serve(self):
        """Reads frames until shutdown, then returns once the last job has answered; at the end of input
        the process ends at once."""
        self._runner.start()
        try:
            while True:
                try:
                    header, payload = read_frame(self._in)
                except PeerClosed:
                    # The parent is gone, or has let this child go: nobody will read an answer, and a job
                    # still running here is recovered and run again elsewhere. End now, not after it.
                    os._exit(1)
                kind = header["type"]
                if kind == "job":
                    with self._cancel_lock:
                        self._queued.add(header.get("id"))
                    self._jobs.put((header, payload))
                elif kind == "cancel":
                    self._cancel(header.get("job_id"))
                elif kind == "shutdown":
                    break
                # job_steps, step_ack and unknown frames: this child records no durable steps.
        finally:
            self._jobs.put(None)
            self._runner.join()

    def _cancel(self, job_id):
        with self._cancel_lock:
            if job_id is None:
                return
            if job_id == self._running:
                _raise_in_thread(self._runner.ident, TaskCancelledError)
            elif job_id in self._queued:
                self._cancelled_early.add(job_id)

    def _run_jobs(self):
        while True:
            item = self._jobs.get()
            if item is None:
                return
            header, payload = item
            try:
                answer = self._run_job(header, payload)
            except BaseException:  # the answer could not be built: report that, never stay silent
                answer = self._failure(header, traceback.format_exc(), True, 0)
            try:
                self.send(*answer)
            except (OSError, ValueError):
                return  # the parent is gone

    def _run_job(self, header, payload):
        job_id = header["id"]
        start = time.monotonic_ns()
        answer = None
        try:
            with self._cancel_lock:
                self._queued.discard(job_id)
                if job_id in self._cancelled_early:
                    self._cancelled_early.discard(job_id)
                    return self._outcome(header, "cancelled", start)
                self._running = job_id
            answer = self._execute(header, payload, start)
        except TaskCancelledError:
            pass  # arrived after the body had ended
        finally:
            self._stop_running()
        if answer is None:
            answer = self._outcome(header, "cancelled", start)
        return answer

    def _stop_running(self):
        # A cancel delivered between the body's end and this point is pending in this thread; once
        # _running is cleared under the lock none can be added, so clear what may be pending.
        while True:
            try:
                with self._cancel_lock:
                    self._running = None
                    _raise_in_thread(threading.get_ident(), None)
                return
            except TaskCancelledError:
                continue

    def _execute(self, header, payload, start):
        task_name = header["task_name"]
        context._set_context(
            header["id"], task_name, header.get("retry_count", 0), header.get("queue"), header.get("namespace"), None
        )
        try:
            fn = find_task(self._registry, task_name)
            value = cloudpickle.loads(payload)
            if not isinstance(value, tuple) or len(value) != 2:
                size = len(value) if isinstance(value, tuple) else type(value).__name__
                raise ValueError(f"expected payload to be a 2-tuple (args, kwargs), got {size}-tuple")
            args, kwargs = value
            result = fn(*args, **(kwargs or {}))
            if inspect.iscoroutine(result):
                result = asyncio.run(result)
            data = None if result is None else cloudpickle.dumps(result)
            if data is not None and len(data) > MAX_PAYLOAD_BYTES:
                # The parent would refuse the frame and kill this child; a retry gives the same result.
                error = (
                    f"the result of job {header['id']} is {len(data)} bytes, over the {MAX_PAYLOAD_BYTES} byte "
                    "frame limit, so it cannot be sent back from the prefork child"
                )
                return self._failure(header, error, False, _elapsed(start))
        except TaskCancelledError:
            return self._outcome(header, "cancelled", start)
        except StepSleepSignal as exc:
            wake_at = getattr(exc, "wake_at", None)
            if isinstance(wake_at, int):
                return self._outcome(header, "slept", start, wake_at=wake_at)
            return self._failed(header, exc, start)
        except BaseException as exc:
            return self._failed(header, exc, start)
        finally:
            context._clear_context()
        message, _ = self._outcome(header, "success", start, result_len=None if data is None else len(data))
        return message, data or b""

    def _failed(self, header, exc, start):
        error = encode_from_parts(type(exc), exc, exc.__traceback__)
        return self._failure(header, error, should_retry(exc, None, header.get("task_name")), _elapsed(start))

    def _failure(self, header, error, retry, wall):
        message = {
            "type": "failure",
            "job_id": header.get("id", ""),
            "error": "",
            "retry_count": header.get("retry_count", 0),
            "max_retries": header.get("max_retries", 0),
            "task_name": header.get("task_name", ""),
            "wall_time_ns": wall,
            "should_retry": retry,
            "timed_out": False,
        }
        message = _with_lease(message, header)
        message["error"] = _fit(message, error)
        return message, b""

    def _outcome(self, header, kind, start, result_len=None, wake_at=None):
        message = {"type": kind, "job_id": header["id"]}
        if kind == "success":
            message["result_len"] = result_len
        message["task_name"] = header["task_name"]
        if kind == "slept":
            message["wake_at"] = wake_at
        message["wall_time_ns"] = _elapsed(start)
        return _with_lease(message, header), b""


def _with_lease(message, header):
    if header.get("lease") is not None:
        message["lease"] = header["lease"]
    return message


def _fit(message, text, member="error"):
    """text, shortened in its middle when needed so that message's header line, text in member, stays
    within the parent's header limit (a traceback can be longer). Head and tail are kept: the tail holds
    the exception."""
    empty = len(encode_frame(dict(message, **{member: ""})))
    room = MAX_HEADER_BYTES - 1 - empty
    if len(json.dumps(text, ensure_ascii=False).encode("utf-8")) - 2 <= room:
        return text
    half = min(max(room // 4, 32), len(text) // 2)
    while half > 0:
        short = f"{text[:half]}\n... ({len(text) - 2 * half} characters cut) ...\n{text[-half:]}"
        if len(json.dumps(short, ensure_ascii=False).encode("utf-8")) - 2 <= room:
            return short
        half //= 2
    return ""


def _elapsed(start):
    return min(time.monotonic_ns() - start, sys.maxsize)


def _raise_in_thread(thread_id, exc_type):
    ctypes.pythonapi.PyThreadState_SetAsyncExc(
        ctypes.c_ulong(thread_id), ctypes.py_object(exc_type) if exc_type is not None else None
    )


def _protocol_streams():
    """Moves the protocol off fds 0 and 1, so that task output (print, C libraries) lands on standard
    error and a task reading standard input cannot swallow frames."""
    proto_in = os.fdopen(os.dup(0), "rb", buffering=8192)
    proto_out = os.fdopen(os.dup(1), "wb", buffering=8192)
    os.set_inheritable(proto_in.fileno(), False)
    os.set_inheritable(proto_out.fileno(), False)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return proto_in, proto_out


def _report_load_failure(proto_out, app, exc):
    """Tells the parent why there will be no hello: an error log record in its place, which the parent
    puts in its log line for the failed start."""
    detail = "".join(traceback.format_exception_only(type(exc), exc)).strip()
    message = {"type": "task_log", "job_id": "", "task_name": "", "level": "error", "message": "", "extra_len": None}
    message["message"] = _fit(message, f"cannot load application {app!r}: {detail}", "message")
    try:
        proto_out.write(encode_frame(message))
        proto_out.flush()
    except (OSError, ValueError):
        pass  # the parent is gone


def _end_with_parent(proto_in):
    """Has the kernel kill this child when its parent ends, also while a task holds the interpreter in
    a long C call; the end of input (serve) covers systems without prctl. True when the parent has
    already gone, before the request could take effect: its end of the input pipe is closed then, and
    the parent writes nothing before this child's hello, so a hang-up can only mean that."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    poller = select.poll()
    poller.register(proto_in.fileno(), select.POLLIN)
    return any(events & select.POLLHUP for _, events in poller.poll(0))


def main(argv):
    app = argv[0] if argv else ""
    proto_in, proto_out = _protocol_streams()
    if _end_with_parent(proto_in):
        return 1
    try:
        registry = load_registry(app)
    except BaseException as exc:
        sys.stderr.write(f"kestro prefork child: cannot load application {app!r}\n{traceback.format_exc()}")
        _report_load_failure(proto_out, app, exc)
        return 1
    child = Child(registry, proto_in, proto_out)
    try:
        child.handshake()
        child.serve()
    except (ProtocolError, OSError) as exc:
        sys.stderr.write(f"kestro prefork child: {exc}\n")
        return 1
    return 0
