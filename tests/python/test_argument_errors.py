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
    # The periodic payload is stored as it stands and unpickled at each fire: arguments not yet pickled
    # would fail every fire.
    (lambda q: q.register_periodic("p", "t", "0 0 * * * *", args=(1, 2)),
     "PyQueue.register_periodic() argument 'args' must be bytes (a pickled payload) or None, not 'tuple'"),
    (lambda q: q.register_periodic("p", "t", "0 0 * * * *", b"", kwargs={"a": 1}),
     "PyQueue.register_periodic() argument 'kwargs' must be bytes (a pickled payload) or None, not 'dict'"),
    (lambda q: q.register_periodic("p", "t", "0 0 * * * *", args=[128]),
     "PyQueue.register_periodic() argument 'args' must be bytes (a pickled payload) or None, not 'list'"),
])
def test_type_errors_say_what_was_expected(q, call, message):
    with pytest.raises(TypeError) as e:
        call(q)
    assert str(e.value) == message
    assert q.stats()["pending"] == 0 and q.list_workers() == [] and q.list_periodic() == []


NO_APP = ('run_worker(pool="prefork") needs app_path: the children load their tasks from it '
          "('module[:attribute]' or a file path), not from task_registry")


@pytest.mark.parametrize("registry, options, error, message", [
    ([], {}, TypeError, "task_registry must be a dict of task names to callables, not 'list'"),
    (None, {}, TypeError, "task_registry must be a dict of task names to callables, not 'NoneType'"),
    ({"app.add": 42}, {}, TypeError, "task_registry['app.add'] is not callable: 'int' object"),
    ({"app.ok": print, 7: print}, {}, TypeError, "task_registry key 7 is not a str"),
    ({"app.ok": print, "app.typo": "print", "app.worse": None}, {}, TypeError,
     "task_registry['app.typo'] is not callable: 'str' object"),
    # Prefork children never see task_registry: without an application they have no task at all.
    ({"app.add": print}, {"pool": "prefork"}, ValueError, NO_APP),
    ({"app.add": print}, {"pool": "prefork", "app_path": ""}, ValueError, NO_APP),
])
def test_a_worker_that_cannot_run_jobs_is_refused_before_any_is_taken(q, store, registry, options, error, message):
    # Accepted, such a worker would take every job and fail it, draining the queue into the dead letters.
    jobs = [q.enqueue("app.add", b"") for _ in range(2)]
    stop = threading.Timer(10, q.request_shutdown)  # ends a worker that was let run after all
    stop.start()
    try:
        with pytest.raises(error) as e:
            q.run_worker(registry, [k.PyTaskConfig("app.add", circuit_breaker_threshold=3)], drain_timeout_secs=1,
                         **options)
    finally:
        stop.cancel()
    assert str(e.value) == message
    assert [q.get_job(job.id).status for job in jobs] == ["pending", "pending"]
    assert q.dead_letters() == []
    assert store.sql("SELECT COUNT(*) FROM execution_claims") == [(0,)]
    assert store.sql("SELECT COUNT(*) FROM circuit_breakers") == [(0,)]
    assert q.list_workers() == []


def test_payload_accepts_bytes_like_values(q):
    assert [q.enqueue("t", p).payload_bytes for p in (b"ab", bytearray(b"ab"), [97, 98])] == [b"ab"] * 3


def test_empty_db_path_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for make in (lambda: k.PyQueue(""), lambda: k.PyQueue(db_path="", workers=2)):
        with pytest.raises(ValueError, match="^db_path must not be empty$"):
            make()
    assert list(tmp_path.iterdir()) == []
