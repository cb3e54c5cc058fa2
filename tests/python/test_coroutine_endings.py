"""Every way a coroutine attempt can end, on a real worker process of the default pool, and what each
ending leaves in the store: the first table of kestro/endings_and_stops.md, one row per job, all rows in
one worker run per store so that they share its waits. The rows where the loop ends under the attempt (a
task it left running calls sys.exit(), its result's pickling raises SystemExit) stop the worker: they are
tests/python/test_loop_died.py's."""
import os
import signal
import subprocess

import cloudpickle
import pytest

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

APP = r'''
import asyncio, os, sys, threading, time
from kestro.context import current_job
from kestro.exceptions import TaskCancelledError
from kestro.steps.errors import StepSleepSignal

MARKS = os.environ["ENDINGS_MARKS"]


async def returns():
    return "done"


async def raises():
    raise ValueError("broken")


async def cancels():
    raise TaskCancelledError()


async def sleeps():
    job = current_job()
    steps = job.worker_steps.open_step_session(job.id, job.retry_count)
    raise StepSleepSignal(steps.sleep_for(3_600_000).wake_at)


async def own_cancel():
    raise asyncio.CancelledError("its own")


async def waits(then):
    """Waits to be cancelled; then re-raises the cancel, or swallows it and returns."""
    job = current_job()
    open(os.path.join(MARKS, f"{job.id}-{job.retry_count}"), "w").close()
    try:
        await asyncio.sleep(600)
    except asyncio.CancelledError:
        if then == "raise":
            raise
    return "swallowed"


async def blocks_loop(seconds):
    time.sleep(seconds)  # the deadline's timer cannot run meanwhile
    return "late"


async def raises_generator_exit():
    raise GeneratorExit


async def exits(code):
    sys.exit(code)


async def interrupts():
    raise KeyboardInterrupt


class SlowToPickle:
    def __reduce__(self):
        time.sleep(1.5)  # on the loop's thread, after the call ended
        return (str, ("pickled",))


async def result_pickled_late():
    return SlowToPickle()


LOADS = {}
LOAD_ASKED = {}


def load_asked(name):
    return LOAD_ASKED.setdefault(name, asyncio.Event())


async def load():
    await asyncio.sleep(4)  # past its asker's deadline, even on a loop other rows block for a while
    return "loaded"


async def asks_for_a_shared_load(name, shielded):
    """Starts a load that other jobs await too, and awaits it past its own deadline."""
    LOADS[name] = asyncio.ensure_future(load())
    load_asked(name).set()
    await (asyncio.shield(LOADS[name]) if shielded else LOADS[name])


async def awaits_the_asked_load(name):
    await load_asked(name).wait()
    return await LOADS[name]


async def work_started(fn, *args):
    """fn handed to the loop's default executor; its future once it runs in a thread."""
    loop = asyncio.get_running_loop()
    started = asyncio.Event()

    def run():
        loop.call_soon_threadsafe(started.set)
        return fn(*args)

    future = loop.run_in_executor(None, run)
    await started.wait()
    return future


# More work than the default executor has threads (32 at most): work handed over after it waits for one.
EVERY_THREAD = 40
WAITING = asyncio.Event()
SHARED = {}


async def fails_then_cancelled(by):
    """Fails while its work runs in a thread; as it waits for that work, a cancel that is not the stop's
    reaches it: one it set up for itself, or another job's cancel of every task on the loop. The work
    returns only once that cancel has reached it."""
    release = threading.Event()
    await work_started(release.wait, 30)
    if by == "itself":
        me = asyncio.current_task()
        loop = asyncio.get_running_loop()

        def cancel():
            me.cancel()
            loop.call_soon(release.set)  # after the cancelled task's step

        loop.call_later(0.1, cancel)
    else:
        SHARED["work"] = release
        WAITING.set()
    raise ValueError("failed beside its work")


async def cancels_every_task():
    """Shutdown code copied into a task: every other task on the loop cancelled."""
    await WAITING.wait()
    for task in asyncio.all_tasks():
        if task is not asyncio.current_task():
            task.cancel()
    asyncio.get_running_loop().call_soon(SHARED["work"].set)  # after the cancelled tasks' steps
    return "done"


LOAD_REQUESTED = asyncio.Event()


async def loads_once_then_fails():
    """Asks for the shared load behind work that holds every thread, and fails before the load started."""
    loop = asyncio.get_running_loop()
    release = threading.Event()
    for _ in range(EVERY_THREAD):
        loop.run_in_executor(None, release.wait, 30)
    SHARED["load"] = loop.run_in_executor(None, lambda: "loaded")
    SHARED["release"] = release
    LOAD_REQUESTED.set()
    raise ValueError("failed before its load ran")


async def awaits_the_load():
    await LOAD_REQUESTED.wait()
    SHARED["release"].set()
    return await SHARED["load"]


THREADS_HELD = asyncio.Event()
HANDED_OVER = asyncio.Event()


def held_until_released():
    release = os.path.join(MARKS, "release")
    end = time.monotonic() + 120
    while not os.path.exists(release) and time.monotonic() < end:
        time.sleep(0.05)


async def holds_every_thread():
    """Holds every thread of the default executor until the test releases them, then awaits the work
    its neighbour handed over behind them."""
    loop = asyncio.get_running_loop()
    held = [loop.run_in_executor(None, held_until_released) for _ in range(EVERY_THREAD)]
    THREADS_HELD.set()
    await HANDED_OVER.wait()
    await asyncio.gather(*held, SHARED["behind"])


async def hands_over_behind_held_threads():
    """Hands work over behind held threads, then waits for its deadline."""
    await THREADS_HELD.wait()
    SHARED["behind"] = asyncio.get_running_loop().run_in_executor(
        None, lambda: open(os.path.join(MARKS, "called"), "w").close())
    HANDED_OVER.set()
    await asyncio.sleep(600)


task_registry = {}
for f in (returns, raises, cancels, sleeps, own_cancel, waits, blocks_loop, raises_generator_exit, exits,
          interrupts, result_pickled_late, asks_for_a_shared_load, awaits_the_asked_load, fails_then_cancelled, cancels_every_task, loads_once_then_fails, awaits_the_load, holds_every_thread,
          hands_over_behind_held_threads):
    f._kestro_is_async = True
    task_registry[f"t.{f.__name__}"] = f
'''

WORKER = r'''
import signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from endingsapp import task_registry

q = k.PyQueue(**eval(sys.argv[2]), workers=1, scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], worker_id="endings", drain_timeout_secs=1)
'''

TIMED_OUT = "job timed out after 1000ms"

# name: (task, args (or the raw payload), enqueue options, what is left in the store: status, retry_count, errors (each error
# holds its text), claimed by the stopped worker). Every ending is reported once: a failure stores one
# error per attempt, and a job that fails retries only as max_retries says. The stop's cancel stores
# nothing, whatever the coroutine did with it: the job stays running, claimed by the stopped worker, for
# the store's recovery to take over.
ENDINGS = {
    "return": ("t.returns", (), {}, ("complete", 0, [], False)),
    # Raw bytes stand for the payload itself.
    "ended before its body": ("t.returns", b"not a pickle", {"max_retries": 0},
                              ("dead", 0, ["UnpicklingError"], False)),
    "raise": ("t.raises", (), {"max_retries": 0}, ("dead", 0, ["ValueError: broken"], False)),
    "TaskCancelledError": ("t.cancels", (), {}, ("cancelled", 0, [], False)),
    "step sleep": ("t.sleeps", (), {}, ("pending", 0, [], False)),
    "its own CancelledError": ("t.own_cancel", (), {"max_retries": 1},
                               ("dead", 1, ["CancelledError: its own"] * 2, False)),
    "deadline's cancel, re-raised": ("t.waits", ("raise",), {"timeout": 1, "max_retries": 0},
                                     ("dead", 0, [TIMED_OUT], False)),
    "deadline's cancel, swallowed": ("t.waits", ("swallow",), {"timeout": 1, "max_retries": 0},
                                     ("dead", 0, [TIMED_OUT], False)),
    "past the deadline, loop blocked": ("t.blocks_loop", (1.5,), {"timeout": 1, "max_retries": 0},
                                        ("dead", 0, [TIMED_OUT], False)),
    "raised GeneratorExit": ("t.raises_generator_exit", (), {"max_retries": 1},
                             ("dead", 1, ["GeneratorExit"] * 2, False)),
    # The job's own body ending the process's way is its failure; only a task it left running ends the loop.
    "sys.exit() in its body": ("t.exits", (3,), {"max_retries": 0}, ("dead", 0, ["SystemExit: 3"], False)),
    "KeyboardInterrupt in its body": ("t.interrupts", (), {"max_retries": 0},
                                      ("dead", 0, ["KeyboardInterrupt"], False)),
    # Its result's pickling (blocking the loop) is the attempt's too: ending past the deadline, it times it out.
    "result pickled past the deadline": ("t.result_pickled_late", (), {"timeout": 1, "max_retries": 0},
                                         ("dead", 0, [TIMED_OUT], False)),
    # The deadline's cancel cancels the future the coroutine awaits, as asyncio does: a shared one is kept
    # from it with asyncio.shield.
    "deadline's cancel, awaiting a shared load": ("t.asks_for_a_shared_load", ("plain", False),
                                                  {"timeout": 1, "max_retries": 0}, ("dead", 0, [TIMED_OUT], False)),
    "awaits the shared load that cancel cancelled": ("t.awaits_the_asked_load", ("plain",), {"max_retries": 0},
                                                     ("dead", 0, ["CancelledError"], False)),
    "deadline's cancel, awaiting a shared load through asyncio.shield": (
        "t.asks_for_a_shared_load", ("shielded", True), {"timeout": 1, "max_retries": 0},
        ("dead", 0, [TIMED_OUT], False)),
    "awaits the shielded shared load": ("t.awaits_the_asked_load", ("shielded",), {"max_retries": 0},
                                        ("complete", 0, [], False)),
    # Once the ending is decided, only the stop's cancel takes it away.
    "failed, its own late cancel while it waits for its work": (
        "t.fails_then_cancelled", ("itself",), {"max_retries": 0},
        ("dead", 0, ["ValueError: failed beside its work"], False)),
    "failed, every task cancelled while it waits for its work": (
        "t.fails_then_cancelled", ("others",), {"max_retries": 0},
        ("dead", 0, ["ValueError: failed beside its work"], False)),
    "cancels every task on the loop": ("t.cancels_every_task", (), {}, ("complete", 0, [], False)),
    # Work handed to threads is never cancelled: a shared future stays the others'.
    "failed before the shared load it asked for ran": (
        "t.loads_once_then_fails", (), {"max_retries": 0},
        ("dead", 0, ["ValueError: failed before its load ran"], False)),
    "awaits the shared load": ("t.awaits_the_load", (), {"max_retries": 0}, ("complete", 0, [], False)),
    "awaits the shared load too": ("t.awaits_the_load", (), {"max_retries": 0}, ("complete", 0, [], False)),
    # Its report does not wait for work still queued at its deadline, which then never calls its function:
    # its future raises the time-out for whoever awaits it.
    "timed out, its work not started at the deadline": (
        "t.hands_over_behind_held_threads", (), {"timeout": 2, "max_retries": 0},
        ("dead", 0, ["job timed out after 2000ms"], False)),
    "holds every thread until released": ("t.holds_every_thread", (), {"max_retries": 0},
                                          ("dead", 0, ["TaskTimeoutError: job timed out after 2000ms"], False)),
    "stop's cancel, re-raised": ("t.waits", ("raise",), {}, ("running", 0, [], True)),
    "stop's cancel, swallowed": ("t.waits", ("swallow",), {}, ("running", 0, [], True)),
}
LEFT_TO_THE_STOP = [name for name, row in ENDINGS.items() if row[3][0] == "running"]
# Rows that would disturb the others run after them, a group at a time, each once the rows before it are
# stored; the rows the stop cuts short come last.
LATER = [
    ["failed, every task cancelled while it waits for its work", "cancels every task on the loop"],
    # A loop blocked by another row could hold their starts past their deadlines.
    ["deadline's cancel, awaiting a shared load", "awaits the shared load that cancel cancelled",
     "deadline's cancel, awaiting a shared load through asyncio.shield", "awaits the shielded shared load"],
    ["result pickled past the deadline"],
    ["timed out, its work not started at the deadline", "holds every thread until released"],
]
# Its threads are released only once the rest of its group is stored: that rest must not wait for them.
HELD = "holds every thread until released"
GROUPS = [[name for name in ENDINGS if name not in LEFT_TO_THE_STOP and not any(name in g for g in LATER)],
          *LATER, LEFT_TO_THE_STOP]


def test_every_coroutine_ending_is_reported_once_as_the_table_says(store, tmp_path):
    (tmp_path / "endingsapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    marks = tmp_path / "marks"
    marks.mkdir()
    q = store.queue()
    ids = {}

    def enqueue(group):
        for name in group:
            task, args, options, _ = ENDINGS[name]
            payload = args if isinstance(args, bytes) else cloudpickle.dumps((args, None))
            ids[name] = q.enqueue(task, payload, **options).id

    def settled(names):
        return lambda: all(q.get_job(ids[name]).status == ENDINGS[name][3][0] for name in names)

    env = dict(os.environ, PYTHONPATH=ROOT, ENDINGS_MARKS=str(marks))
    log = tmp_path / "worker.log"
    worker = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs)],
                              stdout=open(log, "ab"), stderr=subprocess.STDOUT, env=env)
    try:
        for group in GROUPS[:-1]:
            enqueue(group)
            wait_for(settled([name for name in group if name != HELD]), f"these endings to be stored: {group}", 60)
            if HELD in group:
                (marks / "release").touch()
                wait_for(settled([HELD]), "the held threads' job to be stored", 60)
        enqueue(LEFT_TO_THE_STOP)
        wait_for(lambda: all((marks / f"{ids[name]}-0").exists() for name in LEFT_TO_THE_STOP),
                 "the jobs the stop cuts short to run", 30)
    finally:
        worker.send_signal(signal.SIGTERM)
        try:
            code = worker.wait(timeout=60)
        finally:
            worker.kill()
    assert code == 0, log.read_text()

    seen = {}
    for name, (_, _, _, (status, retry_count, errors, claimed)) in ENDINGS.items():
        job = q.get_job(ids[name])
        stored = [e["error"] for e in q.get_job_errors(ids[name])]
        seen[name] = (job.status, job.retry_count, len(stored), ids[name] in store.claimed_ids())
        assert seen[name] == (status, retry_count, len(errors), claimed), (name, seen[name], log.read_text())
        for text, error in zip(errors, stored):
            assert text in error, (name, stored)
    assert not (marks / "called").exists(), "work still queued at its attempt's deadline called its function"
