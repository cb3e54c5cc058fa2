"""Kestro on Redis: how long the calls of workers hold the server while a large backlog waits, this
build side by side with another (KESTRO_BENCH_COMPARE, e.g. a build of the main branch), the two
taking turns.

    KESTRO_BENCH_REDIS_URL=redis://127.0.0.1:6379/0 KESTRO_BENCH_COMPARE=/work/baseline \\
        /usr/bin/python3 bench/redis_reap/run.py

The server should serve this benchmark alone: the database given is flushed before each case, and the
server's slow log is set and read (CONFIG SET slowlog-log-slower-than, SLOWLOG GET), then put back.

Rows:
  hold, N workers   KESTRO_BENCH_WAITING jobs (default 150,000; 1 KB payloads) of namespace "other" wait
                    in the queue, unserved; N workers (1, then 4; a process each) of namespace "bench" run
                    for 12 s, their reap every 20 ticks of 50 ms (so each reaps about ten times), while a
                    producer puts 20 no-op jobs of their own into the queue every 0.1 s. Figures: the
                    longest command the server ran in those 12 s (its slow log, commands of 1 ms and over;
                    a script counts as one command), how many took 50 ms or more, and a separate client's
                    PING every ms: its 99.9th percentile and longest.
  expiry            the same backlog, plus 50 jobs of namespace "other" that expire 3 s after they are
                    enqueued; one worker of namespace "bench" with the default reap (every 100 ticks):
                    seconds from their expiry until the store shows all 50 cancelled (limit 120 s).
  keyspace          1,000,000 keys beside the store's (plain strings, as a store keeping its finished jobs
                    holds) and one key with a time-to-live; no backlog. One worker of namespace "bench"
                    with the defaults (poll every 50 ms, reap every 100 ticks, retention every 1200) runs
                    70 s (a retention pass included) while a producer puts one job every 0.1 s: each
                    job's wait from its enqueue to its start, the longest and the 99th percentile.
  expiring          no keyspace filler; 300,000 jobs of namespace "other" wait unserved, each with an
                    expiry an hour away; the same worker and producer, the same figures.
Environment: KESTRO_BENCH_ROUNDS (default 1; medians), KESTRO_BENCH_COMPARE (another build's root;
unset, only this build), KESTRO_BENCH_REDIS_URL (or KESTRO_TEST_REDIS_URL), KESTRO_BENCH_WAITING,
KESTRO_BENCH_ROWS (a comma-separated subset of hold, expiry, keyspace, expiring; default all).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = int(os.environ.get("KESTRO_BENCH_ROUNDS", "1"))
URL = os.environ.get("KESTRO_BENCH_REDIS_URL") or os.environ.get("KESTRO_TEST_REDIS_URL")
OTHER = os.environ.get("KESTRO_BENCH_COMPARE")
WAITING = int(os.environ.get("KESTRO_BENCH_WAITING", "150000"))
ROWS = set((os.environ.get("KESTRO_BENCH_ROWS") or "hold,expiry,keyspace,expiring").split(","))

# A worker of namespace "bench", run in a process of its own until the file named is removed.
WORKER = r'''
import os, sys, threading, time
import kestro._kestro as k

URL, STOP, REAP = sys.argv[1], sys.argv[2], int(sys.argv[3])

def nothing():
    return None

q = k.PyQueue(backend="redis", db_url=URL, namespace="bench", scheduler_reap_interval=REAP)
WAITS = os.environ.get("KESTRO_BENCH_WAITS")

def stamp(enqueued):
    with open(WAITS, "a") as f:
        f.write(f"{time.time() - enqueued}\n")

def watch():
    while os.path.exists(STOP):
        time.sleep(0.05)
    q.request_shutdown()

threading.Thread(target=watch, daemon=True).start()
q.run_worker({"b.nothing": nothing, "b.stamp": stamp}, [])
'''

# Another client's PING every ms for the seconds given, in a process of its own (no other thread of
# the bench's between it and the server): prints its 99.9th percentile and longest, in ms.
PROBE = r'''
import json, sys, time
from resp_client import Resp

p = Resp(sys.argv[1])
until = time.monotonic() + float(sys.argv[2])
pings = []
while time.monotonic() < until:
    t0 = time.perf_counter()
    p.call("PING")
    pings.append(time.perf_counter() - t0)
    time.sleep(0.001)
pings.sort()
print(json.dumps({"p999": pings[int(len(pings) * 0.999) - 1] * 1000, "max": pings[-1] * 1000}))
'''

# One case, run in a process of its own: prints one JSON object of figures.
CASE = r'''
import json, os, subprocess, sys, threading, time
import cloudpickle
import kestro._kestro as k
from resp_client import Resp

URL, CASE, WAITING, WORKER = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
EMPTY = cloudpickle.dumps(((), None))
r = Resp(URL)
r.call("FLUSHDB")

other = k.PyQueue(backend="redis", db_url=URL, namespace="other")
blob = cloudpickle.dumps(((os.urandom(1024),), None))
backlog = {"keyspace": 0, "expiring": 300_000}.get(CASE, WAITING)
for left in range(backlog, 0, -10000):
    n = min(10000, left)
    if CASE == "expiring":
        other.enqueue_batch(["b.nothing"] * n, [EMPTY] * n, expires_list=[3600.0] * n)
    else:
        other.enqueue_batch(["b.nothing"] * n, [blob] * n)

def workers(count, reap, seconds, during=None):
    """Runs `count` worker processes for `seconds`; during(stop_time) runs meanwhile in this thread."""
    stop = os.path.join(os.environ["KESTRO_BENCH_TMP"], f"stop-{CASE}")
    open(stop, "w").close()
    procs = [subprocess.Popen([sys.executable, WORKER, URL, stop, str(reap)]) for _ in range(count)]
    until = time.monotonic() + seconds
    try:
        if during:
            during(until)
        while time.monotonic() < until:
            time.sleep(0.05)
    finally:
        os.remove(stop)
        for p in procs:
            p.wait(timeout=120)

out = {}
if CASE.startswith("hold"):
    count = int(CASE.split("_")[1])
    mine = k.PyQueue(backend="redis", db_url=URL, namespace="bench")
    old = {}
    for name in ("slowlog-log-slower-than", "slowlog-max-len"):
        old[name] = r.call("CONFIG", "GET", name)[1]
    r.call("CONFIG", "SET", "slowlog-log-slower-than", "1000")
    r.call("CONFIG", "SET", "slowlog-max-len", "100000")
    r.call("SLOWLOG", "RESET")
    def produce(until):
        while time.monotonic() < until:
            mine.enqueue_batch(["b.nothing"] * 20, [EMPTY] * 20)
            time.sleep(0.1)
    probe = subprocess.Popen([sys.executable, os.path.join(os.environ["KESTRO_BENCH_TMP"], "probe.py"), URL, "12"],
                             stdout=subprocess.PIPE, text=True)
    during = produce
    try:
        workers(count, 20, 12, during)
        log = r.call("SLOWLOG", "GET", "-1")
        pings = json.loads(probe.communicate(timeout=60)[0])
    finally:
        for name, value in old.items():
            r.call("CONFIG", "SET", name, value)
    slow = []
    for entry in log:
        argv = [a.decode(errors="replace") if isinstance(a, bytes) else str(a) for a in entry[3]]
        # A script by its hash's start, its count of keys and its first key: EVALSHA sha numkeys key...
        what = [argv[0], argv[1][:8]] + argv[2:4] if argv[0].upper() == "EVALSHA" else argv[:2]
        slow.append((entry[2] / 1000.0, " ".join(what)[:70]))
    slow.sort(reverse=True)
    out["longest_ms"] = slow[0][0] if slow else 0.0
    out["longest_what"] = slow[0][1] if slow else ""
    out["over_50ms"] = sum(1 for ms, _ in slow if ms >= 50)
    out["ping_p999_ms"] = pings["p999"]
    out["ping_max_ms"] = pings["max"]
    out["slowest"] = slow[:5]
elif CASE == "expiry":
    ids = other.enqueue_batch(["b.nothing"] * 50, [EMPTY] * 50, expires_list=[3.0] * 50)
    expires_at = time.time() + 3.0
    seen = {}
    def watch(until):
        while time.monotonic() < until:
            states = {other.get_job(j.id).status for j in ids}
            if states == {"cancelled"}:
                seen["after"] = time.time() - expires_at
                return
            time.sleep(0.25)
    # One worker with the default reap, until all are seen cancelled or for 125 s.
    stop = os.path.join(os.environ["KESTRO_BENCH_TMP"], "stop-expiry")
    open(stop, "w").close()
    p = subprocess.Popen([sys.executable, WORKER, URL, stop, "100"])
    try:
        watch(time.monotonic() + 125)
    finally:
        os.remove(stop)
        p.wait(timeout=120)
    out["expired_after_s"] = seen.get("after", float("inf"))
elif CASE in ("keyspace", "expiring"):
    if CASE == "keyspace":
        for base in range(0, 1_000_000, 100_000):
            r.pipeline([["MSET"] + [x for i in range(j, j + 1000) for x in (f"filler:{i}", "x")]
                        for j in range(base, base + 100_000, 1000)])
        r.call("SET", "filler:ttl", "x", "PX", "3600000")
    waits = os.path.join(os.environ["KESTRO_BENCH_TMP"], f"waits-{CASE}")
    open(waits, "w").close()
    os.environ["KESTRO_BENCH_WAITS"] = waits
    mine = k.PyQueue(backend="redis", db_url=URL, namespace="bench")
    def produce(until):
        while time.monotonic() < until - 3:
            mine.enqueue_batch(["b.stamp"], [cloudpickle.dumps(((time.time(),), None))])
            time.sleep(0.1)
    workers(1, 100, 70, produce)
    got = sorted(float(x) for x in open(waits).read().split())
    out["waits"] = len(got)
    out["wait_max_s"] = got[-1] if got else float("inf")
    out["wait_p99_s"] = got[int(len(got) * 0.99) - 1] if got else float("inf")
print(json.dumps(out))
'''


def run_case(root, case, tmp):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, BENCH]), KESTRO_BENCH_TMP=tmp)
    p = subprocess.run([sys.executable, os.path.join(tmp, "case.py"), URL, case, str(WAITING),
                        os.path.join(tmp, "worker.py")], env=env, capture_output=True, text=True, timeout=900)
    if p.returncode != 0:
        raise SystemExit(f"{case} on {root} failed:\n{p.stderr[-3000:]}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    if not URL:
        print("redis_reap: set KESTRO_BENCH_REDIS_URL (or run under scripts/with-services)")
        return
    builds = [("this", ROOT)] + ([("other", OTHER)] if OTHER else [])
    cases = ([c for c in ("hold_1", "hold_4") if "hold" in ROWS]) + [c for c in ("expiry", "keyspace", "expiring")
                                                                       if c in ROWS]
    results = {(b, c): [] for b, _ in builds for c in cases}
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "case.py"), "w") as f:
            f.write(CASE)
        with open(os.path.join(tmp, "worker.py"), "w") as f:
            f.write(WORKER)
        with open(os.path.join(tmp, "probe.py"), "w") as f:
            f.write(PROBE)
        for rnd in range(ROUNDS):
            for case in cases:
                for name, root in (builds if rnd % 2 == 0 else builds[::-1]):
                    results[(name, case)].append(run_case(root, case, tmp))
                    print(f"  {case} ({name}): {results[(name, case)][-1]}", file=sys.stderr, flush=True)
    print(f"redis_reap: {os.cpu_count()} cores, load average at the end {os.getloadavg()[0]:.1f}, {ROUNDS} "
          f"rounds, medians, {WAITING:,} jobs waiting; this = {ROOT}" + (f", other = {OTHER}" if OTHER else ""))
    figures = []
    for case in ("hold_1", "hold_4"):
        n = case.split("_")[1]
        figures += [(case, "longest_ms", f"{n} worker(s): longest command ms", "{:.1f}"),
                    (case, "over_50ms", f"{n} worker(s): commands >= 50 ms", "{:.0f}"),
                    (case, "ping_p999_ms", f"{n} worker(s): PING p99.9 ms", "{:.2f}"),
                    (case, "ping_max_ms", f"{n} worker(s): PING longest ms", "{:.2f}")]
    figures.append(("expiry", "expired_after_s", "expiry: s from expiry to all cancelled", "{:.1f}"))
    for case, label in (("keyspace", "1,000,000 keys + a TTL key"), ("expiring", "300,000 expiring of another ns")):
        figures += [(case, "wait_max_s", f"{label}: wait longest s", "{:.2f}"),
                    (case, "wait_p99_s", f"{label}: wait p99 s", "{:.2f}")]
    print(f"{'measurement':<48} {'this':>10} {'other':>10}")
    for case, key, label, fmt in figures:
        if case not in cases:
            continue
        line = f"{label:<48} {fmt.format(statistics.median(x[key] for x in results[('this', case)])):>10}"
        if OTHER:
            line += f" {fmt.format(statistics.median(x[key] for x in results[('other', case)])):>10}"
        print(line)
    for case in ("hold_1", "hold_4"):
        if case not in cases:
            continue
        for name, _ in builds:
            worst = max(x["longest_ms"] for x in results[(name, case)])
            what = max(results[(name, case)], key=lambda x: x["longest_ms"])["longest_what"]
            met = "met" if worst < 50 else "MISSED"
            print(f"{case} ({name}): longest command {worst:.1f} ms ({what}) (target < 50 ms: {met})")
    if "expiry" in cases:
        for name, _ in builds:
            s = max(x["expired_after_s"] for x in results[(name, "expiry")])
            print(f"expiry ({name}): {s:.1f} s (target <= 60 s: {'met' if s <= 60 else 'MISSED'})")
    for case, bound in (("keyspace", 2.0), ("expiring", 3.0)):
        if case not in cases:
            continue
        for name, _ in builds:
            worst = max(x["wait_max_s"] for x in results[(name, case)])
            p99 = max(x["wait_p99_s"] for x in results[(name, case)])
            met = "met" if worst < bound and (case != "keyspace" or p99 < 1.0) else "MISSED"
            print(f"{case} ({name}): longest wait {worst:.2f} s, p99 {p99:.2f} s (target < {bound:.0f} s"
                  + (", p99 < 1 s" if case == "keyspace" else "") + f": {met})")


if __name__ == "__main__":
    main()
