import pytest

import kestro._kestro as k

FLOOR_TEXT = (
    "config error: contract:min_sdk holds {}, which is not a contract level;"
    "              set it to a whole number to repair the floor"
)


def test_absent_floor_reads_2_and_only_2_can_be_written(db):
    q = k.PyQueue(db)
    assert q.min_contract() == 2
    assert q.set_min_contract(2) is None and q.get_setting("contract:min_sdk") == "2"
    with pytest.raises(ValueError) as info:
        q.set_min_contract(3)
    assert str(info.value) == ("config error: cannot require contract 3: this build speaks contract 2, "
                               "so the write would lock it out of its own storage")
    with pytest.raises(ValueError) as info:
        q.set_min_contract(1)
    assert str(info.value) == ("config error: cannot require contract 1: 2 is the oldest level any build speaks, "
                               "so a lower floor admits nothing extra and only obscures the dial")
    with pytest.raises(OverflowError):
        q.set_min_contract(2**32)
    assert q.get_setting("contract:min_sdk") == "2"


@pytest.mark.parametrize("stored", [" 2 ", "+2", "0002", "\u30002\n"])
def test_stored_floors_that_read_as_2(db, stored):
    k.PyQueue(db).set_setting("contract:min_sdk", stored)
    assert k.PyQueue(db).min_contract() == 2


@pytest.mark.parametrize("stored", ["+", "-1", "2.0", "", "4294967296", "abc", 'a"b'])
def test_stored_floors_that_are_not_levels(db, stored):
    q = k.PyQueue(db)
    q.set_setting("contract:min_sdk", stored)
    quoted = '"' + stored.replace('"', '\\"') + '"'
    with pytest.raises(RuntimeError) as info:
        q.min_contract()
    assert str(info.value) == FLOOR_TEXT.format(quoted)
    with pytest.raises(RuntimeError) as info:
        k.PyQueue(db)
    assert str(info.value) == FLOOR_TEXT.format(quoted)


def test_floor_above_this_build_refuses_the_store(db):
    k.PyQueue(db).set_setting("contract:min_sdk", "3")
    with pytest.raises(RuntimeError) as info:
        k.PyQueue(db)
    assert str(info.value) == ("storage requires contract 3, but this build speaks contract 2:"
                               "          upgrade this process, or lower the floor from one that is already current")
    # A migrated store is checked whether or not this queue migrates it.
    with pytest.raises(RuntimeError, match="^storage requires contract 3"):
        k.PyQueue(db, auto_migrate=False)


def test_unmigrated_file_opens_without_reading_the_floor(db):
    q = k.PyQueue(db, auto_migrate=False)
    assert q.is_migrated() is False
