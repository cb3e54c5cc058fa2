"""A prefork child: loads the application's tasks, greets its parent and runs one job at a time.

The main thread reads the parent's frames and runs each job as soon as its frame is in, so that a job
costs no hand-over between threads. A cancel raises TaskCancelledError inside the running task at its
next Python instruction (a task blocked in a C call sees it when the call returns); a job shorter than
the watcher's period that was cancelled while it ran is answered as cancelled.
"""
import asyncio
import collections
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
from kestro._payload import payload_arguments
from kestro._registry import find_task
from kestro._retry import should_retry
from kestro.exceptions import TaskCancelledError
from kestro.prefork.frames import (
    MAX_HEADER_BYTES,
    MAX_PAYLOAD_BYTES,
    PROTOCOL_VERSION,
    PeerClosed,
    FrameReader,
    ProtocolError,
    encode_frame,
    write_all,
)
from kestro.steps.errors import StepSleepSignal
from kestro.task_errors import encode_from_parts

SDK = "python"
SDK_VERSION = "2.0.0"
DEFAULT_REGISTRY_ATTRIBUTE = "task_registry"
_PR_SET_PDEATHSIG = 1  # <linux/prctl.h>
# How long a job runs before the watcher reads the frames that come meanwhile (seconds).
WATCH_PERIOD = 0.02
# How long the parent's start check of a job holds (milliseconds), as in the worker: a job frame read
# later than this after the check is checked again before it starts.
START_CHECK_HOLDS_MS = 1000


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
    """Runs each job on the main thread as soon as its frame is read. The watcher thread reads the frames
    that come while a job runs (a cancel, mostly), but only once a job has run for a whole watch period:
    a quick job starts and ends with no other thread woken, and a cancel that came during it is found
    in the pipe at its end."""

    def __init__(self, registry, proto_in, proto_out):
        self._registry = registry
        self._reader = FrameReader(proto_in)
        self._arrived = select.poll()  # the main thread's look at the pipe at a job's end
        self._arrived.register(proto_in, select.POLLIN)
        self._out = proto_out
        self._main = threading.get_ident()
        # Held by whichever thread reads frames: the main thread between jobs and at each job's end, the
        # watcher while a job runs.
        self._read_lock = threading.Lock()
        self._cancel_lock = threading.Lock()
        self._running = None  # id of the job whose body runs now
        self._ended = None  # id of the job whose body has just ended, until its answer is settled
        self._cancel_found = False  # a cancel of that job came after the watcher could raise it
        self._queued = set()  # ids of jobs received and not started yet
        self._cancelled_early = set()  # of those, the ones already cancelled
        self._pending = collections.deque()  # (header, payload) of the jobs received and not started, in order
        self._shutdown = False
        self._broken = None  # a ProtocolError met while a job ran: the child ends after its answer
        # The watcher: _started counts job starts; it sleeps on _state while no job has started for a
        # whole period, and the main thread wakes it only then (_asleep).
        self._started = 0
        self._asleep = False
        self._stopping = False
        self._state = threading.Condition()
        self._stop = threading.Event()
        self._watcher = threading.Thread(target=self._watch, name="kestro-prefork-watcher", daemon=True)

    def send(self, header, payload=b""):
        write_all(self._out, encode_frame(header, payload))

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
        header, _ = self._reader.next_frame()
        if header["type"] != "hello_ack":
            raise ProtocolError("expected a hello_ack frame")
        if header.get("protocol_version") != PROTOCOL_VERSION:
            raise ProtocolError(
                f"protocol version mismatch: we speak {PROTOCOL_VERSION}, peer speaks {header.get('protocol_version')}"
            )

    def serve(self):
        """Reads frames until shutdown, then returns once the last job has answered; at the end of input
        the process ends at once."""
        self._watcher.start()
        try:
            while not self._shutdown and self._broken is None:
                if self._pending:
                    self._answer(*self._pending.popleft())
                    continue
                with self._read_lock:
                    try:
                        frame = self._reader.next_frame()
                    except PeerClosed:
                        _parent_gone()
                    self._take(*frame)
                    # Frames that came with it count before its job starts: a cancel among them keeps
                    # the job from starting, as it would had they been read first.
                    self._take_buffered()
            if self._broken is not None:
                raise self._broken
        finally:
            # Jobs already received are answered, as after a shutdown.
            try:
                while self._pending:
                    self._answer(*self._pending.popleft())
            finally:
                self._stop_watcher()

    def _take(self, header, payload):
        """What a frame asks, on whichever thread read it (holding the read lock). Jobs wait their turn in
        _pending, which the main thread runs in order."""
        kind = header["type"]
        if kind == "job":
            with self._cancel_lock:
                self._queued.add(header.get("id"))
            self._pending.append((header, payload))
        elif kind == "cancel":
            self._cancel(header.get("job_id"))
        elif kind == "shutdown":
            self._shutdown = True
        # job_steps, step_ack and unknown frames: this child's durable steps go to the store itself
        # (InheritedWorkerSteps), not over this pipe.

    def _answer(self, header, payload):
        try:
            answer = self._run_job(header, payload)
        except BaseException:  # the answer could not be built: report that, never stay silent
            answer = self._failure(header, traceback.format_exc(), True, 0, _now_ms())
        try:
            if answer is not None:  # None: the job was dropped before it started
                self.send(*answer)
        except OSError:
            _parent_gone()

    def _cancel(self, job_id):
        with self._cancel_lock:
            if job_id is None:
                return
            if job_id == self._running:
                _raise_in_thread(self._main, TaskCancelledError)
            elif job_id == self._ended:
                self._cancel_found = True
            elif job_id in self._queued:
                self._cancelled_early.add(job_id)

    def _run_job(self, header, payload):
        job_id = header["id"]
        start = time.monotonic_ns()
        task_name = header["task_name"]
        context._set_context(
            job_id,
            task_name,
            header.get("retry_count", 0),
            header.get("queue"),
            header.get("namespace"),
            context.INHERITED,
        )
        answer = None
        try:
            call = _prepare_call(self._registry, task_name, payload)
            # The start is checked again (when the parent's check is old) as the last step before the body,
            # after everything else the job needs: whatever holds this child up before it is covered.
            if not self._may_start(header):
                with self._cancel_lock:
                    self._queued.discard(job_id)
                    self._cancelled_early.discard(job_id)
                return None
            try:
                with self._cancel_lock:
                    self._queued.discard(job_id)
                    if job_id in self._cancelled_early:
                        self._cancelled_early.discard(job_id)
                        return self._outcome(header, "cancelled", start)
                    self._running = job_id
                    self._cancel_found = False
                self._job_started()
                answer = self._execute(header, call, start)
            except TaskCancelledError:
                pass  # arrived after the body had ended
            finally:
                self._stop_running()
        finally:
            context._clear_context()
        # No cancel is raised in this thread from here on, so the frames can be read here.
        self._take_arrived()
        with self._cancel_lock:
            self._ended = None
            if self._cancel_found:
                answer = None
        if answer is None:
            answer = self._outcome(header, "cancelled", start)
        return answer

    def _may_start(self, header):
        """Whether the job may start. Its frame carries the instant of the parent's start check (wall-clock
        ms); read much later than that (the parent or this child was stopped in between), the check says
        nothing any more: other workers may have taken the job over. The parent is asked to check again,
        and its answer, itself dated, holds no longer than the first check did."""
        checked_at = header.get("checked_at")
        while isinstance(checked_at, int) and abs(_now_ms() - checked_at) >= START_CHECK_HOLDS_MS:
            try:
                self.send(_with_lease({"type": "start_query", "job_id": header["id"]}, header))
            except OSError:
                _parent_gone()
            reply = self._await_start_reply(header["id"])
            if reply is None or not reply.get("start"):
                return False
            checked_at = reply.get("checked_at")
        return True

    def _await_start_reply(self, job_id):
        """Reads frames until the parent's start_reply for job_id; the others are taken as they come (a
        cancel of the job makes it cancelled once it starts). None when the input broke."""
        with self._read_lock:
            try:
                while True:
                    try:
                        header, payload = self._reader.next_frame()
                    except PeerClosed:
                        _parent_gone()
                    if header["type"] == "start_reply" and header.get("job_id") == job_id:
                        return header
                    self._take(header, payload)
            except ProtocolError as exc:
                self._broken = exc
                return None

    def _take_arrived(self):
        """Takes the frames that reached the pipe while the body ran, without waiting for more: a cancel of
        the job among them makes it cancelled, as it would have been had the watcher raised it in time."""
        with self._read_lock:
            try:
                self._take_buffered()
                # Nothing more now; the end of input is met by the next read.
                while self._arrived.poll(0) and self._reader.fill():
                    self._take_buffered()
            except ProtocolError as exc:
                self._broken = exc

    def _take_buffered(self):
        """Takes the whole frames among the bytes already read (holding the read lock)."""
        while (frame := self._reader.take_frame()) is not None:
            self._take(*frame)

    def _stop_running(self):
        # A cancel delivered between the body's end and this point is pending in this thread; once
        # _running is cleared under the lock none can be added, so clear what may be pending.
        while True:
            try:
                with self._cancel_lock:
                    if self._running is not None:
                        self._ended, self._running = self._running, None
                    _raise_in_thread(threading.get_ident(), None)
                return
            except TaskCancelledError:
                continue

    def _job_started(self):
        self._started += 1
        if self._asleep:
            with self._state:
                self._state.notify()

    def _watch(self):
        last = -1
        while not self._stopping:
            started, running = self._started, self._running
            if started != last:
                # Jobs started since the last look: look again a period later.
                last = started
                self._stop.wait(WATCH_PERIOD)
            elif running is not None:
                # The same job has run for a whole period: read what comes until it ends.
                self._watch_pipe(started)
            else:
                # No job for a whole period: sleep until one starts.
                with self._state:
                    self._asleep = True
                    while self._started == last and not self._stopping:
                        self._state.wait()
                    self._asleep = False

    def _watch_pipe(self, started):
        poller = select.poll()
        poller.register(self._reader.fd, select.POLLIN)
        ready = True  # frames read with the job's own may be waiting already
        while not self._stopping and self._started == started and self._running is not None:
            if not ready and not poller.poll(WATCH_PERIOD * 1000):
                continue
            if not self._read_lock.acquire(blocking=False):
                return  # the main thread reads: the job has ended
            try:
                if self._started != started or self._running is None:
                    return
                if not ready and not self._reader.fill():
                    _parent_gone()
                ready = False
                self._take_buffered()
            except ProtocolError as exc:
                # The job runs on and is answered; then the child ends with this error.
                self._broken = exc
                self._stopping = True
                return
            finally:
                self._read_lock.release()

    def _stop_watcher(self):
        self._stopping = True
        self._stop.set()
        with self._state:
            self._state.notify()
        self._watcher.join()

    def _execute(self, header, call, start):
        """Runs the body (`call` from _prepare_call, or the exception that kept it from being prepared) and
        builds the answer.
        Each answer says when the attempt ended (finished_at, wall-clock ms): the parent judges a late one
        by it, not by when it reads the answer."""
        try:
            if isinstance(call, BaseException):
                raise call
            fn, args, kwargs = call
            result = fn(*args, **kwargs)
            if inspect.iscoroutine(result):
                result = asyncio.run(result)
            finished_at = _now_ms()
            data = None if result is None else cloudpickle.dumps(result)
            if data is not None and len(data) > MAX_PAYLOAD_BYTES:
                # The parent would refuse the frame and kill this child; a retry gives the same result.
                error = (
                    f"the result of job {header['id']} is {len(data)} bytes, over the {MAX_PAYLOAD_BYTES} byte "
                    "frame limit, so it cannot be sent back from the prefork child"
                )
                return self._failure(header, error, False, _elapsed(start), finished_at)
        except TaskCancelledError:
            return self._outcome(header, "cancelled", start)
        except StepSleepSignal as exc:
            wake_at = getattr(exc, "wake_at", None)
            if isinstance(wake_at, int):
                return self._outcome(header, "slept", start, wake_at=wake_at)
            return self._failed(header, exc, start)
        except BaseException as exc:
            return self._failed(header, exc, start)
        message, _ = self._outcome(
            header, "success", start, result_len=None if data is None else len(data), finished_at=finished_at
        )
        return message, data or b""

    def _failed(self, header, exc, start):
        finished_at = _now_ms()
        error = encode_from_parts(type(exc), exc, exc.__traceback__)
        return self._failure(
            header, error, should_retry(exc, None, header.get("task_name")), _elapsed(start), finished_at
        )

    def _failure(self, header, error, retry, wall, finished_at):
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
        message["finished_at"] = finished_at
        message["error"] = _fit(message, error)
        return message, b""

    def _outcome(self, header, kind, start, result_len=None, wake_at=None, finished_at=None):
        message = {"type": kind, "job_id": header["id"]}
        if kind == "success":
            message["result_len"] = result_len
        message["task_name"] = header["task_name"]
        if kind == "slept":
            message["wake_at"] = wake_at
        message["wall_time_ns"] = _elapsed(start)
        message = _with_lease(message, header)
        message["finished_at"] = _now_ms() if finished_at is None else finished_at
        return message, b""


class InheritedWorkerSteps:
    """The step handle of the worker that started this child: that worker's id as claim owner
    (KESTRO_CLAIM_OWNER), over a store this child opens for itself from the worker's queue settings
    (passed on a descriptor, see _read_step_store), once, when a task first reads it. A store that cannot
    be opened fails the task that read it, which is retried as any failure; the next read tries again. Two
    threads of a task that read it first at the same time may each open one: one is kept, and either
    handle works."""

    def __init__(self, settings):
        self._settings = settings
        self._opened = False
        self._steps = None

    def __call__(self):
        if not self._opened:
            from kestro._kestro import PyQueue

            # One connection: the child runs one job at a time. Nothing to migrate: its worker opened the
            # store already.
            queue = PyQueue(**json.loads(self._settings), workers=1, pool_size=1, auto_migrate=False)
            self._steps = queue.inherited_worker_steps()
            self._opened = True
        return self._steps


def _prepare_call(registry, task_name, payload):
    """The task's body as (function, args, kwargs), or the exception that keeps it from being called (an
    unknown task, a payload of the wrong shape), to be answered as the job's failure once it may start.
    An empty payload (a periodic task registered without arguments enqueues one) calls it with none."""
    try:
        fn = find_task(registry, task_name)
        args, kwargs = payload_arguments(payload, cloudpickle.loads)
    except BaseException as exc:
        return exc
    return fn, args, kwargs


def _now_ms():
    return time.time_ns() // 1_000_000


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


def _parent_gone():
    # Nobody will read an answer, and a job still running here is recovered and run again elsewhere.
    # End now, not after it (nor after the threads its tasks left).
    exit_now(1)


def exit_now(code):
    """Ends the process with `code` once the standard streams are flushed, without waiting for threads
    its tasks left behind. Answers go straight to the protocol's descriptor: they need no flush."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except BaseException:
            pass
    os._exit(code)


def _raise_in_thread(thread_id, exc_type):
    ctypes.pythonapi.PyThreadState_SetAsyncExc(
        ctypes.c_ulong(thread_id), ctypes.py_object(exc_type) if exc_type is not None else None
    )


def _protocol_streams():
    """Moves the protocol off fds 0 and 1, so that task output (print, C libraries) lands on standard
    error and a task reading standard input cannot swallow frames."""
    proto_in = os.dup(0)  # not inheritable
    proto_out = os.dup(1)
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
        write_all(proto_out, encode_frame(message))
    except OSError:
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
    poller.register(proto_in, select.POLLIN)
    return any(events & select.POLLHUP for _, events in poller.poll(0))


# Signals sent to the worker's whole process group: a Ctrl-C in a terminal, and SIGTERM from a service
# manager stopping every process of the service (systemd's default), `kill -TERM -- -PGID` or a shell's
# `kill %1`.
_GROUP_STOPS = (signal.SIGINT, signal.SIGTERM)


def _leave_interrupts_to_parent():
    """The parent stops its children itself, each after its running job has answered, so a stop sent to the
    whole process group does nothing here: no KeyboardInterrupt, no traceback, no job cut short; the
    worker's own handler drains. The child still ends with its parent (_end_with_parent) and on SIGKILL.
    The parent starts the child with these signals blocked, so one that lands before this point waits for
    the handler. A handler that does nothing, rather than an ignored signal, lets the programs a task
    starts have the default again."""
    for signum in _GROUP_STOPS:
        signal.signal(signum, lambda signum, frame: None)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, set(_GROUP_STOPS))


def _read_step_store():
    """The settings of the worker's store, which may hold its password: the parent leaves them on the
    descriptor KESTRO_STEP_STORE_FD names, never in the environment, where /proc/<pid>/environ would show
    them to any process of the user for the child's whole life. Read once and closed before the application
    loads, so that no program a task starts inherits the descriptor either. None when the parent passed
    none (a child started without a claim owner's store)."""
    os.environ.pop("KESTRO_STEP_STORE", None)  # nothing of ours sets it; none is passed on
    fd = os.environ.pop("KESTRO_STEP_STORE_FD", None)
    if fd is None:
        return None
    fd = int(fd)
    chunks = []
    try:
        while chunk := os.read(fd, 65536):
            chunks.append(chunk)
    finally:
        os.close(fd)
    return b"".join(chunks).decode("utf-8") or None


def main(argv):
    app = argv[0] if argv else ""
    step_store = _read_step_store()
    _leave_interrupts_to_parent()
    if step_store:
        context._inherited_worker_steps = InheritedWorkerSteps(step_store)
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
