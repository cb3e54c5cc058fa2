"""PostgreSQL throughput on a stock server: single enqueue, and drains of no-op jobs by one worker process
(async pool, 8 workers, batch 32), four such processes, and one prefork worker of 8 children. The server
and every worker are pinned to the same cores (KESTRO_BENCH_CPUS, default 0-3). Rates are medians of
KESTRO_BENCH_ROUNDS rounds (default 3) of KESTRO_BENCH_JOBS jobs (default 20000); every drain is checked:
each job completed, once, without a retry. A drain's jobs fall due together once every worker process has
registered, and its time runs from the first job taken to the last one ended, as the jobs' stored times
(started_at, completed_at) give it (the processes' start is left out, as in bench/redis_throughput).

The comparison figures come from graphile-worker (a PostgreSQL-backed job queue for Node, LISTEN/NOTIFY,
concurrency 8) run by bench/peers on the same server and cores in the same rounds: single enqueues, and
drains of KESTRO_BENCH_JOBS jobs added beforehand, each checked run exactly once. Where it cannot run (no
node or npm, a failed install or check, KESTRO_BENCH_PEERS=0) the fixed figures of the same peer measured
on 4 pinned cores of another 8-core machine stand in, and the table says so.

Also printed: statements, transactions and WAL flushes per job (pg_stat_statements, pg_stat_database,
pg_stat_wal; the transaction count includes the bench's own reads of the counters, a few hundredths per
job; a flush is the wait a commit makes for the disk with synchronous_commit on), and the plan
of the claim query as the store sends it: on a fresh table of KESTRO_BENCH_JOBS pending jobs that was
never analysed, and once a store has been opened on it (its statistics refresh).

The server is one of the bench's own: initdb defaults, only its port, socket folder and
shared_preload_libraries=pg_stat_statements set (fsync and synchronous_commit on).
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))
import cloudpickle  # noqa: E402

import kestro._kestro as k  # noqa: E402
from peers import Peer, cpu_list  # noqa: E402
from private_pg import PrivateServer  # noqa: E402

N = int(os.environ.get("KESTRO_BENCH_JOBS", "20000"))
SINGLE = int(os.environ.get("KESTRO_BENCH_SINGLE", "2000"))
ROUNDS = int(os.environ.get("KESTRO_BENCH_ROUNDS", "3"))
CPUS = os.environ.get("KESTRO_BENCH_CPUS", "0-3")
# A comma list of the drains to run (async, async4, prefork, and peer for graphile-worker's); when given, the
# single enqueue, the claim plans and the table of targets are left out and only those drains are printed.
ONLY = [d for d in os.environ.get("KESTRO_BENCH_ONLY", "").split(",") if d]
EMPTY = cloudpickle.dumps(((), None))
SCHEMA = "kestro_bench"
PYTHON = "/usr/bin/python3"

WORKER = textwrap.dedent("""
    import json, signal, sys
    sys.path.insert(0, {root!r})
    import kestro._kestro as k

    def nothing():
        return None

    kwargs, pool = json.loads(sys.argv[1]), sys.argv[2]
    q = k.PyQueue(**kwargs, scheduler_batch_size=32, scheduler_poll_interval_ms=5, workers=8)
    signal.signal(signal.SIGTERM, lambda *_: q.request_shutdown())
    extra = {{"pool": "prefork", "app_path": {app!r}}} if pool == "prefork" else {{}}
    q.run_worker({{"b.nothing": nothing}}, [], queues=json.loads(sys.argv[4]), worker_id=sys.argv[3],
                 drain_timeout_secs=5, **extra)
""")

APP = textwrap.dedent("""
    def nothing():
        return None
    task_registry = {"b.nothing": nothing}
""")


def pinned(args):
    return ["taskset", "-c", CPUS, *args]


COUNTS = ("SELECT (SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query NOT ILIKE '%pg_stat%'"
          f" AND query NOT ILIKE '%count(*)%' AND query NOT ILIKE '%\"{SCHEMA}\".%'), "
          "(SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'kestro'), "
          "(SELECT wal_sync FROM pg_stat_wal)")


def parse_counts(values):
    return tuple(int(v) for v in values)


class StockServer(PrivateServer):
    def start(self):
        self.run(pinned([f"{self.bin}/pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/server.log", "-w",
                         "-t", "60", "-o", f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 "
                         "-c shared_preload_libraries=pg_stat_statements", "start"]))

    def rows(self, text):
        out = subprocess.run(["psql", self.url, "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                              "-c", text], check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines() if line]

    def counts(self):
        """(statements of the store, transactions, WAL flushes) so far; the bench's own statements are left
        out."""
        return parse_counts(self.rows(COUNTS)[0])


class Watcher:
    """Whether jobs are left, asked every 20 ms over one open session: a psql started per question, and
    a count of every row, would cost the cores the drain runs on more than the answers are worth."""

    def __init__(self, server):
        self.psql = subprocess.Popen(["psql", server.url, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, query):
        self.psql.stdin.write(query + ";\n")
        self.psql.stdin.flush()
        return self.psql.stdout.readline().strip()

    def jobs_left(self):
        return self.ask(f'SELECT EXISTS (SELECT 1 FROM "{SCHEMA}".jobs)') == "t"

    def any_taken(self):
        # Two small tables: the claims of running jobs and the archive of ended ones.
        return self.ask(f'SELECT EXISTS (SELECT 1 FROM "{SCHEMA}".execution_claims) OR '
                        f'EXISTS (SELECT 1 FROM "{SCHEMA}".archived_jobs)') == "t"

    def counts(self):
        """The server's counts over this session: a psql started for them would cost the cores the drain
        runs on."""
        return parse_counts(self.ask(COUNTS).split("|"))

    def drain_seconds(self):
        """From the first job started to the last one completed, as the store recorded them (ms)."""
        return int(self.ask(f'SELECT max(completed_at) - min(started_at) FROM "{SCHEMA}".archived_jobs')) / 1000

    def close(self):
        self.psql.stdin.close()
        self.psql.wait()


def kwargs_for(server):
    return {"backend": "postgres", "db_url": server.url, "schema": SCHEMA}


def fresh_schema(server):
    server.sql(f'DROP SCHEMA IF EXISTS "{SCHEMA}" CASCADE')
    return k.PyQueue(**kwargs_for(server))


def enqueue_batch(q, n, delay=None):
    """Enqueues n no-op jobs in batches of 1,000; with `delay`, all fall due `delay` seconds from now."""
    due = time.time() + delay if delay is not None else None
    ids = []
    for at in range(0, n, 1000):
        m = min(1000, n - at)
        extra = {"delay_seconds_list": [max(due - time.time(), 0.0)] * m} if due is not None else {}
        ids += [j.id for j in q.enqueue_batch(["b.nothing"] * m, [EMPTY] * m, **extra)]
    return ids


def single_enqueue(server):
    q = fresh_schema(server)
    q.enqueue("b.nothing", EMPTY)  # the pool's connections are open and warm
    server.sql("SELECT pg_stat_statements_reset()")
    before = server.counts()
    started = time.monotonic()
    for _ in range(SINGLE):
        q.enqueue("b.nothing", EMPTY)
    rate = SINGLE / (time.monotonic() - started)
    del q  # its connections end, so the server counts their transactions
    time.sleep(1.5)
    after = server.counts()
    return (rate, *((a - b) / SINGLE for a, b in zip(after, before)))


def check_drained(server, ids):
    left = int(server.rows(f'SELECT count(*) FROM "{SCHEMA}".jobs')[0][0])
    done = int(server.rows(f'SELECT count(*) FROM "{SCHEMA}".archived_jobs WHERE status = 2 AND retry_count = 0')[0][0])
    if left or done != len(ids):
        raise SystemExit(f"drain check failed: {left} jobs left, {done} of {len(ids)} completed once")


def start_workers(tmp, server, processes, pool, queues=("default",)):
    script = os.path.join(tmp, "worker.py")
    with open(script, "w") as f:
        f.write(WORKER.format(root=ROOT, app=os.path.join(tmp, "app.py") + ":task_registry"))
    env = dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=PYTHON)
    return [subprocess.Popen(pinned([PYTHON, script, json.dumps(kwargs_for(server)), pool, f"bench-{i}",
                                     json.dumps(list(queues))]), env=env)
            for i in range(processes)]


def stop_workers(procs):
    for p in procs:
        p.send_signal(signal.SIGTERM)
    for p in procs:
        p.wait()


def drain(server, tmp, processes, pool):
    q = fresh_schema(server)
    watcher = Watcher(server)
    procs = start_workers(tmp, server, processes, pool)
    # The clock leaves out the processes' start: every job falls due at once, a moment after the last
    # batch is stored, once every worker process has registered. It is read from the jobs themselves, from
    # the first one started to the last one completed, so that watching for the end costs the drain's
    # cores only a question every 100 ms.
    deadline = time.monotonic() + 60
    while watcher.ask(f'SELECT count(*) FROM "{SCHEMA}".workers') != str(processes):
        if time.monotonic() > deadline:
            raise SystemExit("worker processes did not register")
        time.sleep(0.05)
    ids = enqueue_batch(q, N, delay=1.0 + N / 10000)
    del q
    server.sql("SELECT pg_stat_statements_reset()")
    while not watcher.any_taken():
        time.sleep(0.001)
    before = watcher.counts()  # after the watcher's fast polling, which the counts would take for the store's
    while watcher.jobs_left():
        time.sleep(0.1)
    took = watcher.drain_seconds()
    watcher.close()
    stop_workers(procs)
    check_drained(server, ids)
    after = server.counts()
    return (N / took, *((a - b) / N for a, b in zip(after, before)))


def claim_plans(server, tmp):
    """EXPLAIN ANALYZE of the claim query, its text as the server recorded it from a worker, on N pending
    jobs: as the store runs it (a prepared statement on its generic plan, sorts ruled out), on the fresh
    table and after a store was opened on it; and, for comparison, the plan the server makes for the
    same text without those settings on the fresh table."""
    # A worker on an empty queue of a schema of its own sends the claim query; its text is recorded.
    fresh_schema(server)
    server.sql("SELECT pg_stat_statements_reset()")
    probe = start_workers(tmp, server, 1, "async", queues=("probe",))
    texts = []
    deadline = time.monotonic() + 60
    while not texts and time.monotonic() < deadline:
        time.sleep(0.2)
        texts = [r[0] for r in server.rows("SELECT query FROM pg_stat_statements WHERE query LIKE '%SKIP LOCKED%'")]
    stop_workers(probe)
    if not texts:
        return []
    # A worker's take sends the claim select as the first part of one statement that also starts and claims
    # what it read; the select alone is what decides the plan of the read.
    head, tail = 'WITH "picked" AS (', '), "p" AS ('
    claim = texts[0]
    if claim.startswith(head) and tail in claim:
        claim = claim[len(head):claim.index(tail)]
    q = fresh_schema(server)
    enqueue_batch(q, N)
    del q
    # Its parameters, in order: queue, status, now, limit (no namespace).
    store_settings = ("SELECT set_config('plan_cache_mode', 'force_generic_plan', true), "
                      "set_config('enable_sort', 'off', true), set_config('enable_seqscan', 'off', true), "
                      "set_config('jit', 'off', true);")

    def explain(settings):
        sql = (f'SET search_path TO "{SCHEMA}"; BEGIN; {settings} PREPARE claim(text, int4, int8, int8) AS {claim}; '
               f"EXPLAIN (ANALYZE, COSTS OFF, TIMING ON) EXECUTE claim('default', 0, {int(time.time() * 1000)}, 128); "
               "ROLLBACK;")
        return [r[0] for r in server.rows(sql) if len(r) == 1]  # the plan's lines; the settings' row has two

    out = [("fresh table, never analysed, as the store runs it", explain(store_settings)),
           ("fresh table, never analysed, the server's own plan for each call", explain(""))]
    k.PyQueue(**kwargs_for(server))  # opening migrates, which refreshes missing statistics
    out.append(("after a store was opened on it, as the store runs it", explain(store_settings)))
    return out


def median_of(values, i):
    return statistics.median(v[i] for v in values)


LOAD_AT_START = os.getloadavg()


def main():
    os.sched_setaffinity(0, cpu_list(CPUS))
    server = StockServer()
    server.sql("CREATE EXTENSION pg_stat_statements")
    tmp = tempfile.mkdtemp(prefix="kestro-bench-pg.")
    try:
        with open(os.path.join(tmp, "app.py"), "w") as f:
            f.write(APP)
        kinds = {"async": (1, "async"), "async4": (4, "async"), "prefork": (1, "prefork")}
        peer = Peer("graphile-worker", cpus=CPUS, enabled=not ONLY or "peer" in ONLY)
        if ONLY:
            for key in ONLY:
                if key == "peer":
                    rates = [peer.measure("drain", server.url, N) for _ in range(ROUNDS)]
                    print(f"peer: {peer.label()}: " + ", ".join(f"{r:,.0f} jobs/s" for r in rates if r)
                          if peer.live else f"peer: not run ({peer.skip or peer.failed})", flush=True)
                    continue
                rounds = [drain(server, tmp, *kinds[key]) for _ in range(ROUNDS)]
                print(f"{key}: " + ", ".join(f"{r[0]:,.0f} jobs/s ({r[1]:.2f} statements, {r[2]:.3f} transactions, "
                                             f"{r[3]:.3f} WAL flushes per job)" for r in rounds), flush=True)
            print("load average " + " ".join(f"{x:.1f}" for x in LOAD_AT_START) + " at the start, " +
                  " ".join(f"{x:.1f}" for x in os.getloadavg()) + f" at the end; cores {CPUS}")
            return
        plans = claim_plans(server, tmp)
        single = []
        for _ in range(ROUNDS):
            single.append(single_enqueue(server))
            peer.measure("single", server.url, SINGLE)
        drains = {key: [] for key in kinds}
        for _ in range(ROUNDS):
            for key, (processes, pool) in kinds.items():
                drains[key].append(drain(server, tmp, processes, pool))
            peer.measure("drain", server.url, N)
        version = server.rows("SHOW server_version")[0][0]
        print_table(single, drains, version, peer)
        for label, lines in plans:
            print(f"\nclaim query plan, {N} pending jobs, {label}:")
            for line in lines:
                print("  " + line)
    finally:
        server.remove()
        shutil.rmtree(tmp, ignore_errors=True)


def print_table(single, drains, version, peer):
    load = " ".join(f"{x:.1f}" for x in LOAD_AT_START) + " at the start, " + " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"pg_drain: {N} no-op jobs per drain, {SINGLE} single enqueues, medians of {ROUNDS} rounds; "
          "every drain checked complete exactly once")
    print(f"machine: {os.cpu_count()} cores, server and workers pinned to cores {CPUS}; PostgreSQL {version}, "
          f"stock settings; load average {load} at the end")
    print(f"reference (ref): {peer.source()}")
    ref_single, ref_drain = peer.reference("single"), peer.reference("drain")
    rows = [(name, value, note, "") for name, value, note in peer.rows()]
    rate, stmts, xacts, _ = (median_of(single, i) for i in range(4))
    met = stmts <= 1.01 and xacts <= 1.05
    rows.append(("single enqueue", f"{rate:,.0f} jobs/s",
                 f"{rate / ref_single:.2f}x ref; {stmts:.2f} statements, {xacts:.2f} transactions each",
                 "1 round trip, 1 transaction: " + ("ok" if met else "MISSED")))
    for key, label, want in (("async", "drain, 1 process, async 8 workers, batch 32", 2.0),
                             ("async4", "drain, 4 processes, async 8 workers, batch 32", 3.0),
                             ("prefork", "drain, 1 process, prefork 8 children, batch 32", 1.0)):
        rate, stmts, xacts, syncs = (median_of(drains[key], i) for i in range(4))
        ratio = rate / ref_drain
        met = met and ratio >= want
        rows.append((label, f"{rate:,.0f} jobs/s", f"{ratio:.2f}x ref; {stmts:.2f} statements, {xacts:.2f} "
                     f"transactions, {syncs:.3f} WAL flushes per job",
                     f">= {want:.1f}x ref: {'ok' if ratio >= want else 'MISSED'}"))
    width = max(len(r[0]) for r in rows)
    for name, value, note, verdict in rows:
        print(f"{name:<{width}}  {value:>14}  {note}  {verdict}".rstrip())
    for key in ("async", "async4", "prefork"):
        print(f"  rounds {key}: " + ", ".join(f"{v[0]:,.0f}" for v in drains[key]))
    print("targets met" if met else "targets MISSED")


if __name__ == "__main__":
    main()
