import json
import time

import pytest

import kestro._kestro as k

STORES = ("sqlite", "postgres", "redis")

HOUR = 3_600_000


def test_register_list_replace_pause_delete(new_queue, q):
    before = int(time.time() * 1000)
    assert q.register_periodic("hourly", "t", "0 0 * * * *", b"\x01", b"\x02", "mail") is None
    (entry,) = q.list_periodic()
    assert list(entry) == ["name", "task_name", "cron_expr", "queue", "enabled", "last_run", "next_run", "timezone"]
    assert (entry["name"], entry["queue"], entry["enabled"], entry["last_run"], entry["timezone"]) == ("hourly", "mail", True, None, None)
    assert entry["next_run"] == (before // HOUR + 1) * HOUR
    q.register_periodic(name="hourly", task_name="t", cron_expr="0 30 * * * *", timezone="Europe/Berlin")
    (entry,) = new_queue(namespace="other").list_periodic()
    assert entry["cron_expr"] == "0 30 * * * *" and entry["timezone"] == "Europe/Berlin" and entry["queue"] == "default"
    assert q.pause_periodic("hourly") is True and q.list_periodic()[0]["enabled"] is False
    assert q.resume_periodic("hourly") is True and q.list_periodic()[0]["enabled"] is True
    for call in (q.pause_periodic, q.resume_periodic):
        assert call("absent") is False
    assert q.delete_periodic("hourly") is True and q.delete_periodic("hourly") is False
    assert q.list_periodic() == []


@pytest.mark.parametrize(
    "cron, tz, prefix",
    [
        ("not a cron", "No/Such_Zone", "config error: invalid timezone 'No/Such_Zone'"),
        ("not a cron", None, "config error: invalid cron expression 'not a cron': "),
        ("0 0 0 30 2 *", None, "config error: no next run time for '0 0 0 30 2 *'"),
    ],
)
def test_bad_schedules_store_nothing(q, cron, tz, prefix):
    with pytest.raises(ValueError) as info:
        q.register_periodic("p", "t", cron, timezone=tz)
    assert str(info.value).startswith(prefix)
    assert q.list_periodic() == []


def test_periodic_args_refuse_text(q):
    with pytest.raises(TypeError):
        q.register_periodic("p", "t", "0 0 * * * *", args="text")


def test_task_logs(new_queue):
    a = new_queue(namespace="A")
    a.write_task_log("j1", "t", "whatever", "first")
    a.write_task_log("j1", "u", "info", "second", extra='{"k":1}')
    new_queue(namespace="B").write_task_log("j2", "t", "info", "elsewhere")
    lines = a.get_task_logs("j1")
    assert [l["message"] for l in lines] == ["first", "second"]
    assert list(lines[0]) == ["id", "job_id", "task_name", "level", "message", "extra", "logged_at"]
    assert lines[0]["level"] == "whatever" and lines[0]["extra"] is None and lines[1]["extra"] == '{"k":1}'
    assert a.get_task_logs("none") == []
    assert [l["message"] for l in a.query_task_logs()] == ["second", "first"]
    assert [l["message"] for l in a.query_task_logs(task_name="t")] == ["first"]
    assert [l["message"] for l in a.query_task_logs(level="info")] == ["second"]
    assert a.query_task_logs(limit=0) == [] and a.query_task_logs(since_seconds=-60) == []
    assert len(new_queue().query_task_logs()) == 3
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        a.query_task_logs(limit=-1)
    with pytest.raises(TypeError):
        a.write_task_log("j", "t", None, "m")


def test_replay(new_queue):
    q = new_queue(namespace="ns")
    source = q.enqueue("t", b"payload", "mail", priority=3, unique_key="u", metadata='{"m":1}', notes='{"n":1}', expires=60)
    new_id = q.replay_job(source.id)
    replay = q.get_job(new_id)
    assert new_id != source.id and replay.status == "pending"
    assert (replay.queue, replay.namespace, replay.priority, replay.payload_bytes) == ("mail", "ns", 3, b"payload")
    assert json.loads(replay.metadata) == {"replayed_from": source.id} and replay.metadata == f'{{"replayed_from":"{source.id}"}}'
    assert replay.unique_key is None and replay.notes == '{"n":1}'
    assert q.get_job(source.id).status == "pending"
    (entry,) = q.get_replay_history(source.id)
    assert list(entry) == ["id", "original_job_id", "replay_job_id", "replayed_at", "original_error", "replay_error"]
    assert entry["replay_job_id"] == new_id and entry["replay_error"] is None
    assert q.get_replay_history(new_id) == []
    with pytest.raises(ValueError, match="^Job not found: missing$"):
        q.replay_job("missing")


def test_metrics_empty(q):
    assert q.get_metrics() == [] and q.get_metrics("t", 0) == []
    with pytest.raises(TypeError):
        q.get_metrics(since_seconds=None)
