import json
import time

import pytest

import kestro._kestro as k

DAY = 86_400_000
STORES = ("sqlite", "postgres", "redis")


def test_defaults_without_configuration(store):
    report = json.loads(store.queue().dry_run_retention())
    assert report["enabled"] is True and report["defaulted"] is True
    assert list(report["windows"].values()) == [7 * DAY, 30 * DAY, 3 * DAY, 7 * DAY, 7 * DAY]
    assert report["total"] == 0


def test_empty_dict_switches_every_purge_off(store):
    report = json.loads(store.queue(retention={"task_logs": 1}).dry_run_retention({}))
    assert report["enabled"] is False and set(report["windows"].values()) == {None}
    assert set(report["counts"].values()) == {0} and report["total"] == 0


def test_given_dict_replaces_windows_and_result_ttl(store):
    q = store.queue(result_ttl=3600)
    now = int(time.time() * 1000)
    store.bury("d", now - 120_000)
    report = json.loads(q.dry_run_retention(retention={"dead_letter": 60}))
    assert report["windows"]["dead_letter_ttl_ms"] == 60_000
    assert [v for v in report["windows"].values() if v is not None] == [60_000]
    assert report["counts"]["dead_letter"] == 1 and report["total"] == 1
    assert q.dead_letters()[0]["id"] == "d"
    # The queue's own configuration: result_ttl drives every window.
    assert set(json.loads(q.dry_run_retention())["windows"].values()) == {3_600_000}


@pytest.mark.parametrize(
    "retention, exc, message",
    [
        ({"Archived_Jobs": 1}, ValueError, "unknown retention table 'Archived_Jobs'"),
        ({"task_logs": -1}, ValueError, "retention windows must be non-negative"),
        ({"task_logs": 2**63 - 1}, ValueError, "retention window too large, would overflow"),
        ({"task_logs": 2**63}, OverflowError, None),
        ({"task_logs": "1"}, TypeError, None),
        ([("task_logs", 1)], TypeError, "'list' object is not an instance of 'dict'"),
    ],
)
def test_bad_retention_dicts(store, retention, exc, message):
    with pytest.raises(exc) as info:
        store.queue().dry_run_retention(retention)
    if message is not None:
        assert str(info.value) == message


def test_effective_retention(store):
    q = store.queue(namespace="ns")
    assert q.effective_retention() is None
    q.set_setting("retention:effective:ns", "not json")
    assert q.effective_retention() is None
