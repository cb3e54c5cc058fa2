"""Workflow runs through the PyQueue methods, held to the same results on every store.

Each test runs once per store of STORES, on a store of its own (conftest's `store` fixture).
"""
import json
import threading
import time

import pytest

import kestro._kestro as k
from kestro.events import EventType
from kestro.workflow_tracker import WorkflowTracker

STORES = ("sqlite", "postgres", "redis")


@pytest.fixture
def make_queue(store):
    """Queues on this test's store, optionally with a namespace."""

    def make(namespace=None, **kwargs):
        return store.queue(namespace=namespace, **kwargs)

    make.store = store.kind
    return make


@pytest.fixture
def q(make_queue):
    return make_queue()


def graph(steps):
    """steps: [(name, [predecessors])] -> (dag_bytes, step_metadata_json, node_payloads)."""
    b = k.PyWorkflowBuilder()
    for name, after in steps:
        b.add_step(name, "t." + name, after=after)
    dag, meta = b.serialize()
    return dag, meta, {name: name.encode() for name, _ in steps}


def submit(q, steps, name="wf", version=1, **kwargs):
    dag, meta, payloads = graph(steps)
    return q.submit_workflow(name, version, dag, meta, payloads, **kwargs)


def nodes(q, run_id):
    return q.get_workflow_run_status(run_id).node_statuses()


def job_of(q, run_id, node):
    return nodes(q, run_id)[node]["job_id"]


def state(q, run_id):
    return q.get_workflow_run_status(run_id).state


CHAIN = [("a", []), ("b", ["a"])]
DIAMOND = [("a", []), ("b", ["a"]), ("c", ["a"]), ("d", ["b", "c"])]


# ---- submission -------------------------------------------------------------------------------------------------


def test_submit_chain_enqueues_linked_jobs(q):
    h = submit(q, CHAIN, params_json="not json at all")
    assert (h.name, repr(h)) == ("wf", f"PyWorkflowHandle(run_id='{h.run_id}', name='wf')")
    run, detail = q.get_workflow_run_detail(h.run_id)
    assert (run.state, run.params, run.definition_id) == ("running", "not json at all", h.definition_id)
    assert run.started_at == run.created_at and run.completed_at is None
    by_name = {n.node_name: n for n in detail}
    assert {n: by_name[n].status for n in by_name} == {"a": "pending", "b": "pending"}
    ja, jb = by_name["a"].job_id, by_name["b"].job_id
    job = q.get_job(jb)
    assert (job.task_name, job.queue, job.payload_bytes, job.max_retries) == ("t.b", "default", b"b", 3)
    assert json.loads(job.metadata) == {"workflow_node_name": "b", "workflow_run_id": h.run_id}
    assert job.metadata == json.dumps({"workflow_node_name": "b", "workflow_run_id": h.run_id}, separators=(",", ":"))
    # b depends on a: cancelling a's job ends b's too.
    assert q.cancel_job(ja)
    assert q.get_job(jb).status != "pending"


def test_submit_diamond_orders_nodes_and_joins_dependencies(q):
    h = submit(q, DIAMOND)
    statuses = nodes(q, h.run_id)
    assert sorted(statuses) == ["a", "b", "c", "d"]
    # d waits for both b and c: cancelling c alone ends d.
    assert q.cancel_job(statuses["c"]["job_id"])
    assert q.get_job(statuses["d"]["job_id"]).status != "pending"
    assert q.get_job(statuses["b"]["job_id"]).status == "pending"
    assert json.loads(q.get_workflow_definition_dag(h.run_id))["edges"][-1] == {"from": "c", "to": "d", "weight": 1.0}


def test_definitions_are_reused_only_for_the_same_graph(q):
    first = submit(q, CHAIN)
    second = submit(q, CHAIN)
    assert first.definition_id == second.definition_id and first.run_id != second.run_id
    with pytest.raises(ValueError, match="workflow 'wf' version 1 already exists with a different graph"):
        submit(q, DIAMOND)
    # Metadata in another member order is the same metadata.
    dag, meta, payloads = graph(CHAIN)
    reordered = json.dumps(dict(reversed(list(json.loads(meta).items()))))
    assert q.submit_workflow("wf", 1, dag, reordered, payloads).definition_id == first.definition_id
    assert submit(q, DIAMOND, version=2).definition_id != first.definition_id


@pytest.mark.parametrize("metadata, payloads, error, message", [
    ("{}", {"x": b""}, ValueError, "step 'x' missing from step_metadata"),
    ('{"x":{"task_name":"t"}}', {}, ValueError, "step 'x' missing from node_payloads"),
    ("[]", {"x": b""}, ValueError, "invalid step_metadata: invalid JSON: invalid type: sequence, expected a map"),
    ('{"x":{"queue":"q"}}', {"x": b""}, ValueError, "invalid step_metadata: invalid JSON: missing field `task_name`"),
])
def test_refused_submissions_write_nothing(q, metadata, payloads, error, message):
    dag, _, _ = graph([("x", [])])
    with pytest.raises(error) as e:
        q.submit_workflow("wf", 1, dag, metadata, payloads)
    assert str(e.value).startswith(message)
    assert q.list_workflow_runs() == []


@pytest.mark.parametrize("dag, message", [
    (b"\xff", "serialization error: workflow DAG is not valid UTF-8"),
    (b'{"nodes":[]}', "serialization error: failed to deserialize workflow DAG: missing field `edges`"),
    (b'{"nodes":[{"name":"a"},{"name":"a"}],"edges":[]}', "serialization error: failed to build DAG: Duplicate node: a"),
])
def test_unreadable_graphs_are_runtime_errors(q, dag, message):
    with pytest.raises(RuntimeError) as e:
        q.submit_workflow("wf", 1, dag, "{}", {})
    assert str(e.value).startswith(message)


def test_cache_hits_and_deferred_steps(q):
    steps = [("a", []), ("b", []), ("c", ["a", "b"])]
    dag, meta, _ = graph(steps)
    h = q.submit_workflow("wf", 1, dag, meta, {"c": b"c"}, deferred_node_names=["a"], cache_hit_nodes={"b": "h1", "a": "x"})
    run, detail = q.get_workflow_run_detail(h.run_id)
    by_name = {n.node_name: n for n in detail}
    # A step both deferred and a cache hit is a cache hit.
    assert (by_name["a"].status, by_name["a"].result_hash, by_name["a"].job_id) == ("cache_hit", "x", None)
    assert (by_name["b"].status, by_name["b"].completed_at, by_name["b"].started_at) == ("cache_hit", run.created_at, None)
    # c's predecessors have no jobs, so it is due at once with no dependencies.
    assert q.get_job(by_name["c"].job_id).status == "pending"
    assert q.get_base_run_node_data(h.run_id) == [(n.node_name, n.status, n.result_hash) for n in detail]


def test_empty_graph_runs_with_no_nodes(q):
    h = q.submit_workflow("empty", 0, k.PyWorkflowBuilder().serialize()[0], "{}", {})
    status = q.get_workflow_run_status(h.run_id)
    assert (status.state, status.node_statuses(), repr(status).endswith("nodes=0)")) == ("running", {}, True)


# ---- results and finalization -----------------------------------------------------------------------------------


def test_results_complete_the_run(q):
    h = submit(q, DIAMOND)
    order = ["a", "b", "c", "d"]
    for i, name in enumerate(order):
        result = q.mark_workflow_node_result(job_of(q, h.run_id, name), True, result_hash=f"h{i}")
        assert result == (h.run_id, name, "completed" if name == "d" else None)
    run, detail = q.get_workflow_run_detail(h.run_id)
    assert run.state == "completed" and run.completed_at is not None and run.error is None
    assert {n.node_name: n.result_hash for n in detail} == {"a": "h0", "b": "h1", "c": "h2", "d": "h3"}


def test_results_for_other_jobs(q):
    [plain] = q.enqueue_batch(["t.x"], [b""])
    assert q.mark_workflow_node_result(plain.id, True) is None
    with pytest.raises(ValueError, match="job 'nope' not found"):
        q.mark_workflow_node_result("nope", True)


def test_failure_cascades_to_pending_nodes(q):
    h = submit(q, [("a", []), ("b", ["a"]), ("c", ["b"]), ("g", [])])
    q.set_workflow_node_waiting_approval(h.run_id, "g")
    assert q.mark_workflow_node_result(job_of(q, h.run_id, "a"), False) == (h.run_id, "a", None)
    status = nodes(q, h.run_id)
    assert {n: s["status"] for n, s in status.items()} == {"a": "failed", "b": "skipped", "c": "skipped",
                                                           "g": "waiting_approval"}
    assert status["a"]["error"] == "failed"
    for name in "bc":
        assert q.get_job(status[name]["job_id"]).status in {"cancelled", "dead"}
    # The last open node ends the run failed, with that call's error (none here).
    assert q.resolve_workflow_gate(h.run_id, "g", True) is None
    assert state(q, h.run_id) == "running"  # gates never finish a run themselves
    assert q.finalize_run_if_terminal(h.run_id) == "failed"
    run = q.get_workflow_run_status(h.run_id)
    assert (run.state, run.error) == ("failed", "fan-out child failed")
    q.set_workflow_run_completed_with_failures(h.run_id)
    again = q.get_workflow_run_status(h.run_id)
    assert (again.state, again.error, again.completed_at) == ("completed_with_failures", None, run.completed_at)


def test_failure_with_skip_cascade_touches_nothing_else(q):
    h = submit(q, CHAIN)
    assert q.mark_workflow_node_result(job_of(q, h.run_id, "a"), False, error="boom", skip_cascade=True) == \
        (h.run_id, "a", None)
    assert {n: s["status"] for n, s in nodes(q, h.run_id).items()} == {"a": "failed", "b": "pending"}
    assert q.mark_workflow_node_result(job_of(q, h.run_id, "b"), False, error="last", skip_cascade=True) == \
        (h.run_id, "b", "failed")
    assert q.get_workflow_run_status(h.run_id).error == "last"


def test_finalize_waits_for_open_nodes(q):
    h = submit(q, CHAIN)
    assert q.finalize_run_if_terminal(h.run_id) is None
    q.skip_workflow_node(h.run_id, "a")
    q.set_workflow_node_compensated(h.run_id, "b", 5)
    assert q.finalize_run_if_terminal(h.run_id) == "completed"
    assert q.finalize_run_if_terminal("no-such-run") == "completed"


def test_a_result_after_the_run_ended_records_its_node_and_keeps_the_run(q):
    # Cancelled while a was running, then a ends.
    h = submit(q, CHAIN)
    q.set_workflow_node_running(h.run_id, "a")
    q.cancel_workflow_run(h.run_id)
    cancelled = q.get_workflow_run_status(h.run_id)
    assert q.mark_workflow_node_result(job_of(q, h.run_id, "a"), True) == (h.run_id, "a", None)
    assert q.finalize_run_if_terminal(h.run_id) is None
    after = q.get_workflow_run_status(h.run_id)
    assert (after.state, after.error, after.completed_at) == ("cancelled", None, cancelled.completed_at)
    assert {n: s["status"] for n, s in nodes(q, h.run_id).items()} == {"a": "completed", "b": "skipped"}

    # Failed by a, whose cascade took b for pending although its job ran on; then b ends.
    h = submit(q, [("a", []), ("b", [])], name="pair")
    assert q.mark_workflow_node_result(job_of(q, h.run_id, "a"), False, error="boom") == (h.run_id, "a", "failed")
    failed = q.get_workflow_run_status(h.run_id)
    assert q.mark_workflow_node_result(job_of(q, h.run_id, "b"), True) == (h.run_id, "b", None)
    after = q.get_workflow_run_status(h.run_id)
    assert (after.state, after.error, after.completed_at) == ("failed", "boom", failed.completed_at)
    assert nodes(q, h.run_id)["b"]["status"] == "completed"

    # Compensation keeps its state too.
    q.set_workflow_run_compensating(h.run_id)
    q.mark_workflow_node_result(job_of(q, h.run_id, "b"), False, error="late")
    assert q.get_workflow_run_status(h.run_id).state == "compensating"


def test_a_success_ending_a_failed_run_keeps_the_failures_error(q):
    h = submit(q, [("a", []), ("b", [])])
    q.set_workflow_node_running(h.run_id, "b")
    assert q.mark_workflow_node_result(job_of(q, h.run_id, "a"), False, error="boom") == (h.run_id, "a", None)
    assert q.mark_workflow_node_result(job_of(q, h.run_id, "b"), True) == (h.run_id, "b", "failed")
    assert (state(q, h.run_id), q.get_workflow_run_status(h.run_id).error) == ("failed", "boom")


def test_runs_finish_once_when_their_last_results_race(q):
    # Every node but two already ended; both last results arrive at once from many callers.
    for _ in range(5):
        h = submit(q, [("a", []), ("b", [])], name="pair")
        ja, jb = job_of(q, h.run_id, "a"), job_of(q, h.run_id, "b")
        finals, barrier = [], threading.Barrier(6)

        def report(job_id):
            barrier.wait()
            finals.append(q.mark_workflow_node_result(job_id, True)[2])

        threads = [threading.Thread(target=report, args=(j,)) for j in (ja, jb) * 3]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [f for f in finals if f is not None] == ["completed"]


# ---- node transitions and gates ---------------------------------------------------------------------------------


def test_a_start_heard_late_leaves_a_node_past_pending_alone(q):
    # A tracker's catch-up, or a second tracker, can report a step running after its result landed.
    h = submit(q, [("a", []), ("b", []), ("c", [])])
    q.set_workflow_node_running(h.run_id, "c")
    first_start = q.get_workflow_run_detail(h.run_id)[1]
    q.mark_workflow_node_result(job_of(q, h.run_id, "a"), True)
    q.skip_workflow_node(h.run_id, "b")
    for name in ("a", "b", "c"):
        q.set_workflow_node_running(h.run_id, name)
    assert {n: s["status"] for n, s in nodes(q, h.run_id).items()} == {"a": "completed", "b": "skipped", "c": "running"}
    started = {n.node_name: n.started_at for n in q.get_workflow_run_detail(h.run_id)[1]}
    assert started == {n.node_name: n.started_at for n in first_start}
    assert q.mark_workflow_node_result(job_of(q, h.run_id, "c"), True) == (h.run_id, "c", "completed")


def test_gates_approve_and_reject(q):
    h = submit(q, [("g1", []), ("g2", [])])
    for name in ("g1", "g2"):
        q.set_workflow_node_waiting_approval(h.run_id, name)
    q.resolve_workflow_gate(h.run_id, "g1", True, error="ignored")
    q.resolve_workflow_gate(h.run_id, "g2", False)
    _, detail = q.get_workflow_run_detail(h.run_id)
    by_name = {n.node_name: n for n in detail}
    assert (by_name["g1"].status, by_name["g1"].error, by_name["g1"].completed_at is not None) == ("completed", None, True)
    assert (by_name["g2"].status, by_name["g2"].error) == ("failed", "rejected")
    q.resolve_workflow_gate(h.run_id, "g2", False, "nope")
    assert nodes(q, h.run_id)["g2"]["error"] == "nope"


def test_node_transitions(q):
    h = submit(q, CHAIN)
    q.set_workflow_node_running(h.run_id, "a")
    q.fail_workflow_node(h.run_id, "a", "bad")
    q.set_workflow_node_fan_out_count(h.run_id, "b", -1)
    _, detail = q.get_workflow_run_detail(h.run_id)
    by_name = {n.node_name: n for n in detail}
    assert (by_name["a"].status, by_name["a"].error, by_name["a"].started_at is not None) == ("failed", "bad", True)
    assert (by_name["b"].status, by_name["b"].fan_out_count) == ("running", -1)
    q.skip_workflow_node(h.run_id, "b")
    assert q.get_job(by_name["b"].job_id).status == "cancelled"
    assert q.skip_workflow_node(h.run_id, "missing") is None


@pytest.mark.parametrize("call", [
    lambda q, r: q.set_workflow_node_running(r, "x"),
    lambda q, r: q.set_workflow_node_waiting_approval(r, "x"),
    lambda q, r: q.fail_workflow_node(r, "x", "e"),
    lambda q, r: q.set_workflow_node_fan_out_count(r, "x", 1),
    lambda q, r: q.resolve_workflow_gate(r, "x", True),
    lambda q, r: q.set_workflow_node_compensation_job(r, "x", "j", 1),
    lambda q, r: q.set_workflow_node_compensated(r, "x", 1),
    lambda q, r: q.set_workflow_node_compensation_failed(r, "x", "e", 1),
])
def test_unknown_node_is_an_error(q, call):
    h = submit(q, CHAIN)
    with pytest.raises(RuntimeError) as e:
        call(q, h.run_id)
    assert str(e.value) == f"node 'x' not found in workflow run {h.run_id}"


# ---- fan-out and deferred jobs ----------------------------------------------------------------------------------


def expand(q, run_id, parent, names):
    return q.expand_fan_out(run_id, parent, names, [n.encode() for n in names], "t.child", "default", 0, 1000, 0)


def test_fan_out_of_n_children_completes_exactly_once(q):
    h = submit(q, [("split", [])])
    names = [f"split[{i}]" for i in range(6)]
    job_ids = expand(q, h.run_id, "split", names)
    detail = {n.node_name: n for n in q.get_workflow_run_detail(h.run_id)[1]}
    assert [detail[n].job_id for n in names] == job_ids
    assert (detail["split"].status, detail["split"].fan_out_count) == ("running", 6)
    assert json.loads(q.get_job(job_ids[2]).metadata)["workflow_node_name"] == "split[2]"
    for job_id in job_ids[:-1]:
        assert q.mark_workflow_node_result(job_id, True)[2] is None
    assert q.check_fan_out_completion(h.run_id, "split") is None
    q.mark_workflow_node_result(job_ids[-1], True)

    outcomes, barrier = [], threading.Barrier(8)

    def check():
        barrier.wait()
        outcomes.append(q.check_fan_out_completion(h.run_id, "split"))

    threads = [threading.Thread(target=check) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [o for o in outcomes if o is not None]
    assert len(winners) == 1
    assert winners[0][0] is True and sorted(winners[0][1]) == sorted(job_ids)
    assert nodes(q, h.run_id)["split"]["status"] == "completed"
    assert q.check_fan_out_completion(h.run_id, "split") is None


def test_fan_out_children_are_found_by_exact_prefix(q):
    steps = [("a", []), ("A", []), ("step_1", []), ("stepX1", [])]
    h = submit(q, steps)
    expand(q, h.run_id, "A", ["A[0]"])
    expand(q, h.run_id, "stepX1", ["stepX1[0]"])
    [child_a] = expand(q, h.run_id, "a", ["a[0]"])
    [child_s] = expand(q, h.run_id, "step_1", ["step_1[0]"])
    # Only the other parents' children are failed: "a" and "step_1" must not count them.
    for other in (job_of(q, h.run_id, "A[0]"), job_of(q, h.run_id, "stepX1[0]")):
        q.mark_workflow_node_result(other, False, skip_cascade=True)
    q.mark_workflow_node_result(child_a, True)
    q.mark_workflow_node_result(child_s, True)
    assert q.check_fan_out_completion(h.run_id, "a") == (True, [child_a])
    assert q.check_fan_out_completion(h.run_id, "step_1") == (True, [child_s])
    assert q.check_fan_out_completion(h.run_id, "A")[0] is False
    assert nodes(q, h.run_id)["A"] == {"status": "failed", "job_id": job_of(q, h.run_id, "A"),
                                       "error": "fan-out child failed"}


def test_refused_fan_out_leaves_no_job(q):
    h = submit(q, [("p", []), ("p[0]", [])])
    before = len(q.list_jobs(limit=1000))
    for names in (["p[1]", "p[0]"], ["p[1]", "p[1]"]):
        with pytest.raises(RuntimeError, match="already taken"):
            expand(q, h.run_id, "p", names)
    with pytest.raises(RuntimeError, match=f"node 'ghost' not found in workflow run {h.run_id}"):
        expand(q, h.run_id, "ghost", ["ghost[0]"])
    with pytest.raises(RuntimeError, match="workflow run not found: nope"):
        expand(q, "nope", "p", ["p[1]"])
    assert len(q.list_jobs(limit=1000)) == before
    assert sorted(nodes(q, h.run_id)) == ["p", "p[0]"]


def test_fan_out_argument_checks_and_empty_fan_out(q):
    h = submit(q, [("p", [])])
    with pytest.raises(ValueError, match="child_names and child_payloads must have the same length"):
        q.expand_fan_out(h.run_id, "p", ["p[0]"], [], "t", "default", 0, 0, 0)
    with pytest.raises(ValueError, match="fan-out of 10001 children exceeds the limit of 10000"):
        q.expand_fan_out(h.run_id, "p", ["x"] * 10001, [b""] * 10001, "t", "default", 0, 0, 0)
    assert q.expand_fan_out(h.run_id, "p", [], [], "t", "default", 0, 0, 0) == []
    _, [parent] = q.get_workflow_run_detail(h.run_id)
    assert (parent.status, parent.fan_out_count) == ("completed", 0)


def test_deferred_job_needs_its_node_first(q):
    dag, meta, _ = graph([("d", [])])
    h = q.submit_workflow("wf", 1, dag, meta, {}, deferred_node_names=["d"])
    assert nodes(q, h.run_id)["d"] == {"status": "pending", "job_id": None, "error": None}
    before = len(q.list_jobs(limit=1000))
    with pytest.raises(RuntimeError, match=f"node 'x' not found in workflow run {h.run_id}"):
        q.create_deferred_job(h.run_id, "x", b"", "t", "default", 0, 0, 0)
    with pytest.raises(RuntimeError, match="workflow run not found: nope"):
        q.create_deferred_job("nope", "d", b"", "t", "default", 0, 0, 0)
    assert len(q.list_jobs(limit=1000)) == before
    job_id = q.create_deferred_job(h.run_id, "d", b"p", "t.d", "other", 2, 500, 7)
    job = q.get_job(job_id)
    assert (job.queue, job.max_retries, job.timeout_ms, job.priority, job.payload_bytes) == ("other", 2, 500, 7, b"p")
    assert nodes(q, h.run_id)["d"] == {"status": "pending", "job_id": job_id, "error": None}


# ---- compensation and cancellation ------------------------------------------------------------------------------


def test_compensation_bookkeeping(q):
    h = submit(q, CHAIN)
    q.fail_workflow_node(h.run_id, "b", "forward error")
    q.mark_workflow_node_result(job_of(q, h.run_id, "a"), True)
    q.set_workflow_run_compensating(h.run_id)
    assert q.get_workflow_run_status(h.run_id).state == "compensating"
    q.set_workflow_node_compensation_job(h.run_id, "a", "comp-job", 10)
    q.set_workflow_node_compensation_failed(h.run_id, "b", "undo failed", -1)
    q.set_workflow_node_compensated(h.run_id, "a", 20)
    run, detail = q.get_workflow_run_detail(h.run_id)
    by_name = {n.node_name: n for n in detail}
    a, b = by_name["a"], by_name["b"]
    assert (a.status, a.compensation_job_id, a.compensation_started_at, a.compensation_completed_at) == \
        ("compensated", "comp-job", 10, 20)
    assert (b.status, b.error, b.compensation_error, b.compensation_completed_at) == \
        ("compensation_failed", "forward error", "undo failed", -1)
    q.set_workflow_run_compensation_failed(h.run_id, 30, "partly")
    assert (q.get_workflow_run_status(h.run_id).error, q.get_workflow_run_status(h.run_id).completed_at) == ("partly", 30)
    q.set_workflow_run_compensated(h.run_id, 40)
    run = q.get_workflow_run_status(h.run_id)
    assert (run.state, run.error, run.completed_at) == ("compensated", None, 40)


def test_cancellation_descends_into_unfinished_sub_workflows(q):
    parent = submit(q, [("a", []), ("sub", [])], name="parent")
    q.set_workflow_node_running(parent.run_id, "sub")
    kids = {}
    for label in ("running", "completed", "grandchild_of_completed"):
        owner = kids["completed"].run_id if label == "grandchild_of_completed" else parent.run_id
        kids[label] = submit(q, [("x", [])], name="child-" + label, parent_run_id=owner, parent_node_name="sub")
    q.mark_workflow_node_result(job_of(q, kids["completed"].run_id, "x"), True)
    assert {r.id for r in q.get_child_workflow_runs(parent.run_id)} == {kids["running"].run_id, kids["completed"].run_id}

    assert q.cancel_workflow_run(parent.run_id) is None
    assert state(q, parent.run_id) == "cancelled"
    assert nodes(q, parent.run_id)["a"]["status"] == "skipped"
    assert nodes(q, parent.run_id)["sub"]["status"] == "running"  # running nodes are left alone
    assert q.get_job(job_of(q, parent.run_id, "a")).status == "cancelled"
    assert state(q, kids["running"].run_id) == "cancelled"
    assert q.get_job(job_of(q, kids["running"].run_id, "x")).status == "cancelled"
    assert state(q, kids["completed"].run_id) == "completed"
    assert state(q, kids["grandchild_of_completed"].run_id) == "running"
    assert q.cancel_workflow_run("no-such-run") is None


# ---- the workflow tracker ---------------------------------------------------------------------------------------


class CountingQueue:
    """The real queue, counting the outcomes the tracker reports."""

    def __init__(self, q):
        self.q, self.reported = q, []

    def mark_workflow_node_result(self, job_id, succeeded, error=None):
        self.reported.append(job_id)
        return self.q.mark_workflow_node_result(job_id, succeeded, error=error)

    def __getattr__(self, name):
        return getattr(self.q, name)


def test_tracker_reports_each_terminal_event_once(q):
    h = submit(q, [("a", []), ("b", []), ("c", []), ("d", [])])
    counting = CountingQueue(q)
    tracker = WorkflowTracker(counting).start()
    ja, jb, jc, jd = (job_of(q, h.run_id, n) for n in "abcd")
    tracker(EventType.JOB_STARTED, {"job_id": jd, "metadata": q.get_job(jd).metadata})
    tracker(EventType.JOB_STARTED, {"job_id": "other", "metadata": None})
    tracker(EventType.JOB_COMPLETED, {"job_id": ja})
    # A job whose failure is announced twice (failed, then dead) fails its node once.
    tracker(EventType.JOB_FAILED, {"job_id": jb, "error": "first"})
    tracker(EventType.JOB_DEAD, {"job_id": jb, "error": "second"})
    # b's failure skipped c: the cancellation of its job adds nothing to a node that has ended.
    tracker(EventType.JOB_CANCELLED, {"job_id": jc})
    tracker(EventType.JOB_CANCELLED, {"job_id": jd})
    tracker.stop()
    assert counting.reported == [ja, jb, jd]
    statuses = nodes(q, h.run_id)
    assert {n: s["status"] for n, s in statuses.items()} == \
        {"a": "completed", "b": "failed", "c": "skipped", "d": "failed"}
    assert (statuses["b"]["error"], statuses["d"]["error"]) == ("first", "cancelled")
    # d was running when b failed, so the run ended with d, failed by its cancellation.
    assert (state(q, h.run_id), q.get_workflow_run_status(h.run_id).error) == ("failed", "cancelled")


# ---- namespaces, listings and paging ----------------------------------------------------------------------------


def test_namespaces_isolate_runs(make_queue):
    qa, qb, qall = make_queue("a"), make_queue("b"), make_queue()
    ha = submit(qa, CHAIN)
    hb = submit(qb, CHAIN)
    assert [r.id for r in qa.list_workflow_runs()] == [ha.run_id]
    assert {r.id for r in qall.list_workflow_runs()} == {ha.run_id, hb.run_id}
    with pytest.raises(ValueError, match=f"workflow run '{hb.run_id}' not found"):
        qa.get_workflow_run_status(hb.run_id)
    with pytest.raises(ValueError, match=f"run '{hb.run_id}' not found"):
        qa.get_workflow_definition_dag(hb.run_id)
    with pytest.raises(RuntimeError, match=f"node 'a' not found in workflow run {hb.run_id}"):
        qa.set_workflow_node_running(hb.run_id, "a")
    assert qa.get_base_run_node_data(hb.run_id) == []
    qa.cancel_workflow_run(hb.run_id)
    assert state(qb, hb.run_id) == "running"
    with pytest.raises(RuntimeError, match=f"parent workflow run not found: {hb.run_id}"):
        submit(qa, CHAIN, parent_run_id=hb.run_id)
    # A queue without a namespace changes runs of every namespace.
    qall.set_workflow_node_running(hb.run_id, "a")
    assert nodes(qb, hb.run_id)["a"]["status"] == "running"


def test_listing_filters_and_cursor_paging(q):
    handles = []
    for i in range(5):
        handles.append(submit(q, CHAIN, name="etl" if i % 2 else "report"))
        time.sleep(0.002)  # newest first is by creation time: no two runs in one millisecond
    q.mark_workflow_node_result(job_of(q, handles[1].run_id, "a"), False)
    q.mark_workflow_node_result(job_of(q, handles[1].run_id, "b"), True)
    newest_first = [h.run_id for h in reversed(handles)]
    assert [r.id for r in q.list_workflow_runs()] == newest_first
    assert [r.id for r in q.list_workflow_runs(limit=2, offset=1)] == newest_first[1:3]
    assert [r.id for r in q.list_workflow_runs(limit=0)] == newest_first[:1]
    assert [r.id for r in q.list_workflow_runs(offset=-3)] == newest_first
    assert [r.id for r in q.list_workflow_runs("etl")] == [handles[3].run_id, handles[1].run_id]
    assert [r.id for r in q.list_workflow_runs("etl", "failed")] == [handles[1].run_id]
    assert q.list_workflow_runs("", None) == []
    with pytest.raises(ValueError, match="invalid workflow state: Running"):
        q.list_workflow_runs(state="Running")

    seen, after = [], None
    while True:
        page, after = q.list_workflow_runs_after(limit=2, after=after)
        seen += [r.id for r in page]
        if after is None:
            break
        assert after == f"{page[-1].created_at}:{page[-1].id}"
    runs = q.list_workflow_runs()
    expected = [r.id for r in sorted(runs, key=lambda r: (r.created_at, r.id), reverse=True)]
    assert seen == expected
    page, cursor = q.list_workflow_runs_after(limit=5)
    assert len(page) == 5 and q.list_workflow_runs_after(limit=5, after=cursor) == ([], None)
    assert [r.id for r in q.list_workflow_runs_after("etl", "running")[0]] == [handles[3].run_id]
    for bad in ("nocolon", "-1:x", ":x", "5:"):
        with pytest.raises(ValueError, match="invalid cursor: "):
            q.list_workflow_runs_after(after=bad)
    assert len(q.list_workflow_runs_after(after="+9223372036854775807:a:b")[0]) == 5


def test_unknown_runs_in_views(q):
    for call in (q.get_workflow_run_status, q.get_workflow_run_detail):
        with pytest.raises(ValueError, match="workflow run 'nope' not found"):
            call("nope")
    assert q.get_child_workflow_runs("nope") == []
    assert q.get_base_run_node_data("nope") == []


# ---- migrations -------------------------------------------------------------------------------------------------


def test_migrations_without_auto_migrate(make_queue):
    q = make_queue(auto_migrate=False)
    applied = q.migrate()["workflow_applied"]
    # Redis keeps no schema: nothing to apply, ever.
    assert len(applied) == (0 if make_queue.store == "redis" else 4)
    fresh = make_queue(auto_migrate=False)
    assert fresh.migrate()["workflow_applied"] == []  # the first migrate above applied them
    assert submit(fresh, CHAIN).run_id
