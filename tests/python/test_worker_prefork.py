"""What a prefork worker tells its user through logging when its children cannot run the jobs."""
import json
import os
import subprocess
import sys

import pytest

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

WORKER = """
import json, logging, sys, threading
sys.path.insert(0, {root!r})
import cloudpickle
import kestro._kestro as k

lines = []

class Keep(logging.Handler):
    def emit(self, record):
        if record.name.startswith("_kestro"):
            lines.append(record.getMessage())

logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.INFO)
k._init_native_logging()
q = k.PyQueue(**{kwargs!r}, workers=2, scheduler_poll_interval_ms=10)
job = q.enqueue("t.nothing", cloudpickle.dumps(((), None)), max_retries=0)
threading.Timer(3.0, q.request_shutdown).start()
q.run_worker({{"t.nothing": lambda: None}}, [], pool="prefork", app_path={app!r})
print(json.dumps({{"lines": lines, "error": q.get_job(job.id).error}}))
"""


def run_worker(store, tmp_path, app):
    script = tmp_path / "worker.py"
    script.write_text(WORKER.format(root=ROOT, kwargs=store.kwargs, app=app))
    env = dict(os.environ, KESTRO_PYTHON="/usr/bin/python3", PYTHONPATH=ROOT)
    try:
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("run_worker did not return")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_without_app_path_the_worker_warns_once_naming_it(store, tmp_path):
    seen = run_worker(store, tmp_path, None)
    warnings = [line for line in seen["lines"] if "app_path" in line]
    assert len(warnings) == 1, seen["lines"]
    assert "task_registry" in warnings[0] and "not registered" in warnings[0]
    assert "task 't.nothing' not registered" in seen["error"]


def test_unloadable_application_is_named_with_its_error(store, tmp_path):
    seen = run_worker(store, tmp_path, "no_such_app_module:tasks")
    reason = (
        "child could not start: cannot load application 'no_such_app_module:tasks': "
        "ModuleNotFoundError: No module named 'no_such_app_module'"
    )
    assert f"[kestro] failed to spawn prefork child 0: {reason}" in seen["lines"]
    assert "[kestro] no prefork children started, aborting" in seen["lines"]
