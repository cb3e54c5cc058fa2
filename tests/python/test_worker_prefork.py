"""A prefork worker: what it tells its user when its children cannot start or run the jobs, how its
children end (at their job's deadline while the worker stops, and together with a killed worker), and
their tasks' durable steps, kept once across a kill."""
import json
import os
import signal
import subprocess
import sys
import time
import types

import cloudpickle
import pytest

from conftest import process_state

STORES = ("sqlite", "postgres", "redis")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

# How every worker script here begins: the worker's log lines are kept in `lines`.
HEAD = """
import json, logging, os, sys, threading, time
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
"""

def run_script(store, tmp_path, script, **fmt):
    """Runs a worker script in a process of its own (a hang there fails the test instead of stopping the
    suite); returns what it printed last, as JSON."""
    path = tmp_path / "worker.py"
    path.write_text(script.format(root=ROOT, kwargs=store.kwargs, **fmt))
    env = dict(os.environ, KESTRO_PYTHON=PYTHON, PYTHONPATH=ROOT)
    try:
        done = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=120, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("run_worker did not return")
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


CANNOT_START = HEAD + """
seen = []
for n, (app, python, path) in enumerate({cases!r}):
    os.environ.pop("KESTRO_PYTHON", None)
    if python:
        os.environ["KESTRO_PYTHON"] = python
    os.environ["PATH"] = path
    queue = "q%d" % n
    ids = [q.enqueue("t.nothing", cloudpickle.dumps(((), None)), queue=queue).id for _ in range(3)]
    del lines[:]
    try:
        q.run_worker({{}}, [], queues=[queue], pool="prefork", app_path=app, drain_timeout_secs=1)
        error = None
    except RuntimeError as e:
        error = str(e)
    seen.append({{"error": error, "lines": list(lines), "statuses": [q.get_job(i).status for i in ids],
                  "workers": len(q.list_workers())}})
print(json.dumps(seen))
"""

APP = "def nothing():\n    return None\n\ntask_registry = {'t.nothing': nothing}\n"


def test_a_worker_whose_children_cannot_start_raises_the_first_ones_error(store, tmp_path):
    (tmp_path / "app.py").write_text(APP)
    (tmp_path / "broken.py").write_text("import no_such_module_anywhere\ntask_registry = {}\n")
    empty_dir = tmp_path / "bin"
    empty_dir.mkdir()
    app, broken, path = str(tmp_path / "app.py"), str(tmp_path / "broken.py"), os.environ["PATH"]
    load = "child could not start: cannot load application"
    cases = [
        # app_path, KESTRO_PYTHON (None: unset), PATH, interpreter used, first child's error
        ("no_such_app_module:tasks", PYTHON, path, PYTHON,
         f"{load} 'no_such_app_module:tasks': ModuleNotFoundError: No module named 'no_such_app_module'"),
        (broken, PYTHON, path, PYTHON,
         f"{load} '{broken}': ModuleNotFoundError: No module named 'no_such_module_anywhere'"),
        (f"{app}:nope", PYTHON, path, PYTHON,
         f"{load} '{app}:nope': AttributeError: module 'kestro_app_app' has no attribute 'nope'"),
        (app, None, str(empty_dir), "python", "failed to spawn child: No such file or directory"),
        (app, "/nonexistent/python3", path, "/nonexistent/python3", "failed to spawn child: No such file or directory"),
        (app, "/bin/false", path, "/bin/false", "child handshake failed: peer closed the connection"),
    ]
    seen = run_script(store, tmp_path, CANNOT_START, cases=[(a, py, p) for a, py, p, _, _ in cases])
    for (app_path, _, _, interpreter, reason), got in zip(cases, seen):
        assert got["error"] == (f"no prefork child could start: {reason} "
                                f"(interpreter \"{interpreter}\", app_path \"{app_path}\")")
        assert f"[kestro] failed to spawn prefork child 0: {reason}" in got["lines"]
        # Nothing ran: the jobs the worker took are back, and the worker left the registry.
        assert got["statuses"] == ["pending"] * 3
        assert got["workers"] == 0
    assert store.claimed_ids() == set()


TIMED = HEAD + """
job = None

def stop_once_started():
    global job
    # Queued once the children are up: its 1 s counts from its claim, and children can take that long to start.
    while not any(line.startswith("[kestro] prefork pool running") for line in lines):
        time.sleep(0.01)
    job = q.enqueue("t.slow", cloudpickle.dumps((({marker!r},), None)), timeout=1, max_retries=0)
    while not os.path.exists({marker!r} + ".started"):
        time.sleep(0.01)
    q.request_shutdown()

threading.Thread(target=stop_once_started, daemon=True).start()
q.run_worker({{}}, [], pool="prefork", app_path={app!r})
done = q.get_job(job.id)
print(json.dumps({{"status": done.status, "error": done.error}}))
"""

SLOW_APP = """
import os, time

def slow(marker):
    open(marker + ".started", "w").close()
    time.sleep(3.5)
    open(marker + ".ended", "w").close()

task_registry = {"t.slow": slow}
"""


def test_a_job_past_its_timeout_during_the_drain_is_killed_not_completed(store, tmp_path):
    (tmp_path / "slow.py").write_text(SLOW_APP)
    marker = str(tmp_path / "job")
    seen = run_script(store, tmp_path, TIMED, marker=marker, app=str(tmp_path / "slow.py"))
    # The shutdown came while the job ran, before its 1 s deadline: the drain waits for it, and the
    # watchdog still ends it at its deadline.
    assert seen["status"] == "dead" and "job timed out after 1000ms" in seen["error"], seen
    assert not os.path.exists(marker + ".ended")


DOOMED = """
import os, signal, sys
sys.path.insert(0, {root!r})
import kestro._kestro as k

q = k.PyQueue(**{kwargs!r}, workers=1, scheduler_poll_interval_ms=10)

def shut_down(signum, frame):
    open(os.path.join({marks!r}, "stopping"), "w").close()
    q.request_shutdown()

signal.signal(signal.SIGTERM, shut_down)
q.run_worker({{}}, [], pool="prefork", app_path={app!r}, drain_timeout_secs=60)
"""

LINGERING_APP = """
import os, time

MARKS = {marks!r}

def _mark(what):
    with open(os.path.join(MARKS, what), "w") as f:
        f.write(str(os.getpid()))

if os.environ.get("DOOMED_SLOW_LOAD"):
    _mark("loading")
    time.sleep(60)

def linger():
    _mark("started")
    time.sleep(60)
    _mark("ended")

task_registry = {{"t.linger": linger}}
"""


@pytest.mark.parametrize("moment, mark", [("running a job", "started"), ("loading the application", "loading"),
                                          ("running a job through a stop sent to its group", "started")])
def test_children_end_with_a_killed_worker(store, tmp_path, moment, mark):
    marks = tmp_path / "marks"
    marks.mkdir()
    (tmp_path / "app.py").write_text(LINGERING_APP.format(marks=str(marks)))
    script = tmp_path / "worker.py"
    script.write_text(DOOMED.format(root=ROOT, kwargs=store.kwargs, app=str(tmp_path / "app.py"), marks=str(marks)))
    q = store.queue()
    q.enqueue("t.linger", cloudpickle.dumps(((), None)))
    env = dict(os.environ, KESTRO_PYTHON=PYTHON, PYTHONPATH=ROOT)
    if mark == "loading":
        env["DOOMED_SLOW_LOAD"] = "1"
    worker = subprocess.Popen([sys.executable, str(script)], env=env, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not (marks / mark).exists() or not (marks / mark).read_text():
            assert time.monotonic() < deadline and worker.poll() is None, f"the child never got to {moment}"
            time.sleep(0.02)
        child = int((marks / mark).read_text())
        if "group" in moment:
            # The child leaves the SIGTERM to its worker, which drains (60 s) and is killed meanwhile.
            os.killpg(worker.pid, signal.SIGTERM)
            while not (marks / "stopping").exists():
                assert time.monotonic() < deadline and worker.poll() is None, "the worker never took the SIGTERM"
                time.sleep(0.02)
            time.sleep(0.2)
            assert process_state(child) not in (None, "Z"), "the child ended with the SIGTERM"
    finally:
        worker.kill()
        worker.wait()
    deadline = time.monotonic() + 30
    # A zombie nobody reaped counts as ended.
    while process_state(child) not in (None, "Z"):
        assert time.monotonic() < deadline, f"the child {moment} outlived its worker"
        time.sleep(0.05)
    assert not (marks / "ended").exists()


# --- durable steps in the children -------------------------------------------------------------

# The README's step recipes, their effects written to a file (a child's memory is its own): each
# child opens the store for itself, under its worker's id.
STEPS_APP = """
import os
from kestro.context import current_job
from kestro.steps.errors import StepSleepSignal

EFFECTS = {effects!r}


def effect(line):
    with open(EFFECTS, "a") as f:
        f.write(line + "\\n")


def effects():
    with open(EFFECTS) as f:
        return f.read().splitlines()


def charge(order_id):
    job = current_job()
    steps = job.worker_steps.open_step_session(job.id, job.retry_count)
    decision = steps.begin_run("charge")
    if decision.memoized is None:
        effect("charge " + order_id)
        receipt = ("receipt-" + order_id).encode()
        steps.commit_run(decision, receipt)
    else:
        receipt = decision.memoized
    if job.retry_count == 0:
        if {hold!r}:
            # Killed here with its worker, its step committed.
            with open({hold!r}, "w") as f:
                f.write(str(os.getpid()))
            time.sleep(60)
        raise ConnectionError("mail server down")
    return [receipt.decode(), job.worker_steps.owner]


def post(url):
    # The endpoint answers each call in turn: 429 twice (Retry-After in ms), then 200.
    answers = [(429, 200), (429, 300), (200, None)]
    n = sum(line.startswith("post") for line in effects()) if os.path.exists(EFFECTS) else 0
    effect("post " + url)
    return answers[n]


def notify(url):
    job = current_job()
    steps = job.worker_steps.open_step_session(job.id, job.retry_count)
    while True:
        call = steps.begin_run("post")
        if call.memoized is None:
            answer = post(url)
            steps.commit_run(call, json.dumps(answer).encode())
        else:
            answer = json.loads(call.memoized)
        status, retry_after = answer
        if status != 429:
            return status
        nap = steps.sleep_for(retry_after, name="retry-after")
        if not nap.elapsed:
            raise StepSleepSignal(nap.wake_at)


def handle():
    return [os.getpid(), id(current_job().worker_steps)]


import json, time
task_registry = {{"shop.charge": charge, "app.notify": notify, "t.handle": handle}}
"""

STEPS = HEAD + """
ids = [q.enqueue("shop.charge", cloudpickle.dumps((("A17",), None))).id,
       q.enqueue("app.notify", cloudpickle.dumps((("https://example.com/hook",), None)), max_retries=0).id]
ids += [q.enqueue("t.handle", cloudpickle.dumps(((), None))).id for _ in range(6)]

def stop_when_done():
    while any(q.get_job(i).status not in ("complete", "dead") for i in ids):
        time.sleep(0.05)
    q.request_shutdown()

threading.Thread(target=stop_when_done, daemon=True).start()
q.run_worker({{}}, [], pool="prefork", app_path={app!r}, worker_id="w-steps", drain_timeout_secs=5)
jobs = [q.get_job(i) for i in ids]
print(json.dumps([[j.status, j.retry_count, cloudpickle.loads(j.result_bytes) if j.status == "complete" else j.error]
                  for j in jobs]))
"""


def test_the_step_recipes_run_in_prefork_children(store, tmp_path):
    effects = tmp_path / "effects"
    (tmp_path / "app.py").write_text(STEPS_APP.format(effects=str(effects), hold=""))
    # A worker of a namespaced queue, whose children open their stores in that namespace.
    tenant = types.SimpleNamespace(kwargs={**store.kwargs, "namespace": "tenant-a"})
    charge, notify, *handles = run_script(tenant, tmp_path, STEPS, app=str(tmp_path / "app.py"))
    # The retry got the recorded receipt back; the step was fenced on the worker's own id.
    assert charge == ["complete", 1, ["receipt-A17", "w-steps"]]
    # Two step sleeps, each a wake with no attempt counted, and each call made once.
    assert notify == ["complete", 0, 200]
    # (The two jobs ran side by side.)
    assert sorted(effects.read_text().splitlines()) == ["charge A17"] + ["post https://example.com/hook"] * 3
    # One step handle per child, whatever number of jobs it ran.
    per_child = {}
    for status, _, (pid, handle) in handles:
        assert status == "complete"
        per_child.setdefault(pid, set()).add(handle)
    assert all(len(seen) == 1 for seen in per_child.values()), per_child


KILLED = """
import sys, threading, time
sys.path.insert(0, {root!r})
import kestro._kestro as k

# Reaps often: the restarted worker takes its earlier run's job over at its first reap.
q = k.PyQueue(**{kwargs!r}, workers=1, scheduler_poll_interval_ms=10, scheduler_reap_interval=5)

def stop_when_done():
    while q.get_job({job!r}).status not in ("complete", "dead"):
        time.sleep(0.05)
    q.request_shutdown()

threading.Thread(target=stop_when_done, daemon=True).start()
q.run_worker({{}}, [], pool="prefork", app_path={app!r}, worker_id="w-killed", drain_timeout_secs=5)
"""


@pytest.mark.parametrize("killed", ["worker", "child"])
def test_a_step_done_before_a_kill_is_not_done_again(store, tmp_path, killed):
    """The body is killed after its step committed, with its worker (which is restarted under its id) or
    alone (the worker retries it in a new child): the retry gets the step's result back."""
    effects, hold = tmp_path / "effects", tmp_path / "committed"
    (tmp_path / "app.py").write_text(STEPS_APP.format(effects=str(effects), hold=str(hold)))
    q = store.queue()
    job = q.enqueue("shop.charge", cloudpickle.dumps((("A17",), None)))
    script = tmp_path / "worker.py"
    script.write_text(KILLED.format(root=ROOT, kwargs=store.kwargs, job=job.id, app=str(tmp_path / "app.py")))
    env = dict(os.environ, KESTRO_PYTHON=PYTHON, PYTHONPATH=ROOT)
    worker = subprocess.Popen([sys.executable, str(script)], env=env, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not hold.exists() or not hold.read_text():
            assert time.monotonic() < deadline and worker.poll() is None, "the step never committed"
            time.sleep(0.02)
        child = int(hold.read_text())
        if killed == "child":
            os.kill(child, signal.SIGKILL)
            _, err = worker.communicate(timeout=120)
            assert worker.returncode == 0, err[-3000:]
    finally:
        worker.kill()  # SIGKILL: the child goes with it
        worker.communicate()
    deadline = time.monotonic() + 30
    while process_state(child) not in (None, "Z"):
        assert time.monotonic() < deadline, "the child outlived its worker"
        time.sleep(0.05)
    if killed == "worker":
        assert q.get_job(job.id).status == "running"
        # Restarted under its id, the worker takes the job over at its first reap.
        restarted = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True,
                                   timeout=120)
        assert restarted.returncode == 0, restarted.stderr[-3000:]
    done = q.get_job(job.id)
    assert (done.status, done.retry_count) == ("complete", 1), done.error
    assert cloudpickle.loads(done.result_bytes) == ["receipt-A17", "w-killed"]
    assert effects.read_text().splitlines() == ["charge A17"]
