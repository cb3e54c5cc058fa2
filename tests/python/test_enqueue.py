import time

import pytest

import kestro._kestro as k


STORES = ("sqlite", "postgres", "redis")


@pytest.fixture
def q(new_queue):
    return new_queue(default_retry=4, default_timeout=300, default_priority=1)


def test_defaults_fill_the_job(q):
    before = int(time.time() * 1000)
    job = q.enqueue("send", b"")
    after = int(time.time() * 1000)
    assert (job.queue, job.priority, job.max_retries, job.timeout_ms) == ("default", 1, 4, 300000)
    assert before <= job.scheduled_at <= after and job.payload_bytes == b""
    assert q.get_job(job.id).status == "pending"


def test_given_values(q):
    before = int(time.time() * 1000)
    job = q.enqueue("t", [1, 2], "mail", 5, 0.0015, 9, -2, None, '{"a":1}', '{"n":2}', None, 10, -3)
    after = int(time.time() * 1000)
    assert (job.queue, job.priority, job.max_retries, job.timeout_ms) == ("mail", 5, 9, -2000)
    # The delay counts from the call; the row's creation stamp may come a few ms later on a loaded machine.
    assert before + 1 <= job.scheduled_at <= after + 2
    assert (job.metadata, job.notes, job.payload_bytes) == ('{"a":1}', '{"n":2}', b"\x01\x02")
    assert q.enqueue("t", b"", delay_seconds=-0.0).status == "pending"


DELAY = "delay_seconds must be a finite non-negative number"
EXPIRES = "expires must be a finite non-negative number"
TOGETHER = "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"
REQUIRE = ("debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
           "debounce_max_wait_ms")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"delay_seconds": float("nan")}, DELAY),
        ({"delay_seconds": float("inf")}, DELAY),
        ({"delay_seconds": -1}, DELAY),
        ({"delay_seconds": 1e16}, "delay_seconds too large"),
        ({"delay_seconds": 9223372036854775.0}, "delay_seconds too large, would overflow"),
        ({"expires": float("-inf")}, EXPIRES),
        ({"expires": 1e17}, "expires too large"),
        ({"result_ttl": 2**62}, "result_ttl too large, would overflow"),
        ({"timeout": 2**62}, "timeout too large, would overflow"),
        ({"debounce_key": "k", "debounce_window_ms": 10}, TOGETHER),
        ({"debounce_window_ms": 10, "debounce_max_wait_ms": 10}, TOGETHER),
        ({"debounce_max_pending": 3}, REQUIRE),
        ({"debounce_replace_payload": True}, REQUIRE),
        ({"debounce_key": "k", "debounce_max_pending": 3}, TOGETHER),
    ],
)
def test_validation_stores_nothing(q, kwargs, message):
    with pytest.raises(ValueError) as info:
        q.enqueue("t", b"", **kwargs)
    assert str(info.value) == message
    assert q.stats()["pending"] == 0


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"payload": "text"}, TypeError),
        ({"payload": [300]}, OverflowError),
        ({"depends_on": "abc"}, TypeError),
        ({"priority": 2**31}, OverflowError),
        ({"debounce_replace_payload": 0}, TypeError),
        ({"delay_seconds": "1"}, TypeError),
    ],
)
def test_conversion_errors(q, kwargs, exc):
    args = {"task_name": "t", "payload": b""}
    args.update(kwargs)
    with pytest.raises(exc):
        q.enqueue(**args)


def test_replace_payload_false_alone_is_accepted(q):
    q.enqueue("t", b"", debounce_replace_payload=False)


def test_unique_key_returns_the_live_job(q):
    a = q.enqueue("t", b"1", unique_key="u")
    b = q.enqueue("t", b"2", unique_key="u")
    assert a.id == b.id and q.stats()["pending"] == 1


def test_debounce_route_wins_over_unique_key(q):
    args = dict(debounce_key="k", debounce_window_ms=60_000, debounce_max_wait_ms=120_000)
    a = q.enqueue("t", b"1", unique_key="u1", **args)
    b = q.enqueue("t", b"2", unique_key="u2", **args)
    assert a.id == b.id and q.stats()["pending"] == 1
    with pytest.raises(RuntimeError, match="^config error: "):
        q.enqueue("t", b"", debounce_key="z", debounce_window_ms=0, debounce_max_wait_ms=10)


def test_dependencies(q):
    parent = q.enqueue("t", b"")
    child = q.enqueue("t", b"", depends_on=(parent.id,))
    assert q.get_dependencies(child.id) == [parent.id] and q.get_dependents(parent.id) == [child.id]
    with pytest.raises(RuntimeError) as info:
        q.enqueue("t", b"", depends_on=["missing"])
    assert str(info.value).startswith("dependency not found: ")
    assert q.stats()["pending"] == 2


def test_namespace_is_the_queues(new_queue):
    q = new_queue(namespace="ns")
    assert q.enqueue("t", b"").namespace == "ns"
