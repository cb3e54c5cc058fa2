import faulthandler
import os
import subprocess
import sys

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


@pytest.fixture
def q(db, request):
    if "store_backend" in request.fixturenames:
        request.getfixturevalue("store_backend")  # the store under test first
    return k.PyQueue(db)


# A test that hangs ends the run with every thread's stack instead of holding it until the CI limit.
HANG_LIMIT_SECONDS = 600


@pytest.fixture(autouse=True)
def hang_guard():
    faulthandler.dump_traceback_later(HANG_LIMIT_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
