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


def test_module_functions_are_builtins_with_exact_docstrings():
    import inspect

    prefixes = k.reserved_setting_prefixes
    assert prefixes.__text_signature__ == "()" and prefixes.__self__ is k and prefixes.__module__ == "kestro._kestro"
    assert prefixes.__doc__ == ("Settings-key prefixes the dashboard's generic KV surface must hide. Sourced\n"
                                "from the core so every shell hides the same keys.")
    logging_doc = k._init_native_logging.__doc__
    assert k._init_native_logging.__text_signature__ == "()"
    assert "kestro.log_config.configure()" in logging_doc and "cold import" in logging_doc
    assert k.derive_step_key.__text_signature__ == "(name, key=None, occurrence=0)"
    assert str(inspect.signature(k.derive_step_key)) == "(name, key=None, occurrence=0)"
    assert k.derive_step_key("a", occurrence=2) == "a#2"
