import pytest

STORES = ("sqlite", "postgres", "redis")


def test_heartbeat_of_unregistered_workers_and_the_reaper_lease(q):
    assert q.worker_heartbeat("A") == []
    assert q.get_lock_info("kestro:reaper")["owner_id"] == "A"
    assert q.worker_heartbeat("B", resource_health='{"ok":true}') == []
    assert q.get_lock_info("kestro:reaper")["owner_id"] == "A"
    assert q.list_workers() == []


def test_worker_status_must_match_exactly(q):
    q.set_worker_status("w", "draining")
    q.set_worker_status("w", "active")
    for bad in ("Draining", "paused", ""):
        with pytest.raises(ValueError) as info:
            q.set_worker_status("w", bad)
        assert str(info.value) == f"unknown worker status '{bad}' (expected 'active' or 'draining')"


def test_paused_queues(q):
    q.pause_queue("mail")
    q.pause_queue("mail")
    q.resume_queue("never-paused")
    assert q.list_paused_queues() == ["mail"]
    q.resume_queue(queue_name="mail")
    assert q.list_paused_queues() == []
    with pytest.raises(TypeError):
        q.pause_queue(None)
    with pytest.raises(TypeError):
        q.list_paused_queues("x")


def test_no_breakers(q):
    assert q.list_circuit_breakers() == []
