"""The worker's log records and its stop: a stop request a log handler raises for a record logged on any
of the worker's threads stops the worker as one raised on its calling thread does, and well-behaved
handlers get every record, in the order each thread logged them, before run_worker returns. (How long a
stop waits for a blocked handler is a row of test_stop_bounds.py.) Each worker runs in a process of its
own; the cases of one store run side by side."""
import json
import os
import subprocess
import sys
import textwrap

import cloudpickle

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

APP = '''
import time


def ok():
    time.sleep(0.01)
    return 1


task_registry = {"t.ok": ok}
'''

# What every script below starts with: the module of this checkout, the case, and the test's app.
SCRIPT_HEAD = '''
import json, logging, os, sys, threading, time
sys.path.insert(0, {root!r})
import kestro._kestro as k

case = json.loads(sys.argv[1])
sys.path.insert(0, os.path.dirname(case["app"]))
import logapp
'''

# A handler that raises a stop request (KeyboardInterrupt or SystemExit) for the first record of a worker
# thread that is not the calling one: a sync slot's "succeeded" in the async pool, a child's "ready" in
# the prefork pool.
RAISER = SCRIPT_HEAD + '''
main = threading.main_thread().ident


class Raises(logging.Handler):
    raised = False

    def emit(self, record):
        if not Raises.raised and case["record"] in record.getMessage() and record.thread != main:
            Raises.raised = True
            print("raising", time.monotonic(), record.threadName, flush=True)
            raise {{"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}}[case["kind"]]


logging.getLogger().addHandler(Raises())
logging.getLogger().setLevel(logging.INFO)
k._init_native_logging()
q = k.PyQueue(**case["store"], workers=2, scheduler_poll_interval_ms=20)
pool = dict(pool="prefork", app_path=case["app"]) if case["pool"] == "prefork" else {{}}
try:
    q.run_worker(logapp.task_registry, [], queues=[case["queue"]], drain_timeout_secs=2, worker_id=case["queue"],
                 **pool)
    print("returned", time.monotonic(), "none", flush=True)
except BaseException as e:
    print("returned", time.monotonic(), type(e).__name__, flush=True)
print("registered", any(w["worker_id"] == case["queue"] for w in q.list_workers()), flush=True)
os._exit(0)
'''


def payload():
    return cloudpickle.dumps(((), None))


def start(store, tmp_path, script, name, count, **case):
    """Starts a worker script on a queue of its own, with `count` t.ok jobs enqueued there first."""
    queue = name.replace(" ", "_")
    q = store.queue()
    ids = [j.id for j in q.enqueue_batch(["t.ok"] * count, [payload()] * count, queues=[queue] * count)] if count else []
    case.update(store=store.kwargs, queue=queue, app=str(tmp_path / "logapp.py"))
    proc = subprocess.Popen([sys.executable, str(tmp_path / script), json.dumps(case)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=ROOT),
                            start_new_session=True)
    return proc, q, ids


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        err += f"\n(killed: still running after {timeout} s)"
    finally:
        try:
            os.killpg(proc.pid, 9)  # prefork children left behind
        except ProcessLookupError:
            pass
    return {line.split()[0]: line.split()[1:] for line in out.splitlines() if line.strip()}, err


def test_a_stop_request_raised_by_a_log_handler_on_a_worker_thread_stops_the_worker(store, tmp_path):
    (tmp_path / "logapp.py").write_text(APP)
    (tmp_path / "raiser.py").write_text(textwrap.dedent(RAISER).format(root=ROOT))
    runs = []
    for pool, record, jobs in (("async", "succeeded", 5), ("prefork", "ready", 0)):
        for kind in ("KeyboardInterrupt", "SystemExit"):
            name = f"{pool} {kind}"
            proc, _, _ = start(store, tmp_path, "raiser.py", name, jobs, pool=pool, record=record, kind=kind)
            runs.append((name, kind, proc))
    failures = []
    for name, kind, proc in runs:
        # The worker raises it at its next look: within a turn of its loop, then an interrupted stop.
        lines, err = finish(proc, 60)
        if "raising" not in lines or "returned" not in lines:
            failures.append(f"{name}: {lines}\n{err[-2000:]}")
            continue
        took = float(lines["returned"][0]) - float(lines["raising"][0])
        if lines["raising"][1] == "MainThread":
            failures.append(f"{name}: the record was logged on the calling thread")
        if lines["returned"][1] != kind or took > 10:
            failures.append(f"{name}: run_worker raised {lines['returned'][1]} {took:.1f} s after the handler\n"
                            f"{err[-2000:]}")
        # Stopped as after a Ctrl-C on its calling thread: its registry row removed, nothing reported lost.
        if "Exception ignored" in err or lines.get("registered") != ["False"]:
            failures.append(f"{name}: registered {lines.get('registered')}\n{err[-2000:]}")
    assert not failures, "\n".join(failures)


# Every record of the run is handled before run_worker returns, each thread's in the order it logged them.
ORDER = SCRIPT_HEAD + '''
seen = []


class Keeps(logging.Handler):
    def emit(self, record):
        seen.append((record.threadName, record.getMessage()))


logging.getLogger().addHandler(Keeps())
logging.getLogger().setLevel(logging.INFO)
k._init_native_logging()
q = k.PyQueue(**case["store"], workers=3, scheduler_poll_interval_ms=20)


def stop_when_done():
    while q.stats_by_queue(case["queue"])["completed"] < case["jobs"]:
        time.sleep(0.02)
    q.request_shutdown()


threading.Thread(target=stop_when_done, daemon=True).start()
q.run_worker(logapp.task_registry, [], queues=[case["queue"]], drain_timeout_secs=2)
print("seen", json.dumps(seen), flush=True)
os._exit(0)
'''


def test_well_behaved_handlers_get_every_record_in_order_before_run_worker_returns(store, tmp_path):
    (tmp_path / "logapp.py").write_text(APP)
    (tmp_path / "order.py").write_text(textwrap.dedent(ORDER).format(root=ROOT))
    jobs = 60
    proc, _, ids = start(store, tmp_path, "order.py", "order", jobs, jobs=jobs)
    lines, err = finish(proc, 60)
    assert "seen" in lines, err[-3000:]
    seen = json.loads(" ".join(lines["seen"]))
    steps = {job_id: [] for job_id in ids}
    for thread, message in seen:
        for job_id in ids:
            if message.startswith("[kestro] Task t.ok[") and job_id in message:
                step = "received" if message.endswith(" received") else message.split()[3]
                steps[job_id].append((thread, step))
    for job_id, heard in steps.items():
        # Both logged on the sync slot that ran the job and heard in that order, each record naming that
        # slot's thread rather than the one that handed it to the handlers.
        assert [step for _, step in heard] == ["received", "succeeded"], (job_id, heard)
        assert heard[0][0] == heard[1][0] and heard[0][0] not in ("MainThread", "kestro-log"), (job_id, heard)
    assert "Exception ignored" not in err, err[-2000:]


# A handler that raises a stop request for a record a stopped worker's thread logs after run_worker
# returned: a sync body the stop gave up on logs its success once it ends. No run is there to raise it.
AFTER_APP = '''
import threading
import time

started = threading.Event()
# Set by the script once run_worker has returned: the body ends, and logs its success, only after that,
# however long the stop took.
release = threading.Event()


def outlives_the_stop():
    started.set()
    release.wait(120)
    return 1


task_registry = {"t.outlives": outlives_the_stop}
'''

AFTER_RUN = SCRIPT_HEAD + '''import cloudpickle

returned = threading.Event()
raised = threading.Event()


class Raises(logging.Handler):
    def emit(self, record):
        if returned.is_set() and not raised.is_set() and "succeeded" in record.getMessage():
            raised.set()
            raise {{"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}}[case["kind"]]


logging.getLogger().addHandler(Raises())
logging.getLogger().setLevel(logging.INFO)
k._init_native_logging()
q = k.PyQueue(**case["store"], workers=2, scheduler_poll_interval_ms=20)


def stop_after(seconds, once=None):
    if once is not None:
        once.wait(120)  # a slow start (a loaded machine, a sanitizer) must not stop the worker before the body runs
    time.sleep(seconds)
    q.request_shutdown()


threading.Thread(target=stop_after, args=(0.5, logapp.started), daemon=True).start()
q.run_worker(logapp.task_registry, [], queues=[case["queue"]], drain_timeout_secs=1)
returned.set()
logapp.release.set()
print("first", "returned", flush=True)
print("raised", raised.wait(30), flush=True)
# A later run on the same queue: nothing of that record is left for it.
threading.Thread(target=stop_after, args=(2,), daemon=True).start()
try:
    q.run_worker(logapp.task_registry, [], queues=[case["queue"]], drain_timeout_secs=1)
    print("second", "returned", flush=True)
except BaseException as e:
    print("second", type(e).__name__, flush=True)
os._exit(0)
'''


def test_a_stop_request_a_handler_raises_after_run_worker_returned_is_a_handler_error(store, tmp_path):
    (tmp_path / "logapp.py").write_text(AFTER_APP)
    (tmp_path / "after.py").write_text(textwrap.dedent(AFTER_RUN).format(root=ROOT))
    q = store.queue()
    runs = []
    for kind in ("KeyboardInterrupt", "SystemExit"):
        q.enqueue("t.outlives", payload(), queue=f"after_{kind}")
        runs.append((kind, start(store, tmp_path, "after.py", f"after {kind}", 0, kind=kind)[0]))
    failures = []
    for kind, proc in runs:
        lines, err = finish(proc, 90)
        if lines.get("raised") != ["True"] or lines.get("second") != ["returned"]:
            failures.append(f"{kind}: {lines}\n{err[-2000:]}")
        # Reported as logging reports a failing handler, and only so.
        if "Exception ignored" in err or "--- Logging error ---" not in err or kind not in err:
            failures.append(f"{kind}: {err[-2000:]}")
    assert not failures, "\n".join(failures)
