import faulthandler
import os
import subprocess
import sys
import uuid

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import kestro._kestro as k  # noqa: E402 (after the path is set)


# Test modules whose queues run over every store: each of their tests runs once per store, the queue
# constructor of the module's namespace switched to the store under test.
STORE_PARAMETERISED = {
    "test_queue_jobs",
    "test_enqueue",
    "test_locks_settings",
    "test_workers_admin",
    "test_worker_run",
    "test_topics",
    "test_dead_letters",
    "test_periodic_logs_history",
}
# The Redis database the Python tests own; the C++ tests keep to database 0 under prefixes of their own.
REDIS_TEST_DB = 9


def pytest_generate_tests(metafunc):
    """A module that lists STORES runs its queue tests once per store named there; the modules above
    also run once more with every PyQueue on Redis."""
    if "store_kind" in metafunc.fixturenames:
        metafunc.parametrize("store_kind", getattr(metafunc.module, "STORES", ("sqlite",)))
    if metafunc.module.__name__.rsplit(".", 1)[-1] in STORE_PARAMETERISED:
        metafunc.fixturenames.append("store_backend")
        metafunc.parametrize("store_backend", ["sqlite", "redis"], indirect=True)


@pytest.fixture
def store_backend(request, monkeypatch):
    """Selects the store every PyQueue of the test is built on; Redis starts from an empty database."""
    if request.param == "redis":
        url = os.environ.get("KESTRO_TEST_REDIS_URL")
        if not url:
            pytest.skip("KESTRO_TEST_REDIS_URL not set (run under make test)")
        test_url = f"{url.rsplit('/', 1)[0]}/{REDIS_TEST_DB}"
        subprocess.run(["redis-cli", "-u", test_url, "FLUSHDB"], check=True, capture_output=True)
        real = k.PyQueue

        def on_redis(*args, **kwargs):
            kwargs.setdefault("backend", "redis")
            kwargs.setdefault("db_url", test_url)
            return real(*args, **kwargs)

        monkeypatch.setattr(k, "PyQueue", on_redis)
    return request.param


@pytest.fixture
def db(tmp_path):
    """A store file of this test's own."""
    return str(tmp_path / "q.db")


PG_URL = os.environ.get("KESTRO_TEST_PG_URL")


@pytest.fixture
def new_queue(db, store_kind, request):
    """Builds a queue on this test's store: its own file, or its own PostgreSQL schema (dropped after)."""
    backend = request.getfixturevalue("store_backend") if "store_backend" in request.fixturenames else "sqlite"
    if store_kind == "postgres" and backend == "redis":
        pytest.skip("one store at a time: the PostgreSQL run is the sqlite-backend one")
    if store_kind == "sqlite":
        return lambda **kwargs: k.PyQueue(db, **kwargs)
    if not PG_URL:
        pytest.skip("KESTRO_TEST_PG_URL not set (run under make test)")
    schema = "kt_py_" + uuid.uuid4().hex[:12]

    def drop():
        subprocess.run(["psql", PG_URL, "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                       check=True, capture_output=True)

    request.addfinalizer(drop)
    return lambda **kwargs: k.PyQueue(backend="postgres", db_url=PG_URL, schema=schema, pool_size=4, **kwargs)


@pytest.fixture
def q(new_queue):
    return new_queue()


# A test that hangs ends the run with every thread's stack instead of holding it until the CI limit.
HANG_LIMIT_SECONDS = 600


@pytest.fixture(autouse=True)
def hang_guard():
    faulthandler.dump_traceback_later(HANG_LIMIT_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
