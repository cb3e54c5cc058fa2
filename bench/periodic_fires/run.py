"""Periodic fires on a slow Redis: many per-tenant schedules, several workers, each Redis call 50 ms away (a
proxy holds every byte 25 ms each way). Counts the schedules fired twice in one fire interval and how late
the fires came, this build side by side with another (KESTRO_BENCH_COMPARE, e.g. a build of the main
branch), one after the other.

    KESTRO_BENCH_REDIS_URL=redis://127.0.0.1:6379/0 KESTRO_BENCH_COMPARE=/work/base \\
        /usr/bin/python3 bench/periodic_fires/run.py

The database given is flushed before each build's run. Figures per build:
  fires             jobs the schedules fired in the run
  doubled           schedules with two fires made in one fire interval (by the fires' created_at, on the
                    schedule's grid), and the number of such pairs
  same fire time    pairs of fires of one schedule whose jobs name one fire time (scheduled_at)
  late p50/p95/max  seconds from a fire time to its fire (created_at - scheduled_at); a build that stamps
                    the look's start in scheduled_at shows its look's lateness only
Target: no doubled schedule and no shared fire time.
Environment: KESTRO_BENCH_SCHEDULES (default 150), KESTRO_BENCH_EVERY (seconds, default 15),
KESTRO_BENCH_WORKERS (default 4), KESTRO_BENCH_SECONDS (default 120), KESTRO_BENCH_DELAY_MS (one way, default
25), KESTRO_BENCH_COMPARE, KESTRO_BENCH_REDIS_URL (or KESTRO_TEST_REDIS_URL).
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlsplit

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
URL = os.environ.get("KESTRO_BENCH_REDIS_URL") or os.environ.get("KESTRO_TEST_REDIS_URL")
OTHER = os.environ.get("KESTRO_BENCH_COMPARE")
SCHEDULES = int(os.environ.get("KESTRO_BENCH_SCHEDULES", "150"))
EVERY = int(os.environ.get("KESTRO_BENCH_EVERY", "15"))
WORKERS = int(os.environ.get("KESTRO_BENCH_WORKERS", "4"))
SECONDS = float(os.environ.get("KESTRO_BENCH_SECONDS", "120"))
DELAY = float(os.environ.get("KESTRO_BENCH_DELAY_MS", "25")) / 1000
PYTHON = "/usr/bin/python3"

WORKER = r'''
import signal, sys
import kestro._kestro as k
q = k.PyQueue(backend="redis", db_url=sys.argv[1])
signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
q.run_worker({}, [], queues=["elsewhere"], drain_timeout_secs=5)
'''

# Registers the schedules, or reads what they fired: run with the build's module.
SETUP = r'''
import sys
import kestro._kestro as k
q = k.PyQueue(backend="redis", db_url=sys.argv[1])
for i in range(int(sys.argv[2])):
    q.register_periodic(f"tenant-{i}", "r.report", f"*/{sys.argv[3]} * * * * *", queue="cron")
'''
READ = r'''
import sys
import kestro._kestro as k
q = k.PyQueue(backend="redis", db_url=sys.argv[1])
for j in q.list_jobs(queue="cron", limit=1_000_000):
    print(j.unique_key.split(":")[1], j.scheduled_at, j.created_at)
'''


class SlowProxy:
    """A loopback TCP proxy that holds every chunk `delay` seconds in each direction, in order."""

    def __init__(self, host, port, delay):
        self.target, self.delay = (host, port), delay
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            for a, b in ((client, server), (server, client)):
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                held = []
                cv = threading.Condition()
                threading.Thread(target=self._read, args=(a, b, held, cv), daemon=True).start()
                threading.Thread(target=self._send, args=(b, held, cv), daemon=True).start()

    def _read(self, src, dst, held, cv):
        try:
            while data := src.recv(65536):
                with cv:
                    held.append((time.monotonic() + self.delay, data))
                    cv.notify()
        except OSError:
            pass
        with cv:
            held.append((0.0, b""))
            cv.notify()

    @staticmethod
    def _send(dst, held, cv):
        while True:
            with cv:
                while not held:
                    cv.wait()
                due, data = held.pop(0)
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                dst.sendall(data)
            except OSError:
                return

    def close(self):
        self.listener.close()


def flush(url):
    u = urlsplit(url)
    with socket.create_connection((u.hostname, u.port)) as s:
        db = (u.path or "/0").lstrip("/") or "0"
        s.sendall(f"*2\r\n$6\r\nSELECT\r\n${len(db)}\r\n{db}\r\n*1\r\n$7\r\nFLUSHDB\r\n".encode())
        reply = b""
        while reply.count(b"\r\n") < 2:
            reply += s.recv(1024)
        assert reply == b"+OK\r\n+OK\r\n", reply


def run(root):
    env = dict(os.environ, PYTHONPATH=root, KESTRO_PYTHON=PYTHON)
    flush(URL)
    # Run from the build's root: a `python -c` finds the package of its working directory first.
    subprocess.run([PYTHON, "-c", SETUP, URL, str(SCHEDULES), str(EVERY)], env=env, cwd=root, check=True)
    u = urlsplit(URL)
    proxy = SlowProxy(u.hostname, u.port, DELAY)
    slow_url = u._replace(netloc=u.netloc.replace(f"{u.hostname}:{u.port}", f"127.0.0.1:{proxy.port}")).geturl()
    with tempfile.TemporaryDirectory() as tmp:
        procs = [subprocess.Popen([PYTHON, "-c", WORKER, slow_url], env=env, cwd=root,
                                  stdout=open(os.path.join(tmp, f"w{i}.log"), "wb"), stderr=subprocess.STDOUT)
                 for i in range(WORKERS)]
        try:
            time.sleep(SECONDS)
        finally:
            for p in procs:
                p.send_signal(signal.SIGTERM)
            for p in procs:
                p.wait(timeout=120)
            proxy.close()
    lines = subprocess.run([PYTHON, "-c", READ, URL], env=env, cwd=root, check=True, capture_output=True,
                           text=True).stdout.split("\n")
    by_name = {}
    for line in filter(None, lines):
        name, scheduled, created = line.split()
        by_name.setdefault(name, []).append((int(scheduled), int(created)))
    every_ms = EVERY * 1000
    doubled_pairs = same_time = 0
    doubled = set()
    late = []
    for name, fired in by_name.items():
        intervals = [created // every_ms for _, created in fired]
        pairs = len(intervals) - len(set(intervals))
        doubled_pairs += pairs
        if pairs:
            doubled.add(name)
        same_time += len(fired) - len({s for s, _ in fired})
        late += [(created - scheduled) / 1000 for scheduled, created in fired]
    late.sort()
    return {"fires": sum(len(f) for f in by_name.values()), "doubled": len(doubled), "pairs": doubled_pairs,
            "same": same_time, "p50": statistics.median(late) if late else 0.0,
            "p95": late[int(len(late) * 0.95) - 1] if late else 0.0, "max": late[-1] if late else 0.0}


def main():
    if not URL:
        print("[bench] periodic_fires: KESTRO_BENCH_REDIS_URL (or KESTRO_TEST_REDIS_URL) not set; skipped")
        return
    builds = [("this build", ROOT)] + ([("compared", OTHER)] if OTHER else [])
    print(f"{SCHEDULES} schedules every {EVERY} s, {WORKERS} workers, Redis {DELAY * 2000:.0f} ms away, "
          f"{SECONDS:.0f} s")
    print(f"{'build':<12} {'fires':>6} {'doubled':>8} {'pairs':>6} {'same fire time':>15} "
          f"{'late p50 s':>11} {'p95 s':>7} {'max s':>7}")
    met = True
    for label, root in builds:
        r = run(root)
        print(f"{label:<12} {r['fires']:>6} {r['doubled']:>8} {r['pairs']:>6} {r['same']:>15} "
              f"{r['p50']:>11.1f} {r['p95']:>7.1f} {r['max']:>7.1f}")
        if root == ROOT:
            met = r["doubled"] == 0 and r["same"] == 0 and r["fires"] > 0
    print("targets met" if met else "targets MISSED")


if __name__ == "__main__":
    main()
