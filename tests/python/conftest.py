import faulthandler
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import kestro._kestro as k  # noqa: E402 (after the path is set)


@pytest.fixture
def db(tmp_path):
    """A store file of this test's own."""
    return str(tmp_path / "q.db")


@pytest.fixture
def q(db):
    return k.PyQueue(db)


# A test that hangs ends the run with every thread's stack instead of holding it until the CI limit.
HANG_LIMIT_SECONDS = 600


@pytest.fixture(autouse=True)
def hang_guard():
    faulthandler.dump_traceback_later(HANG_LIMIT_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
