"""How a worker stops, in worker processes of their own: the drain timeout, interrupts, a prefork
application that cannot load, a failed registration, and two workers that must stay alive to each other."""
import os
import signal
import subprocess
import sys
import textwrap
import time
from collections import Counter

import cloudpickle
import pytest

import kestro._kestro as k
from conftest import wait_for

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FINISHED = {"complete", "dead", "cancelled"}


def payload(*args):
    return cloudpickle.dumps((args, None))


def statuses(q, ids):
    return [q.get_job(i).status for i in ids]


def run_script(tmp_path, body, timeout, **fmt):
    """Runs a worker script in a process of its own; a hang fails the test instead of stopping the suite."""
    script = tmp_path / "worker.py"
    script.write_text(textwrap.dedent(body).format(root=ROOT, **fmt))
    try:
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the worker script did not end within {timeout} s")


def interrupt_once(tmp_path, body, started, **fmt):
    """Runs a worker script in a process of its own and sends it one SIGINT once `started()` holds; returns
    its exit code, output and error output. A script that one SIGINT does not end fails the test."""
    script = tmp_path / "interrupted.py"
    script.write_text(textwrap.dedent(body).format(root=ROOT, tmp=str(tmp_path), **fmt))
    worker = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        deadline = time.monotonic() + 30
        while not started():
            assert worker.poll() is None and time.monotonic() < deadline, "the worker never got there"
            time.sleep(0.01)
        worker.send_signal(signal.SIGINT)
        try:
            out, err = worker.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("one SIGINT did not end the worker")
    finally:
        worker.kill()
    return worker.returncode, out, err


DRAIN_TIMEOUT = """
    import os, sys, threading, time
    sys.path.insert(0, {root!r})
    import kestro._kestro as k

    def sleeper(tag, seconds):
        open(os.path.join({tmp!r}, tag), "w").close()
        time.sleep(seconds)
        return tag

    q = k.PyQueue(**{kwargs!r}, workers=2, scheduler_poll_interval_ms=10)

    def stop_once_both_run():
        while not all(os.path.exists(os.path.join({tmp!r}, t)) for t in ("short", "long")):
            time.sleep(0.01)
        print("requested", time.monotonic(), flush=True)
        q.request_shutdown()

    threading.Thread(target=stop_once_both_run, daemon=True).start()
    q.run_worker({{"t.sleep": sleeper}}, [], drain_timeout_secs=1)
    print("returned", time.monotonic(), flush=True)
    os._exit(0)  # the long job's thread is still in its sleep
"""


def test_drain_timeout_bounds_the_stop_stores_late_results_and_hands_back_unstarted_jobs(store, tmp_path):
    # Two workers: "short" ends after the drain deadline, "long" outlives the stop, and the
    # jobs behind them are queued in the pool or its channel when the deadline passes.
    q = store.queue(workers=2)
    names = ["short", "long"] + [f"queued{i}" for i in range(6)]
    seconds = [3, 60] + [60] * 6
    ids = [j.id for j in q.enqueue_batch(["t.sleep"] * 8, [payload(n, s) for n, s in zip(names, seconds)],
                                         max_retries_list=[0] * 8)]
    done = run_script(tmp_path, DRAIN_TIMEOUT, timeout=40, kwargs=store.kwargs, tmp=str(tmp_path))
    times = dict(line.split() for line in done.stdout.splitlines())
    assert float(times["returned"]) - float(times["requested"]) < 1 + 5
    short, long_, *queued = statuses(q, ids)
    assert short == "complete"  # finished after the drain deadline, before the call returned
    assert long_ == "running"
    assert queued == ["pending"] * 6
    assert store.claimed_ids() == {ids[1]}
    assert not any(os.path.exists(tmp_path / n) for n in names[2:])  # none started after the deadline


SIGINT_THEN_EXIT = """
    import os, signal, sys, threading, time
    sys.path.insert(0, {root!r})
    import kestro._kestro as k

    # Python's own Ctrl-C behaviour, also when the test runner started this process with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def work(i):
        time.sleep(0.02)
        return i

    async def async_work(i):
        import asyncio
        await asyncio.sleep(0.02)
        return i

    async_work._kestro_is_async = True

    q = k.PyQueue(**{kwargs!r}, workers=4, scheduler_poll_interval_ms=5)

    def interrupt():
        try:
            while q.stats()["completed"] < 20:
                time.sleep(0.01)
        finally:
            os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    q.run_worker({{"t.work": work, "t.async": async_work}}, [])
"""


def test_sigint_then_interpreter_exit_never_aborts(tmp_path):
    # Jobs run on the sync and the async pool when the interrupt lands, and the process then exits
    # with the KeyboardInterrupt unhandled: 130 (killed by SIGINT) or 1, never an abort.
    runs = 20
    procs = []
    try:
        run_interrupted(tmp_path, runs, procs)
    finally:
        for _, p in procs:  # none outlives a failure
            if p.poll() is None:
                p.kill()
                p.wait()


def run_interrupted(tmp_path, runs, procs):
    for n in range(runs):
        db = str(tmp_path / f"q{n}.db")
        q = k.PyQueue(db_path=db)
        q.enqueue_batch(["t.work", "t.async"] * 300, [payload(i) for i in range(600)])
        script = tmp_path / f"int{n}.py"
        script.write_text(textwrap.dedent(SIGINT_THEN_EXIT).format(root=ROOT, kwargs={"db_path": db}))
        procs.append((db, subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)))
        if len(procs) % 5 == 0:  # a few at a time: the machine is shared
            for _, p in procs[-5:]:
                p.wait(timeout=60)
    codes = []
    for db, p in procs:
        _, err = p.communicate(timeout=60)
        codes.append(p.returncode)
        assert p.returncode in (-signal.SIGINT, 130, 1), err[-2000:]
        q = k.PyQueue(db_path=db)
        assert q.stats()["completed"] >= 20  # jobs really ran
    assert len(codes) == runs


EXIT_WITH_JOB_RUNNING = """
    import atexit, os, signal, sys, threading, time
    sys.path.insert(0, {root!r})
    import kestro._kestro as k

    signal.signal(signal.SIGINT, signal.default_int_handler)
    exiting = threading.Event()
    atexit.register(exiting.set)  # runs after the worker's own exit hook, which is registered later

    def spin(marker):
        # Bytecode without a pause: the thread asks for the interpreter lock back all the time.
        open(marker, "w").close()
        pairs = []
        while True:
            pairs.append((len(pairs), marker))
            del pairs[:-100]

    def until_exit(marker):
        open(marker, "w").close()
        exiting.wait()
        return (marker, [marker])

    async def spin_async(marker):  # left unmarked: runs on a loop of its own in the sync slot
        spin(marker)

    def spin_on_the_queue(marker):
        # Each call lets the interpreter lock go for the store and takes it back.
        open(marker, "w").close()
        while True:
            q.stats()

    q = k.PyQueue(db_path={db!r}, workers=1, scheduler_poll_interval_ms=10)

    def stop():
        while not os.path.exists({marker!r}):
            time.sleep(0.01)
        if {how!r} == "interrupt":
            os.kill(os.getpid(), signal.SIGINT)
        else:
            q.request_shutdown()

    threading.Thread(target=stop, daemon=True).start()
    tasks = {{"t.spin": spin, "t.until_exit": until_exit, "t.spin_async": spin_async, "t.queue": spin_on_the_queue}}
    q.run_worker(tasks, [], drain_timeout_secs=0)
"""


def test_interpreter_exit_with_a_sync_job_still_running_never_crashes(tmp_path):
    # The worker stops (shutdown or Ctrl-C), gives up waiting for a job that goes on running on its
    # thread, and the script ends: the interpreter finalizes while the job wants the interpreter lock
    # back (in its own code or from a store call), or comes back from the task as the exit begins. The
    # process ends as any Python script does, never with a crash or an abort.
    tasks = ("t.spin", "t.until_exit", "t.spin_async", "t.queue")
    cases = [(task, how) for task in tasks for how in ("shutdown", "interrupt")]
    expected = {"shutdown": (0,), "interrupt": (-signal.SIGINT, 130, 1)}
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    procs = []
    try:
        for n, (task, how) in enumerate(cases):
            db, marker = str(tmp_path / f"q{n}.db"), str(tmp_path / f"started{n}")
            k.PyQueue(db_path=db).enqueue(task, payload(marker))
            script = tmp_path / f"exit{n}.py"
            script.write_text(textwrap.dedent(EXIT_WITH_JOB_RUNNING).format(root=ROOT, db=db, marker=marker, how=how))
            proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, env=env)
            procs.append((task, how, proc))
            if len(procs) % 4 == 0:  # a few at a time: each waits out the stop's grace
                for *_, p in procs[-4:]:
                    p.wait(timeout=90)
        for task, how, p in procs:
            _, err = p.communicate(timeout=90)
            assert p.returncode in expected[how] and "Fatal Python error" not in err, (task, how, err[-3000:])
    finally:
        for *_, p in procs:  # none outlives a failure
            if p.poll() is None:
                p.kill()
                p.wait()


CTRL_C = """
    import os, signal, sys, time
    sys.path.insert(0, {root!r})
    import kestro._kestro as k

    # Python's own Ctrl-C behaviour, also when the test runner started this process with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def slow(tag):
        open(os.path.join({tmp!r}, tag), "w").close()
        time.sleep(1)
        return tag

    q = k.PyQueue(**{kwargs!r}, workers=1, scheduler_poll_interval_ms=10)
    q.run_worker({{"t.slow": slow}}, [], worker_id="interrupted")
"""


def test_ctrl_c_mid_job_stores_its_result_hands_back_the_rest_and_deregisters(store, tmp_path):
    # A script with no signal handling of its own, interrupted while a job runs: the KeyboardInterrupt
    # comes out, but only once the job's result is stored, the jobs not started are Pending again and
    # the worker is out of the registry. Left Running with a live-looking worker, the job would run again.
    q = store.queue()
    tags = [f"job{i}" for i in range(6)]
    ids = [j.id for j in q.enqueue_batch(["t.slow"] * 6, [payload(t) for t in tags], max_retries_list=[0] * 6)]
    code, _, err = interrupt_once(tmp_path, CTRL_C, lambda: any(os.path.exists(tmp_path / t) for t in tags),
                                  kwargs=store.kwargs)
    assert code in (-signal.SIGINT, 130, 1) and "KeyboardInterrupt" in err, err[-2000:]
    started = [os.path.exists(tmp_path / t) for t in tags]
    assert statuses(q, ids) == ["complete" if s else "pending" for s in started]
    assert store.claimed_ids() == set()
    assert q.list_workers() == []


CTRL_C_IN_CALLBACK = """
    import logging, os, signal, sys, threading, time
    sys.path.insert(0, {root!r})
    import kestro._kestro as k
    import kestro.context

    signal.signal(signal.SIGINT, signal.default_int_handler)

    def slow_once():
        # The first call on the worker's events thread (a log handler: on the thread the worker's records
        # are handled on) marks that the callback runs, and blocks it for longer than the test waits: the
        # one Ctrl-C lands on the main thread meanwhile.
        marker = os.path.join({tmp!r}, "in_callback")
        with open("/proc/self/task/%d/comm" % threading.get_native_id()) as f:
            on_events_thread = f.read().strip() in ("kestro-events", "kestro-log")
        if on_events_thread and not os.path.exists(marker):
            open(marker, "w").close()
            time.sleep(120)

    class Middleware:
        def on_dead_letter(self, ctx, error):
            if {case!r} == "hook":
                slow_once()

    class QueueRef:
        _task_retry_filters = {{}}

        def _emit_event(self, event_type, data):
            if {case!r} == "listener":
                slow_once()

        def _get_middleware_chain(self, task_name):
            if {case!r} == "log handler":
                raise ValueError("no chain")  # logged natively on the events thread, through the bridge
            return [Middleware()]

    class SlowHandler(logging.Handler):
        # Blocks outside the handler's lock: held for minutes, that lock would stall every record of the
        # process, the worker's own stop messages included.
        def handle(self, record):
            slow_once()

    logging.getLogger("_kestro").addHandler(SlowHandler())
    k._init_native_logging()
    kestro.context._queue_ref = QueueRef()

    def fail():
        raise RuntimeError("boom")

    def ok():
        time.sleep(0.01)

    q = k.PyQueue(**{kwargs!r}, workers=2, scheduler_poll_interval_ms=10)
    q.run_worker({{"t.fail": fail, "t.ok": ok}}, [], drain_timeout_secs=2)
"""


@pytest.mark.parametrize("case", ["listener", "hook", "log handler"])
def test_one_ctrl_c_while_a_callback_of_the_worker_blocks_stops_it(store, tmp_path, case):
    # A Ctrl-C while Python code the worker calls for its events blocks (an event listener, a middleware
    # hook, a log handler of the native log) stops the worker like any Ctrl-C: one is enough, nothing
    # taken is lost, and the stop waits for the blocked callback no longer than the drain timeout.
    q = store.queue()
    task = "t.ok" if case == "listener" else "t.fail"
    ids = [j.id for j in q.enqueue_batch([task] * 40, [payload()] * 40, max_retries_list=[0] * 40)]
    code, _, err = interrupt_once(tmp_path, CTRL_C_IN_CALLBACK, lambda: os.path.exists(tmp_path / "in_callback"),
                                  kwargs=store.kwargs, case=case)
    assert code in (-signal.SIGINT, 130, 1) and "KeyboardInterrupt" in err, err[-2000:]
    after = statuses(q, ids)
    assert set(after) <= {"complete", "dead", "pending"}, (after, err[-3000:])
    assert store.claimed_ids() == set()
    assert q.list_workers() == []


CTRL_C_AT_START = """
    import os, signal, sys, threading, time
    sys.path.insert(0, {root!r})
    import kestro._kestro as k
    from kestro.async_support import executor

    signal.signal(signal.SIGINT, signal.default_int_handler)

    started = executor.AsyncTaskExecutor.start

    def slow_start(self):
        # The executor's thread runs and the worker is registered when the Ctrl-C lands.
        started(self)
        open(os.path.join({tmp!r}, "starting"), "w").close()
        time.sleep(30)

    executor.AsyncTaskExecutor.start = slow_start
    q = k.PyQueue(**{kwargs!r}, workers=2, scheduler_poll_interval_ms=10)
    try:
        q.run_worker({{"t.x": print}}, [], worker_id="starting")
    except KeyboardInterrupt:
        print("interrupted")
    print("threads", sorted(t.name for t in threading.enumerate()))
    print("workers", [w["worker_id"] for w in q.list_workers()])
"""


def test_a_ctrl_c_during_the_start_leaves_no_worker_behind(store, tmp_path):
    # Interrupted after its registration and its executor's start, before the result loop: the call
    # raises with the executor's thread joined and the registry row removed, and nothing was taken.
    q = store.queue()
    ids = [j.id for j in q.enqueue_batch(["t.x"] * 5, [payload()] * 5)]

    def registered_and_starting():
        return os.path.exists(tmp_path / "starting") and [w["worker_id"] for w in q.list_workers()] == ["starting"]

    _, out, err = interrupt_once(tmp_path, CTRL_C_AT_START, registered_and_starting, kwargs=store.kwargs)
    assert out.splitlines() == ["interrupted", "threads ['MainThread']", "workers []"], err[-2000:]
    assert statuses(q, ids) == ["pending"] * 5
    assert store.claimed_ids() == set()


BROKEN_APP = """
    import sys
    sys.path.insert(0, {root!r})
    import kestro._kestro as k

    q = k.PyQueue(**{kwargs!r}, workers=2, scheduler_poll_interval_ms=10)
    try:
        q.run_worker({{}}, [], pool="prefork", app_path={app!r}, drain_timeout_secs=1)
    except RuntimeError:
        print("raised")
"""


def test_prefork_app_that_cannot_load_hands_its_jobs_back(store, tmp_path, monkeypatch):
    monkeypatch.setenv("KESTRO_PYTHON", "/usr/bin/python3")
    monkeypatch.setenv("PYTHONPATH", ROOT)
    app = tmp_path / "broken_app.py"
    app.write_text("import no_such_module_anywhere\ntask_registry = {}\n")
    q = store.queue()
    ids = [j.id for j in q.enqueue_batch(["t.x"] * 10, [payload()] * 10)]
    done = run_script(tmp_path, BROKEN_APP, timeout=60, kwargs=store.kwargs, app=f"{app}:task_registry")
    assert done.stdout.split() == ["raised"], done.stderr[-2000:]
    assert statuses(q, ids) == ["pending"] * 10
    assert store.claimed_ids() == set()


GROUP_STOP_PREFORK = """
    import logging, signal, sys
    sys.path.insert(0, {root!r})
    import kestro._kestro as k

    logging.basicConfig(level=logging.INFO, stream=sys.stderr)
    k._init_native_logging()
    q = k.PyQueue(**{kwargs!r}, workers=2, scheduler_poll_interval_ms=10)

    def shut_down(signum, frame):
        print("got " + signal.Signals(signum).name, flush=True)
        open({stopping!r}, "w").close()
        q.request_shutdown()

    signal.signal(signal.{signal}, shut_down)
    q.run_worker({{}}, [], pool="prefork", app_path={app!r}, drain_timeout_secs=60)
    print("returned", flush=True)
"""

HOLD_APP = """
import os, time

def hold(started, go):
    open(started, "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.01)
    return "held"

task_registry = {"t.hold": hold}
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=lambda signum: signal.Signals(signum).name)
def test_a_stop_sent_to_the_process_group_drains_a_prefork_worker(store, tmp_path, monkeypatch, signum):
    # A Ctrl-C in a terminal, or a service manager's stop (SIGTERM to every process of the service),
    # reaches the worker's whole process group: its children, both running a job, leave it to the worker,
    # whose handler asks for the stop; the running jobs finish in the drain, uncharged.
    monkeypatch.setenv("KESTRO_PYTHON", "/usr/bin/python3")
    monkeypatch.setenv("PYTHONPATH", ROOT)
    (tmp_path / "hold_app.py").write_text(HOLD_APP)
    go, stopping = tmp_path / "go", tmp_path / "stopping"
    started = [tmp_path / f"started{n}" for n in range(2)]
    q = store.queue()
    jobs = [q.enqueue("t.hold", payload(str(mark), str(go)), max_retries=0) for mark in started]
    name = signal.Signals(signum).name
    script = tmp_path / "group_stop.py"
    script.write_text(textwrap.dedent(GROUP_STOP_PREFORK).format(
        root=ROOT, kwargs=store.kwargs, stopping=str(stopping), app=str(tmp_path / "hold_app.py"), signal=name))
    # A session of its own, as a shell or a service manager gives it: the worker leads the group its
    # children join.
    worker = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, start_new_session=True)
    try:
        wait_for(lambda: all(m.exists() for m in started) or worker.poll() is not None, "both jobs to start", 60)
        os.killpg(worker.pid, signum)
        wait_for(lambda: stopping.exists() or worker.poll() is not None, f"the worker to take the {name}", 60)
        # The jobs run on through the drain: a child the signal ended would have failed its job by now.
        time.sleep(0.5)
        go.touch()
        try:
            out, err = worker.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the worker did not stop after {name}")
    finally:
        if worker.poll() is None:
            os.killpg(worker.pid, signal.SIGKILL)
            worker.wait()
    assert (worker.returncode, out.splitlines()) == (0, [f"got {name}", "returned"]), err[-3000:]
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err[-3000:]
    assert "reader error" not in err, err[-3000:]
    assert [(q.get_job(j.id).status, q.get_job(j.id).retry_count) for j in jobs] == [("complete", 0)] * 2
    assert store.claimed_ids() == set() and q.list_workers() == []


@pytest.mark.stores("sqlite", "postgres")  # a store whose registry table can be taken away
def test_a_failed_registration_fails_the_call(store, tmp_path):
    q = store.queue()
    store.sql("DROP TABLE workers")
    [job] = q.enqueue_batch(["t.x"], [payload()])
    out = run_script(tmp_path, """
        import sys, threading
        sys.path.insert(0, {root!r})
        import kestro._kestro as k
        q = k.PyQueue(**{kwargs!r})
        threading.Timer(10, q.request_shutdown).start()  # the old fault: the worker ran unregistered
        try:
            q.run_worker({{}}, [])
            print("ran")
        except RuntimeError as e:
            print("refused", "workers" in str(e))
        import os; os._exit(0)
    """, timeout=60, kwargs=store.kwargs)
    assert out.stdout.split() == ["refused", "True"], out.stderr[-2000:]
    assert q.get_job(job.id).status == "pending"


TWO_WORKERS = """
    import os, sys, time
    sys.path.insert(0, {root!r})
    import kestro._kestro as k

    def half_second(i):
        fd = os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        os.write(fd, b"%d\\n" % i)
        os.close(fd)
        time.sleep(0.5)

    q = k.PyQueue(**{kwargs!r}, workers=2, scheduler_poll_interval_ms=20, scheduler_reap_interval=10)
    q.run_worker({{"t.half": half_second}}, [], worker_id=sys.argv[1])
"""


def test_two_workers_on_one_store_never_take_each_other_for_dead(store, tmp_path):
    # Past the 30 s live-worker window each worker's recovery looks at the other's claims: both rows
    # must be fresh, or running jobs are failed as orphans and run again.
    log = str(tmp_path / "ran.log")
    q = store.queue()
    n = 300  # 2 workers x 2 slots x 0.5 s: about 38 s of work
    ids = [j.id for j in q.enqueue_batch(["t.half"] * n, [payload(i) for i in range(n)], max_retries_list=[3] * n)]
    script = tmp_path / "two.py"
    script.write_text(textwrap.dedent(TWO_WORKERS).format(root=ROOT, kwargs=store.kwargs, log=log))
    workers = [subprocess.Popen([sys.executable, str(script), f"w{i}"]) for i in (1, 2)]
    try:
        deadline = time.monotonic() + 150
        while time.monotonic() < deadline and not all(s in FINISHED for s in statuses(q, ids)):
            assert all(w.poll() is None for w in workers), "a worker ended early"
            time.sleep(0.5)
    finally:
        for w in workers:
            w.send_signal(signal.SIGTERM)
            w.wait(timeout=30)
    assert Counter(statuses(q, ids)) == {"complete": n}
    runs = Counter(int(x) for x in open(log).read().split())
    assert [i for i in range(n) if runs[i] != 1] == []
    assert [e for i in ids for e in q.get_job_errors(i)] == []
