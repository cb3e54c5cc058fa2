"""No job runs twice at once across a stop. Work the stop cannot end (a coroutine's asyncio.to_thread work
in one blocking call, a sync task the stop gave up on, a coroutine blocking the loop past the stop's wait
and join) goes on in the stopped worker's process: while it
runs the worker keeps its registry row, so another worker takes the job over only once that work has
returned, or 30 s after the last stamp of a process that exited. The stop interrupts the thread work
(CancelledError, as a deadline raises its time-out), run_worker returns within its bounds, and the process
can exit at once. Each worker runs in a process of its own; the cases of one store run side by side."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import pytest

import kestro._kestro as k
from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRAIN = 1
# What a loaded two-core machine may add to a bound: starting a process, a store call, a slow turn.
SLACK = 8
# How long the work a stop cannot end runs on after its start: well past the stop's return.
WORK_SECONDS = 14

APP = '''
import asyncio, os, time
from kestro.context import current_job

LOGS = os.environ["WORK_LOGS"]
WHO = os.environ["WORKER_NAME"]


def stamp(case, what, extra=""):
    # The stop's CancelledError may land anywhere in here: the line is written all the same (at worst twice).
    line = f"{what} {WHO} {time.time()} {extra}\\n".encode()
    while True:
        try:
            fd = os.open(os.path.join(LOGS, case), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                os.write(fd, line)
            finally:
                os.close(fd)
            return
        except asyncio.CancelledError:
            continue


def blocking(case, seconds):
    stamp(case, "start")
    try:
        time.sleep(seconds)  # one C call: nothing interrupts it
    finally:
        stamp(case, "end")


def interruptible(case, seconds):
    stamp(case, "start")
    until = time.monotonic() + seconds
    try:
        while time.monotonic() < until:
            time.sleep(0.05)
    except BaseException as e:
        stamp(case, "end", type(e).__name__)
        raise
    stamp(case, "end", "returned")


async def hands_over(case, kind, seconds):
    await asyncio.to_thread(blocking if kind == "blocking" else interruptible, case, seconds)


async def blocks_loop(case, seconds):
    # On the loop's thread: the stop's cancel cannot reach it, and the stop lets the loop go. The run of a
    # worker that took the job over need not block.
    stamp(case, "start")
    try:
        time.sleep(seconds if current_job().retry_count == 0 else 0)
    finally:
        stamp(case, "end")


hands_over._kestro_is_async = True
blocks_loop._kestro_is_async = True

task_registry = {"w.hands_over": hands_over, "w.sync": blocking, "w.blocks_loop": blocks_loop}
'''

WORKER = '''
import json, os, signal, sys, threading, time
sys.path.insert(0, {root!r})
import kestro._kestro as k

case = json.loads(sys.argv[1])
sys.path.insert(0, case["app_dir"])
import workapp

q = k.PyQueue(**case["store"], workers=case["workers"], scheduler_poll_interval_ms=20, scheduler_reap_interval=5)
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
if case["stop"] == "shutdown":
    def stop_on_request():
        while not os.path.exists(case["stop_mark"]):
            time.sleep(0.01)
        q.request_shutdown()
    threading.Thread(target=stop_on_request, daemon=True).start()
try:
    q.run_worker(workapp.task_registry, [], queues=case["queues"], worker_id=case["worker_id"],
                 drain_timeout_secs={drain})
    print("returned", time.time(), "none", flush=True)
except BaseException as e:
    print("returned", time.time(), type(e).__name__, flush=True)
if case["after"] == "stay":
    time.sleep(600)  # the process lives on; the test ends it
# Otherwise the interpreter's own exit, with the work still running in its threads.
'''

# (case, task, args, how A is stopped, what A's process does once run_worker has returned)
CASES = [
    ("blocking-stays", "w.hands_over", ("blocking", WORK_SECONDS), "shutdown", "stay"),
    ("blocking-exits", "w.hands_over", ("blocking", 60), "sigterm", "exit"),
    ("interrupted", "w.hands_over", ("interruptible", 60), "ctrl-c", "stay"),
    ("sync-stays", "w.sync", (WORK_SECONDS,), "shutdown", "stay"),
    ("blocked-loop-stays", "w.blocks_loop", (WORK_SECONDS,), "shutdown", "stay"),
]
# The cases whose work outlives run_worker in a process that lives on.
STAYS = ("blocking-stays", "sync-stays", "blocked-loop-stays")


def read_log(path):
    """(what, who, at, extra) of each line written so far."""
    if not os.path.exists(path):
        return []
    out = []
    for line in open(path).read().splitlines():
        what, who, at, *extra = line.split()
        out.append((what, who, float(at), extra[0] if extra else ""))
    return out


def first(log, what, who):
    return next((at for w, o, at, _ in log if w == what and o == who), None)


class Worker:
    def __init__(self, tmp_path, store, name, worker_id, queues, stop, after, workers=1):
        self.name = name
        self.stop_mark = tmp_path / f"stop-{name}"
        case = {"store": store.kwargs, "queues": queues, "worker_id": worker_id, "stop": stop, "after": after,
                "app_dir": str(tmp_path), "stop_mark": str(self.stop_mark), "workers": workers}
        env = dict(os.environ, WORK_LOGS=str(tmp_path / "logs"), WORKER_NAME=name, PYTHONPATH=ROOT)
        self.stop_kind = stop
        self.proc = subprocess.Popen([sys.executable, str(tmp_path / "worker.py"), json.dumps(case)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.exited_at = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.split())
        self.proc.wait()
        self.exited_at = time.time()

    def send_stop(self):
        if self.stop_kind == "shutdown":
            self.stop_mark.touch()
        else:
            self.proc.send_signal(signal.SIGTERM if self.stop_kind == "sigterm" else signal.SIGINT)
        return time.time()

    def returned(self):
        """(when, what it raised) once run_worker has returned."""
        got = next((line for line in self.lines if line[0] == "returned"), None)
        return (float(got[1]), got[2]) if got else None

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        return self.proc.stderr.read()


def payload(*args):
    return cloudpickle.dumps((args, None))


def test_a_stopped_workers_work_keeps_its_job_until_it_returns(store, tmp_path):
    (tmp_path / "workapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(textwrap.dedent(WORKER).format(root=ROOT, drain=DRAIN))
    (tmp_path / "logs").mkdir()
    q = store.queue()
    jobs = {name: q.enqueue(task, payload(name, *args), queue=name, max_retries=3).id
            for name, task, args, _, _ in CASES}
    a = {name: Worker(tmp_path, store, "A", f"a-{name}", [name], stop, after) for name, _, _, stop, after in CASES}
    b = None
    logs = {name: str(tmp_path / "logs" / name) for name in jobs}
    try:
        wait_for(lambda: all(first(read_log(logs[n]), "start", "A") for n in jobs)
                 or any(w.proc.poll() is not None for w in a.values()), "every case's work to start", 60)
        assert all(w.proc.poll() is None for w in a.values()), {n: w.end()[-2000:] for n, w in a.items()}
        sent = {name: worker.send_stop() for name, worker in a.items()}
        # The second worker starts as soon as the first stopped one has returned, and serves every case.
        wait_for(lambda: any(w.returned() or w.proc.poll() is not None for w in a.values()),
                 "a stopped worker to return", DRAIN + 12 + SLACK + 30)
        # Room for every case at once: each take-over is judged by when it began, and none queues behind
        # another case's work (two of them run a minute).
        b = Worker(tmp_path, store, "B", "b", list(jobs), "sigterm", "exit", workers=len(jobs))
        wait_for(lambda: all(w.returned() or w.proc.poll() is not None for w in a.values()),
                 "every stopped worker to return", DRAIN + 12 + SLACK + 30)
        failures = []
        for name, worker in a.items():
            returned = worker.returned()
            if returned is None:
                failures.append(f"{name}: run_worker never returned\n{worker.end()[-3000:]}")
                continue
            took = returned[0] - sent[name]
            if took > DRAIN + 4 + 6 + SLACK:
                failures.append(f"{name}: run_worker returned {took:.1f} s after the stop")
            expected = "KeyboardInterrupt" if worker.stop_kind == "ctrl-c" else "none"
            if returned[1] != expected:
                failures.append(f"{name}: run_worker raised {returned[1]}, expected {expected}")
        assert not failures, "\n".join(failures)

        # While the stays cases' work runs, their rows are there, shown as draining.
        rows = {w["worker_id"]: w["status"] for w in q.list_workers()}
        for name in STAYS:
            if first(read_log(logs[name]), "end", "A") is None:  # read after the rows: still running then
                assert rows.get(f"a-{name}") == "draining", (name, rows)
        # A process left with work running exits at once: nothing joins that work.
        exits = a["blocking-exits"]
        # (Its work would run for a minute: a process that waited for it would exit much later.)
        wait_for(lambda: exits.exited_at is not None, "the process to exit", 10 + SLACK)
        assert exits.exited_at - exits.returned()[0] < 10, exits.end()[-3000:]
        # The stop interrupted the work it could: it ended with the stop's CancelledError, at once.
        wait_for(lambda: first(read_log(logs["interrupted"]), "end", "A"), "the interrupted work to end", 10 + SLACK)
        ended = [(at, extra) for what, who, at, extra in read_log(logs["interrupted"]) if what == "end" and who == "A"]
        assert ended[0][1] == "CancelledError" and ended[0][0] < a["interrupted"].returned()[0] + 10, ended

        # The jobs whose work returned are taken over, each only after that work's end.
        for name in STAYS + ("interrupted",):
            wait_for(lambda: first(read_log(logs[name]), "start", "B") is not None or b.proc.poll() is not None,
                     f"{name}: the second worker to take the job over", WORK_SECONDS + 35 + SLACK)
            log = read_log(logs[name])
            a_end, b_start = first(log, "end", "A"), first(log, "start", "B")
            assert a_end is not None and b_start is not None and b_start >= a_end, (name, log, b.end()[-3000:])
            assert q.get_job_errors(jobs[name])[0]["error"] == f"worker a-{name} died; recovering in-flight job"
        wait_for(lambda: not {f"a-{n}" for n in STAYS}
                 & {w["worker_id"] for w in q.list_workers()}, "the rows to go once the work returned", 10 + SLACK)
        # The exited process left its row to go stale: no take-over within 30 s of its last stamp, which
        # is no later than its exit.
        exited = a["blocking-exits"].exited_at
        b_start = first(read_log(logs["blocking-exits"]), "start", "B")
        assert b_start is None or b_start >= exited + 30, read_log(logs["blocking-exits"])
        if time.time() < exited + 25:
            assert "a-blocking-exits" in {w["worker_id"] for w in q.list_workers()}
    finally:
        for worker in list(a.values()) + ([b] if b else []):
            worker.end()


# The work left running by the first run: (task, seconds). A blocked loop holds the first stop for its
# grace and the executor's wait and join (about 10 s with no drain), so its body runs well past them.
LEFT_WORK = {"thread work": ("w.hands_over", 8), "blocked loop": ("w.blocks_loop", 18)}


@pytest.mark.parametrize("left", list(LEFT_WORK))
def test_a_worker_restarted_under_its_id_in_the_process_leaves_the_left_work_its_job(store, tmp_path, left):
    # Stopped while work of its attempt runs, the worker is started again under the same id in the same
    # process: it takes its row back, and does not recover the job whose work still runs there.
    task, seconds = LEFT_WORK[left]
    log = tmp_path / "log"
    script = tmp_path / "restart.py"
    script.write_text(textwrap.dedent('''
        import asyncio, os, sys, threading, time
        sys.path.insert(0, {root!r})
        import cloudpickle
        import kestro._kestro as k
        from kestro.context import current_job

        def note(what):
            while True:  # the stop's CancelledError may land in here: written all the same
                try:
                    with open({log!r}, "a") as f:
                        f.write(f"{{what}} {{time.time()}}\\n")
                    return
                except asyncio.CancelledError:
                    continue

        def work(seconds):
            note("start")
            try:
                time.sleep(seconds)
            finally:
                note("end")

        async def hands_over(seconds):
            await asyncio.to_thread(work, seconds)
        hands_over._kestro_is_async = True

        async def blocks_loop(seconds):
            work(seconds if current_job().retry_count == 0 else 0)  # on the loop's thread
        blocks_loop._kestro_is_async = True
        tasks = {{"w.hands_over": hands_over, "w.blocks_loop": blocks_loop}}

        def queue():
            return k.PyQueue(**{kwargs!r}, workers=1, scheduler_poll_interval_ms=20, scheduler_reap_interval=5)

        def stop_when(q, cond):
            def watch():
                while not cond():
                    time.sleep(0.02)
                q.request_shutdown()
            threading.Thread(target=watch, daemon=True).start()

        first = queue()
        first.enqueue({task!r}, cloudpickle.dumps((({seconds},), None)), max_retries=3)
        stop_when(first, lambda: os.path.exists({log!r}))
        first.run_worker(tasks, [], worker_id="same", drain_timeout_secs=0)
        print("first returned", time.time(), flush=True)
        second = queue()
        stop_when(second, lambda: open({log!r}).read().count("start") == 2)
        threading.Timer(20, second.request_shutdown).start()
        second.run_worker(tasks, [], worker_id="same", drain_timeout_secs=0)
        print("second returned", time.time(), flush=True)
        os._exit(0)
    ''').format(root=ROOT, kwargs=store.kwargs, log=str(log), task=task, seconds=seconds))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=90)
    lines = open(log).read().split("\n")
    starts = [float(x.split()[1]) for x in lines if x.startswith("start")]
    ends = [float(x.split()[1]) for x in lines if x.startswith("end")]
    # The second run took the job over only once the first run's work had returned.
    assert len(starts) == 2 and ends and starts[1] >= ends[0], (lines, proc.stdout, proc.stderr[-3000:])


def test_the_stop_interrupts_the_watched_calls_and_the_later_ones_never_run():
    watch = k._ThreadWatch()
    out = {}

    def run(name, fn, *args):
        try:
            out[name] = ("returned", watch.call(None, 0, name, "t", fn, *args))
        except BaseException as e:  # noqa: B902 - the outcome is what is tested
            out[name] = ("raised", type(e).__name__)

    def swallows():
        caught = 0
        while caught < 2:  # swallows the first interrupt: the second, a second later, is let through
            try:
                time.sleep(0.05)
            except asyncio.CancelledError:
                caught += 1
        return "swallowed"

    def loops():
        while True:
            time.sleep(0.05)

    threads = [threading.Thread(target=run, args=args) for args in
               (("loops", loops), ("swallows", swallows), ("sleeps", time.sleep, 1.5))]
    try:
        for t in threads:
            t.start()
        time.sleep(0.3)
        stopped = time.monotonic()
        watch.stop()
        for t in threads:
            t.join(10)
        took = time.monotonic() - stopped
        ran = []
        run("later", ran.append, 1)
        # A call in one C call ends with it, interrupted all the same; one that swallowed the first
        # interrupt got another a second later, and returned: the stop's outcome stands.
        assert out == {"loops": ("raised", "CancelledError"), "swallows": ("raised", "CancelledError"),
                       "sleeps": ("raised", "CancelledError"), "later": ("raised", "CancelledError")}
        assert ran == [] and 0.9 < took < 5
    finally:
        watch.close()
