"""A store that cannot be opened for a reason waiting will not mend says so at once, with the reason,
instead of retrying until the pool's 30 s run out; a password never shows in the error."""
import time

import pytest

import kestro._kestro as k
from private_pg import PrivateServer

PASSWORD = "Right4Kestro"
WRONG = "Wrong4Kestro"


@pytest.fixture(scope="module")
def server():
    # One role must give its password; the others are trusted, as on the shared test server.
    s = PrivateServer(hba=["host all pw_user 127.0.0.1/32 scram-sha-256"])
    s.sql(f"CREATE ROLE pw_user LOGIN PASSWORD '{PASSWORD}'")
    yield s
    s.remove()


def pg(url):
    return {"backend": "postgres", "db_url": url}


CASES = [
    # (name, kwargs from (server, tmp_path), a part of the message)
    ("sqlite, folder missing", lambda s, tmp: {"db_path": str(tmp / "missing" / "q.db")},
     "unable to open database file"),
    ("sqlite, not a database", lambda s, tmp: {"db_path": str(tmp / "notes.txt")}, "file is not a database"),
    ("postgres, wrong password", lambda s, tmp: pg(f"postgresql://pw_user:{WRONG}@127.0.0.1:{s.port}/kestro"),
     'password authentication failed for user "pw_user"'),
    ("postgres, no password", lambda s, tmp: pg(f"postgresql://pw_user@127.0.0.1:{s.port}/kestro"),
     "no password supplied"),
    ("postgres, unknown role", lambda s, tmp: pg(f"postgresql://nobody:{WRONG}@127.0.0.1:{s.port}/kestro"),
     'role "nobody" does not exist'),
    ("postgres, unknown database", lambda s, tmp: pg(f"postgresql://postgres:{WRONG}@127.0.0.1:{s.port}/nowhere"),
     'database "nowhere" does not exist'),
    ("postgres, unknown setting",
     lambda s, tmp: pg(f"postgresql://postgres:{WRONG}@127.0.0.1:{s.port}/kestro?options=-c%20no_such_setting%3D1"),
     'unrecognized configuration parameter "no_such_setting"'),
    ("postgres, invalid setting value",
     lambda s, tmp: pg(f"postgresql://postgres:{WRONG}@127.0.0.1:{s.port}/kestro?options=-c%20lock_timeout%3Dsoon"),
     'invalid value for parameter "lock_timeout": "soon"'),
    ("postgres, port not a number", lambda s, tmp: pg(f"postgresql://postgres:{WRONG}@127.0.0.1:port/kestro"),
     'invalid integer value "port" for connection option "port"'),
    ("postgres, bad sslmode", lambda s, tmp: pg(f"postgresql://postgres:{WRONG}@127.0.0.1:{s.port}/kestro?sslmode=always"),
     'invalid sslmode value: "always"'),
]


@pytest.mark.parametrize("name, kwargs, part", CASES, ids=[c[0] for c in CASES])
def test_a_failure_waiting_cannot_mend_is_reported_at_once(server, tmp_path, name, kwargs, part):
    (tmp_path / "notes.txt").write_text("not a database, just some notes " * 200)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        k.PyQueue(**kwargs(server, tmp_path))
    took = time.monotonic() - started
    text = str(info.value)
    # The same text a timeout would carry, without the wait: the pool waits 30 s for a server that does
    # not answer, and a failure that waiting cannot mend must not wait for that.
    assert text.startswith("connection pool error: timed out waiting for connection: "), text
    assert part in text, text
    assert took < 10, (name, took)
    assert WRONG not in text
    assert not (tmp_path / "missing").exists()


def test_a_sqlite_file_another_process_holds_the_write_lock_of_opens(tmp_path):
    """An open of a file this version made needs no write: another process holding the file's write lock past
    the 5 s busy time (a big result's write, on a loaded machine) keeps no worker from starting, and an
    earlier version's ended job left in the jobs table is still moved to the archive once the lock is free."""
    import sqlite3
    import subprocess
    import sys

    db = str(tmp_path / "q.db")
    k.PyQueue(db_path=db)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sqlite3, sys\n"
         f"c = sqlite3.connect({db!r}, isolation_level=None)\n"
         "c.execute('BEGIN IMMEDIATE')\nprint('held', flush=True)\nsys.stdin.read()\nc.execute('ROLLBACK')\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        started = time.monotonic()
        queue = k.PyQueue(db_path=db)
        # Still held: the open did not wait it out.
        assert holder.poll() is None
        assert queue.stats()["pending"] == 0
        assert time.monotonic() - started < 5
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)

    left = queue.enqueue("t", b"")
    with sqlite3.connect(db) as c:
        c.execute("UPDATE jobs SET status = 2, completed_at = 1 WHERE id = ?", (left.id,))
    assert k.PyQueue(db_path=db).get_job(left.id).status == "complete"
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT COUNT(*) FROM jobs").fetchone() == (0,)
