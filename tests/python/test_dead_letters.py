import time

import pytest

import kestro._kestro as k

KEYS = ["id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata", "dlq_retry_count"]


STORES = ("sqlite", "postgres", "redis")


@pytest.fixture
def bury(store):
    store.queue()  # the tables exist before the first row goes in
    return store.bury


def test_listing_shape_order_and_namespaces(bury, new_queue):
    bury("d1", 5, ns="A")
    bury("d2", 6, ns="B", error=None, metadata=None)
    bury("d3", 7, ns="A", metadata='{"codel":true}')
    everything = new_queue().dead_letters()
    assert [d["id"] for d in everything] == ["d3", "d2", "d1"]
    assert list(everything[0]) == KEYS and everything[0]["metadata"] == '{"codel":true}'
    assert everything[1]["error"] is None and everything[1]["metadata"] is None
    a = new_queue(namespace="A")
    assert [d["id"] for d in a.dead_letters()] == ["d3", "d1"]
    assert [d["id"] for d in a.dead_letters(1, 1)] == ["d1"]
    assert [d["id"] for d in a.dead_letters_by_task("t", limit=1)] == ["d3"]


def test_keyset_walk(bury, new_queue):
    for i in range(3):
        bury(f"d{i}", 10 + i, ns="A")
    q = new_queue(namespace="A")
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
def test_argument_checks(new_queue, call, message):
    with pytest.raises(ValueError) as info:
        call(new_queue())
    assert str(info.value) == message


def test_none_for_numeric_default_is_refused(bury, new_queue):
    with pytest.raises(TypeError):
        new_queue().dead_letters(None)
    assert new_queue().dead_letters_after(after=None) == ([], None)


def test_changes(bury, new_queue):
    now = int(time.time() * 1000)
    bury("old", now - 100_000, task="t", ns="A")
    bury("other", now - 100_000, task="t", ns="B")
    bury("keep", now + 100_000, task="u")
    bury("retry", now, task="r", ns="A")
    a = new_queue(namespace="A")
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
    assert new_queue().dead_letters() == []
