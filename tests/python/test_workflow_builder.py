"""PyWorkflowBuilder: steps, edges and the two serialized texts."""
import json

import pytest

import kestro._kestro as k


def test_builds_graph_and_metadata_texts():
    b = k.PyWorkflowBuilder()
    assert b.serialize() == (b'{\n  "nodes": [],\n  "edges": []\n}', "{}")
    b.add_step("a", "t")
    b.add_step("b", "t", after=["a"], queue="", timeout_ms=0, max_retries=2, priority=-1,
               args_template="[]", kwargs_template="{}", fan_out="f", fan_in="g", condition="c")
    names = b.step_names()
    names.append("zzz")  # a copy
    assert b.step_names() == ["a", "b"] and b.step_count() == 2
    dag, meta = b.serialize()
    assert dag == (b'{\n  "nodes": [\n    {\n      "name": "a"\n    },\n    {\n      "name": "b"\n    }\n  ],\n'
                   b'  "edges": [\n    {\n      "from": "a",\n      "to": "b",\n      "weight": 1.0\n    }\n  ]\n}')
    assert json.loads(meta) == {
        "a": {"task_name": "t"},
        "b": {"task_name": "t", "queue": "", "args_template": "[]", "kwargs_template": "{}", "max_retries": 2,
              "timeout_ms": 0, "priority": -1, "fan_out": "f", "fan_in": "g", "condition": "c"},
    }


@pytest.mark.parametrize("name, after, message", [
    ("a", None, "add_node failed: Duplicate node: a"),
    ("c", ["a", "missing"], "add_edge failed: Node not found: missing"),
    ("x", ["x"], "add_edge failed: Cycle detected: Edge x -> x would create a cycle: x"),
])
def test_refused_step_leaves_builder_unchanged(name, after, message):
    b = k.PyWorkflowBuilder()
    b.add_step("a", "t")
    before = b.serialize()
    with pytest.raises(ValueError) as e:
        b.add_step(name, "t", after=after)
    assert str(e.value) == message
    # No node is left behind: the graph text is unchanged and the name can be used afterwards.
    assert b.serialize() == before and b.step_names() == ["a"]
    if name != "a":
        b.add_step(name, "t", after=["a"])
        assert b.step_names() == ["a", name]


@pytest.mark.parametrize("kwargs", [dict(after="a"), dict(max_retries=2**31), dict(timeout_ms="5"), dict(queue=1)])
def test_argument_errors_change_nothing(kwargs):
    b = k.PyWorkflowBuilder()
    b.add_step("a", "t")
    with pytest.raises((TypeError, OverflowError)):
        b.add_step("b", "t", **kwargs)
    assert b.step_names() == ["a"]


def test_repeated_predecessor_adds_parallel_edges():
    b = k.PyWorkflowBuilder()
    b.add_step("a", "t")
    b.add_step("b", "t", after=("a", "a"))
    assert json.loads(b.serialize()[0])["edges"] == [{"from": "a", "to": "b", "weight": 1.0}] * 2
