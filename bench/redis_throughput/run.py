"""Kestro on Redis, end to end from Python: single enqueue, drains by the async pool (8 workers, batch
32) in one and in four worker processes and by one prefork worker of 8 children, the server's work per
job, payloads of 10 and 100 MB against SQLite, and the per-job command floor of the store's own writes.

    KESTRO_BENCH_REDIS_URL=redis://127.0.0.1:6379/0 /usr/bin/python3 bench/redis_throughput/run.py

The server should serve this benchmark alone (the database given is flushed between rows): the
command counts, reads and CPU seconds are the server's own, taken from INFO.

Rows:
  enqueue      PyQueue.enqueue, one call per job.
  drain        no-op jobs enqueued in batches of 1,000, due together once every worker process has
               registered; timed from the first job taken to the last completed, checked complete
               exactly once. Median of the rounds, with the range. The share of the drain the server
               was busy is its CPU seconds over the drain's time (one thread: 100% is saturated).
  per job      from INFO between the start and the end of a drain: the server's reads of client
               requests (a pipeline counts once; our own polling is taken out), commands by name
               (those run inside scripts included), script calls, and the server's CPU seconds.
  floor        the commands a job's life needs at least (store it with its indexes, claim it from
               its queue and take its execution claim, fence and archive it with its indexes, record
               its metric), sent in deep pipelines from one client: the server's CPU per job for
               them alone, and so the rate at which they alone would saturate one server.
  payload      a payload of 10 MB and one of 100 MB enqueued and read back (PyQueue.enqueue, then
               get_job().payload_bytes), Redis against a temp SQLite file: the median round's total, with
               its enqueue and read-back times in brackets. Each round on an empty store.
  peer         BullMQ (a Redis-backed job queue for Node) run by bench/peers on the same server and
               cores: single enqueues, and drains of KESTRO_BENCH_JOBS jobs added beforehand by one
               Worker at concurrency 8, each checked run exactly once. The ratios and targets compare
               with its medians; where it cannot run (no node or npm, a failed install or check,
               KESTRO_BENCH_PEERS=0, or the row not asked for) the fixed figures of the same peer,
               measured on 4 pinned cores of another 8-core machine, stand in, and the output says so.
Environment: KESTRO_BENCH_JOBS (default 20000), KESTRO_BENCH_ROUNDS (default 3),
KESTRO_BENCH_REDIS_URL (or KESTRO_TEST_REDIS_URL), KESTRO_BENCH_ROWS (a comma-separated subset of
enqueue, drain1, drain4, prefork, floor, payload, peer; default all), KESTRO_BENCH_PAYLOAD_MB (default
10,100), KESTRO_BENCH_PEERS (0 leaves the peer out), KESTRO_BENCH_CPUS (cores the bench, its workers and
the peer are pinned to; unset, they run where the bench was started, e.g. under taskset with the server).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import cloudpickle  # noqa: E402

import kestro._kestro as k  # noqa: E402
from peers import Peer, cpu_list  # noqa: E402
from resp_client import Resp  # noqa: E402

N = int(os.environ.get("KESTRO_BENCH_JOBS", "20000"))
ROUNDS = int(os.environ.get("KESTRO_BENCH_ROUNDS", "3"))
URL = os.environ.get("KESTRO_BENCH_REDIS_URL") or os.environ.get("KESTRO_TEST_REDIS_URL")
EMPTY = cloudpickle.dumps(((), None))
ROWS = set((os.environ.get("KESTRO_BENCH_ROWS") or "enqueue,drain1,drain4,prefork,floor,payload,peer").split(","))
PAYLOAD_MB = [int(x) for x in (os.environ.get("KESTRO_BENCH_PAYLOAD_MB") or "10,100").split(",")]
CPUS = os.environ.get("KESTRO_BENCH_CPUS")
# The shares of the peer's concurrency-8 drain wanted from one worker process and from four.
WANT_ONE, WANT_FOUR = 0.4, 0.6
SINGLE = min(N, 10000)


def info(r, section):
    text = r.call("INFO", section).decode()
    out = {}
    for line in text.splitlines():
        if ":" in line and not line.startswith("#"):
            key, _, value = line.partition(":")
            out[key] = value
    return out


def server_snapshot(r):
    stats, cpu, cmds = info(r, "stats"), info(r, "cpu"), info(r, "commandstats")
    calls, usec = {}, {}
    for key, value in cmds.items():
        fields = dict(kv.split("=") for kv in value.split(","))
        calls[key.removeprefix("cmdstat_")] = int(fields["calls"])
        usec[key.removeprefix("cmdstat_")] = int(fields["usec"])
    return {"reads": int(stats["total_reads_processed"]),
            "cpu": float(cpu["used_cpu_user"]) + float(cpu["used_cpu_sys"]), "sys": float(cpu["used_cpu_sys"]),
            "calls": calls, "usec": usec}


def per_job(before, after, jobs, probes, elapsed=None):
    """Reads, commands and CPU per job between two snapshots; `probes` of the reads were the bench's.
    With the time between them, also the share of it the server was busy (its CPU seconds over it)."""
    calls = {name: after["calls"].get(name, 0) - before["calls"].get(name, 0) for name in after["calls"]}
    calls = {name: n for name, n in calls.items() if n and name not in ("info", "select", "flushdb")}
    # A snapshot's own INFO calls count once each in the other snapshot's read total.
    reads = after["reads"] - before["reads"] - probes - 3
    scripts = calls.get("evalsha", 0) + calls.get("eval", 0)
    total = sum(calls.values())
    top = sorted(calls.items(), key=lambda kv: -kv[1])
    cpu = after["cpu"] - before["cpu"]
    return {"reads": reads / jobs, "commands": total / jobs, "scripts": scripts / jobs,
            "cpu_us": cpu * 1e6 / jobs, "sys_us": (after["sys"] - before["sys"]) * 1e6 / jobs, "busy": cpu / elapsed if elapsed else None,
            "by_name": ", ".join(f"{name} {n / jobs:.2f}" for name, n in top[:int(os.environ.get("KESTRO_BENCH_TOP", "8"))]),
            "by_time": by_time(before, after, jobs)}


def by_time(before, after, jobs):
    """The server's own time per job by command (a script's includes the commands it ran, which are
    also listed on their own), the costliest first."""
    spent = {name: after["usec"][name] - before["usec"].get(name, 0) for name in after["usec"]}
    spent = {name: us for name, us in spent.items() if us > 0 and name not in ("info", "select", "flushdb")}
    top = sorted(spent.items(), key=lambda kv: -kv[1])[:int(os.environ.get("KESTRO_BENCH_TOP", "8"))]
    return ", ".join(f"{name} {us / jobs:.1f}" for name, us in top)


WORKER = """
import os, sys, time, threading
sys.path.insert(0, {root!r})
import kestro._kestro as k

def nothing():
    return None

q = k.PyQueue(backend="redis", db_url={url!r}, workers={workers}, scheduler_batch_size={batch},
              scheduler_poll_interval_ms=5)

def watch():
    while not os.path.exists({stop!r}):
        time.sleep(0.02)
    q.request_shutdown()

threading.Thread(target=watch, daemon=True).start()
q.run_worker({{"b.nothing": nothing}}, [], worker_id=sys.argv[1], pool={pool!r}, app_path={app!r})
"""


def drain(tmp, r, processes, workers=8, batch=32, pool=None):
    r.call("FLUSHDB")
    stop = os.path.join(tmp, "stop")
    if os.path.exists(stop):
        os.remove(stop)
    app = os.path.join(tmp, "app.py")
    with open(app, "w") as f:
        f.write("def nothing():\n    return None\ntask_registry = {'b.nothing': nothing}\n")
    script = os.path.join(tmp, "worker.py")
    with open(script, "w") as f:
        f.write(WORKER.format(root=ROOT, url=URL, workers=workers, batch=batch, stop=stop, pool=pool,
                              app=f"{app}:task_registry" if pool else None))
    q = k.PyQueue(backend="redis", db_url=URL)
    procs = [subprocess.Popen([sys.executable, script, f"bench-{i}"]) for i in range(processes)]
    try:
        deadline = time.monotonic() + 60
        while len(q.list_workers()) < processes:
            if time.monotonic() > deadline:
                raise SystemExit("worker processes did not register")
            time.sleep(0.05)
        # Every job falls due at once, a moment after the last batch is stored.
        due = time.time() + 2.0 + N / 20000
        ids = []
        for at in range(0, N, 1000):
            n = min(1000, N - at)
            delay = due - time.time()
            ids += [j.id for j in q.enqueue_batch(["b.nothing"] * n, [EMPTY] * n, delay_seconds_list=[delay] * n)]
        pending_key, done_key = "kestro:queue:default:pending", "kestro:archived:status:2"
        before = server_snapshot(r)
        probes = 0
        while r.call("ZCARD", pending_key) >= N:
            probes += 1
            time.sleep(0.001)
        started = time.monotonic()
        while r.call("SCARD", done_key) < N:
            probes += 1
            time.sleep(0.002)
        elapsed = time.monotonic() - started
        after = server_snapshot(r)
        probes += 2
    finally:
        open(stop, "w").close()
        for p in procs:
            p.wait(timeout=120)
    check_all_complete(r, ids)
    return N / elapsed, per_job(before, after, N, probes, elapsed)


def check_all_complete(r, ids):
    """Every job archived Complete, never retried: each ran exactly once."""
    bad = 0
    for at in range(0, len(ids), 1000):
        docs = r.call("MGET", *[f"kestro:archived:{i}" for i in ids[at:at + 1000]])
        for doc in docs:
            if doc is None or b'"status":"Complete"' not in doc or b'"retry_count":0,' not in doc:
                bad += 1
    live = r.call("SCARD", "kestro:jobs:status:1") + r.call("ZCARD", "kestro:queue:default:pending")
    if bad or live:
        raise SystemExit(f"drain check failed: {bad} jobs not complete once, {live} still live")


def enqueue_single(r):
    r.call("FLUSHDB")
    q = k.PyQueue(backend="redis", db_url=URL)
    before = server_snapshot(r)
    started = time.monotonic()
    for _ in range(SINGLE):
        q.enqueue("b.nothing", EMPTY)
    rate = SINGLE / (time.monotonic() - started)
    after = server_snapshot(r)
    return rate, per_job(before, after, SINGLE, 1)


FLOOR_CLAIM = """
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
redis.call('ZREM', KEYS[4], ARGV[1])
return 1
"""
FLOOR_FENCE = """
local doc = redis.call('GET', KEYS[1])
if not doc then return {'claim_lost'} end
local job = cjson.decode(doc)
if job['status'] ~= 'Running' or tonumber(job['retry_count']) ~= tonumber(ARGV[1]) then return {'claim_lost'} end
local claim = redis.call('GET', KEYS[2])
if claim and string.match(claim, '^(.*):') ~= ARGV[2] then return {'claim_lost'} end
return {'ok'}
"""


def floor(r, jobs=5000, batch=32):
    """The server's CPU per job for the commands a job's life needs at least, pipelined deeply."""
    r.call("FLUSHDB")
    q = k.PyQueue(backend="redis", db_url=URL)
    doc = q.enqueue("b.nothing", EMPTY)
    template = r.call("GET", f"kestro:job:{doc.id}").decode().replace(doc.id, "{id}")
    r.call("FLUSHDB")
    claim_sha = r.call("SCRIPT", "LOAD", FLOOR_CLAIM)
    fence_sha = r.call("SCRIPT", "LOAD", FLOOR_FENCE)
    p = "kestro:"
    now = int(time.time() * 1000)
    ids = [f"{i:08d}-0000-7000-8000-000000000000" for i in range(jobs)]
    running = template.replace('"status":"Pending"', '"status":"Running"')
    done = running.replace('"status":"Running"', '"status":"Complete"')
    before = server_snapshot(r)
    sent = r.sent
    started = time.monotonic()
    for at in range(0, jobs, batch):
        chunk = ids[at:at + batch]
        cmds = []
        for i in chunk:
            cmds += [("SET", f"{p}job:{i}", template.replace("{id}", i)), ("SADD", f"{p}jobs:status:0", i),
                     ("ZADD", f"{p}queue:default:pending", 1e16 + now, i), ("SADD", f"{p}jobs:by_queue:default", i),
                     ("SADD", f"{p}jobs:by_task:b.nothing", i), ("ZADD", f"{p}jobs:all", -now, i)]
        r.pipeline(cmds)
        # Dequeue: one window read and its documents, then one claim script per job.
        r.pipeline([("ZRANGEBYSCORE", f"{p}queue:default:pending", "-inf", "+inf", "LIMIT", 0, batch * 4)])
        r.pipeline([("MGET", *[f"{p}job:{i}" for i in chunk])])
        r.pipeline([("EVALSHA", claim_sha, 4, f"{p}job:{i}", f"{p}jobs:status:0", f"{p}jobs:status:1",
                     f"{p}queue:default:pending", i, running.replace("{id}", i)) for i in chunk])
        cmds = []
        for i in chunk:
            cmds += [("SET", f"{p}exec_claim:{i}", f"scheduler-x:{now}.1", "NX", "PX", 86400000),
                     ("ZADD", f"{p}exec_claims:by_time", now, i)]
        r.pipeline(cmds)
        # Outcome: the fence, the archive move in one transaction, the claim, the metric.
        cmds = []
        for i in chunk:
            cmds += [("EVALSHA", fence_sha, 2, f"{p}job:{i}", f"{p}exec_claim:{i}", 0, "scheduler-x"),
                     ("MULTI",), ("DEL", f"{p}job:{i}"), ("SREM", f"{p}jobs:status:1", i),
                     ("SREM", f"{p}jobs:by_queue:default", i), ("SREM", f"{p}jobs:by_task:b.nothing", i),
                     ("ZREM", f"{p}jobs:all", i), ("DEL", f"{p}job_steps:{i}"), ("DEL", f"{p}exec_claim:{i}"),
                     ("ZREM", f"{p}exec_claims:by_time", i), ("SET", f"{p}archived:{i}", done.replace("{id}", i)),
                     ("SADD", f"{p}archived:status:2", i), ("SADD", f"{p}archived:by_queue:default", i),
                     ("ZADD", f"{p}archived:all", now, i), ("EXEC",),
                     ("SET", f"{p}metric:{i}", '{"id":"%s","task_name":"b.nothing"}' % i),
                     ("ZADD", f"{p}metrics:all", now, i), ("ZADD", f"{p}metrics:by_task:b.nothing", now, i)]
        r.pipeline(cmds)
    elapsed = time.monotonic() - started
    after = server_snapshot(r)
    if r.call("SCARD", f"{p}archived:status:2") != jobs:
        raise SystemExit("floor replay did not archive every job")
    return jobs / elapsed, per_job(before, after, jobs, r.sent - sent)


def payload_times(tmp, r, size):
    """Median enqueue and read-back times of one payload of `size` bytes on SQLite and on Redis, each
    round on an empty store (a new SQLite file; the Redis database flushed)."""
    payload = os.urandom(size)
    out = {}
    for name in ("sqlite", "redis"):
        runs = []
        for round_ in range(ROUNDS):
            path = os.path.join(tmp, f"payload-{round_}.db")
            r.call("FLUSHDB")
            q = k.PyQueue(db_path=path) if name == "sqlite" else k.PyQueue(backend="redis", db_url=URL)
            started = time.monotonic()
            job = q.enqueue("b.nothing", payload)
            stored = time.monotonic()
            back = q.get_job(job.id).payload_bytes
            took = time.monotonic()
            if back != payload:
                raise SystemExit(f"{name}: the payload read back differs")
            runs.append((took - started, stored - started, took - stored))
            del q, back
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
        out[name] = sorted(runs)[len(runs) // 2]
    r.call("FLUSHDB")
    return out


def spread(rates):
    return f"{statistics.median(rates):,.0f} jobs/s ({min(rates):,.0f}-{max(rates):,.0f})"


LOAD_AT_START = os.getloadavg()


def main():
    if not URL:
        print("redis_throughput: set KESTRO_BENCH_REDIS_URL (or run under scripts/with-services)")
        return
    if CPUS:
        os.sched_setaffinity(0, cpu_list(CPUS))  # the worker processes inherit it
    r = Resp(URL)
    rows = []
    peer = Peer("bullmq", cpus=CPUS, enabled="peer" in ROWS)
    for mode, jobs in (("single", SINGLE), ("drain", N)):
        for _ in range(ROUNDS):
            peer.measure(mode, URL, jobs)
    rows += [(name, value, note, None) for name, value, note in peer.rows()]
    ref_single, ref_drain = peer.reference("single"), peer.reference("drain")
    with tempfile.TemporaryDirectory() as tmp:
        if "enqueue" in ROWS:
            rate, pj = enqueue_single(r)
            rows.append(("enqueue, one call each", f"{rate:,.0f} jobs/s", f"{rate / ref_single:.2f}x ref", pj))
        # (row, label, processes, pool, share of the peer's drain wanted)
        for row, label, processes, pool, want in (("drain1", "async 8x32, 1 process", 1, None, WANT_ONE),
                                                  ("drain4", "async 8x32, 4 processes", 4, None, WANT_FOUR),
                                                  ("prefork", "prefork 8 children, 1 process", 1, "prefork", None)):
            if row not in ROWS:
                continue
            runs = [drain(tmp, r, processes, pool=pool) for _ in range(ROUNDS)]
            rates = [x[0] for x in runs]
            ratio = statistics.median(rates) / ref_drain
            verdict = f"{ratio:.2f}x ref"
            if want:
                verdict += f" (>= {want:.1f}x: {'ok' if ratio >= want else 'MISSED'})"
            median_run = sorted(runs, key=lambda x: x[0])[len(runs) // 2]
            rows.append((f"drain {label}", spread(rates), verdict, median_run[1]))
        if "floor" in ROWS:
            rate, pj = floor(r)
            rows.append(("floor: the store's least commands per job", f"{rate:,.0f} jobs/s (one client)",
                         f"cap {1e6 / pj['cpu_us']:,.0f} jobs/s", pj))
        if "payload" in ROWS:
            for mb in PAYLOAD_MB:
                times = payload_times(tmp, r, mb * 1024 * 1024)
                ratio = times["redis"][0] / times["sqlite"][0]
                value = ", ".join(f"{name} {t[0] * 1000:,.0f} ms ({t[1] * 1000:,.0f} + {t[2] * 1000:,.0f})"
                                  for name, t in times.items())
                rows.append((f"{mb} MB payload enqueue + read back", value,
                             f"x{ratio:.2f} (<= 3 {'ok' if ratio <= 3 else 'MISSED'})", None))
    r.call("FLUSHDB")
    load = (" ".join(f"{x:.1f}" for x in LOAD_AT_START) + " at the start, " +
            " ".join(f"{x:.1f}" for x in os.getloadavg()) + " at the end")
    print(f"redis_throughput: {N} no-op jobs per drain, {ROUNDS} rounds (median, range); every drain checked "
          f"exactly once")
    print(f"machine: {os.cpu_count()} cores, load average {load}"
          + (f"; bench, workers and peer pinned to cores {CPUS}" if CPUS else ""))
    print(f"reference (ref): {peer.source()}")
    width = max(len(row[0]) for row in rows)
    for name, value, verdict, pj in rows:
        print(f"{name:<{width}}  {value:<34}  {verdict}".rstrip())
        if pj:
            print(f"{'':<{width}}    per job: {pj['reads']:.2f} request reads, {pj['commands']:.1f} commands "
                  f"({pj['scripts']:.2f} scripts), server CPU {pj['cpu_us']:.1f} us ({pj['sys_us']:.1f} in the kernel)"
                  + (f", server busy {pj['busy']:.0%} of the drain" if pj.get("busy") else ""))
            print(f"{'':<{width}}    calls per job: {pj['by_name']}")
            print(f"{'':<{width}}    us per job: {pj['by_time']}")


if __name__ == "__main__":
    main()
