"""Durable steps from Python: step keys, the step error classes, and a step session opened over an
attach relay (the scheduler side is played by a small in-test relay that keeps the steps)."""
import json
import time

import pytest

import kestro._kestro as k
from kestro.steps.errors import (
    StepDivergedError,
    StepError,
    StepLimitExceededError,
    StepSupersededError,
    StepUnavailableError,
)


# --- derive_step_key -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("fetch",), {}, "fetch#0"),
        (("fetch",), {"occurrence": 4294967295}, "fetch#4294967295"),
        (("charge", "order-17"), {}, "charge:order-17"),
        (("charge", "x:y#z"), {}, "charge:x:y#z"),
        (("fetch", "k", 7), {}, "fetch:k"),
        (("n",), {"key": "k" * 256}, "n:" + "k" * 256),
        (("a" * 128,), {}, "a" * 128 + "#0"),
    ],
)
def test_derive_step_key(args, kwargs, expected):
    assert k.derive_step_key(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        (("",), "config error: a step name must not be empty"),
        (("a#b",), "config error: step name 'a#b' contains '#', which separates a name from its key"),
        (("a:b#c",), "config error: step name 'a:b#c' contains '#', which separates a name from its key"),
        (("n", ""), "config error: step 'n' was given an empty key; omit the key to number it by occurrence"),
        (("n", "k" * 257), "config error: key '" + "k" * 48 + "\u2026' of step 'n' is 257 bytes, over the 256 byte limit"),
        (("\u20ac" * 43,), "config error: step name '" + "\u20ac" * 43 + "' is 129 bytes, over the 128 byte limit"),
    ],
)
def test_derive_step_key_rule_errors(args, message):
    with pytest.raises(StepError) as info:
        k.derive_step_key(*args)
    assert type(info.value) is StepError
    assert str(info.value) == message
    assert info.value.should_retry is False


@pytest.mark.parametrize("occurrence, error", [(-1, OverflowError), (4294967296, OverflowError), ("1", TypeError)])
def test_derive_step_key_argument_errors(occurrence, error):
    with pytest.raises(error):
        k.derive_step_key("", occurrence=occurrence)  # converted before any rule is checked


# --- an attach relay that plays the scheduler's step store ----------------------------------

def job_frame(job_id="job-1", retry_count=0, metadata=None):
    header = {"type": "job", "id": job_id, "task_name": "t", "payload_len": 0, "retry_count": retry_count,
              "max_retries": 3, "queue": "q", "timeout_ms": 1000, "namespace": None, "metadata": metadata}
    return json.dumps(header)


class Relay:
    """Records commits like a scheduler's store: idempotent at the same position, refuses others."""

    def __init__(self):
        self.steps = []  # (seq, key, kind, wake_at, result)
        self.answer = None  # forced answer, when set

    def commit(self, job_id, seq, step_key, kind, wake_at, result):
        if self.answer is not None:
            return self.answer
        if seq < len(self.steps):
            s = self.steps[seq]
            return {"ok": True, "already": True, "wake_at": s[3]}
        self.steps.append((seq, step_key, kind, wake_at, bytes(result)))
        return {"ok": True, "already": False, "wake_at": wake_at}

    def snapshot(self):
        entries = [{"seq": s, "step_key": key, "kind": kind, "result_len": None if kind == "sleep" else len(r),
                    "wake_at": w, "created_at": 1} for s, key, kind, w, r in self.steps]
        return json.dumps(entries, separators=(",", ":")).encode() + b"\n" + b"".join(
            r for _, _, kind, _, r in self.steps if kind == "run")


def open_session(relay, attempt=0, snapshot=b"", metadata=None, supported=True):
    steps = k.AttachedSteps(relay, job_frame(retry_count=attempt, metadata=metadata), snapshot, supported)
    return steps.open_step_session("job-1", attempt)


def run(session, name, value, key=None):
    d = session.begin_run(name, key)
    if d.memoized is not None:
        return d.memoized
    session.commit_run(d, value)
    return value


def test_first_attempt_commits_and_retry_replays():
    relay = Relay()
    s = open_session(relay)
    assert run(s, "fetch", b"one") == b"one"
    assert run(s, "fetch", b"two") == b"two"
    assert run(s, "charge", b"", key="order-17") == b""
    assert [st[:3] for st in relay.steps] == [(0, "fetch#0", "run"), (1, "fetch#1", "run"), (2, "charge:order-17", "run")]

    retry = open_session(relay, attempt=1, snapshot=relay.snapshot())
    d = retry.begin_run("fetch")
    assert (d.step_key, d.memoized, d.idempotency_key) == ("fetch#0", b"one", "job-1:fetch#0")
    with pytest.raises(RuntimeError, match="^commit_run was given a memoized decision, which has nothing to commit$"):
        retry.commit_run(d, b"x")
    assert run(retry, "fetch", b"ignored") == b"two"
    assert run(retry, "charge", b"ignored", key="order-17") == b""
    assert run(retry, "ship", b"new") == b"new"
    assert len(relay.steps) == 4  # only the new step reached the store
    retry.finish()
    retry.finish()


def test_run_key_follows_the_origin_job():
    s = open_session(Relay(), metadata=json.dumps({"__origin_job_id": "first-run"}))
    assert s.run_key() == "first-run"
    assert s.idempotency_key("") == "first-run:"
    assert open_session(Relay()).run_key() == "job-1"


def test_divergence_report():
    relay = Relay()
    s = open_session(relay)
    run(s, "a", b"1")
    run(s, "b", b"2")
    retry = open_session(relay, attempt=1, snapshot=relay.snapshot())
    with pytest.raises(StepDivergedError) as info:
        retry.begin_run("b")
    assert info.value.should_retry is False
    assert str(info.value) == (
        "step sequence changed for job job-1 at position 0\n"
        "  recorded: a#0, b#0\n"
        "  running:  b#0\n"
        "  step 0 was 'a#0', now 'b#0'\n"
        "A memoized result would answer a different question than the step asking for it. Drain or dead-letter "
        "this task's in-flight jobs before deploying a change to its step sequence."
    )


def test_limits():
    relay = Relay()
    s = open_session(relay)
    d = s.begin_run("big")
    with pytest.raises(StepLimitExceededError) as info:
        s.commit_run(d, b"x" * 262145)
    assert str(info.value) == "step 'big#0' exceeds the step bytes limit: 262145 > 262144"
    assert info.value.should_retry is False
    s.commit_run(d, b"x" * 262144)  # the same decision is still open after a refusal
    with pytest.raises(StepError, match="committed out of turn"):
        s.commit_run(d, b"x")

    # Recorded results 304 bytes short of the total cap: 304 more fit, 305 do not.
    relay = Relay()
    filler = open_session(relay)
    for i in range(15):
        run(filler, "f", b"x" * 262144)
    run(filler, "g", b"x" * (4194304 - 15 * 262144 - 304))
    again = open_session(relay, attempt=1, snapshot=relay.snapshot())
    for i in range(15):
        run(again, "f", b"")
    run(again, "g", b"")
    d = again.begin_run("h")
    with pytest.raises(StepLimitExceededError, match=r"^step 'h#0' exceeds the total bytes limit: 4194305 > 4194304$"):
        again.commit_run(d, b"x" * 305)
    again.commit_run(d, b"x" * 304)

    relay = Relay()
    many = open_session(relay)
    for i in range(1000):
        run(many, "s", b"")
    d = many.begin_run("s")
    with pytest.raises(StepLimitExceededError, match=r"^step 's#1000' exceeds the step count limit: 1001 > 1000$"):
        many.commit_run(d, b"")


def test_sleeps():
    relay = Relay()
    s = open_session(relay)
    before = int(time.time() * 1000)
    out = s.sleep_for(0)
    assert (out.step_key, out.elapsed) == ("sleep#0", False)
    assert before <= out.wake_at <= int(time.time() * 1000)
    far = s.sleep_for(9223372036854775807, name="nap")
    assert (far.step_key, far.wake_at) == ("nap#0", 9223372036854775807)

    retry = open_session(relay, attempt=1, snapshot=relay.snapshot())
    elapsed = retry.sleep_until(1)
    assert (elapsed.elapsed, elapsed.step_key, elapsed.wake_at) == (True, "sleep#0", out.wake_at)
    resleep = retry.sleep_until(5, name="nap")
    assert (resleep.elapsed, resleep.wake_at) == (False, 9223372036854775807)  # the recorded deadline holds
    with pytest.raises(AttributeError):
        resleep.wake_at = 1

    relay = Relay()
    relay.answer = {"ok": True}
    with pytest.raises(StepUnavailableError, match="^the sleep of job job-1 was acknowledged without a deadline$"):
        open_session(relay).sleep_for(10)


@pytest.mark.parametrize(
    "answer, error, message",
    [
        (None, StepUnavailableError, "a step commit for job job-1 was refused without saying why"),
        ({}, StepUnavailableError, "a step commit for job job-1 was refused without saying why"),
        ({"ok": False, "failure": "permanent", "error": "too big"}, StepError, "too big"),
        ({"ok": False, "failure": "superseded", "error": "too big"}, StepSupersededError, "execution claim lost for job job-1"),
        ({"ok": False, "failure": "Permanent", "error": "too big"}, StepUnavailableError, "too big"),
        ({"ok": 1}, StepUnavailableError, "the executor returned an unreadable step ack: TypeError: 'int' object is not an instance of 'bool'"),
        ({"ok": True, "wake_at": 2**63}, StepUnavailableError, "the executor returned an unreadable step ack: OverflowError: int too big to convert"),
    ],
)
def test_relay_refusals(answer, error, message):
    relay = Relay()
    relay.answer = answer if answer is not None else 0  # 0: a non-mapping whose lookups raise
    s = open_session(relay)
    d = s.begin_run("step")
    with pytest.raises(error) as info:
        s.commit_run(d, b"r")
    assert type(info.value) is error
    assert str(info.value) == message
    assert info.value.should_retry is (error is StepUnavailableError)


def test_relay_answer_with_only_ok_commits():
    relay = Relay()
    relay.answer = {"ok": True}
    s = open_session(relay)
    s.commit_run(s.begin_run("a"), b"r")
    assert s.begin_run("b").step_key == "b#0"


def test_relay_that_raises():
    class Gone:
        def commit(self, *args):
            raise ConnectionError("gone")

    s = open_session(Gone())
    with pytest.raises(StepUnavailableError) as info:
        s.commit_run(s.begin_run("a"), b"r")
    assert str(info.value) == "step 'a#0' of job job-1 could not be committed through the executor: gone"


def test_attached_steps_construction_and_opening():
    with pytest.raises(ValueError, match="^durable steps need the job's own dispatch frame, not a control frame$"):
        k.AttachedSteps(Relay(), '{"type":"cancel","job_id":"j"}', b"", True)
    with pytest.raises(ValueError, match=r"^the dispatch frame could not be read back: EOF while parsing an object at line 1 column \d+$"):
        k.AttachedSteps(Relay(), '{"type":"job"', b"", True)
    with pytest.raises(TypeError):
        k.AttachedSteps(Relay(), job_frame(), "not bytes", True)
    with pytest.raises(TypeError):
        k.AttachedSteps(Relay(), job_frame(), b"", 1)

    steps = k.AttachedSteps(Relay(), job_frame(retry_count=2), bytearray(), True)
    assert steps.open_step_session("job-1", 2).begin_run("a").step_key == "a#0"
    with pytest.raises(StepSupersededError) as info:
        steps.open_step_session("job-1", 3)
    assert str(info.value) == ("execution claim lost for job job job-1 attempt 3 is not the dispatch this executor is "
                               "running (job job-1 attempt 2)")
    with pytest.raises(StepSupersededError):
        steps.open_step_session("job-2", 2)
    with pytest.raises(OverflowError):
        steps.open_step_session("job-1", 2**31)

    unsupported = k.AttachedSteps(Relay(), job_frame(), b"", False)
    with pytest.raises(StepUnavailableError) as info:
        unsupported.open_step_session("other", 9)  # refused before the job is compared
    assert str(info.value) == ("job other uses durable steps, but the scheduler this executor is attached to offers "
                               "no step store")
    assert info.value.should_retry is True

    bad = k.AttachedSteps(Relay(), job_frame(), b"[]", True)
    with pytest.raises(StepUnavailableError, match="^the step snapshot for job job-1 has no metadata line$"):
        bad.open_step_session("job-1", 0)


def test_classes():
    for cls in (k.StepSession, k.StepDecision, k.StepSleepOutcome, k.WorkerSteps, k.AttachedSteps):
        assert cls.__module__ == "kestro._kestro"
    for cls in (k.StepSession, k.StepDecision, k.StepSleepOutcome, k.WorkerSteps):
        with pytest.raises(TypeError):
            cls()
    assert k.StepDecision.__doc__.startswith("What `begin_run` decided, and the token `commit_run` needs back.")
    s = open_session(Relay())
    with pytest.raises(TypeError):
        s.commit_run("not a decision", b"")
    with pytest.raises(TypeError):
        s.commit_run(s.begin_run("a"), bytearray(b"x"))
    with pytest.raises(StepError, match="^config error: step 'b#0' of job job-1 started while step 'a#0' is still uncommitted$"):
        s.begin_run("b")


def test_snapshot_with_a_hole_is_refused():
    entries = [{"seq": s, "step_key": f"a#{i}", "kind": "run", "result_len": 0, "wake_at": None, "created_at": 1}
               for i, s in enumerate([0, 1, 3])]
    snapshot = json.dumps(entries).encode() + b"\n"
    with pytest.raises(StepError) as info:
        open_session(Relay(), snapshot=snapshot)
    assert type(info.value) is StepError
    assert str(info.value) == "config error: job job-1 has a hole in its step sequence: position 2 holds seq 3"


def test_finish_warns_about_unreached_steps(caplog):
    k._init_native_logging()
    relay = Relay()
    s = open_session(relay)
    for name in ("a", "b", "c"):
        run(s, name, b"")
    retry = open_session(relay, attempt=1, snapshot=relay.snapshot())
    run(retry, "a", b"")
    with caplog.at_level("WARNING", logger="kestro_core.step.session"):
        retry.finish()
    assert [r.getMessage() for r in caplog.records if r.name == "kestro_core.step.session"] == [
        "job job-1 has 2 recorded step(s) its code no longer runs: [b#0, c#0]. Recorded: [a#0, b#0, c#0]; "
        "this attempt ran: [a#0]."
    ]


@pytest.mark.parametrize("owner, expected", [(None, None), ("", None), ("scheduler-1", "scheduler-1")])
def test_queue_step_handle_comes_from_the_spawn_environment(tmp_path, monkeypatch, owner, expected):
    if owner is None:
        monkeypatch.delenv("KESTRO_CLAIM_OWNER", raising=False)
    else:
        monkeypatch.setenv("KESTRO_CLAIM_OWNER", owner)
    q = k.PyQueue(db_path=str(tmp_path / "q.db"))
    assert q.supports_steps() is True
    steps = q.inherited_worker_steps()
    if expected is None:
        assert steps is None
    else:
        assert steps.owner == expected
        with pytest.raises(AttributeError):
            steps.owner = "other"
