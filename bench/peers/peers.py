"""The peer queues the throughput benches compare with (graphile-worker for PostgreSQL, BullMQ for Redis),
run by peer.js on the server the calling bench started, pinned to the cores its workers use.

Their packages are installed from npm into bench/peers/node_modules (`npm ci` on the committed lock file)
the first time a bench needs them. Without node or npm, when the install fails, or with
KESTRO_BENCH_PEERS=0, a bench compares with the fixed figures instead and says why.
"""
import json
import os
import shutil
import statistics
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "peer.js")
NODE = shutil.which("node") or "/usr/bin/node"

# Each mode and its name in the tables.
MODES = (("single", "single enqueue"), ("drain", "drain"))
# The figures, measured on another 8-core machine with 4 pinned cores: the fallback when a peer
# cannot run here.
FIXED = {"graphile-worker": {"single": 643, "drain": 3396},
         "bullmq": {"single": 9925, "drain": 16455}}


def cpu_list(cores):
    """The cores of a taskset list such as "4-7" or "2,4-5"."""
    out = set()
    for part in cores.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def _pinned_versions():
    with open(os.path.join(HERE, "package.json")) as f:
        return json.load(f)["dependencies"]


def _installed(name):
    try:
        with open(os.path.join(HERE, "node_modules", name, "package.json")) as f:
            return json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        return None


def _install():
    """None once the pinned packages are in node_modules, else why they are not."""
    wanted = _pinned_versions()
    if all(_installed(name) == version for name, version in wanted.items()):
        return None
    npm = shutil.which("npm")
    if not npm or not os.path.exists(NODE):
        return "node or npm not found"
    print("[bench] installing the peer queues into bench/peers/node_modules (npm ci)", flush=True)
    try:
        done = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=HERE, capture_output=True, text=True,
                              timeout=600)
    except subprocess.TimeoutExpired:
        return "npm ci took over 10 minutes"
    if done.returncode != 0:
        lines = (done.stderr or done.stdout).strip().splitlines()
        return "npm ci failed: " + (lines[-1] if lines else f"exit {done.returncode}")
    if not all(_installed(name) == version for name, version in wanted.items()):
        return "npm ci did not install the pinned versions"
    return None


class Peer:
    """One peer's rounds in a bench run. `skip` is the reason it is not run, if any; a failed round (an
    exactly-once check, a crash) is kept in `failed`, and from then on the fixed figures stand in."""

    def __init__(self, name, cpus=None, enabled=True):
        self.name = name
        self.cpus = cpus
        self.version = None
        self.rounds = {"single": [], "drain": []}
        self.from_start = []
        self.failed = None
        if os.environ.get("KESTRO_BENCH_PEERS", "1") == "0":
            self.skip = "KESTRO_BENCH_PEERS=0"
        elif not enabled:
            self.skip = "not among the rows asked for"
        else:
            self.skip = _install()
            self.version = None if self.skip else _installed(name)

    @property
    def live(self):
        return not self.skip and not self.failed

    def _run(self, mode, url, jobs):
        args = [NODE, SCRIPT, self.name, mode, url, str(jobs)]
        if self.cpus:
            args = ["taskset", "-c", self.cpus, *args]
        done = subprocess.run(args, cwd=HERE, capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            lines = done.stderr.strip().splitlines()
            # peer.js's own message starts with the peer and the mode; a stack trace may follow it
            ours = [line for line in lines if line.startswith(f"{self.name} {mode}:")]
            raise RuntimeError((ours or lines or [f"{self.name} {mode}: exit {done.returncode}"])[-1])
        out = json.loads(done.stdout.strip().splitlines()[-1])
        return out["rate"], out.get("rate_from_start")

    def measure(self, mode, url, jobs):
        """One round of `mode` (single or drain); its rate, or None once the peer has failed (the failure
        is printed at once and shown again in the table)."""
        if not self.live:
            return None
        try:
            rate, from_start = self._run(mode, url, jobs)
        except RuntimeError as e:
            self.failed = str(e)
        except (subprocess.TimeoutExpired, ValueError, IndexError, KeyError) as e:
            self.failed = f"{self.name} {mode}: {e}"
        if self.failed:
            print(f"[bench] FAILED: {self.failed}; the fixed figures stand in", flush=True)
            return None
        self.rounds[mode].append(rate)
        if mode == "drain":
            self.from_start.append(from_start)
        return rate

    def reference(self, mode):
        """The figure to compare with: the median of this run's rounds, else the fixed one."""
        if self.live and self.rounds[mode]:
            return statistics.median(self.rounds[mode])
        return FIXED[self.name][mode]

    def label(self):
        return f"{self.name} {self.version}, concurrency 8, measured here"

    def source(self):
        """Where the reference figures come from, for the table's heading."""
        measured = {mode: self.live and bool(self.rounds[mode]) for mode in self.rounds}
        figures = ", ".join(f"{what} {self.reference(mode):,.0f} jobs/s" + ("" if all(measured.values()) else
                                                                           " measured here" if measured[mode] else " fixed")
                            for mode, what in MODES)
        if all(measured.values()):
            return (f"{self.label()} on the same server and cores, medians of {len(self.rounds['drain'])} rounds "
                    f"(drains timed like ours, from the first job taken to the last one completed): {figures}")
        why = self.skip or self.failed or "some of its rows were not run"
        return (f"{self.name} at concurrency 8, fixed figures from 4 pinned cores of another 8-core machine where "
                f"not run here ({why}): {figures}")

    def rows(self):
        """(name, rate, note) rows of what was measured here."""
        out = []
        for mode, what in MODES:
            rates = self.rounds[mode]
            if not rates:
                continue
            note = f"rounds {', '.join(f'{r:,.0f}' for r in rates)}"
            if mode == "drain":
                note += f"; {statistics.median(self.from_start):,.0f} jobs/s from the worker's start"
            out.append((f"{self.label()}: {what}", f"{statistics.median(rates):,.0f} jobs/s", note))
        if self.failed:
            out.append((f"{self.name} {self.version}", "FAILED", self.failed))
        return out
