"""Argument binding of the module's methods and functions, through their fast-call entries."""
import pytest

import kestro._kestro as k


@pytest.mark.parametrize("call, message", [
    (lambda q: q.get_job(), "PyQueue.get_job() missing 1 required positional argument: 'job_id'"),
    (lambda q: q.get_job("a", job_id="b"), "PyQueue.get_job() got multiple values for argument 'job_id'"),
    (lambda q: q.get_job(jobid="a"), "PyQueue.get_job() got an unexpected keyword argument 'jobid'"),
    (lambda q: q.get_job("a", "b"), "PyQueue.get_job() takes 1 positional arguments but 2 were given"),
    (lambda q: q.dead_letters(1, 2, 3), "PyQueue.dead_letters() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda q: q.acquire_lock(), "PyQueue.acquire_lock() missing 2 required positional arguments: 'lock_name' and 'owner_id'"),
    (lambda q: q.set_setting_if(), "PyQueue.set_setting_if() missing 3 required positional arguments: 'key', 'expected', and 'value'"),
    (lambda q: q.dead_letters(limit=None), "'NoneType' object cannot be interpreted as an integer"),
    (lambda q: q.acquire_lock("l", "o", 1.5), "'float' object cannot be interpreted as an integer"),
    (lambda q: k.derive_step_key(), "derive_step_key() missing 1 required positional argument: 'name'"),
    (lambda q: k.derive_step_key("a", None, 0, 1), "derive_step_key() takes from 1 to 3 positional arguments but 4 were given"),
])
def test_binding_and_conversion_errors(q, call, message):
    with pytest.raises(TypeError) as e:
        call(q)
    assert str(e.value) == message


def test_conversion_failure_is_noted_and_values_bind_by_keyword(q):
    with pytest.raises(OverflowError) as e:
        q.acquire_lock("l", "o", ttl_ms=2**63)
    assert e.value.__notes__ == ["while processing 'ttl_ms'"]
    assert q.acquire_lock(owner_id="o", lock_name="l", ttl_ms=True) is True
    assert q.get_lock_info("l")["owner_id"] == "o"
    assert q.dead_letters_after(after=None) == q.dead_letters_after() == ([], None)
    with pytest.raises(TypeError):
        q.stats(1)  # refused by the interpreter: the method takes no arguments


def test_unbound_call_checks_the_instance(q):
    assert k.PyQueue.stats(q) == q.stats()
    with pytest.raises(TypeError):
        k.PyQueue.stats(k.PyTaskConfig("t"))
