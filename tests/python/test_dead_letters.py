import sqlite3
import time

import pytest

import kestro._kestro as k

KEYS = ["id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata", "dlq_retry_count"]


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "q.db")
    k.PyQueue(path)
    return path


def bury(db, dead_id, failed_at, task="t", ns=None, error="boom", metadata=None):
    """Seeds a dead letter straight into the store file, as a worker would leave one."""
    with sqlite3.connect(db) as c:
        c.execute(
            "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at,"
            " metadata, namespace) VALUES (?, ?, 'default', ?, x'', ?, 3, ?, ?, ?)",
            (dead_id, "job-" + dead_id, task, error, failed_at, metadata, ns),
        )


def test_listing_shape_order_and_namespaces(db):
    bury(db, "d1", 5, ns="A")
    bury(db, "d2", 6, ns="B", error=None, metadata=None)
    bury(db, "d3", 7, ns="A", metadata='{"codel":true}')
    everything = k.PyQueue(db).dead_letters()
    assert [d["id"] for d in everything] == ["d3", "d2", "d1"]
    assert list(everything[0]) == KEYS and everything[0]["metadata"] == '{"codel":true}'
    assert everything[1]["error"] is None and everything[1]["metadata"] is None
    a = k.PyQueue(db, namespace="A")
    assert [d["id"] for d in a.dead_letters()] == ["d3", "d1"]
    assert [d["id"] for d in a.dead_letters(1, 1)] == ["d1"]
    assert [d["id"] for d in a.dead_letters_by_task("t", limit=1)] == ["d3"]


def test_keyset_walk(db):
    for i in range(3):
        bury(db, f"d{i}", 10 + i, ns="A")
    q = k.PyQueue(db, namespace="A")
    entries, cursor = q.dead_letters_after(limit=3)
    assert [e["id"] for e in entries] == ["d2", "d1", "d0"] and cursor == "10:d0"
    assert q.dead_letters_after(3, cursor) == ([], None)
    entries, cursor = q.dead_letters_after(limit=2)
    assert cursor == "11:d1" and [e["id"] for e in q.dead_letters_after(2, cursor)[0]] == ["d0"]
    assert q.dead_letters_after(limit=0) == ([], None)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q: q.dead_letters(-1), "limit and offset must be non-negative"),
        (lambda q: q.dead_letters(offset=-1), "limit and offset must be non-negative"),
        (lambda q: q.dead_letters_by_task("t", 1, -1), "limit and offset must be non-negative"),
        (lambda q: q.dead_letters_after(-1, "abc"), "limit must be non-negative"),
        (lambda q: q.dead_letters_after(5, "abc"), "invalid cursor: abc"),
    ],
)
def test_argument_checks(db, call, message):
    with pytest.raises(ValueError) as info:
        call(k.PyQueue(db))
    assert str(info.value) == message


def test_none_for_numeric_default_is_refused(db):
    with pytest.raises(TypeError):
        k.PyQueue(db).dead_letters(None)
    assert k.PyQueue(db).dead_letters_after(after=None) == ([], None)


def test_changes(db):
    now = int(time.time() * 1000)
    bury(db, "old", now - 100_000, task="t", ns="A")
    bury(db, "other", now - 100_000, task="t", ns="B")
    bury(db, "keep", now + 100_000, task="u")
    bury(db, "retry", now, task="r", ns="A")
    a = k.PyQueue(db, namespace="A")
    assert a.delete_dead("missing") is False
    with pytest.raises(RuntimeError):
        a.retry_dead("missing")
    new_id = a.retry_dead("retry")
    job = a.get_job(new_id)
    assert job.task_name == "r" and job.status == "pending"
    assert a.purge_dead_by_task("nothing") == 0
    assert a.purge_dead_by_task("t") == 2
    assert a.purge_dead(0) == 0
    assert a.purge_dead(-(2**62)) == 1
    assert k.PyQueue(db).dead_letters() == []
