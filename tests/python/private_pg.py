"""A PostgreSQL server of one test's own: tests that stop, freeze or restart the server under running
workers, or that need a login checked by password, use one instead of the shared test server."""
import contextlib
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile

from conftest import tool_env


def as_postgres(args):
    return ["runuser", "-u", "postgres", "--", *args] if os.getuid() == 0 else args


class PrivateServer:
    """A PostgreSQL server of one test's own, so it can be stopped, frozen and started again under running
    workers. `hba` lines go before the trusting ones (say, a role that must give its password)."""

    def __init__(self, hba=()):
        self.bin = sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1]
        self.dir = tempfile.mkdtemp(prefix="kestro-pg-private.")
        if os.getuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.run([f"{self.bin}/initdb", "-D", f"{self.dir}/data", "-U", "postgres", "-A", "trust", "--no-sync"])
        if hba:
            conf = f"{self.dir}/data/pg_hba.conf"
            with open(conf) as f:
                rest = f.read()
            with open(conf, "w") as f:
                f.write("".join(line + "\n" for line in hba) + rest)
        self.start()
        self.run([f"{self.bin}/createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", "kestro"])
        self.url = f"postgresql://postgres@127.0.0.1:{self.port}/kestro"

    def run(self, args):
        subprocess.run(as_postgres(args), check=True, capture_output=True, cwd="/", env=tool_env())

    def sql(self, text):
        subprocess.run(["psql", self.url, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", text], check=True,
                       capture_output=True)

    def start(self):
        self.run([f"{self.bin}/pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/server.log", "-w", "-t", "60",
                  "-o", f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 -c fsync=off", "start"])

    def stop(self, mode="fast"):
        self.run([f"{self.bin}/pg_ctl", "-D", f"{self.dir}/data", "-m", mode, "-w", "stop"])

    def processes(self):
        """The postmaster's pid, then those of its children."""
        with open(f"{self.dir}/data/postmaster.pid") as f:
            main = int(f.readline())
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(main)], capture_output=True, text=True).stdout
        return [main] + [int(p) for p in children.split()]

    @contextlib.contextmanager
    def frozen(self):
        """The whole server stopped with SIGSTOP (the postmaster first, so it forks no new backend), as a
        paused machine would be, and always resumed afterwards."""
        stopped = []
        try:
            for pid in self.processes():
                os.kill(pid, signal.SIGSTOP)
                stopped.append(pid)
            yield
        finally:
            for pid in reversed(stopped):
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass

    def remove(self):
        try:
            self.stop("immediate")
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)
