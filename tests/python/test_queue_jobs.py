import pytest

import kestro._kestro as k

STORES = ("sqlite", "postgres", "redis")


def add(q, n, task="t", **kwargs):
    return q.enqueue_batch([task] * n, [b""] * n, **kwargs)


def test_enqueue_batch_fills_defaults_and_returns_handles(new_queue):
    q = new_queue(default_retry=5, default_timeout=7, default_priority=2)
    jobs = q.enqueue_batch(
        ["a", "b", "c"], [b"", bytearray(b"x"), [1, 255]],
        queues=["q1"], priorities=[None, 9], timeouts=[None, -1], result_ttl_list=[2**62, None, -3],
        unique_keys=[None, "u"], metadata_list=['{"m":1}'], notes_list=[None, None, "{}"],
    )
    a, b, c = jobs
    assert [j.queue for j in jobs] == ["q1", "default", "default"]
    assert [j.payload_bytes for j in jobs] == [b"", b"x", b"\x01\xff"]
    assert (a.priority, b.priority, a.max_retries) == (2, 9, 5)
    assert (a.timeout_ms, b.timeout_ms) == (7000, -1000)
    assert (b.unique_key, a.metadata, c.notes) == ("u", '{"m":1}', "{}")
    assert a.status == "pending" and a.result_bytes is None and a.started_at is None and a.completed_at is None
    assert a.scheduled_at >= a.created_at - 1000 and a.namespace is None and a.progress is None
    assert repr(a) == f"PyJob(id={a.id}, task=a, status=pending, priority=2)"


def test_enqueue_batch_lenient_offsets_and_errors(q):
    jobs = q.enqueue_batch(["a", "b", "c"], [b"", b"", b""], delay_seconds_list=[-5.0, float("nan"), 10.0],
                           expires_list=[float("inf"), None, 1.0])
    a, b, c = jobs
    assert a.scheduled_at <= c.scheduled_at - 9000 and b.scheduled_at <= c.scheduled_at - 9000
    with pytest.raises(ValueError, match="^task_names and payloads must have the same length$"):
        q.enqueue_batch(["a", "b"], [b""])
    with pytest.raises(ValueError, match="^timeout too large, would overflow$"):
        q.enqueue_batch(["a", "b"], [b"", b""], timeouts=[None, 2**62])
    with pytest.raises(TypeError, match="^expected bytes, not str$"):
        q.enqueue_batch(["a"], ["text"])
    with pytest.raises(OverflowError):
        q.enqueue_batch(["a"], [[256]])
    assert q.stats()["pending"] == 3


def test_get_job_snapshot(q):
    (job,) = add(q, 1)
    again = q.get_job(job.id)
    assert again.id == job.id and again.status == "pending"
    assert q.get_job("never-used") is None
    with pytest.raises(TypeError, match=r"^PyQueue.get_job\(\) missing 1 required positional argument: 'job_id'$"):
        q.get_job()
    with pytest.raises(TypeError, match=r"^PyQueue.get_job\(\) got multiple values for argument 'job_id'$"):
        q.get_job(job.id, job_id=job.id)
    with pytest.raises(TypeError, match=r"^'bytes' object is not an instance of 'str'$"):
        q.get_job(b"x")
    assert q.cancel_job(job.id) is True
    assert job.status == "pending" and q.get_job(job.id).status == "cancelled"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda q: q.list_jobs(limit=-1), ValueError, "limit and offset must be non-negative"),
        (lambda q: q.list_jobs(offset=-1), ValueError, "limit and offset must be non-negative"),
        (lambda q: q.list_jobs(status="nope", limit=-1), ValueError, "limit and offset must be non-negative"),
        (lambda q: q.list_jobs(status="Complete"), ValueError,
         "Invalid status: Complete. Use: pending, running, complete, failed, dead, cancelled"),
        (lambda q: q.list_jobs_after(limit=-1), ValueError, "limit must be non-negative"),
        (lambda q: q.list_archived(-1), ValueError, "limit and offset must be non-negative"),
        (lambda q: q.list_archived_after(-1), ValueError, "limit must be non-negative"),
        (lambda q: q.list_jobs_filtered_after(limit=-1), ValueError, "limit must be non-negative"),
        (lambda q: q.list_jobs_after(after="nocolon"), ValueError, "invalid cursor: nocolon"),
        (lambda q: q.list_jobs_after(after="5:"), ValueError, "invalid cursor: 5:"),
        (lambda q: q.list_jobs_after(after="-5:x"), ValueError, "invalid cursor: -5:x"),
        (lambda q: q.list_archived_after(after="x5:id"), ValueError, "invalid cursor: x5:id"),
        (lambda q: q.list_jobs(limit=None), TypeError, None),
        (lambda q: q.stats_by_queue(None), TypeError, "'None' is not an instance of 'str'"),
        (lambda q: q.count_pending_by_queue(None), TypeError, "'None' is not an instance of 'str'"),
        (lambda q: q.list_jobs(1, 2, 3, 4, 5, 6, 7), TypeError,
         "PyQueue.list_jobs() takes from 0 to 6 positional arguments but 7 were given"),
    ],
)
def test_listing_argument_errors(q, call, exc, message):
    with pytest.raises(exc) as info:
        call(q)
    if message is not None:
        assert str(info.value) == message


def test_keyset_pages_walk_to_the_end(q):
    ids = {j.id for j in add(q, 4)}
    seen, after, pages = [], None, 0
    while True:
        jobs, after = q.list_jobs_after(limit=2, after=after)
        pages += 1
        seen += [j.id for j in jobs]
        if after is None:
            assert jobs == []
            break
    assert pages == 3 and set(seen) == ids and len(seen) == 4
    assert q.list_jobs_after(limit=0) == ([], None)
    assert q.list_jobs(limit=0) == []
    jobs, cursor = q.list_jobs_filtered_after(limit=3, status="pending")
    assert len(jobs) == 3 and cursor.endswith(":" + jobs[-1].id) and cursor.startswith(f"{jobs[-1].created_at}:")
    assert q.list_jobs_after(after="+1:some:id") == ([], None)


def test_status_filters_and_filtered_listing(q):
    a, b = add(q, 2, metadata_list=['{"tag":"x"}'])
    q.cancel_job(b.id)
    assert [j.id for j in q.list_jobs(status="cancelled")] == [b.id]
    assert q.list_jobs(status="completed") == q.list_jobs(status="complete") == []
    assert [j.id for j in q.list_jobs_filtered(metadata_like="tag")] == [a.id]
    assert q.list_jobs_filtered(created_after=10**15, created_before=0) == []


def test_namespaces(new_queue):
    other = new_queue(namespace="other")
    add(other, 2, queues=["mail", "mail"])
    q = new_queue(namespace="mine")
    add(q, 1, queues=["mail"])
    assert len(q.list_jobs()) == 3 and len(q.list_jobs(namespace="other")) == 2
    assert q.stats()["pending"] == 1 and q.stats_by_queue("mail")["pending"] == 1
    assert q.count_pending_by_queue("mail") == 3
    assert list(q.stats_all_queues()) == ["mail"]


def test_counts_on_an_empty_store(q):
    assert list(q.stats().items()) == [("pending", 0), ("running", 0), ("completed", 0), ("failed", 0), ("dead", 0), ("cancelled", 0)]
    assert q.stats_all_queues() == {}
    assert q.list_archived() == [] and q.list_archived_after() == ([], None)


def test_job_control_on_pending_jobs(q):
    a, b = add(q, 2)
    assert q.request_cancel(a.id) is False and q.is_cancel_requested(a.id) is False
    assert q.requeue_job(a.id) is False
    for value in (0, 100):
        q.update_progress(a.id, value)
    assert q.get_job(a.id).progress == 100
    for bad in (101, -1):
        with pytest.raises(ValueError, match="^progress must be between 0 and 100$"):
            q.update_progress(a.id, bad)
    with pytest.raises(OverflowError):
        q.update_progress(a.id, 2**31)
    with pytest.raises(RuntimeError, match="^job not found: missing$"):
        q.update_progress("missing", 5)
    assert q.get_job_errors(a.id) == [] and q.get_dependencies(a.id) == [] and q.get_dependents(a.id) == []
    assert q.cancel_job(a.id) is True and q.cancel_job(a.id) is False


def test_archive_old_jobs_saturating_cutoffs_leave_live_jobs(q):
    a, b = add(q, 2)
    q.cancel_job(a.id)
    assert [j.id for j in q.list_archived()] == [a.id]
    for seconds in (2**62, -(2**62), 0, -(2**63)):
        assert q.archive_old_jobs(seconds) == 0
    assert q.get_job(b.id).status == "pending"
    jobs, cursor = q.list_archived_after(limit=1)
    assert [j.id for j in jobs] == [a.id] and cursor == f"{jobs[0].completed_at}:{a.id}"


def test_revoke_and_purge_end_only_the_queues_own_namespace(new_queue):
    a = new_queue(namespace="a")
    a_x = add(a, 2, task="x", queues=["mail", "mail"])
    a_z = add(a, 1, task="z", queues=["mail"])
    q = new_queue(namespace="b")
    b_x = add(q, 1, task="x")
    b_y = add(q, 1, task="y", queues=["mail"])
    plain = new_queue()
    bare_x = add(plain, 1, task="x")
    assert q.revoke_task("nothing") == 0
    assert q.revoke_task("x") == 1
    assert q.purge_queue("mail") == 1 and q.purge_queue("mail") == 0
    assert [plain.get_job(j.id).error for j in b_x + b_y] == ["revoked", "purged"]
    assert {plain.get_job(j.id).status for j in a_x + a_z + bare_x} == {"pending"}
    # A queue without a namespace ends the jobs of every namespace.
    assert plain.revoke_task("x") == 3
    assert plain.purge_queue("mail") == 1
    assert [plain.get_job(j.id).error for j in a_x + bare_x + a_z] == ["revoked"] * 3 + ["purged"]
    assert q.purge_completed(0) == 0 and q.purge_completed(-(2**63)) == 0
