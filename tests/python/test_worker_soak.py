"""Three worker processes share one store while jobs fail, time out and outlive the 30 s liveness
cut-off; one worker is killed and restarted under its old id, and another is stopped (SIGSTOP) past the
liveness window, so the others take its jobs over, and then resumed. Every job must end once, no job may
start again after it completed, and no live worker may be taken for dead."""
import math
import os
import random
import re
import signal
import subprocess
import sys
import time

import cloudpickle

from conftest import wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
FINISHED = {"complete", "dead", "cancelled"}

APP = r'''
import asyncio, os, time, random
from kestro.context import current_job

RUN_LOG = os.environ["SOAK_RUN_LOG"]
GATE = os.environ["SOAK_GATE"]


def _log(*words):
    line = " ".join(str(w) for w in words) + "\n"
    fd = os.open(RUN_LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def _run(kind, seconds, fail, gated=False):
    job = current_job()
    _log("start", job.id, job.retry_count, os.getpid(), repr(time.time()))
    time.sleep(seconds)
    while gated and not os.path.exists(GATE):
        time.sleep(0.02)
    if fail:
        _log("end", job.id, job.retry_count, "fail", repr(time.time()))
        raise RuntimeError(kind + " failed on purpose")
    _log("end", job.id, job.retry_count, "ok", repr(time.time()))
    # The attempt's number goes into the stored result: it says which attempt's completion was kept.
    return kind, job.retry_count


def ok(seconds):
    return _run("ok", seconds, False)


def flaky(seconds):
    return _run("flaky", seconds, current_job().retry_count == 0)


def bad(seconds):
    return _run("bad", seconds, True)


async def _wait(kind, seconds):
    # Long jobs are coroutines: in an asynchronous worker they hold no synchronous slot, so the short jobs
    # queued behind them are not held up past their own timeouts (a prefork child runs them all the same).
    job = current_job()
    _log("start", job.id, job.retry_count, os.getpid(), repr(time.time()))
    await asyncio.sleep(seconds)
    _log("end", job.id, job.retry_count, "ok", repr(time.time()))
    return kind, job.retry_count


async def slow(seconds):
    return await _wait("slow", seconds)


async def hang(seconds):
    # The first attempt outlives its timeout; the retry is quick.
    return await _wait("hang", seconds if current_job().retry_count == 0 else 0.05)


slow._kestro_is_async = hang._kestro_is_async = True


def gated(seconds):
    # Holds its slot until the gate opens.
    return _run("gated", seconds, False, gated=True)


task_registry = {"soak.ok": ok, "soak.flaky": flaky, "soak.bad": bad, "soak.slow": slow, "soak.hang": hang,
                 "soak.gated": gated}
'''

WORKER = r'''
import logging, signal, sys
sys.path.insert(0, sys.argv[1])
import kestro._kestro as k
import soakapp

kwargs, worker_id, pool, app, queues = eval(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(name)s %(message)s")
k._init_native_logging()
q = k.PyQueue(**kwargs, workers=4, scheduler_poll_interval_ms=20, scheduler_reap_interval=10)
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker(soakapp.task_registry, [], queues=queues.split(","), worker_id=worker_id, drain_timeout_secs=10,
             pool=pool, app_path=app if pool == "prefork" else None)
'''

STORES = ("sqlite", "postgres", "redis")
# The stalled worker does not take the slow jobs: their reruns would add half a minute to the run.
QUEUES = {"w1": "w1,default", "w2": "default,slow", "w3": "default,slow"}
STALL_SECONDS = 36
# KESTRO_SOAK_SCALE=N queues N times as many jobs of each kind, for a longer run by hand; the default
# keeps the test near a minute per store (the stall past the liveness window takes most of it).
SCALE = int(os.environ.get("KESTRO_SOAK_SCALE", "1"))


def payload(*args):
    return cloudpickle.dumps((args, None))


def start_worker(tmp_path, store, worker_id, pool, env):
    log = open(tmp_path / f"{worker_id}.log", "ab")
    app = f"{tmp_path / 'soakapp.py'}:task_registry"
    return subprocess.Popen([PYTHON, str(tmp_path / "worker.py"), str(tmp_path), repr(store.kwargs), worker_id, pool,
                             app, QUEUES[worker_id]],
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


def test_three_workers_one_killed_one_stalled_every_job_ends_once(store, tmp_path):
    (tmp_path / "soakapp.py").write_text(APP)
    (tmp_path / "worker.py").write_text(WORKER)
    run_log = tmp_path / "runs.log"
    run_log.touch()
    gate = tmp_path / "gate"
    env = dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON, SOAK_RUN_LOG=str(run_log), SOAK_GATE=str(gate))
    q = store.queue()

    rng = random.Random(7)
    kinds = {}
    plan = ([("ok", rng.uniform(0.05, 0.5), 60) for _ in range(90 * SCALE)] + [("flaky", 0.1, 60)] * 15 * SCALE
            + [("bad", 0.05, 60)] * 5 * SCALE + [("slow", 33.0, 120)] * 6 * SCALE + [("hang", 6.0, 2)] * 6 * SCALE)
    rng.shuffle(plan)
    for kind, seconds, timeout in plan:
        # Besides its own failures, an attempt may be lost to the stall's takeover, the kill's recovery and
        # a time-out while it waits behind a busy worker's slots: room for all of them, so that every job
        # but "bad" has an attempt left that completes it.
        job = q.enqueue(f"soak.{kind}", payload(seconds), queue="slow" if kind == "slow" else "default",
                        max_retries=1 if kind == "bad" else 6, timeout=timeout)
        kinds[job.id] = kind
    # w1's own: four jobs that fill its four slots until the gate opens, and more that wait behind them.
    own = [q.enqueue("soak.gated", payload(0), queue="w1", priority=10, timeout=120).id for _ in range(4)]
    own += [q.enqueue("soak.ok", payload(0.05), queue="w1", timeout=60).id for _ in range(8)]
    kinds.update({i: "gated" for i in own[:4]})
    kinds.update({i: "ok" for i in own[4:]})

    workers = {"w1": start_worker(tmp_path, store, "w1", "async", env)}
    stalled_pid = workers["w1"].pid
    held_by_w1 = lambda: [i for i, owner in store.claims().items() if owner == "w1"]  # noqa: E731
    try:
        # w1 starts first and is stopped once its slots are taken by the gated jobs and the rest of its
        # own wait in it: nothing can be starting at that moment. Then the others start.
        wait_for(lambda: sum(r[0] == 0 for i in own[:4] for r in read_runs(run_log).get(i, [])) == 4
                 and all(q.get_job(i).status == "running" for i in own), "w1 to take its jobs", 60)
        stalled_at = store.stall(workers["w1"])
        gate.touch()
        workers.update({wid: start_worker(tmp_path, store, wid, pool, env)
                        for wid, pool in (("w2", "async"), ("w3", "prefork"))})

        time.sleep(8)
        killed_pid = workers["w2"].pid
        workers["w2"].kill()
        workers["w2"].wait()
        workers["w2"] = start_worker(tmp_path, store, "w2", "async", env)

        # Past the liveness window the others take over what w1 held; then it resumes.
        wait_for(lambda: time.time() - stalled_at > STALL_SECONDS and not held_by_w1(), "w1's jobs to be taken over",
                 150, every=0.5)
        workers["w1"].send_signal(signal.SIGCONT)
        # A job only w1 takes, queued behind whatever waited in it: once it is done, w1 has been through those.
        probe = q.enqueue("soak.ok", payload(0.05), queue="w1", timeout=60)
        kinds[probe.id] = "ok"

        wait_for(lambda: all(q.get_job(i).status in FINISHED for i in kinds), "every job to finish", 150 * SCALE,
                 every=0.5)
    finally:
        for proc in workers.values():
            proc.send_signal(signal.SIGCONT)
            proc.send_signal(signal.SIGTERM)
        codes = {wid: stopped(proc, 25) for wid, proc in workers.items()}

    jobs = {i: q.get_job(i) for i in kinds}
    wrong = {i: (kinds[i], j.status, j.error) for i, j in jobs.items()
             if j.status != ("dead" if kinds[i] == "bad" else "complete")}
    assert not wrong
    assert codes == {"w1": 0, "w2": 0, "w3": 0}

    runs = read_runs(run_log)
    errors = {i: q.get_job_errors(i) for i in kinds}
    for job_id, kind in kinds.items():
        done = jobs[job_id]
        job_runs = runs.get(job_id, [])
        # Nothing starts a job again once it completed (w1 resuming included); completed_at is in whole ms.
        late = [r for r in job_runs if math.floor(r[2] * 1000) > done.completed_at]
        assert not late, (kind, job_runs, done.completed_at)
        # A claim serves one start: no attempt runs twice.
        attempts = [r[0] for r in job_runs]
        assert len(attempts) == len(set(attempts)), (kind, job_runs)
        if kind == "bad":
            assert not [r for r in job_runs if r[3] == "ok"], (job_id, job_runs)
            continue
        # The one completion stored is the last attempt's, from its one run; every earlier attempt was ended
        # otherwise, so nothing it returned was kept.
        stored = done.retry_count
        assert cloudpickle.loads(done.result_bytes) == (kind, stored), (kind, job_runs)
        assert [r[3] for r in job_runs if r[0] == stored] == ["ok"], (kind, stored, job_runs)
        assert all(r[0] < stored for r in job_runs if r[0] != stored), (kind, stored, job_runs)
        # An earlier attempt may still have run to its end: one the store timed out (the task goes on past
        # the deadline, or finished just before it while its outcome was on its way), the gated jobs w1 was
        # running when it was stopped and then taken over, and a run the killed w2 finished but could not
        # store. A run that completed under a live worker whose attempt was taken over as dead ran twice.
        for attempt, pid, started, outcome, _ in job_runs:
            if attempt == stored or outcome != "ok":
                continue
            ended_as = [e["error"] for e in errors[job_id] if e["attempt"] == attempt]
            timed_out = any("timed out" in e for e in ended_as)
            taken_while_away = (pid == stalled_pid and started < stalled_at) or pid == killed_pid
            assert timed_out or taken_while_away, (kind, attempt, ended_as, job_runs)

    # w1 was rightly found dead while it was stopped, and its jobs were taken over; w3 never was.
    assert all(any(e["error"].startswith("worker w1 died") for e in errors[i]) for i in own)
    assert not [e for listed in errors.values() for e in listed if e["error"].startswith("worker w3 died")]
    logs = "".join((tmp_path / f"w{n}.log").read_text(errors="replace") for n in (1, 2, 3))
    assert not re.findall(r"worker w3 died", logs)
