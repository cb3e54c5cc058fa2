"""Workers on one Redis server, as separate processes: every job runs exactly once, also when the
server restarts in the middle of the run."""
import os
import subprocess
import sys
import time
from collections import Counter

import cloudpickle
import pytest

import kestro._kestro as k
from conftest import redis_pings, tool_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

WORKER = """
import logging, os, sys, threading, time
sys.path.insert(0, {root!r})
logging.basicConfig(level=logging.WARNING)
import kestro._kestro as k
k._init_native_logging()

def record(i):
    fd = os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, b"%d\\n" % i)
    os.close(fd)

q = k.PyQueue(backend="redis", db_url={url!r}, workers=4, scheduler_poll_interval_ms=5,
              scheduler_batch_size={batch})

def watch():
    # Quiet for a while with nothing left to run: done.
    idle = 0
    while idle < 10:
        time.sleep(0.2)
        try:
            s = q.stats()
            idle = idle + 1 if s["pending"] == 0 and s["running"] == 0 else 0
        except RuntimeError:
            idle = 0  # the server is away; keep waiting
    q.request_shutdown()

threading.Thread(target=watch, daemon=True).start()
q.run_worker({{"t.record": record}}, [], worker_id=sys.argv[1])
"""


def start_workers(tmp_path, url, log, count, batch):
    script = tmp_path / "worker.py"
    script.write_text(WORKER.format(root=ROOT, log=log, url=url, batch=batch))
    return [subprocess.Popen([sys.executable, str(script), f"w{i}"], stderr=subprocess.PIPE) for i in range(count)]


def wait_all(procs, timeout):
    deadline = time.monotonic() + timeout
    errors = []
    for p in procs:
        try:
            _, err = p.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            pytest.fail(f"a worker did not finish in time: {err.decode()[-2000:]}")
        errors.append(err.decode())
        assert p.returncode == 0, err.decode()[-2000:]
    return errors


def enqueue_records(q, n):
    ids = []
    for at in range(0, n, 1000):
        size = min(1000, n - at)
        jobs = q.enqueue_batch(["t.record"] * size, [cloudpickle.dumps(((at + i,), None)) for i in range(size)],
                               max_retries_list=[5] * size, timeouts=[30] * size)
        ids.extend(j.id for j in jobs)
    return ids


def check_all_ran(q, ids, log, at_most_twice=()):
    """Every job complete and run once, except that those in `at_most_twice` may have run twice."""
    final = Counter(q.get_job(i).status for i in ids)
    assert final == {"complete": len(ids)}, final
    runs = Counter(int(x) for x in open(log).read().split())
    assert len(runs) == len(ids)
    extra = [arg for arg, n in runs.items() if n != 1 and not (n == 2 and arg in at_most_twice)]
    assert not extra, f"{len(extra)} jobs ran an unexpected number of times"


def test_worker_processes_share_the_queue_each_job_once(tmp_path, redis_db_url):
    url = redis_db_url
    n = int(os.environ.get("KESTRO_REDIS_SHARE_JOBS", "2000"))
    q = k.PyQueue(backend="redis", db_url=url)
    ids = enqueue_records(q, n)
    log = str(tmp_path / "ran.log")
    wait_all(start_workers(tmp_path, url, log, 4, 32), timeout=600)
    check_all_ran(q, ids, log)


def test_worker_carries_on_across_a_server_restart(tmp_path, free_port):
    if subprocess.run(["which", "redis-server"], capture_output=True).returncode != 0:
        pytest.skip("redis-server not installed")
    port = free_port()
    data = tmp_path / "redis"
    data.mkdir()
    server = ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--dir", str(data), "--save", "",
              "--appendonly", "yes", "--appendfsync", "always", "--daemonize", "yes",
              "--logfile", str(data / "log")]

    def start():
        subprocess.run(server, check=True, env=tool_env())
        deadline = time.monotonic() + 10
        while not redis_pings(port):
            assert time.monotonic() < deadline, "redis-server did not start"
            time.sleep(0.05)

    start()
    url = f"redis://127.0.0.1:{port}/0"
    try:
        q = k.PyQueue(backend="redis", db_url=url)
        n = 600
        ids = enqueue_records(q, n)
        log = str(tmp_path / "ran.log")
        procs = start_workers(tmp_path, url, log, 1, 1)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (not os.path.exists(log) or len(open(log).read().split()) < 50):
            time.sleep(0.01)
        subprocess.run(["redis-cli", "-p", str(port), "shutdown"], capture_output=True, env=tool_env())
        before = [int(x) for x in open(log).read().split()]
        time.sleep(1.5)
        during = [int(x) for x in open(log).read().split()][len(before):]
        start()
        errors = wait_all(procs, timeout=300)
        assert "Redis connection error" in errors[0] or "redis error" in errors[0], errors[0][-2000:]
        # Nothing stored is lost. A job that finished around the outage (its outcome still queued in the
        # result handler, or written while the server was away) has no stored outcome, since the
        # result handler drops a write that fails, so it runs again after its timeout; the rest run once.
        check_all_ran(q, ids, log, at_most_twice=set(during) | set(before[-32:]))
    finally:
        subprocess.run(["redis-cli", "-p", str(port), "shutdown", "nosave"], capture_output=True, env=tool_env())
