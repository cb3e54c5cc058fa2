import inspect
import weakref

import pytest

import kestro._kestro as k

C = k.PyTaskConfig


def test_defaults_from_name_alone():
    c = C("send")
    assert (c.name, c.max_retries, c.retry_backoff, c.timeout, c.priority, c.queue) == ("send", 3, 1.0, 300, 0, "default")
    optional = [
        "rate_limit", "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown",
        "retry_delays", "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
        "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess",
    ]
    assert all(getattr(c, n) is None for n in optional)
    assert list(inspect.signature(C).parameters)[:3] == ["name", "max_retries", "retry_backoff"]


def test_constructor_positional_and_keyword():
    c = C("t", 5, 2, 10, -1, "100/m", "q", 3, 60, 30, (1, 2.5), 600, 4, 2, 0.5, 1, "10/s", "drop")
    assert c.retry_backoff == 2.0 and type(c.retry_backoff) is float
    assert c.retry_delays == [1.0, 2.5] and all(type(v) is float for v in c.retry_delays)
    assert (c.rate_limit, c.queue, c.on_excess, c.circuit_breaker_half_open_success_rate) == ("100/m", "q", "drop", 0.5)
    c2 = C(name="t", on_excess="defer", queue="other")
    assert (c2.on_excess, c2.queue) == ("defer", "other")


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"max_retries": 2**31}, OverflowError, "out of range integral type conversion attempted"),
        ({"priority": -(2**31) - 1}, OverflowError, "out of range integral type conversion attempted"),
        ({"timeout": 2**63}, OverflowError, None),
        ({"retry_delays": "1,2"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"retry_delays": [1, "x"]}, TypeError, None),
        ({"queue": None}, TypeError, "'None' is not an instance of 'str'"),
        ({"rate_limit": b"1/s"}, TypeError, "'bytes' object is not an instance of 'str'"),
        ({"max_retries": 1.5}, TypeError, None),
    ],
)
def test_constructor_conversion_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        C("t", **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


def test_binding_errors_name_the_constructor():
    with pytest.raises(TypeError, match=r"^PyTaskConfig.__new__\(\) missing 1 required positional argument: 'name'$"):
        C()
    with pytest.raises(TypeError, match=r"^PyTaskConfig.__new__\(\) got an unexpected keyword argument 'retries'$"):
        C("t", retries=1)
    with pytest.raises(TypeError, match=r"takes from 1 to 18 positional arguments but 19 were given$"):
        C(*(["t"] + [None] * 18))


def test_setters_store_unvalidated_values_and_clear_optionals():
    c = C("t")
    c.rate_limit = "not a rate"
    c.max_retries = -4
    c.on_excess = "sometimes"
    c.circuit_breaker_window = 120
    assert (c.rate_limit, c.max_retries, c.on_excess, c.circuit_breaker_window) == ("not a rate", -4, "sometimes", 120)
    c.on_excess = None
    c.retry_delays = [3]
    assert c.on_excess is None and c.retry_delays == [3.0]


def test_refused_setter_leaves_the_field():
    c = C("t", max_concurrent=2)
    with pytest.raises(OverflowError):
        c.max_concurrent = 2**40
    with pytest.raises(TypeError):
        c.name = None
    assert (c.max_concurrent, c.name) == (2, "t")
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del c.max_concurrent


def test_class_shape():
    c = C("t")
    assert C.__module__ == "builtins" and C.__doc__ == "Task configuration exposed to Python."
    with pytest.raises(TypeError):
        type("Sub", (C,), {})
    with pytest.raises(AttributeError):
        c.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(c)
