"""Opening a queue on PostgreSQL with bad input: schema names, connection strings, an unreachable server.
Nothing reaches the server before the input is checked, no wait outlives the pool's checkout time, and
a password in the connection string shows in no error and no log line."""
import logging
import subprocess
import threading
import time

import pytest

import kestro._kestro as k
from conftest import tool_env

STORES = ("postgres",)
SECRET = "Pw4Kestro"


@pytest.fixture
def pg_url(store):
    return store.kwargs["db_url"]


def schemas(url):
    out = subprocess.run(["psql", url, "-X", "-A", "-t", "-c", "SELECT nspname FROM pg_namespace"],
                         check=True, capture_output=True, text=True, env=tool_env())
    return set(out.stdout.split("\n"))


@pytest.mark.parametrize(
    "schema, message",
    [
        ("", "config error: Schema name cannot be empty"),
        ('we"ird', None),
        ("two words", None),
        ("x; DROP SCHEMA public CASCADE; --", None),
        ("a-b", None),
        ("a.b", None),
        ("caf\u00e9", None),
        ("tab\there", None),
    ],
)
def test_bad_schema_names_are_refused_before_any_connection(pg_url, schema, message):
    before = schemas(pg_url)
    with pytest.raises(RuntimeError) as info:
        k.PyQueue(backend="postgres", db_url=pg_url, schema=schema)
    expected = message or (f"config error: Invalid schema name '{schema}': only alphanumeric characters and "
                           "underscores are allowed")
    assert str(info.value) == expected
    # Tests running beside this one come and go with schemas of their own, all named kt_...
    after = schemas(pg_url)
    assert "public" in after
    assert {s for s in after - before if not s.lower().lstrip("_").startswith("kt_")} == set()


def test_a_name_of_letters_digits_and_underscores_is_taken_as_it_is(store):
    schema = "_" + store.kwargs["schema"].upper() + "9"
    kwargs = dict(store.kwargs, schema=schema)
    try:
        q = k.PyQueue(**kwargs)
        q.set_setting("k", "v")
        # Case kept: the schema is quoted, not folded to lower case.
        assert schema in schemas(store.kwargs["db_url"]) and k.PyQueue(**kwargs).get_setting("k") == "v"
    finally:
        subprocess.run(["psql", store.kwargs["db_url"], "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                       check=True, capture_output=True, env=tool_env())


def test_an_empty_pool_is_refused(pg_url):
    with pytest.raises(ValueError, match="^pool_size must be at least 1 for postgres backend$"):
        k.PyQueue(backend="postgres", db_url=pg_url, pool_size=0)


@pytest.mark.parametrize(
    "url",
    [
        f"postgresql://postgres:{SECRET}@[::1/kestro",
        f"postgresql://postgres:{SECRET}@127.0.0.1:5432/kestro?no_such_option=1",
        f"postgresql://postgres:{SECRET}%zz@127.0.0.1/kestro",
        f"postgresql://postgres:{SECRET}@[::1]x/kestro",
        f"host=127.0.0.1 password={SECRET} port",
        f"host=127.0.0.1 password='{SECRET}",
        # The scheme's ':' or slashes missing: the library reads the text as key=value pairs and echoes it.
        f"postgresql//appuser:{SECRET}@127.0.0.1:5432/kestro",
        f"postgres:/appuser:{SECRET}@127.0.0.1/kestro",
        f"postgresql:appuser:{SECRET}@127.0.0.1/kestro",
    ],
)
def test_a_connection_string_that_does_not_parse_fails_at_once_without_its_password(url, caplog):
    k._init_native_logging()
    started = time.monotonic()
    with caplog.at_level(logging.DEBUG), pytest.raises(RuntimeError) as info:
        k.PyQueue(backend="postgres", db_url=url)
    assert time.monotonic() - started < 5
    assert str(info.value).startswith("config error: invalid db_url: ")
    assert SECRET not in str(info.value) and SECRET not in caplog.text


def test_servers_that_cannot_be_reached_fail_within_the_checkout_time_without_the_password(pg_url, caplog, free_port):
    k._init_native_logging()
    urls = {
        "unreachable": f"postgresql://kestro:{SECRET}@127.0.0.1:{free_port()}/kestro?password={SECRET}",
        # An unescaped '@' in the password: the client library takes what follows it for the host name.
        "at in password": f"postgresql://postgres:p@{SECRET}@127.0.0.1:{free_port()}/kestro",
    }
    outcomes = {}

    def open_one(name):
        started = time.monotonic()
        try:
            k.PyQueue(backend="postgres", db_url=urls[name], pool_size=2)
            outcomes[name] = ("opened", time.monotonic() - started)
        except RuntimeError as e:
            outcomes[name] = (str(e), time.monotonic() - started)

    with caplog.at_level(logging.DEBUG):
        threads = [threading.Thread(target=open_one, args=(name,)) for name in urls]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for name, (text, elapsed) in outcomes.items():
        assert 25 <= elapsed < 40, (name, elapsed)
        assert text.startswith("connection pool error: timed out waiting for connection: "), text
        assert SECRET not in text
    # The client library's or the server's reason is kept, so the cause is clear.
    assert "Connection refused" in outcomes["unreachable"][0]
    assert "postgres connection failed" in caplog.text and SECRET not in caplog.text
