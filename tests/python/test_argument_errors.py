"""The mistakes a newcomer makes first get errors that say what was wrong, and change nothing."""
import threading

import pytest

import kestro._kestro as k


@pytest.mark.parametrize("call, message", [
    (lambda q: q.enqueue("t", "text"), "PyQueue.enqueue() argument 'payload' must be bytes, not str"),
    (lambda q: q.publish("topic", "text"), "PyQueue.publish() argument 'payload' must be bytes, not str"),
    (lambda q: q.enqueue_batch(["t"], ["text"]), "expected bytes, not str"),
    (lambda q: q.run_worker({}, ["t.add"]), "'str' object is not an instance of 'PyTaskConfig'"),
    (lambda q: q.run_worker({}, [k.PyTaskConfig("t"), None]), "'None' is not an instance of 'PyTaskConfig'"),
])
def test_type_errors_say_what_was_expected(q, call, message):
    with pytest.raises(TypeError) as e:
        call(q)
    assert str(e.value) == message
    assert q.stats()["pending"] == 0 and q.list_workers() == []


@pytest.mark.parametrize("registry, message", [
    ([], "task_registry must be a dict of task names to callables, not 'list'"),
    (None, "task_registry must be a dict of task names to callables, not 'NoneType'"),
    ({"app.add": 42}, "task_registry['app.add'] is not callable: 'int' object"),
    ({"app.ok": print, 7: print}, "task_registry key 7 is not a str"),
    ({"app.ok": print, "app.typo": "print", "app.worse": None}, "task_registry['app.typo'] is not callable: 'str' object"),
])
def test_a_registry_that_cannot_run_jobs_is_refused_before_any_is_taken(q, store, registry, message):
    # Accepted, such a worker would take every job and fail it, draining the queue into the dead letters.
    job = q.enqueue("app.add", b"")
    stop = threading.Timer(10, q.request_shutdown)  # ends a worker that was let run after all
    stop.start()
    try:
        with pytest.raises(TypeError) as e:
            q.run_worker(registry, [], drain_timeout_secs=1)
    finally:
        stop.cancel()
    assert str(e.value) == message
    assert q.get_job(job.id).status == "pending"
    assert store.sql("SELECT COUNT(*) FROM execution_claims") == [(0,)]
    assert q.list_workers() == []


def test_payload_accepts_bytes_like_values(q):
    assert [q.enqueue("t", p).payload_bytes for p in (b"ab", bytearray(b"ab"), [97, 98])] == [b"ab"] * 3


def test_empty_db_path_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for make in (lambda: k.PyQueue(""), lambda: k.PyQueue(db_path="", workers=2)):
        with pytest.raises(ValueError, match="^db_path must not be empty$"):
            make()
    assert list(tmp_path.iterdir()) == []
