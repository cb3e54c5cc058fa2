import weakref

import pytest

import kestro._kestro as k

BUILTINS_CLASSES = ["PyQueue", "PyJob", "PyTaskConfig", "PyWorkflowHandle", "PyWorkflowRunStatus", "PyWorkflowRun", "PyWorkflowRunNode"]
WITHOUT_CONSTRUCTOR = ["PyJob", "PyWorkflowHandle", "PyWorkflowRunStatus", "PyWorkflowRun", "PyWorkflowRunNode"]


@pytest.mark.parametrize("name", [n for n in BUILTINS_CLASSES if hasattr(k, n)])
def test_final_builtins_classes(name):
    cls = getattr(k, name)
    assert cls.__module__ == "builtins" and cls.__name__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", [n for n in WITHOUT_CONSTRUCTOR if hasattr(k, n)])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(k, name)()


def test_docstrings():
    assert k.PyQueue.__doc__ == "The core queue engine exposed to Python."
    assert k.PyJob.__doc__ == "Python-visible handle to a queued job."
    assert k.PyWorkflowHandle.__doc__ == "Opaque handle returned from `PyQueue::submit_workflow`."
    assert k.PyWorkflowRunStatus.__doc__ == "Snapshot of a workflow run's state and per-node status."
    assert k.PyQueue.__text_signature__.startswith("(db_path=\".kestro/kestro.db\", workers=0,")


def test_attribute_tables_in_order():
    def props(cls):
        return [n for n, v in vars(cls).items() if isinstance(v, property)]

    assert props(k.PyJob) == [
        "id", "queue", "task_name", "priority", "retry_count", "max_retries", "created_at", "scheduled_at",
        "started_at", "completed_at", "error", "timeout_ms", "unique_key", "progress", "metadata", "notes",
        "namespace", "status", "payload_bytes", "result_bytes",
    ]
    assert k.PyJob.notes.__doc__.splitlines()[1] == "Python wraps this with `json.loads` via `JobResult.notes`."
    assert props(k.PyWorkflowHandle) == ["run_id", "name", "definition_id"]
    assert props(k.PyWorkflowRunStatus) == ["run_id", "state", "started_at", "completed_at", "error"]
    assert props(k.PyWorkflowRun)[:3] == ["id", "definition_id", "state"] and len(props(k.PyWorkflowRun)) == 10
    assert len(props(k.PyWorkflowRunNode)) == 12


def test_instances_have_no_dict_or_weakref():
    c = k.PyTaskConfig("t")
    assert not hasattr(c, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(c)
