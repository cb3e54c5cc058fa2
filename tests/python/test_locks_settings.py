import time

import pytest

import kestro._kestro as k

STORES = ("sqlite", "postgres", "redis")


def test_lease_lifecycle(q):
    assert q.get_lock_info("l") is None
    assert q.acquire_lock("l", "a") is True
    info = q.get_lock_info("l")
    assert list(info) == ["lock_name", "owner_id", "acquired_at", "expires_at"]
    assert info["owner_id"] == "a" and info["expires_at"] - info["acquired_at"] == 30000
    assert q.acquire_lock("l", "a") is False and q.acquire_lock("l", "b") is False
    assert q.extend_lock("l", "b", 60000) is False and q.release_lock("l", "b") is False
    assert q.get_lock_info("l") == info
    assert q.extend_lock("l", "a", 60000) is True
    assert q.get_lock_info("l")["expires_at"] > info["expires_at"]
    assert q.release_lock("l", "a") is True and q.get_lock_info("l") is None


def test_expired_lease_goes_to_a_new_owner(q):
    assert q.acquire_lock(lock_name="l", owner_id="a", ttl_ms=1)
    time.sleep(0.01)
    assert q.acquire_lock("l", "b") is True
    assert q.get_lock_info("l")["owner_id"] == "b"


@pytest.mark.parametrize("call", [lambda q: q.acquire_lock("l", "a", 0), lambda q: q.acquire_lock("l", "a", -5),
                                  lambda q: q.extend_lock("l", "a", 0)])
def test_ttl_must_be_positive(q, call):
    with pytest.raises(ValueError, match="^ttl_ms must be positive$"):
        call(q)
    assert q.get_lock_info("l") is None


def test_lock_argument_binding(q):
    with pytest.raises(TypeError) as info:
        q.acquire_lock()
    assert str(info.value) == "PyQueue.acquire_lock() missing 2 required positional arguments: 'lock_name' and 'owner_id'"
    with pytest.raises(TypeError):
        q.acquire_lock("l", "a", 1.5)
    with pytest.raises(OverflowError):
        q.acquire_lock("l", "a", 2**63)
    assert q.acquire_lock("l", "a", True) is True
    assert q.get_lock_info("l")["expires_at"] - q.get_lock_info("l")["acquired_at"] == 1


def test_settings(q):
    assert q.list_settings() == {} and q.get_setting("k") is None
    assert q.set_setting_if("k", None, "v1") is True
    assert q.set_setting_if("k", None, "v1") is False
    assert q.set_setting_if("k", "other", "v2") is False and q.get_setting("k") == "v1"
    assert q.set_setting_if("k", "v1", "v2") is True and q.get_setting("k") == "v2"
    q.set_setting("auth:token", "x")
    assert q.list_settings() == {"k": "v2", "auth:token": "x"}
    assert q.delete_setting("k") is True and q.delete_setting("k") is False and q.get_setting("k") is None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        q.set_setting_if("k", None)
    with pytest.raises(TypeError, match="^'None' is not an instance of 'str'$"):
        q.set_setting("k", None)


def test_shared_across_namespaces(new_queue):
    a = new_queue(namespace="a")
    b = new_queue(namespace="b")
    a.set_setting("k", "v")
    a.acquire_lock("l", "owner")
    assert b.get_setting("k") == "v" and b.get_lock_info("l")["owner_id"] == "owner"
