import os
import threading

import pytest

import kestro._kestro as k


def test_defaults_open_the_default_sqlite_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".kestro").mkdir()
    q = k.PyQueue()
    assert repr(q) == f"PyQueue(db_path='.kestro/kestro.db', workers={os.cpu_count()})"
    assert (tmp_path / ".kestro" / "kestro.db").exists()
    assert q.is_migrated() is True


def test_workers_kept_and_missing_directory_refused(tmp_path, db):
    assert repr(k.PyQueue(db, 7)) == f"PyQueue(db_path='{db}', workers=7)"
    with pytest.raises(RuntimeError):
        k.PyQueue(str(tmp_path / "missing" / "q.db"))
    assert not (tmp_path / "missing").exists()


def test_without_auto_migrate_an_empty_file_opens_unmigrated(db):
    q = k.PyQueue(db, auto_migrate=False)
    assert q.is_migrated() is False


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"result_ttl": -1, "dlq_auto_retry_max": -1}, "result_ttl must be non-negative"),
        ({"dlq_auto_retry_delay": -1, "dlq_auto_retry_max": -1}, "dlq_auto_retry_delay must be non-negative"),
        ({"dlq_auto_retry_max": -1}, "dlq_auto_retry_max must be non-negative"),
        ({"result_ttl": 9_223_372_036_854_776}, "result_ttl too large, would overflow"),
        ({"dlq_auto_retry_delay": 9_223_372_036_854_776}, "dlq_auto_retry_delay too large, would overflow"),
        ({"retention": {"Archived_Jobs": 1}}, "unknown retention table 'Archived_Jobs'"),
        ({"retention": {"task_logs": -1}}, "retention windows must be non-negative"),
        ({"retention": {"task_logs": 2**63 - 1}}, "retention window too large, would overflow"),
        ({"backend": "Postgres"}, "Unknown backend: 'Postgres'. Available backends: sqlite, postgres, redis."),
        ({"backend": "postgres"}, "db_url is required for postgres backend"),
        ({"backend": "postgresql", "db_url": None}, "db_url is required for postgres backend"),
        ({"backend": "redis"}, "db_url is required for redis backend"),
    ],
)
def test_validation_errors_open_nothing(tmp_path, db, kwargs, message):
    with pytest.raises(ValueError) as info:
        k.PyQueue(db, **kwargs)
    assert str(info.value) == message
    assert not os.path.exists(db)


def test_largest_accepted_ttl_and_retention(db):
    k.PyQueue(db, result_ttl=9_223_372_036_854_775, retention={}, dlq_auto_retry_delay=0)
    k.PyQueue(db, retention={"archived_jobs": 1, "dead_letter": 2, "task_logs": 3, "task_metrics": 4, "job_errors": 5})


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"workers": -1}, OverflowError),
        ({"default_retry": 2**31}, OverflowError),
        ({"pool_size": 2**32}, OverflowError),
        ({"push_dispatch": 1}, TypeError),
        ({"retention": [("task_logs", 1)]}, TypeError),
        ({"retention": {"task_logs": 1.5}}, TypeError),
        ({"retention": {1: 1}}, TypeError),
        ({"namespace": b"ns"}, TypeError),
        ({"default_timeout": None}, TypeError),
    ],
)
def test_conversion_errors(db, kwargs, exc):
    with pytest.raises(exc):
        k.PyQueue(db, **kwargs)
    assert not os.path.exists(db)


def test_server_backends_fail_cleanly_until_available(db):
    for kwargs in ({"backend": "postgres", "db_url": "postgres://127.0.0.1:1/x"}, {"backend": "redis", "db_url": "redis://127.0.0.1:1"}):
        with pytest.raises(RuntimeError):
            k.PyQueue(db, **kwargs)


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^PyQueue.__new__\(\) got an unexpected keyword argument 'path'$"):
        k.PyQueue(path="x")
    with pytest.raises(TypeError, match=r"^PyQueue.__new__\(\) takes from 0 to 20 positional arguments but 21 were given$"):
        k.PyQueue(*range(21))


def test_run_state_methods_do_not_fail(db):
    q = k.PyQueue(db)
    assert q.begin_run() is None and q.request_shutdown() is None and q.end_run() is None
    q.end_run()
    with pytest.raises(TypeError):
        q.begin_run(1)


def test_methods_run_from_several_threads(db):
    q = k.PyQueue(db)
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(q.is_migrated())) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [True] * 4
