"""Three worker processes share one SQLite file while jobs fail, time out and outlive the 30 s liveness
cut-off, and one worker is killed and restarted under its old id. Every job must end once, no
successful job may run again after it completed, and no live worker may be taken for dead."""
import os
import random
import re
import signal
import subprocess
import sys
import time

import cloudpickle

import kestro._kestro as k

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
FINISHED = {"complete", "dead", "cancelled"}

APP = r'''
import os, time, random
from kestro.context import current_job

RUN_LOG = os.environ["SOAK_RUN_LOG"]


def _log(*words):
    line = " ".join(str(w) for w in words) + "\n"
    fd = os.open(RUN_LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def _run(kind, seconds, fail):
    job = current_job()
    _log("start", job.id, job.retry_count, os.getpid(), repr(time.time()))
    time.sleep(seconds)
    if fail:
        _log("end", job.id, job.retry_count, "fail", repr(time.time()))
        raise RuntimeError(kind + " failed on purpose")
    _log("end", job.id, job.retry_count, "ok", repr(time.time()))
    return kind


def ok(seconds):
    return _run("ok", seconds, False)


def flaky(seconds):
    return _run("flaky", seconds, current_job().retry_count == 0)


def bad(seconds):
    return _run("bad", seconds, True)


def slow(seconds):
    return _run("slow", seconds, False)


def hang(seconds):
    # The first attempt outlives its timeout; the retry is quick.
    return _run("hang", seconds if current_job().retry_count == 0 else 0.05, False)


task_registry = {"soak.ok": ok, "soak.flaky": flaky, "soak.bad": bad, "soak.slow": slow, "soak.hang": hang}
'''

WORKER = r'''
import logging, signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
import soakapp

db, worker_id, pool, app = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(name)s %(message)s")
k._init_native_logging()
q = k.PyQueue(db_path=db, workers=4, scheduler_poll_interval_ms=20, scheduler_reap_interval=10)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(soakapp.task_registry, [], worker_id=worker_id, drain_timeout_secs=10,
             pool=pool, app_path=app if pool == "prefork" else None)
'''


def payload(*args):
    return cloudpickle.dumps((args, None))


def start_worker(tmp_path, db, worker_id, pool, env):
    log = open(tmp_path / f"{worker_id}.log", "ab")
    app = f"{tmp_path / 'soakapp.py'}:task_registry"
    return subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), db, worker_id, pool, app],
                            stdout=log, stderr=subprocess.STDOUT, env=env)


def stopped(proc, timeout):
    """The exit code, or None after killing a process that did not stop in time."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def read_runs(path):
    """job id -> list of [attempt, pid, start, outcome or None, end or None], in start order."""
    runs, open_runs = {}, {}
    for line in path.read_text().splitlines():
        words = line.split()
        if words[0] == "start":
            run = [int(words[2]), int(words[3]), float(words[4]), None, None]
            runs.setdefault(words[1], []).append(run)
            open_runs[(words[1], int(words[2]), int(words[3]))] = run
        else:
            for (job, attempt, _pid), run in open_runs.items():
                if job == words[1] and attempt == int(words[2]) and run[3] is None:
                    run[3], run[4] = words[3], float(words[4])
                    break
    return runs


def test_three_workers_one_killed_every_job_ends_once(tmp_path):
    (tmp_path / "soakapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    run_log = tmp_path / "runs.log"
    run_log.touch()
    env = dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, SOAK_RUN_LOG=str(run_log))
    db = str(tmp_path / "q.db")
    q = k.PyQueue(db_path=db)

    rng = random.Random(7)
    kinds = {}
    plan = ([("ok", rng.uniform(0.05, 0.5), 60) for _ in range(90)] + [("flaky", 0.1, 60)] * 15
            + [("bad", 0.05, 60)] * 5 + [("slow", 33.0, 120)] * 6 + [("hang", 6.0, 2)] * 6)
    rng.shuffle(plan)
    for kind, seconds, timeout in plan:
        job = q.enqueue(f"soak.{kind}", payload(seconds), max_retries=1 if kind == "bad" else 3, timeout=timeout)
        kinds[job.id] = kind

    workers = {wid: start_worker(tmp_path, db, wid, pool, env)
               for wid, pool in (("w1", "async"), ("w2", "async"), ("w3", "prefork"))}
    try:
        time.sleep(8)
        workers["w2"].kill()
        workers["w2"].wait()
        workers["w2"] = start_worker(tmp_path, db, "w2", "async", env)

        deadline = time.monotonic() + 150
        while time.monotonic() < deadline:
            if all(q.get_job(i).status in FINISHED for i in kinds):
                break
            time.sleep(0.5)
    finally:
        for proc in workers.values():
            proc.send_signal(signal.SIGTERM)
        codes = {wid: stopped(proc, 25) for wid, proc in workers.items()}

    jobs = {i: q.get_job(i) for i in kinds}
    unfinished = {i: (kinds[i], j.status) for i, j in jobs.items() if j.status not in FINISHED}
    assert not unfinished
    wrong = {i: (kinds[i], j.status, j.error) for i, j in jobs.items()
             if j.status != ("dead" if kinds[i] == "bad" else "complete")}
    assert not wrong
    assert codes == {"w1": 0, "w2": 0, "w3": 0}

    runs = read_runs(run_log)
    for job_id, kind in kinds.items():
        done = jobs[job_id]
        job_runs = runs.get(job_id, [])
        successes = [r for r in job_runs if r[3] == "ok"]
        if kind == "bad":
            assert not successes, job_id
            continue
        # Exactly one attempt may succeed and be stored; a timed-out first attempt of "hang" may still finish late.
        counted = [r for r in successes if not (kind == "hang" and r[0] == 0)]
        assert len(counted) == 1, (kind, job_runs)
        # Nothing runs a job again once it completed.
        late = [r for r in job_runs if r[2] * 1000 > done.completed_at]
        assert not late, (kind, job_runs, done.completed_at)
        if kind in ("ok", "slow"):
            finished_runs = [r for r in job_runs if r[3] is not None]
            assert len(finished_runs) == 1, (kind, job_runs)

    logs = "".join((tmp_path / f"w{n}.log").read_text(errors="replace") for n in (1, 2, 3))
    assert not re.findall(r"worker w[13] died", logs)
