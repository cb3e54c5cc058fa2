import time

import pytest

import kestro._kestro as k

STORES = ("sqlite", "postgres", "redis")


@pytest.fixture
def q(new_queue):
    return new_queue(default_priority=2, default_retry=3, default_timeout=60)


def log_count(q, topic, sub="L"):
    return len(q.read_topic_messages(topic, sub, 1000))


def test_publish_without_subscribers_or_declaration(q):
    assert q.publish("t", b"x") == []
    assert q.stats()["pending"] == 0


def test_fanout_order_and_single_log_append(q):
    q.register_subscription("t", "A", "task_a", "qa")
    q.register_subscription("t", "B", "task_b")
    q.register_subscription("t", "L", "task_l", mode="log")
    q.register_subscription("t", "P", "task_p")
    q.set_subscription_active("t", "P", False)
    jobs = q.publish("t", b"payload", metadata='{"m":1}')
    assert [(j.task_name, j.queue) for j in jobs] == [("task_a", "qa"), ("task_b", "default")]
    assert (jobs[0].priority, jobs[0].max_retries, jobs[0].timeout_ms) == (2, 3, 60000)
    assert jobs[0].metadata == '{"m":1}' and jobs[0].payload_bytes == b"payload"
    assert jobs[0].notes == '{"subscription":"A","topic":"t"}'
    (message,) = q.read_topic_messages("t", "L", 10)
    mid, payload, metadata, notes, created_at = message
    assert payload == b"payload" and metadata == '{"m":1}' and isinstance(created_at, int)


def test_paused_only_log_subscriber_gets_nothing(q):
    q.register_subscription("t", "L", "x", mode="log")
    q.set_subscription_active("t", "L", False)
    q.publish("t", b"")
    q.set_subscription_active("t", "L", True)
    assert log_count(q, "t") == 0


@pytest.mark.parametrize(
    "notes, expected",
    [
        ('{"topic":"x","b":1}', '{"b":1,"subscription":"s","topic":"t"}'),
        ("[1, 2]", '{"subscription":"s","topic":"t"}'),
        ("not json", '{"subscription":"s","topic":"t"}'),
        (None, '{"subscription":"s","topic":"t"}'),
    ],
)
def test_delivery_notes(q, notes, expected):
    q.register_subscription("t", "s", "task")
    (job,) = q.publish("t", b"", notes=notes)
    assert job.notes == expected


def test_idempotency_key_dedupes_jobs_only(q):
    q.register_subscription("orders", "mail", "send")
    q.register_subscription("orders", "L", "x", mode="log")
    first = q.publish("orders", b"", idempotency_key="k1")
    second = q.publish("orders", b"", idempotency_key="k1")
    assert [j.id for j in first] == [j.id for j in second]
    assert first[0].unique_key == "k1::6:4:ordersmail"
    assert log_count(q, "orders") == 2


def test_priority_fallbacks(q):
    q.register_subscription("t", "s", "task", priority=7, max_retries=1, timeout_ms=5)
    (job,) = q.publish("t", b"", priority=None)
    assert (job.priority, job.max_retries, job.timeout_ms) == (7, 1, 5)
    (job,) = q.publish("t", b"", priority=0, timeout=2)
    assert (job.priority, job.timeout_ms) == (0, 2000)


DELAY = "delay_seconds must be a finite non-negative number"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"delay_seconds": float("nan")}, DELAY),
        ({"delay_seconds": -1, "timeout": 2**62}, DELAY),
        ({"delay_seconds": 1e300}, "delay_seconds too large, would overflow"),
        ({"expires": float("inf")}, "expires must be a finite non-negative number"),
        ({"expires": 1e300}, "expires too large, would overflow"),
        ({"result_ttl": 2**62}, "result_ttl too large, would overflow"),
        ({"timeout": 2**62}, "timeout too large, would overflow"),
    ],
)
def test_publish_validation(q, kwargs, message):
    q.register_subscription("t", "s", "task")
    with pytest.raises(ValueError) as info:
        q.publish("t", b"", **kwargs)
    assert str(info.value) == message
    assert q.stats()["pending"] == 0
    assert q.publish("t", b"", delay_seconds=-0.0)[0].status == "pending"


def test_declared_log_topic(q):
    q.declare_topic("d", "log", 60_000)
    before = int(time.time() * 1000)
    assert q.publish("d", b"") == []
    q.register_subscription("d", "L", "x", mode="log")
    q.set_subscription_active("d", "L", False)
    q.publish("d", b"", expires=5)
    q.set_subscription_active("d", "L", True)
    assert log_count(q, "d") == 2
    ((name, mode, retention, created_at),) = q.list_declared_topics()
    assert (name, mode, retention) == ("d", "log", 60_000) and created_at >= before - 1000
    stats = q.topic_log_stats()
    assert [(s[0], s[1], s[2], s[3]) for s in stats] == [("d", "L", None, 2)]


def test_declaration_errors(q):
    with pytest.raises(RuntimeError) as info:
        q.declare_topic("d", "fanout")
    assert str(info.value) == 'config error: only "log" topics are declarable, got fanout'
    with pytest.raises(RuntimeError, match="^config error: topic retention_ms must be non-negative$"):
        q.declare_topic("d", "log", -5)
    with pytest.raises(ValueError, match=r"^unknown subscription mode 'queue' \(expected 'fanout' or 'log'\)$"):
        q.declare_topic("d", "queue")


def test_subscription_management(q):
    with pytest.raises(ValueError, match=r"^an ephemeral subscription \(durable=false\) requires owner_worker_id$"):
        q.register_subscription("t", "s", "task", durable=False, mode="stream")
    with pytest.raises(ValueError, match="^unknown subscription mode 'stream'"):
        q.register_subscription("t", "s", "task", durable=False, owner_worker_id="w", mode="stream")
    q.register_subscription("t", "s", "task")
    q.set_subscription_active("t", "s", False)
    q.register_subscription("t", "s", "other_task", "q2")
    assert q.list_subscriptions() == [("t", "s", "other_task", "q2", False, True)]
    assert q.list_subscriptions("t") == []
    assert q.unsubscribe("t", "s") is True and q.unsubscribe("t", "s") is False
    assert q.set_subscription_active("t", "s", True) is False


def test_log_reading_cursor_and_leases(q):
    q.register_subscription("t", "L", "x", mode="log")
    for i in range(3):
        q.publish("t", bytes([i]))
    assert q.read_topic_messages("t", "L", 0) == [] and q.lease_topic_messages("t", "L", 0, 1000) == []
    ids = [m[0] for m in q.read_topic_messages("t", "L", 10)]
    assert q.ack_topic_cursor("t", "L", ids[1]) is True
    assert q.ack_topic_cursor("t", "L", ids[0]) is False
    assert [m[0] for m in q.read_topic_messages("t", "L", 10)] == [ids[2]]
    leased = q.lease_topic_messages("t", "L", 2, 60_000)
    assert [m[0] for m in leased] == ids[:2]
    assert q.lease_topic_messages("t", "L", 5, 60_000)[0][0] == ids[2]
    assert q.ack_message("t", "L", ids[0]) is True and q.nack_message("t", "L", ids[1]) is True
    assert [m[0] for m in q.lease_topic_messages("t", "L", 5, 60_000)] == [ids[1]]
    assert q.ack_message("t", "L", "missing") is False


def test_backlog_and_reap(q):
    q.register_subscription("t", "s", "task")
    q.publish("t", b"")
    ((topic, sub, task, queue, active, durable, pending, running, dead, age),) = q.topic_backlog_stats()
    assert (topic, sub, task, queue, active, durable, pending, running, dead) == ("t", "s", "task", "default", True, True, 1, 0, 0)
    assert age is not None and age >= 0
    q.acquire_lock("kestro:reaper", "w1", 60_000)
    assert q.reap_ephemeral_subscriptions(worker_id="w2") == 0
    q.register_subscription("t", "e", "task", durable=False, owner_worker_id="gone")
    assert q.reap_ephemeral_subscriptions() == 0
