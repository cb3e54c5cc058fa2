"""Docstrings and text signatures of the module's methods: the signature line starts with `$self`,
so introspection of a bound method shows exactly the parameters a caller passes."""
import inspect

import pytest

import kestro._kestro as k

# Every method of the classes in this build, with its text signature.
SIGNATURES = {
    ("PyQueue", "min_contract"): '($self)',
    ("PyQueue", "set_min_contract"): '($self, level)',
    ("PyQueue", "cancel_job"): '($self, job_id)',
    ("PyQueue", "request_cancel"): '($self, job_id)',
    ("PyQueue", "is_cancel_requested"): '($self, job_id)',
    ("PyQueue", "update_progress"): '($self, job_id, progress)',
    ("PyQueue", "get_dependencies"): '($self, job_id)',
    ("PyQueue", "get_dependents"): '($self, job_id)',
    ("PyQueue", "requeue_job"): '($self, job_id)',
    ("PyQueue", "archive_old_jobs"): '($self, older_than_seconds)',
    ("PyQueue", "replay_job"): '($self, job_id)',
    ("PyQueue", "get_metrics"): '($self, task_name=None, since_seconds=3600)',
    ("PyQueue", "get_replay_history"): '($self, job_id)',
    ("PyQueue", "revoke_task"): '($self, task_name)',
    ("PyQueue", "purge_queue"): '($self, queue_name)',
    ("PyQueue", "purge_completed"): '($self, older_than_seconds)',
    ("PyQueue", "get_job_errors"): '($self, job_id)',
    ("PyQueue", "dead_letters"): '($self, limit=10, offset=0)',
    ("PyQueue", "dead_letters_after"): '($self, limit=10, after=None)',
    ("PyQueue", "dead_letters_by_task"): '($self, task_name, limit=10, offset=0)',
    ("PyQueue", "purge_dead_by_task"): '($self, task_name)',
    ("PyQueue", "retry_dead"): '($self, dead_id)',
    ("PyQueue", "purge_dead"): '($self, older_than_seconds)',
    ("PyQueue", "delete_dead"): '($self, dead_id)',
    ("PyQueue", "enqueue"): '($self, task_name, payload, queue="default", priority=None, delay_seconds=None, max_retries=None, timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, expires=None, result_ttl=None, debounce_key=None, debounce_window_ms=None, debounce_max_wait_ms=None, debounce_replace_payload=False, debounce_max_pending=None)',
    ("PyQueue", "enqueue_batch"): '($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, timeouts=None, delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, expires_list=None, result_ttl_list=None)',
    ("PyQueue", "list_jobs"): '($self, status=None, queue=None, task_name=None, limit=50, offset=0, namespace=None)',
    ("PyQueue", "list_jobs_after"): '($self, status=None, queue=None, task_name=None, limit=50, after=None, namespace=None)',
    ("PyQueue", "list_jobs_filtered"): '($self, status=None, queue=None, task_name=None, metadata_like=None, error_like=None, created_after=None, created_before=None, limit=50, offset=0, namespace=None)',
    ("PyQueue", "list_jobs_filtered_after"): '($self, status=None, queue=None, task_name=None, metadata_like=None, error_like=None, created_after=None, created_before=None, limit=50, after=None, namespace=None)',
    ("PyQueue", "list_archived"): '($self, limit=50, offset=0)',
    ("PyQueue", "list_archived_after"): '($self, limit=50, after=None)',
    ("PyQueue", "stats"): '($self)',
    ("PyQueue", "stats_by_queue"): '($self, queue_name)',
    ("PyQueue", "stats_all_queues"): '($self)',
    ("PyQueue", "count_pending_by_queue"): '($self, queue_name)',
    ("PyQueue", "acquire_lock"): '($self, lock_name, owner_id, ttl_ms=30000)',
    ("PyQueue", "release_lock"): '($self, lock_name, owner_id)',
    ("PyQueue", "extend_lock"): '($self, lock_name, owner_id, ttl_ms=30000)',
    ("PyQueue", "get_lock_info"): '($self, lock_name)',
    ("PyQueue", "get_setting"): '($self, key)',
    ("PyQueue", "set_setting"): '($self, key, value)',
    ("PyQueue", "set_setting_if"): '($self, key, expected, value)',
    ("PyQueue", "delete_setting"): '($self, key)',
    ("PyQueue", "list_settings"): '($self)',
    ("PyQueue", "get_job"): '($self, job_id)',
    ("PyQueue", "register_periodic"): '($self, name, task_name, cron_expr, args=None, kwargs=None, queue="default", timezone=None)',
    ("PyQueue", "list_periodic"): '($self)',
    ("PyQueue", "pause_periodic"): '($self, name)',
    ("PyQueue", "resume_periodic"): '($self, name)',
    ("PyQueue", "delete_periodic"): '($self, name)',
    ("PyQueue", "dry_run_retention"): '($self, retention=None)',
    ("PyQueue", "effective_retention"): '($self)',
    ("PyQueue", "begin_run"): '($self)',
    ("PyQueue", "end_run"): '($self)',
    ("PyQueue", "request_shutdown"): '($self)',
    ("PyQueue", "supports_steps"): '($self)',
    ("PyQueue", "inherited_worker_steps"): '($self)',
    ("PyQueue", "write_task_log"): '($self, job_id, task_name, level, message, extra=None)',
    ("PyQueue", "get_task_logs"): '($self, job_id)',
    ("PyQueue", "query_task_logs"): '($self, task_name=None, level=None, since_seconds=3600, limit=100)',
    ("PyQueue", "publish"): '($self, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)',
    ("PyQueue", "declare_topic"): '($self, name, mode, retention_ms=None)',
    ("PyQueue", "list_declared_topics"): '($self)',
    ("PyQueue", "register_subscription"): '($self, topic, subscription_name, task_name, queue="default", durable=True, owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, mode="fanout")',
    ("PyQueue", "unsubscribe"): '($self, topic, subscription_name)',
    ("PyQueue", "set_subscription_active"): '($self, topic, subscription_name, active)',
    ("PyQueue", "list_subscriptions"): '($self, topic=None)',
    ("PyQueue", "read_topic_messages"): '($self, topic, subscription_name, limit)',
    ("PyQueue", "ack_topic_cursor"): '($self, topic, subscription_name, cursor)',
    ("PyQueue", "lease_topic_messages"): '($self, topic, subscription_name, limit, visibility_ms)',
    ("PyQueue", "ack_message"): '($self, topic, subscription_name, message_id)',
    ("PyQueue", "nack_message"): '($self, topic, subscription_name, message_id)',
    ("PyQueue", "topic_log_stats"): '($self)',
    ("PyQueue", "topic_backlog_stats"): '($self)',
    ("PyQueue", "reap_ephemeral_subscriptions"): '($self, worker_id=None)',
    ("PyQueue", "worker_heartbeat"): '($self, worker_id, resource_health=None)',
    ("PyQueue", "set_worker_status"): '($self, worker_id, status)',
    ("PyQueue", "list_workers"): '($self)',
    ("PyQueue", "list_circuit_breakers"): '($self)',
    ("PyQueue", "pause_queue"): '($self, queue_name)',
    ("PyQueue", "resume_queue"): '($self, queue_name)',
    ("PyQueue", "list_paused_queues"): '($self)',
    ("PyQueue", "run_worker"): '($self, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, worker_id=None, resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, app_path=None, mesh_config=None)',
    ("PyQueue", "is_migrated"): '($self)',
    ("PyQueue", "migrate"): '($self)',
    ("StepSession", "begin_run"): '($self, name, key=None)',
    ("StepSession", "commit_run"): '($self, decision, encoded)',
    ("StepSession", "sleep_for"): '($self, duration_ms, name=None, key=None)',
    ("StepSession", "sleep_until"): '($self, wake_at, name=None, key=None)',
    ("StepSession", "idempotency_key"): '($self, step_key)',
    ("StepSession", "run_key"): '($self)',
    ("StepSession", "finish"): '($self)',
    ("WorkerSteps", "open_step_session"): '($self, job_id, attempt)',
    ("AttachedSteps", "open_step_session"): '($self, job_id, attempt)',
    ("Executor", "is_running"): '($self)',
    ("Executor", "wait"): '($self, timeout_ms)',
    ("Executor", "stop"): '($self)',
    ("Executor", "shutdown"): '($self)',
    # The success, cancelled and slept reports also name the attempt they answer (absent: unknown).
    ("PyResultSender", "try_report_success"): '($self, job_id, task_name, result, wall_time_ns, attempt=None)',
    ("PyResultSender", "try_report_failure"): '($self, job_id, task_name, error, retry_count, max_retries, wall_time_ns, should_retry)',
    ("PyResultSender", "try_report_cancelled"): '($self, job_id, task_name, wall_time_ns, attempt=None)',
    ("PyResultSender", "try_report_slept"): '($self, job_id, task_name, wake_at, wall_time_ns, attempt=None)',
    ("PyResultSender", "try_report_timed_out"): '($self, job_id, task_name, timeout_ms, retry_count, max_retries, wall_time_ns)',
    ("PyJobPermit", "release"): '($self)',
    ("PyJobPermit", "confirm_start"): '($self)',
    ("PyJobPermit", "try_report_refusal"): '($self)',
    ("PyWorkflowRunStatus", "node_statuses"): '($self)',
}

# Methods whose description is given word for word.
QUEUE_METHOD_DOCS = {
    "list_jobs": "List jobs with optional filters and pagination.",
    "list_jobs_after": "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n`next_cursor` back as `after` for the following page (`None` when the\npage was the last). O(page) at any depth, stable under inserts.",
    "list_jobs_filtered": "List jobs with extended filters.",
    "list_jobs_filtered_after": "Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`.",
    "list_archived": "List archived jobs with pagination.",
    "list_archived_after": "Keyset-paginated `list_archived`, ordered by completed time. Returns\n`(jobs, next_cursor)`; pass `next_cursor` back as `after`.",
    "stats": "Get queue statistics.",
    "stats_by_queue": "Get queue statistics for a specific queue.",
    "stats_all_queues": "Get queue statistics broken down by queue name.",
    "count_pending_by_queue": "Count pending jobs on a queue — the lean primitive behind the\n`max_pending` admission cap (avoids the full `stats_by_queue` breakdown).",
    "cancel_job": "Cancel a pending job. Returns True if cancelled, False if not pending.",
    "request_cancel": "Request cancellation of a running job. Returns True if cancel was requested.\n\nSets the storage cancel flag and, if a worker pool is currently running,\nnotifies it via a side channel so out-of-process pools (prefork) can\nobserve the cancel without polling storage.",
    "is_cancel_requested": "Check if cancellation has been requested for a job.",
    "update_progress": "Update progress for a running job (0-100).",
    "get_dependencies": "Get the IDs of jobs that a given job depends on.",
    "get_dependents": "Get the IDs of jobs that depend on a given job.",
    "requeue_job": "Force a stuck Running job back to Pending, releasing its execution\nclaim. Returns false when the job is missing or not Running.",
    "replay_job": "Create a replay of an existing job (re-enqueue with same payload).",
    "revoke_task": "Cancel all pending jobs for a task name. Returns count cancelled.",
    "purge_queue": "Cancel all pending jobs in a queue. Returns count cancelled.",
    "purge_completed": "Purge completed jobs older than given seconds ago. Returns count deleted.",
    "archive_old_jobs": "Archive completed/dead/cancelled jobs older than cutoff (seconds ago).",
    "get_job_errors": "Get error history for a job.",
    "get_metrics": "Get raw metric records for a task (or all tasks).",
    "get_replay_history": "Get replay history for a job.",
    "dead_letters": "List dead letter queue entries.",
    "dead_letters_by_task": "List dead letter queue entries for a single task, newest first.",
    "purge_dead_by_task": "Purge every dead letter entry for a task. Returns the count removed.",
    "retry_dead": "Re-enqueue a dead letter job. Returns new job ID.",
    "purge_dead": "Purge dead letter entries older than given seconds ago.",
    "delete_dead": "Delete a single dead letter entry without re-enqueueing.",
    "acquire_lock": "Acquire a distributed lock. Returns True if acquired.",
    "release_lock": "Release a distributed lock. Returns True if released.",
    "extend_lock": "Extend a lock's TTL. Returns True if extended.",
    "get_lock_info": "Get info about a lock. Returns dict or None.",
    "set_setting": "Set a dashboard setting (insert or update).",
    "write_task_log": "Write a structured log entry for a task.",
    "get_task_logs": "Get logs for a specific job.",
    "query_task_logs": "Query logs with filters.",
    "supports_steps": "Whether this backend implements a step store at all.\n\nExposed so the shell can answer \"can this task use steps\" without\nopening a session, which costs a job read.",
    "inherited_worker_steps": "The step handle this process was spawned with, if it holds a claim.\n\nA prefork child's only route to one: its parent won the claim and passed\nthe owner on the spawn. `None` in every other process — a plain\nenqueue-side `Queue`, or an attached executor — and durable steps refuse\nrather than run un-memoized.",
}

# Descriptions given by their first paragraph.
SUMMARIES = {
    ("Executor", "is_running"): "Whether the scheduler session is still open.",
    ("Executor", "stop"): "Ask the scheduler to stop sending work and finish what is in flight.",
    ("Executor", "shutdown"): "Drain in-flight work, disconnect, and join. Idempotent.",
    ("WorkerSteps", "open_step_session"): "Open the durable-step session for one attempt of `job_id`.",
    ("AttachedSteps", "open_step_session"): "Open the durable-step session for one attempt of `job_id`.",
    ("PyWorkflowRunStatus", "node_statuses"): "Return per-node status as a dict keyed by node name.",
}

ATTRIBUTE_DOCS = {
    ("WorkerSteps", "owner"): "The worker id every step opened here is fenced on.\n\nRead-only, and read from the "
                              "worker rather than set by it — a caller\nthat could name an owner could write into "
                              "another worker's attempt.",
    ("Executor", "scheduler_id"): "Identity the scheduler announced when it accepted this attach.",
    ("Executor", "executor_id"): "Identity this executor attached under.",
    ("Executor", "peer"): "Peer label of the scheduler connection.",
}


def methods(cls):
    return {name: value for name, value in vars(cls).items() if isinstance(value, type(k.PyQueue.stats))}


def test_every_method_is_a_method_descriptor_with_its_signature():
    found = {(name, m): d.__text_signature__ for name in k.__all__ if isinstance(getattr(k, name), type)
             for m, d in methods(getattr(k, name)).items()}
    for key, signature in SIGNATURES.items():
        assert found.get(key) == signature, key
    # Methods added later follow the same convention.
    assert all(signature.startswith("($self") for signature in found.values())


@pytest.mark.parametrize("name, signature", [
    ("run_worker", "(task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, worker_id=None, "
                   "resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, app_path=None, "
                   "mesh_config=None)"),
    ("retry_dead", "(dead_id)"),
    ("get_job", "(job_id)"),
    ("stats", "()"),
])
def test_bound_method_signature_drops_only_self(q, name, signature):
    assert str(inspect.signature(getattr(q, name))) == signature


def test_bound_signatures_of_every_queue_method(q):
    for name, method in methods(k.PyQueue).items():
        unbound = list(inspect.signature(method).parameters)
        assert unbound[0] == "self"
        assert list(inspect.signature(getattr(q, name)).parameters) == unbound[1:], name


@pytest.mark.parametrize("name", QUEUE_METHOD_DOCS)
def test_queue_method_docstrings(name):
    assert getattr(k.PyQueue, name).__doc__ == QUEUE_METHOD_DOCS[name]


@pytest.mark.parametrize("cls, name", SUMMARIES)
def test_method_summaries(cls, name):
    assert getattr(getattr(k, cls), name).__doc__.split("\n\n")[0] == SUMMARIES[(cls, name)]


@pytest.mark.parametrize("cls, name", ATTRIBUTE_DOCS)
def test_attribute_docstrings(cls, name):
    assert getattr(getattr(k, cls), name).__doc__ == ATTRIBUTE_DOCS[(cls, name)]


def test_methods_without_a_description_have_none():
    assert k.PyResultSender.try_report_success.__doc__ is None
