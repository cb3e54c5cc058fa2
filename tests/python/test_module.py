import kestro._kestro as k


def test_constants_and_prefixes():
    assert k.WORKER_PROTOCOL_VERSION == 1 and type(k.WORKER_PROTOCOL_VERSION) is int
    assert (k.CAP_STEPS, k.CAP_LEASE) == ("steps", "lease")
    first = k.reserved_setting_prefixes()
    assert first == ["auth:", "contract:", "middleware:disabled:", "retention:", "kestro.webhooks", "webhook:", "webhooks:"]
    first.append("x")
    assert len(k.reserved_setting_prefixes()) == 7


def test_all_lists_members_in_order():
    assert k.__all__[:5] == [
        "_init_native_logging",
        "reserved_setting_prefixes",
        "WORKER_PROTOCOL_VERSION",
        "CAP_STEPS",
        "CAP_LEASE",
    ]
    for name in k.__all__:
        assert hasattr(k, name)


def test_init_native_logging_twice_is_harmless():
    assert k._init_native_logging() is None
    assert k._init_native_logging() is None
