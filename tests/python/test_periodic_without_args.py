"""A periodic task registered without args fires jobs with an empty payload, and each pool calls the task
with no arguments (not "EOFError: Ran out of input" into the dead letters)."""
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
def tick(*args, **kwargs):
    return ("sync", args, kwargs)


async def atick(*args, **kwargs):
    return ("coroutine", args, kwargs)


atick._kestro_is_async = True

task_registry = {"p.tick": tick, "p.atick": atick}
'''

WORKER = r'''
import signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
from periodicapp import task_registry

pool = sys.argv[3]
q = k.PyQueue(**eval(sys.argv[2]), scheduler_poll_interval_ms=20)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker({} if pool == "prefork" else task_registry, [], pool=pool,
             app_path=sys.argv[1] + "/periodicapp.py" if pool == "prefork" else None)
'''

# (pool, task, what the task says it is)
CASES = {"sync": ("async", "p.tick", "sync"), "coroutine": ("async", "p.atick", "coroutine"),
         "prefork": ("prefork", "p.tick", "sync")}


@pytest.mark.parametrize("case", CASES)
def test_a_periodic_task_without_args_runs_with_none(store, tmp_path, case):
    pool, task, kind = CASES[case]
    (tmp_path / "periodicapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    q = store.queue()
    q.register_periodic("every-second", task, "* * * * * *")
    env = dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON)
    proc = subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), pool],
                            stdout=open(tmp_path / "worker.log", "ab"), stderr=subprocess.STDOUT, env=env)
    try:
        wait_for(lambda: q.list_jobs(task_name=task, status="complete") or q.dead_letters(),
                 "a fired job to end", 60)
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0, (tmp_path / "worker.log").read_text()
    assert q.dead_letters() == []
    done = q.get_job(q.list_jobs(task_name=task, status="complete")[0].id)
    assert done.payload_bytes == b""  # what a periodic task without args enqueues
    assert cloudpickle.loads(done.result_bytes) == (kind, (), {})
