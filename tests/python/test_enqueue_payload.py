"""A payload on its way from the caller to the store: written from the caller's own bytes, read back the
same by every kind of enqueue, at a cost in memory of about one payload (the store's own form aside)."""
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STORES = ("sqlite", "postgres", "redis")

# Every byte value (one, two and three digits in the Redis document) and a NUL at the end.
EVERY_BYTE = bytes(range(256)) * 3 + b"\x00"


def by_plain(q, payloads):
    return [q.enqueue("t", p) for p in payloads]


def by_batch_list(q, payloads):
    return q.enqueue_batch(["t"] * len(payloads), list(payloads))


def by_batch_tuple(q, payloads):
    return q.enqueue_batch(["t"] * len(payloads), tuple(payloads))


def by_batch_mixed(q, payloads):
    # A bytearray among them: the batch is copied, not lent.
    jobs = q.enqueue_batch(["t"] * (len(payloads) + 1), [*payloads, bytearray(b"ba")])
    assert jobs[-1].payload_bytes == b"ba"
    return jobs[:-1]


def by_unique(q, payloads):
    return [q.enqueue("t", p, unique_key=f"u{i}") for i, p in enumerate(payloads)]


def by_debounce(q, payloads):
    return [q.enqueue("t", p, debounce_key=f"d{i}", debounce_window_ms=60_000, debounce_max_wait_ms=60_000)
            for i, p in enumerate(payloads)]


@pytest.mark.parametrize("enqueue", [by_plain, by_batch_list, by_batch_tuple, by_batch_mixed, by_unique, by_debounce])
def test_payload_stored_as_given(q, enqueue):
    payloads = [EVERY_BYTE, b"", b"\x00", bytes(range(10, 0, -1))]
    jobs = enqueue(q, payloads)
    assert [j.payload_bytes for j in jobs] == payloads
    assert [q.get_job(j.id).payload_bytes for j in jobs] == payloads


def test_plain_enqueue_hands_back_the_callers_bytes(q):
    payload = bytes(EVERY_BYTE)
    assert q.enqueue("t", payload).payload_bytes is payload
    assert all(j.payload_bytes is payload for j in q.enqueue_batch(["t", "t"], [payload, payload]))


def test_unique_and_debounce_answer_with_the_stored_payload(q):
    first = q.enqueue("t", b"first", unique_key="k")
    again = q.enqueue("t", b"second", unique_key="k")
    assert (again.id, again.payload_bytes) == (first.id, b"first")
    window = dict(debounce_key="d", debounce_window_ms=60_000, debounce_max_wait_ms=60_000)
    held = q.enqueue("t", b"old", **window)
    slid = q.enqueue("t", b"new", debounce_replace_payload=True, **window)
    assert slid.id == held.id and q.get_job(held.id).payload_bytes == b"new"


def test_a_worker_takes_a_lent_payload_whole(q):
    import cloudpickle

    blob = EVERY_BYTE * 1000
    job = q.enqueue("b.echo", cloudpickle.dumps(((blob,), None)))
    seen = []

    def echo(data):
        seen.append(data)
        q.request_shutdown()

    q.run_worker({"b.echo": echo}, [], pool="async")
    assert seen == [blob]
    assert cloudpickle.loads(q.get_job(job.id).payload_bytes) == ((blob,), None)


CHILD = r"""
import json, os, sys
import kestro._kestro as k


def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024


kwargs, size = json.loads(sys.argv[1]), int(sys.argv[2])
q = k.PyQueue(**kwargs)
q.stats()
payload = os.urandom(size)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak so far reset to the size now
before = peak()
job = q.enqueue("t", payload)
print(json.dumps({"id": job.id, "growth": (peak() - before) / size}))
"""


def test_a_big_enqueue_costs_about_one_payload(store, tmp_path):
    size = 32 << 20
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    done = subprocess.run([sys.executable, str(script), json.dumps(store.kwargs), str(size)], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=ROOT), timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    # About one payload at most (the SQL stores' own record of the row, libpq's send buffer); the Redis
    # document (about 3.6 bytes a byte) is made as it is sent. Three leaves room for a loaded machine.
    assert out["growth"] < 3, out
    assert len(store.queue().get_job(out["id"]).payload_bytes) == size
