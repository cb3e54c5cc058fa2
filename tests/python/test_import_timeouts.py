"""A time-out that comes while a job's thread is inside an import lands as that import ends, out of the
`import` statement: the module is imported whole for every slot that waited on it, no slot waits on the
import system's locks for ever, and the stop returns. A worker process of the async pool, eight sync slots,
a module of the test's own whose import takes seconds, imported by jobs in several slots at once (sync
tasks and unmarked coroutines), one of them timing out: the one that runs the import, or one that waits
for it."""
import os
import signal
import subprocess
import time

import cloudpickle
import pytest

from conftest import wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
IMPORT_SECONDS = 4
SHORT_LIMIT = 2  # seconds: passes inside the import
LONG_LIMIT = 120
DRAIN_SECONDS = 5

SLOW_MODULE = r'''
import os, time
open(os.path.join(os.environ["IMPORT_MARKS"], "began"), "w").close()
time.sleep(float(os.environ["IMPORT_SECONDS"]))


def run():
    return "ran"
'''

APP = r'''
import asyncio, os, time


def _began():
    return os.path.exists(os.path.join(os.environ["IMPORT_MARKS"], "began"))


def imports_first():
    import slowmod
    return slowmod.run()


def imports_after():
    """Imports once the import is under way in another slot: it waits on that import."""
    end = time.monotonic() + 60
    while not _began() and time.monotonic() < end:
        time.sleep(0.01)
    import slowmod
    return slowmod.run()


async def imports_after_unmarked():
    end = time.monotonic() + 60
    while not _began() and time.monotonic() < end:
        await asyncio.sleep(0.01)
    import slowmod
    return slowmod.run()


task_registry = {"t.first": imports_first, "t.after": imports_after, "t.after_unmarked": imports_after_unmarked}
'''

WORKER = r'''
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from importapp import task_registry

q = k.PyQueue(**eval(sys.argv[2]), workers=8, scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(task_registry, [], drain_timeout_secs=int(sys.argv[3]))
print("returned", flush=True)


# An import system lock left held by a thread that lost its exception would hold these for good.
def probe():
    import slowmod
    import importprobe  # a module no one imported yet
    print("imports", slowmod.run(), importprobe.VALUE, flush=True)


t = threading.Thread(target=probe, daemon=True)
t.start()
t.join(30)
os._exit(0)
'''


# (the job whose limit is short, the jobs beside it): each one's task and whether its limit is short.
CASES = {
    "the importer times out": [("t.first", True)] + [("t.after", False)] * 4 + [("t.after_unmarked", False)] * 3,
    "a waiter times out": [("t.first", False), ("t.after", True), ("t.after_unmarked", True)]
    + [("t.after", False)] * 3 + [("t.after_unmarked", False)] * 2,
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_a_time_out_in_an_import_fails_only_its_own_job(store, tmp_path, case):
    (tmp_path / "importapp.py").write_text(APP)
    (tmp_path / "slowmod.py").write_text(SLOW_MODULE)
    (tmp_path / "importprobe.py").write_text("VALUE = 'probe'\n")
    (tmp_path / "worker.py").write_text(WORKER)
    marks = tmp_path / "marks"
    marks.mkdir()
    q = store.queue()
    jobs = [(q.enqueue(task, cloudpickle.dumps(((), None)), timeout=SHORT_LIMIT if short else LONG_LIMIT,
                       max_retries=0).id, short) for task, short in CASES[case]]
    env = dict(os.environ, PYTHONPATH=ROOT, IMPORT_MARKS=str(marks), IMPORT_SECONDS=str(IMPORT_SECONDS))
    err_path = tmp_path / "worker.err"
    proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs),
                             str(DRAIN_SECONDS)], stdout=subprocess.PIPE, stderr=open(err_path, "wb"), text=True,
                            env=env)
    try:
        # None waits on the import for ever: each ends once the import has.
        wait_for(lambda: all(q.get_job(i).status not in ("pending", "running") for i, _ in jobs),
                 "every job to end", 120)
        proc.send_signal(signal.SIGTERM)
        asked = time.monotonic()
        out, _ = proc.communicate(timeout=120)
        stopped_in = time.monotonic() - asked
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    err = err_path.read_text()
    assert "returned" in out, err[-3000:]
    # The drain, with room for a loaded machine: nothing is left for the stop to wait on.
    assert stopped_in < DRAIN_SECONDS + 30, (stopped_in, err[-3000:])
    assert "imports ran probe" in out, f"an import lock is left held: {out!r}\n{err[-3000:]}"
    for job_id, short in jobs:
        done = q.get_job(job_id)
        if short:
            assert (done.status, done.error) == ("dead", f"job timed out after {SHORT_LIMIT * 1000}ms"), job_id
        else:
            assert done.status == "complete", (job_id, done.status, done.error)
            assert cloudpickle.loads(done.result_bytes) == "ran"
