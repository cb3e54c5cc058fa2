"""The module's classes as Python sees them: plain final types, their docstrings and text signatures."""
import weakref

import pytest

import kestro._kestro as k

# (class, __module__, has a constructor), in the order the module adds them.
CLASSES = [
    ("PyQueue", "builtins", True),
    ("PyJob", "builtins", False),
    ("PyTaskConfig", "builtins", True),
    ("StepSession", "kestro._kestro", False),
    ("StepDecision", "kestro._kestro", False),
    ("StepSleepOutcome", "kestro._kestro", False),
    ("WorkerSteps", "kestro._kestro", False),
    ("AttachedSteps", "kestro._kestro", True),
    ("Executor", "kestro._kestro", True),
    ("PyResultSender", "builtins", False),
    ("PyJobPermit", "builtins", False),
    ("PyWorkflowBuilder", "builtins", True),
    ("PyWorkflowHandle", "builtins", False),
    ("PyWorkflowRunStatus", "builtins", False),
    ("PyWorkflowRun", "builtins", False),
    ("PyWorkflowRunNode", "builtins", False),
]


def module_class(name):
    if not hasattr(k, name):
        pytest.skip(f"{name} is not part of this build yet")
    return getattr(k, name)


def full_doc(obj, name):
    """The docstring as registered: the text signature line, "--" and a blank line (when there is a
    signature), then the description."""
    signature = obj.__text_signature__
    doc = obj.__doc__ or ""
    return doc if signature is None else f"{name}{signature}\n--\n\n{doc}"


def test_every_class_is_listed():
    classes = [name for name in k.__all__ if isinstance(getattr(k, name), type)]
    assert classes == [c for c, _, _ in CLASSES if hasattr(k, c)]


@pytest.mark.parametrize("name, module, constructor", CLASSES)
def test_plain_final_type(name, module, constructor):
    cls = module_class(name)
    assert type(cls) is type
    assert cls.__bases__ == (object,) and cls.__mro__ == (cls, object)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == (module, name, name)
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if not constructor:
        with pytest.raises(TypeError):
            cls()
        # Nor can an instance be made behind the constructor's back.
        for make in (lambda: cls.__new__(cls), lambda: object.__new__(cls)):
            with pytest.raises(TypeError):
                make()


def test_instances_have_no_dict_or_weakref(q):
    for obj in (k.PyTaskConfig("t"), q, q.enqueue("t", b"")):
        assert not hasattr(obj, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(obj)
        with pytest.raises(AttributeError):
            obj.extra = 1


CLASS_DOCS = {
    "PyQueue": "PyQueue(db_path=\".kestro/kestro.db\", workers=0, default_retry=3, default_timeout=300, default_priority=0, result_ttl=None, backend=\"sqlite\", db_url=None, schema=\"kestro\", pool_size=None, scheduler_poll_interval_ms=50, scheduler_reap_interval=100, scheduler_cleanup_interval=1200, scheduler_batch_size=1, namespace=None, push_dispatch=False, dlq_auto_retry_delay=None, dlq_auto_retry_max=1, retention=None, auto_migrate=True)\n--\n\nThe core queue engine exposed to Python.",
    "PyJob": "Python-visible handle to a queued job.",
    "PyTaskConfig": "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, rate_limit=None, queue=..., circuit_breaker_threshold=None, circuit_breaker_window=None, circuit_breaker_cooldown=None, retry_delays=None, max_retry_delay=None, max_concurrent=None, circuit_breaker_half_open_probes=None, circuit_breaker_half_open_success_rate=None, max_in_flight_per_task=None, retry_budget=None, on_excess=None)\n--\n\nTask configuration exposed to Python.",
    "StepDecision": "What `begin_run` decided, and the token `commit_run` needs back.\n\nThe pending step is kept inside rather than handed to Python as a `(seq,\nkey)` pair a caller could invent: the position is the core's to assign, and\nstorage refuses a commit that does not match the rows it already holds.",
    "StepSleepOutcome": "Outcome of a sleep, as the shell sees it.\n\n`elapsed` means the deadline had already passed and the attempt carries on;\notherwise the job is `Pending` at `wake_at` and the task body must unwind\nnow — anything it does past this point runs unclaimed and runs again on\nwake.",
    "WorkerSteps": "The storage handle and execution claim one worker opens its steps under.",
    "Executor": "Executor(address, app_path, tasks, slots, token=None, executor_id=None)\n--\n\nA running attachment to a scheduler.\n\nConstructed already connected: the handshake happens in `__new__`, so a bad\ntoken or an unreachable scheduler raises here rather than after the pool has\nbeen built.",
    "PyJobPermit": "An async-dispatch slot, held by the Python coroutine that is using it.\n\nThe pool acquires a permit before handing a job to the Python executor, so the\nnumber of async jobs in flight stays bounded. The permit has to outlive the\n`submit_job` call — dispatch returns as soon as the coroutine is scheduled, long\nbefore it runs — so ownership passes to the coroutine frame itself. CPython then\nreclaims it on *every* exit path, including the ones that report nothing: an\nescaping `CancelledError`, a loop stopped mid-flight, or a future dropped before\nthe coroutine ever ran. Releasing from the result-report path instead would leak a\nslot permanently on each of those.",
    "PyWorkflowBuilder": "PyWorkflowBuilder()\n--\n\nBuilder for a workflow DAG.\n\nConstruct in Python, add steps, then call `serialize()` to produce\n`(dag_json_bytes, step_metadata_json)` for submission.",
    "PyWorkflowHandle": "Opaque handle returned from `PyQueue::submit_workflow`.",
    "PyWorkflowRunStatus": "Snapshot of a workflow run's state and per-node status.",
    "PyWorkflowRun": "One row of the dashboard ``/api/workflows/runs`` listing.\n\nMirrors the core ``WorkflowRun`` struct but uses ``String`` for the\nstate (so the wire shape stays stable when the enum gets new variants)\nand exposes only the fields the dashboard actually renders.",
    "PyWorkflowRunNode": "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.\n\nIncludes compensation columns (added in 0.13.0) so the dashboard can show\n\"this node was compensated at ts, comp job xxx\" without an extra query.",
}


@pytest.mark.parametrize("name", CLASS_DOCS)
def test_class_docstrings(name):
    cls = module_class(name)
    assert full_doc(cls, name) == CLASS_DOCS[name]


def test_class_docstrings_given_in_part():
    session = k.StepSession.__doc__
    assert session.startswith("One attempt's durable steps.\n\n")
    for fragment in ("which are the only places the fence comes from — the\nowner off the worker that won the claim, "
                     "or nothing at all for an executor,\nwhose scheduler supplies both halves from the dispatch it "
                     "recorded. Never off\nthe queue handle the worker was started from.",
                     "a session belongs to one attempt on one\nthread."):
        assert fragment in session
    attached = full_doc(k.AttachedSteps, "AttachedSteps")
    assert attached.startswith("AttachedSteps(relay, job_frame, snapshot, supported)\n--\n\n"
                               "The channel one attached job opens its durable steps over.\n\n")
    assert ("for the\ndeployment where this process holds no claim and no database. Built per job,\nbecause "
            "everything it needs — the job the frame described, and the snapshot\nthat rode in front of it — "
            "arrives with the dispatch.") in attached
    sender = k.PyResultSender.__doc__
    assert "try_report_success" in sender.split("\n\n")[0]
    assert sender.split("\n\n")[1] == (
        "Async callers must use the `try_report_*` variants. The blocking `report_*` methods\npark the caller when "
        "the channel is full while still holding the GIL — fatal on the\nexecutor's single event-loop thread, "
        "because the result drain loop re-acquires the GIL\neach iteration and could never drain the channel "
        "that the sender is waiting on.")
