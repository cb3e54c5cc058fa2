"""A job's decoded payload: the (args, kwargs) its task is called with."""

_SHAPE = "a job's payload is cloudpickle.dumps((args, kwargs)), args a tuple and kwargs a dict or None"


def payload_arguments(payload, decode):
    """(args, kwargs) of a job's payload bytes, decoded by `decode` (cloudpickle.loads, say). An empty
    payload (what a periodic task registered without arguments enqueues) calls the task with none."""
    if not payload:
        return (), {}
    return call_arguments(decode(payload))


def call_arguments(value):
    """(args, kwargs) of a decoded payload, kwargs a dict. A payload of another shape (the args alone,
    say) fails with an error that says what the shape must be."""
    if not isinstance(value, tuple) or len(value) != 2:
        got = f"{len(value)}-tuple" if isinstance(value, tuple) else type(value).__name__
        raise ValueError(f"expected payload to be a 2-tuple (args, kwargs), got {got}; {_SHAPE}")
    args, kwargs = value
    if not isinstance(args, (tuple, list)):
        raise TypeError(f"payload args must be a tuple, got {type(args).__name__}; {_SHAPE}")
    if kwargs is not None and not isinstance(kwargs, dict):
        raise TypeError(f"payload kwargs must be a dict or None, got {type(kwargs).__name__}; {_SHAPE}")
    return args, kwargs or {}
