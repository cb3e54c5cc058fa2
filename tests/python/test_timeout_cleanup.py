"""A task's own cleanup of its time-out runs to its end within its attempt, in the async pool: a sync body
that catches TaskTimeoutError (or runs a finally) and cleans up for 3 s, as does work a marked coroutine
handed to a thread, a marked coroutine whose finally awaits its cleanup, and a coroutine function left unmarked (on a loop of its own in a sync slot) whose
except or finally awaits it; marked and unmarked alike, the cleanup may run in the tasks the coroutine
awaits (create_task, gather), in the async generator it iterates, or in a thread the cleanup hands its
blocking part to. The once-a-second repeat of the time-out reaches none of them while they clean
up; each job ends timed out once, and every step of its cleanup runs in its own job, before the next job
of its slot. A body that swallows the time-out and runs on (in a task it awaits too) still gets it again
every second until it is stopped. (The prefork pool kills its child at the deadline: there is no repeat
there, and no cleanup.)

The time-out lands at the deadline in the work an unmarked coroutine hands to a thread, and in a sync task
that runs an event loop of its own (asyncio.run) waiting in a sleep or a read of a silent socket."""
import asyncio
import os
import socket
import threading
import time

import pytest

import kestro._kestro as k
import kestro.context
from kestro.context import current_job
from kestro.exceptions import TaskTimeoutError

from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
FINISHED = {"complete", "dead", "cancelled"}
SYNC_STEPS = 30  # of 0.1 s: 3 s, three repeats of the time-out
ASYNC_STEPS = 25  # of 0.1 s: 2.5 s
GATHER_FIRST_STEPS = 10
# A gather of thousands, its few slow children first: the look for a child still handling the cancel starts
# from the last one, past the thousands that end at once.
BIG_GATHER = 3000
SLOW_CHILDREN = "abc"
# Seconds: room for every job to start (one that starts late ends "before it started"). The thirty jobs of
# the cleanup test are claimed at once and start one after another, on one interpreter lock; on a
# two-core machine running eight test processes this one gets about a quarter of a core, and the last
# starts took more than 3 s there; a big gather's slow children must have begun before its deadline (one
# not begun is cancelled with no cleanup to run), and 15 s did not always leave that room.
TIMEOUT = 30
# The landing test's four jobs start at once on four slots; their work would run 20 s on its own.
LANDING_TIMEOUT = 3
WORK_SECONDS = 20


def _note(path, text, owner=None):
    if owner is None:
        job = current_job()
        owner = job.id if job else None
    with open(path, "a") as f:
        f.write(f"{owner} {text}\n")


def _busy(path, seconds=3 * TIMEOUT):
    _note(path, "start")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.02)


async def _busy_async(path, seconds=3 * TIMEOUT):
    _note(path, "start")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        await asyncio.sleep(0.02)


def _clean(path, owner=None):
    for i in range(SYNC_STEPS):
        time.sleep(0.1)
        _note(path, f"step {i}", owner)
    _note(path, "cleaned", owner)


async def _clean_async(path, label="", steps=ASYNC_STEPS):
    for i in range(steps):
        await asyncio.sleep(0.1)
        _note(path, f"{label}step {i}")
    _note(path, f"{label}cleaned")


def in_except(path):
    try:
        _busy(path)
    except TaskTimeoutError:
        _clean(path)
        raise


def in_finally(path):
    try:
        _busy(path)
    finally:
        _clean(path)


def in_with(path):
    class Session:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            _clean(path)

    with Session():
        _busy(path)


async def marked_finally(path):
    try:
        await _busy_async(path)
    finally:
        await _clean_async(path)


async def thread_work_except(path):
    """Work a marked coroutine handed to a thread gets the time-out there, and cleans up in its thread."""
    await asyncio.to_thread(in_except, path)


async def unmarked_finally(path):  # left unmarked: on a loop of its own in a sync slot
    try:
        await _busy_async(path)
    finally:
        await _clean_async(path)


async def unmarked_holding(path):
    """Holds its loop in Python code when the deadline comes (TaskTimeoutError lands in it), then awaits
    its cleanup."""
    try:
        _busy(path)
    except TaskTimeoutError:
        await _clean_async(path)
        raise


async def unmarked_leaves_task(path):
    """Leaves a task on its loop that cleans up once cancelled: it too ends within the attempt."""
    async def background():
        try:
            await asyncio.sleep(3 * TIMEOUT)
        finally:
            await _clean_async(path)

    asyncio.get_running_loop().create_task(background())
    await _busy_async(path)


async def _child(path, label, steps=ASYNC_STEPS):
    try:
        await _busy_async(path)
    finally:
        await _clean_async(path, label, steps)


async def _rows(path):
    """An async generator whose finally closes its stream: where the cancel lands as it is iterated."""
    try:
        while True:
            await asyncio.sleep(0.02)
            yield None
    finally:
        await _clean_async(path)


async def in_task(path):
    task = asyncio.create_task(_child(path, ""))
    await task


async def in_gather(path):
    """The gather lets the coroutine go on once the first child ended: the second still cleans up."""
    await asyncio.gather(_child(path, "a ", GATHER_FIRST_STEPS), _child(path, "b "))


async def _one_of_many(path, label=None):
    try:
        await asyncio.sleep(3 * TIMEOUT)
    finally:
        if label is not None:
            await _clean_async(path, label, SYNC_STEPS)


def _big_gather(path, **options):
    _note(path, "start")
    slow = [_one_of_many(path, f"{c} ") for c in SLOW_CHILDREN]
    return asyncio.gather(*slow, *(_one_of_many(path) for _ in range(BIG_GATHER - len(slow))), **options)


async def in_big_gather(path):
    """Its coroutine goes on as the first child ends: the attempt must know every child to wait for."""
    await _big_gather(path)


async def in_big_gather_to_the_end(path):
    """Its coroutine stays in the gather: the repeat must find the slow children cleaning up."""
    await _big_gather(path, return_exceptions=True)


async def in_generator(path):
    _note(path, "start")
    async for _ in _rows(path):
        pass


async def to_thread_in_except(path):
    try:
        await _busy_async(path)
    except asyncio.CancelledError:
        await asyncio.to_thread(_clean, path)
        raise


async def executor_in_finally(path):
    owner = current_job().id  # run_in_executor does not carry the context over
    try:
        await _busy_async(path)
    finally:
        await asyncio.get_running_loop().run_in_executor(None, _clean, path, owner)


def swallows(path):
    """Swallows its time-out three times, each time once its handler is done, and runs on."""
    for _ in range(3):
        try:
            _busy(path)
        except TaskTimeoutError:
            _note(path, "swallowed")
    _busy(path)


async def swallows_async(path):
    for _ in range(3):
        try:
            await _busy_async(path)
        except asyncio.CancelledError:
            _note(path, "swallowed")
    await _busy_async(path)


async def unmarked_swallows(path):  # left unmarked
    for _ in range(3):
        try:
            await _busy_async(path)
        except asyncio.CancelledError:
            _note(path, "swallowed")
    await _busy_async(path)


def own_loop_finally(path):
    """A sync task running an event loop of its own: the time-out ends the loop at the deadline, and
    asyncio.run then cancels the coroutine, whose finally awaits its cleanup."""
    asyncio.run(unmarked_finally(path))


async def swallows_in_task(path):
    """The swallower runs in a task the coroutine awaits: the repeat reaches it there."""
    await asyncio.create_task(unmarked_swallows(path))


def follow(path):
    _note(path, "followed")


def _marked(fn):
    async def marked(path):
        return await fn(path)
    marked._kestro_is_async = True
    return marked


# Coroutine functions that run marked (on the worker's loop) and unmarked (a loop of their own in a sync slot).
BOTH = {"in_task": in_task, "in_gather": in_gather, "in_big_gather": in_big_gather,
        "in_big_gather_to_the_end": in_big_gather_to_the_end, "in_generator": in_generator,
        "to_thread_in_except": to_thread_in_except, "executor_in_finally": executor_in_finally,
        "swallows_in_task": swallows_in_task}

marked_finally._kestro_is_async = True
thread_work_except._kestro_is_async = True
swallows_async._kestro_is_async = True

REGISTRY = {"t.in_except": in_except, "t.in_finally": in_finally, "t.in_with": in_with,
            "t.marked_finally": marked_finally, "t.thread_work_except": thread_work_except,
            "t.unmarked_finally": unmarked_finally,
            "t.unmarked_holding": unmarked_holding, "t.unmarked_leaves_task": unmarked_leaves_task,
            "t.own_loop_finally": own_loop_finally,
            "t.swallows": swallows, "t.swallows_async": swallows_async, "t.unmarked_swallows": unmarked_swallows,
            "t.follow": follow}
for _name, _fn in BOTH.items():
    REGISTRY[f"t.marked_{_name}"] = _marked(_fn)
    REGISTRY[f"t.unmarked_{_name}"] = _fn

# task -> the steps its notes show, in order (the job's own id on each).
CLEANUPS = {
    "t.in_except": ["start"] + [f"step {i}" for i in range(SYNC_STEPS)] + ["cleaned"],
    "t.in_finally": ["start"] + [f"step {i}" for i in range(SYNC_STEPS)] + ["cleaned"],
    "t.in_with": ["start"] + [f"step {i}" for i in range(SYNC_STEPS)] + ["cleaned"],
    "t.marked_finally": ["start"] + [f"step {i}" for i in range(ASYNC_STEPS)] + ["cleaned"],
    "t.thread_work_except": ["start"] + [f"step {i}" for i in range(SYNC_STEPS)] + ["cleaned"],
    "t.unmarked_finally": ["start"] + [f"step {i}" for i in range(ASYNC_STEPS)] + ["cleaned"],
    "t.unmarked_holding": ["start"] + [f"step {i}" for i in range(ASYNC_STEPS)] + ["cleaned"],
    "t.unmarked_leaves_task": ["start"] + [f"step {i}" for i in range(ASYNC_STEPS)] + ["cleaned"],
    "t.own_loop_finally": ["start"] + [f"step {i}" for i in range(ASYNC_STEPS)] + ["cleaned"],
}
for _kind in ("marked", "unmarked"):
    CLEANUPS.update({
        f"t.{_kind}_in_task": ["start"] + [f"step {i}" for i in range(ASYNC_STEPS)] + ["cleaned"],
        # Each child's notes in order; the two children's interleave.
        f"t.{_kind}_in_gather": ["start", "start"] + [f"a step {i}" for i in range(GATHER_FIRST_STEPS)]
        + ["a cleaned"] + [f"b step {i}" for i in range(ASYNC_STEPS)] + ["b cleaned"],
        **{f"t.{_kind}_{name}": ["start"] + [f"{c} {text}" for c in SLOW_CHILDREN
                                             for text in [f"step {i}" for i in range(SYNC_STEPS)] + ["cleaned"]]
           for name in ("in_big_gather", "in_big_gather_to_the_end")},
        f"t.{_kind}_in_generator": ["start"] + [f"step {i}" for i in range(ASYNC_STEPS)] + ["cleaned"],
        f"t.{_kind}_to_thread_in_except": ["start"] + [f"step {i}" for i in range(SYNC_STEPS)] + ["cleaned"],
        f"t.{_kind}_executor_in_finally": ["start"] + [f"step {i}" for i in range(SYNC_STEPS)] + ["cleaned"],
    })
SWALLOWERS = ("t.swallows", "t.swallows_async", "t.unmarked_swallows", "t.marked_swallows_in_task",
              "t.unmarked_swallows_in_task")
MARKED = {t for t, fn in REGISTRY.items() if getattr(fn, "_kestro_is_async", False)}


def _in_order(steps):
    """The notes of interleaving children in a fixed order (each child's own kept)."""
    return sorted(steps, key=lambda text: text[0] if text[1:2] == " " else "")


class Hooks:
    def __init__(self):
        self.calls = []

    def on_timeout(self, ctx):
        self.calls.append(("on_timeout", ctx.id))

    def on_dead_letter(self, ctx, error):
        self.calls.append(("on_dead_letter", ctx.id))


class QueueRef:
    def __init__(self, hooks):
        self.events = []
        self.hooks = hooks
        self._task_retry_filters = {}

    def _emit_event(self, event_type, data):
        self.events.append((event_type, data))

    def _get_middleware_chain(self, task_name):
        return [self.hooks]

    def _deserialize_payload(self, task_name, data):
        import cloudpickle
        return cloudpickle.loads(data)

    def _serialize_result(self, task_name, value):
        import cloudpickle
        return cloudpickle.dumps(value)


def _payload(*args):
    import cloudpickle
    return cloudpickle.dumps((args, None))


def _notes(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split(" ", 1) for line in f]


def test_a_timed_out_tasks_cleanup_runs_to_its_end_in_its_attempt(store, tmp_path, monkeypatch):
    hooks = Hooks()
    monkeypatch.setattr(kestro.context, "_queue_ref", QueueRef(hooks))
    tasks = list(CLEANUPS) + list(SWALLOWERS)
    sync = [t for t in tasks if t not in MARKED]
    # One sync slot per sync case, and a job behind each that its slot runs next: no code of the timed-out
    # job may run in it.
    q = store.queue(workers=len(sync), scheduler_poll_interval_ms=20)
    paths = {t: str(tmp_path / t) for t in tasks}
    jobs = {t: q.enqueue(t, _payload(paths[t]), timeout=TIMEOUT, max_retries=0, priority=10).id for t in tasks}
    followers = [q.enqueue("t.follow", _payload(str(tmp_path / f"follow{n}")), priority=0).id
                 for n in range(len(sync))]
    # Marks each note with the moment the job's slot had moved on: no cleanup note may come after it.
    ended_at = {}

    def watch():
        try:
            deadline = time.monotonic() + TIMEOUT + 75
            while time.monotonic() < deadline:
                for t, i in jobs.items():
                    if t not in ended_at and q.get_job(i).status in FINISHED:
                        ended_at[t] = len(_notes(paths[t]))
                if len(ended_at) == len(jobs) and all(q.get_job(i).status in FINISHED for i in followers):
                    break
                time.sleep(0.02)
        finally:
            q.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    q.run_worker(REGISTRY, [])
    watcher.join()
    time.sleep(0.5)  # a cleanup cut short and finalized later would write now

    failures = []
    for t, job_id in jobs.items():
        job = q.get_job(job_id)
        if (job.status, job.error) != ("dead", f"job timed out after {TIMEOUT * 1000}ms"):
            failures.append(f"{t}: {job.status} {job.error!r}")
        if hooks.calls.count(("on_timeout", job_id)) != 1:
            failures.append(f"{t}: on_timeout {hooks.calls.count(('on_timeout', job_id))} times")
        notes = _notes(paths[t])
        if any(owner != job_id for owner, _ in notes):
            failures.append(f"{t}: notes made outside its job: {notes}")
        steps = [text for _, text in notes]
        if t in CLEANUPS:
            if _in_order(steps) != CLEANUPS[t]:
                failures.append(f"{t}: cleanup steps {steps}")
            if ended_at.get(t) != len(notes):
                failures.append(f"{t}: {len(notes) - ended_at.get(t, 0)} notes after its job ended")
        else:
            # Every swallowed time-out was followed by another a second or so later, and the fourth stopped it.
            if steps != ["start", "swallowed"] * 3 + ["start"]:
                failures.append(f"{t}: swallower's notes {steps}")
    assert not failures, failures
    assert all(q.get_job(i).status == "complete" for i in followers)


def _spin(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.02)


# path -> when the work of the landing test's job at `path` ended (its worker runs in this process).
ENDS = {}


def _ends(path):
    """Notes when the work ended, however it did: the moment its time-out landed."""
    class Ends:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            ENDS[path] = time.time()

    return Ends()


async def thread_work(path):  # left unmarked
    with _ends(path):
        await asyncio.to_thread(_busy, path, WORK_SECONDS)


async def executor_work(path):  # left unmarked
    with _ends(path):
        await asyncio.get_running_loop().run_in_executor(None, _spin, WORK_SECONDS)


def own_loop_sleeps(path):
    """A sync task running an event loop of its own that waits in a sleep."""
    with _ends(path):
        asyncio.run(asyncio.sleep(WORK_SECONDS))


def own_loop_reads(path, port):
    """A sync task running an event loop of its own that waits on a socket that never sends."""
    async def main():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            await reader.read(1)
        finally:
            writer.close()

    with _ends(path):
        asyncio.run(main())


LATE = {"t.thread_work": thread_work, "t.executor_work": executor_work, "t.own_loop_sleeps": own_loop_sleeps,
        "t.own_loop_reads": own_loop_reads}


# How soon after its deadline the work must have ended: the deadline is looked for on the clock and the
# time-out raised at once (its first repeat comes a second later). A loaded machine adds what it held this
# process's threads back by meanwhile, twice over.
LANDS_WITHIN = 1.5


def test_a_time_out_lands_at_the_deadline_in_thread_work_and_in_a_tasks_own_loop(store, tmp_path, monkeypatch,
                                                                                 machine_lag):
    monkeypatch.setattr(kestro.context, "_queue_ref", QueueRef(Hooks()))
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # connections are taken by the kernel and never written to
    q = store.queue(workers=len(LATE), scheduler_poll_interval_ms=20)
    paths = {t: str(tmp_path / t) for t in LATE}
    jobs = {t: q.enqueue(t, _payload(*((paths[t], silent.getsockname()[1]) if t == "t.own_loop_reads" else (paths[t],))),
                         timeout=LANDING_TIMEOUT, max_retries=0).id for t in LATE}

    def watch():
        try:
            deadline = time.monotonic() + LANDING_TIMEOUT + WORK_SECONDS
            while time.monotonic() < deadline and not all(q.get_job(i).status in FINISHED for i in jobs.values()):
                time.sleep(0.05)
        finally:
            q.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        q.run_worker(LATE, [])
    finally:
        watcher.join()
        silent.close()
    failures = []
    for t, job_id in jobs.items():
        job = q.get_job(job_id)
        if (job.status, job.error) != ("dead", f"job timed out after {LANDING_TIMEOUT * 1000}ms"):
            failures.append(f"{t}: {job.status} {job.error!r}")
            continue
        # The deadline counts from the claim (started_at). Where the work's end went unnoted, its outcome's
        # writing is the latest it can have been.
        late = ENDS.get(paths[t], job.completed_at / 1000) - (job.started_at / 1000 + LANDING_TIMEOUT)
        if late > LANDS_WITHIN + 2 * machine_lag.worst:
            failures.append(f"{t}: ended {late:.1f} s past its deadline (this process was held back up to "
                            f"{machine_lag.worst:.1f} s meanwhile)")
    assert not failures, failures


async def _cleaning(started):
    """Runs until cancelled, then sits in its finally: handling the cancel."""
    try:
        started.set()
        await asyncio.sleep(60)
    finally:
        await asyncio.sleep(60)


async def _running_on():
    """Swallows its cancel and runs on: pending, and handling nothing."""
    try:
        await asyncio.sleep(60)
    except asyncio.CancelledError:
        pass
    await asyncio.sleep(60)


async def _settle():
    for _ in range(5):
        await asyncio.sleep(0)


async def _in_cleanup_at_the_front():
    started = asyncio.Event()
    job = asyncio.ensure_future(asyncio.gather(_cleaning(started), *(asyncio.sleep(60) for _ in range(MANY)),
                                               return_exceptions=True))
    await started.wait()
    job.cancel()
    await _settle()
    return job


async def _all_running():
    job = asyncio.ensure_future(asyncio.gather(*(asyncio.sleep(60) for _ in range(MANY))))
    await _settle()
    return job


async def _in_cleanup_behind_a_gather_that_ended():
    """The inner gather ended at its first cancelled child; its other child still cleans up."""
    started = asyncio.Event()
    inner = asyncio.gather(_cleaning(started), asyncio.sleep(60))
    job = asyncio.ensure_future(asyncio.gather(inner, _running_on(), *(asyncio.sleep(60) for _ in range(MANY)),
                                               return_exceptions=True))
    await started.wait()
    job.cancel()
    await _settle()
    assert inner.done() and not job.done()
    return job


MANY = 10_000


@pytest.mark.parametrize("make, handling, awaited", [
    (_in_cleanup_at_the_front, True, 1),
    (_all_running, False, MANY),
    (_in_cleanup_behind_a_gather_that_ended, True, 2),
])
def test_what_a_job_awaits_is_seen_whatever_the_size_of_its_gather(make, handling, awaited):
    """The look at what a job awaits (is it handling its cancel, which tasks to wait for) reaches every child
    of a gather still running, past thousands of others, done or running."""
    async def main():
        job = await make()
        try:
            return k._handling(job, (asyncio.CancelledError,)), len(k._awaited_tasks(job))
        finally:
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()
            await asyncio.gather(job, return_exceptions=True)

    assert asyncio.run(main()) == (handling, awaited)


# A loop kept busy in its own machinery: thousands of tasks that keep waking (each step ends in call_soon),
# or gathers of short tasks one after another (each end schedules its gather's wakeup). The thread is in
# asyncio's code nearly all the time the deadline comes; the time-out must reach the coroutine all the
# same, lose no wakeup, and leave the cleanup of the coroutine and of every child to run to its end.
CHURN = 2000
CHURN_TIMEOUT = 3
CHURN_CLEAN_STEPS = 5  # of 0.1 s
# path -> how many children ran their finally
CHURN_ENDED = {}


async def _churn_child(path):
    try:
        while True:
            await asyncio.sleep(0)
    finally:
        CHURN_ENDED[path] = CHURN_ENDED.get(path, 0) + 1


async def _short_child(path):
    try:
        await asyncio.sleep(0)
    finally:
        CHURN_ENDED[path] = CHURN_ENDED.get(path, 0) + 1


async def children_waking(path):  # left unmarked
    _note(path, "start")
    try:
        await asyncio.gather(*(_churn_child(path) for _ in range(CHURN)))
    finally:
        await _clean_async(path, steps=CHURN_CLEAN_STEPS)


async def gathers_ending(path):  # left unmarked
    _note(path, "start")
    try:
        while True:
            await asyncio.gather(*(_short_child(path) for _ in range(CHURN)))
    finally:
        await _clean_async(path, steps=CHURN_CLEAN_STEPS)


def own_loop_children_waking(path):
    asyncio.run(children_waking(path))


CHURNING = {"t.children_waking": children_waking, "t.gathers_ending": gathers_ending,
            "t.own_loop_children_waking": own_loop_children_waking}


@pytest.mark.parametrize("task", sorted(CHURNING))
def test_a_time_out_reaches_a_loop_busy_in_its_own_machinery_and_loses_no_wakeup(store, tmp_path, monkeypatch,
                                                                                machine_lag, task):
    hooks = Hooks()
    monkeypatch.setattr(kestro.context, "_queue_ref", QueueRef(hooks))
    q = store.queue(workers=1, scheduler_poll_interval_ms=20)
    path = str(tmp_path / "notes")
    job_id = q.enqueue(task, _payload(path), timeout=CHURN_TIMEOUT, max_retries=0).id
    ended = {}
    # A lost wakeup leaves the attempt running for ever: the wait is bounded well past what it takes.
    give_up = CHURN_TIMEOUT + 60

    def watch():
        try:
            deadline = time.monotonic() + give_up
            while time.monotonic() < deadline:
                if q.get_job(job_id).status in FINISHED:
                    ended["children"] = CHURN_ENDED.get(path, 0)
                    ended["notes"] = len(_notes(path))
                    break
                time.sleep(0.02)
        finally:
            q.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    q.run_worker(CHURNING, [])
    watcher.join()
    job = q.get_job(job_id)
    assert (job.status, job.error) == ("dead", f"job timed out after {CHURN_TIMEOUT * 1000}ms"), \
        f"{job.status} {job.error!r} (notes {_notes(path)})"
    assert hooks.calls.count(("on_timeout", job_id)) == 1
    steps = [text for _, text in _notes(path)]
    assert steps == ["start"] + [f"step {i}" for i in range(CHURN_CLEAN_STEPS)] + ["cleaned"]
    assert ended["notes"] == len(steps), "cleanup notes after the job ended"
    # Every child still on the loop ran its finally within the attempt (the gathers that ended, all of theirs).
    assert ended["children"] >= CHURN and ended["children"] == CHURN_ENDED[path]
    # Lands at once (or at a look soon after that finds the coroutine's code), then the cleanup's steps.
    late = job.completed_at / 1000 - (job.started_at / 1000 + CHURN_TIMEOUT)
    assert late < LANDS_WITHIN + CHURN_CLEAN_STEPS * 0.1 + 5 + 2 * machine_lag.worst, \
        f"ended {late:.1f} s past its deadline (this process was held back up to {machine_lag.worst:.1f} s)"
