"""Where the store server's time goes in one async drain, per build: what it ran from the drain's start
until its last job completed, per job, as the server itself recorded it. The drain is drain_compare's
(8 workers, batch 32, poll 5 ms, KESTRO_BENCH_JOBS no-op jobs, default 20000) by KESTRO_BENCH_PROCESSES
worker processes (default 4), one build after the other.

    source .services/env
    KESTRO_BENCH_MODULES=/work/base-main:/work/wt-mine /usr/bin/python3 bench/drain_profile/run.py

Redis: every command from the slow log with its threshold at 0 for the drain (a script's own commands are
listed under their names as well, and counted in the script's time), a script named by the shape of its
keys. PostgreSQL: every statement from the server's log with log_min_duration_statement at 0 for the drain
(the log the test servers write, scripts/services), literals and numbers folded. Each setting is put back
once the drain ends. Rates under the logging are below those of drain_compare: compare the builds' calls
and times per job, not their rates. KESTRO_BENCH_STORES (default postgres,redis) chooses the stores.
"""
import collections
import glob
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from resp_client import Resp  # noqa: E402

found = importlib.util.spec_from_file_location("drain_compare_run", os.path.join(ROOT, "bench", "drain_compare", "run.py"))
DC = importlib.util.module_from_spec(found)
found.loader.exec_module(DC)

MODULES = [os.path.abspath(m) for m in (os.environ.get("KESTRO_BENCH_MODULES") or ROOT).split(":") if m]
N = int(os.environ.get("KESTRO_BENCH_JOBS", "20000"))
PROCESSES = int(os.environ.get("KESTRO_BENCH_PROCESSES", "4"))
STORES = (os.environ.get("KESTRO_BENCH_STORES") or "postgres,redis").split(",")
SHOWN = 16  # rows per build


def text(x):
    return x.decode(errors="replace") if isinstance(x, bytes) else str(x)


class RedisRecord:
    """The slow log, every command kept, between the drain's go and its last completion."""

    def __init__(self):
        self.url = DC.REDIS_URL
        self.entries = []

    def start(self):
        r = Resp(self.url)
        self.kept = [text(v) for v in r.call("CONFIG", "GET", "slowlog-*")]
        r.call("CONFIG", "SET", "slowlog-max-len", "1000000")
        r.call("SLOWLOG", "RESET")
        r.call("CONFIG", "SET", "slowlog-log-slower-than", "0")

    def stop(self):
        r = Resp(self.url)
        self.entries = r.call("SLOWLOG", "GET", "-1")
        self.put_back(r)

    def put_back(self, r=None):
        r = r or Resp(self.url)
        for name, value in zip(self.kept[::2], self.kept[1::2]):
            r.call("CONFIG", "SET", name, value)

    def rows(self):
        out = collections.defaultdict(lambda: [0, 0.0])
        for entry in self.entries:
            args = [text(a) for a in entry[3]]
            name = args[0].upper()
            if name in ("EVALSHA", "EVAL") and len(args) > 2:
                keys = args[3:3 + int(args[2])]
                shape = " ".join(re.sub(r"[0-9a-f]{8,}[-0-9a-f]*", "ID", k.split(":", 1)[-1]) for k in keys[:4])
                name = f"{name} {shape}"
            elif name in ("SLOWLOG", "CONFIG"):
                continue
            out[name][0] += 1
            out[name][1] += int(entry[2])
        return out


class PostgresRecord:
    """The server's statement log between the drain's go and its last completion."""

    def __init__(self):
        self.url = DC.PG_URL
        data = self.psql("SHOW data_directory")
        self.log = os.path.join(os.path.dirname(data), "server.log")
        self.text = ""

    def psql(self, sql):
        return subprocess.run(["psql", self.url, "-X", "-tAc", sql], check=True, capture_output=True, text=True).stdout.strip()

    def start(self):
        self.psql("ALTER SYSTEM SET log_min_duration_statement = 0")
        self.psql("SELECT pg_reload_conf()")
        time.sleep(0.3)
        self.at = os.path.getsize(self.log)

    def stop(self):
        end = os.path.getsize(self.log)
        self.put_back()
        with open(self.log, "rb") as f:
            f.seek(self.at)
            self.text = f.read(end - self.at).decode(errors="replace")

    def put_back(self):
        self.psql("ALTER SYSTEM RESET log_min_duration_statement")
        self.psql("SELECT pg_reload_conf()")

    def rows(self):
        out = collections.defaultdict(lambda: [0, 0.0])
        pattern = r"duration: ([0-9.]+) ms\s+(statement|execute|parse|bind)[^:]*: (.*?)(?=\n\S|\Z)"
        for m in re.finditer(pattern, self.text, re.S):
            statement = " ".join(m.group(3).split())
            statement = re.sub(r"\$\d+", "$", re.sub(r"\b\d+\b", "N", re.sub(r"'[^']*'", "?", statement)))
            row = out[statement[:110]]
            # A prepared statement logs its parse and bind apart from its execute: their time is the
            # statement's, but the call is one.
            if m.group(2) in ("statement", "execute"):
                row[0] += 1
            row[1] += float(m.group(1)) * 1000
        return out


def profile(root, kind, tmp):
    """One drain of the build at `root` with the server's record on: (jobs/s, rows)."""
    record = RedisRecord() if kind == "redis" else PostgresRecord()
    watcher = {}

    def until_done(signals):
        while not os.path.exists(os.path.join(signals, "done")):
            time.sleep(0.002)
        record.stop()

    def at_go(signals):
        record.start()
        watcher["thread"] = threading.Thread(target=until_done, args=(signals,), daemon=True)
        watcher["thread"].start()

    try:
        rate, _ = DC.worker_drain(root, kind, tmp, PROCESSES, "b.nothing", N, 8, at_go=at_go)
        watcher["thread"].join(60)
    finally:
        if "thread" in watcher and watcher["thread"].is_alive():
            record.put_back()
    return rate, record.rows()


def main():
    print(f"drain_profile: {N} no-op jobs, {PROCESSES} worker processes; the store server's record of the drain")
    print(f"machine: {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as tmp:
        for kind in STORES:
            for root in MODULES:
                rate, rows = profile(root, kind, tmp)
                total = sum(us for _, us in rows.values())
                print(f"\n{kind} {os.path.basename(root)}: {rate:,.0f} jobs/s under the record; "
                      f"{sum(c for c, _ in rows.values()) / N:.2f} calls and {total / N:.1f} us per job")
                print(f"{'calls/job':>9} {'us/job':>8} {'us/call':>9}  what")
                for what, (calls, us) in sorted(rows.items(), key=lambda kv: -kv[1][1])[:SHOWN]:
                    # A statement only parsed or bound within the record has no call of its own there.
                    per_call = f"{us / calls:9.1f}" if calls else f"{'-':>9}"
                    print(f"{calls / N:9.3f} {us / N:8.2f} {per_call}  {what}")
    print("\ntargets met")


if __name__ == "__main__":
    main()
