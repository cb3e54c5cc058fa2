"""A prefork child's environment holds no store password: not in its os.environ, not in the environment
it started with (/proc/<pid>/environ, readable by any process of the user for the child's whole life),
and not in a program a task starts; yet the child opens the store with the password for its durable steps."""
import json
import os
import subprocess
import sys
import uuid

import pytest

import kestro._kestro as k
from conftest import PG_URL, REDIS_URL, redis_test_url, tool_env

STORES = ("postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "pw-" + uuid.uuid4().hex

APP = """
import os, subprocess, sys
from kestro.context import current_job

PASSWORD = {password!r}


def look():
    with open("/proc/self/environ", "rb") as f:
        started_with = f.read()
    # A program the task starts reads its parent's (this child's) environment and its own.
    program = "import os, sys; print(int(any(sys.argv[1].encode() in open(p, 'rb').read() " \\
              "for p in ('/proc/%d/environ' % os.getppid(), '/proc/self/environ'))))"
    seen_below = subprocess.run([sys.executable, "-c", program, PASSWORD], capture_output=True, text=True,
                                check=True).stdout.strip()
    descriptors = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            descriptors.append(os.readlink("/proc/self/fd/" + fd))
        except OSError:
            pass  # the listing's own
    # The store opened from what the parent passed, password included: a step is recorded there.
    job = current_job()
    steps = job.worker_steps.open_step_session(job.id, job.retry_count)
    decision = steps.begin_run("mark")
    steps.commit_run(decision, b"done")
    return {{"proc_environ": PASSWORD.encode() in started_with,
             "os_environ": any(PASSWORD in value for value in os.environ.values()),
             "program": seen_below == "1",
             "settings_descriptor_open": any("kestro-step-store" in d for d in descriptors),
             "step": "recorded"}}


task_registry = {{"t.look": look}}
"""

WORKER = """
import json, sys, threading, time
sys.path.insert(0, {root!r})
import cloudpickle
import kestro._kestro as k

q = k.PyQueue(**{kwargs!r}, workers=2, scheduler_poll_interval_ms=10)
ids = [q.enqueue("t.look", cloudpickle.dumps(((), None)), max_retries=0).id for _ in range(2)]

def stop_when_done():
    while any(q.get_job(i).status not in ("complete", "dead") for i in ids):
        time.sleep(0.05)
    q.request_shutdown()

threading.Thread(target=stop_when_done, daemon=True).start()
q.run_worker({{}}, [], pool="prefork", app_path={app!r}, drain_timeout_secs=5)
jobs = [q.get_job(i) for i in ids]
print(json.dumps([cloudpickle.loads(j.result_bytes) if j.status == "complete" else j.error for j in jobs]))
"""


def redis_cli(*args):
    return subprocess.run(["redis-cli", "-u", redis_test_url(), *args], check=True, capture_output=True, text=True,
                          env=tool_env()).stdout.strip()


@pytest.fixture
def store_with_password(store_kind, request):
    """Queue settings whose URL holds PASSWORD. PostgreSQL's test server trusts loopback and ignores it;
    Redis gets a user of this test's own that needs it (the default user stays as it is)."""
    if store_kind == "postgres":
        if not PG_URL:
            pytest.skip("KESTRO_TEST_PG_URL not set (run under make test)")
        schema = "kt_py_" + uuid.uuid4().hex[:12]
        request.addfinalizer(lambda: subprocess.run(
            ["psql", PG_URL, "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
            check=True, capture_output=True, env=tool_env()))
        assert PG_URL.startswith("postgresql://postgres@")
        url = PG_URL.replace("postgres@", f"postgres:{PASSWORD}@", 1)
        return {"backend": "postgres", "db_url": url, "schema": schema}
    if not REDIS_URL:
        pytest.skip("KESTRO_TEST_REDIS_URL not set (run under make test)")
    user = "kt_" + uuid.uuid4().hex[:12]
    assert redis_cli("ACL", "SETUSER", user, "on", ">" + PASSWORD, "~*", "&*", "+@all") == "OK"
    request.addfinalizer(lambda: (redis_cli("ACL", "DELUSER", user), redis_cli("FLUSHDB")))
    url = redis_test_url().replace("redis://", f"redis://{user}:{PASSWORD}@", 1)
    # The user's password is needed: without it the store does not open.
    with pytest.raises(RuntimeError):
        k.PyQueue(backend="redis", db_url=url.replace(PASSWORD, "wrong"))
    return {"backend": "redis", "db_url": url}


def test_no_store_password_in_a_prefork_childs_environment(store_with_password, tmp_path):
    (tmp_path / "app.py").write_text(APP.format(password=PASSWORD))
    script = tmp_path / "worker.py"
    script.write_text(WORKER.format(root=ROOT, kwargs=store_with_password, app=str(tmp_path / "app.py")))
    env = dict(os.environ, KESTRO_PYTHON=sys.executable, PYTHONPATH=ROOT)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == [
        {"proc_environ": False, "os_environ": False, "program": False, "settings_descriptor_open": False,
         "step": "recorded"}] * 2
