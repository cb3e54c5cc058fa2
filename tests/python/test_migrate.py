import sqlite3
import threading

import pytest

import kestro._kestro as k

WORKFLOW_MIGRATIONS = [
    "0001_workflow_initial",
    "0002_workflow_indexes",
    "0003_workflow_run_namespace",
    "0004_workflow_drop_fan_in_data",
]
NODE_COLUMNS = [
    "id", "run_id", "node_name", "job_id", "status", "result_hash", "fan_out_count", "started_at",
    "completed_at", "error", "compensation_job_id", "compensation_started_at", "compensation_completed_at",
    "compensation_error",
]
RUN_COLUMNS = [
    "id", "definition_id", "params", "state", "started_at", "completed_at", "error", "parent_run_id",
    "parent_node_name", "created_at", "namespace",
]


STORES = ("sqlite", "postgres", "redis")
SQL_STORES = pytest.mark.stores("sqlite", "postgres")


def columns(db, table):
    with sqlite3.connect(db) as c:
        return [row[1] for row in c.execute(f'PRAGMA table_info("{table}")')]


def test_fresh_database_then_current_database(store):
    q = store.queue(auto_migrate=False)
    assert q.is_migrated() is (store.kind == "redis")
    first = q.migrate()
    assert list(first) == ["applied", "workflow_applied", "archived_jobs", "schemaless"]
    if store.kind == "redis":
        assert first == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": True}
    else:
        assert len(first["applied"]) == 17 and first["applied"][0] == "0001_initial"
        assert first["applied"] == sorted(first["applied"])
        assert first["workflow_applied"] == WORKFLOW_MIGRATIONS
        assert (first["archived_jobs"], first["schemaless"]) == (0, False)
    assert q.is_migrated() is True
    if store.kind == "sqlite":
        assert columns(store.kwargs["db_path"], "workflow_nodes") == NODE_COLUMNS
        assert columns(store.kwargs["db_path"], "workflow_runs") == RUN_COLUMNS

    again = {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": store.kind == "redis"}
    assert q.migrate() == again
    # Another queue object on the same store finds nothing to do either.
    assert store.queue().migrate() == again


def test_auto_migrate_leaves_the_workflow_tables_to_migrate(db):
    q = k.PyQueue(db)
    assert columns(db, "workflow_runs") == []
    assert q.migrate() == {"applied": [], "workflow_applied": WORKFLOW_MIGRATIONS, "archived_jobs": 0,
                           "schemaless": False}


@SQL_STORES
def test_finished_jobs_left_in_the_jobs_table_are_archived(store):
    q = store.queue()
    done = q.enqueue("t", b"")
    waiting = q.enqueue("t", b"")
    store.sql("UPDATE jobs SET status = 2, completed_at = 1 WHERE id = ?", (done.id,))
    assert q.migrate()["archived_jobs"] == 1
    assert q.get_job(done.id).status == "complete"
    assert q.get_job(waiting.id).status == "pending"
    assert q.migrate()["archived_jobs"] == 0


def test_migrate_fails_on_a_store_too_new_for_this_build(store):
    q = store.queue(auto_migrate=False)  # opened while the store was empty: no floor to check yet
    store.queue().set_setting("contract:min_sdk", "3")
    with pytest.raises(RuntimeError, match="^storage requires contract 3, but this build speaks contract 2"):
        q.migrate()
    if store.kind == "sqlite":
        # The failure comes before the workflow half, which therefore created nothing.
        assert columns(store.kwargs["db_path"], "workflow_runs") == []


def test_an_older_workflow_nodes_table_is_brought_up_to_date(db):
    with sqlite3.connect(db) as c:
        # As an early build left it: fan-in data, no compensation columns but one, and a run row
        # from before runs carried a namespace.
        c.execute('CREATE TABLE "workflow_nodes" (id text NOT NULL PRIMARY KEY, run_id text NOT NULL, '
                  "node_name text NOT NULL, job_id text, status text NOT NULL DEFAULT 'pending', result_hash text, "
                  "fan_out_count integer, fan_in_data text, started_at integer, completed_at integer, error text, "
                  "compensation_job_id text)")
        c.execute('CREATE TABLE "workflow_runs" (id text NOT NULL PRIMARY KEY, definition_id text NOT NULL, '
                  "params text, state text NOT NULL DEFAULT 'pending', started_at integer, completed_at integer, "
                  "error text, parent_run_id text, parent_node_name text, created_at integer NOT NULL)")
        c.execute("INSERT INTO workflow_runs (id, definition_id, created_at) VALUES ('r1', 'd1', 5)")
    assert k.PyQueue(db).migrate()["workflow_applied"] == WORKFLOW_MIGRATIONS
    assert columns(db, "workflow_nodes") == NODE_COLUMNS
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT state, namespace FROM workflow_runs").fetchall() == [("pending", None)]


def test_workflow_constraints_and_defaults(db):
    k.PyQueue(db).migrate()
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO workflow_definitions (id, name, dag_data, step_metadata, created_at) "
                  "VALUES ('d1', 'wf', x'00', '{}', 1)")
        c.execute("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n1', 'r1', 'a')")
        assert c.execute("SELECT version FROM workflow_definitions").fetchone() == (1,)
        assert c.execute("SELECT status FROM workflow_nodes").fetchone() == ("pending",)
        for insert in ["INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) "
                       "VALUES ('d2', 'wf', 1, x'00', '{}', 1)",
                       "INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n2', 'r1', 'a')"]:
            with pytest.raises(sqlite3.IntegrityError):
                c.execute(insert)


def test_concurrent_migrations_apply_each_migration_once(store):
    queues = [store.queue(auto_migrate=False) for _ in range(4)]
    results = []
    threads = [threading.Thread(target=lambda q=q: results.append(q.migrate())) for q in queues]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4
    applied = sorted(name for r in results for name in r["applied"])
    assert len(applied) == (0 if store.kind == "redis" else 17) and len(set(applied)) == len(applied)
    workflow = sorted(name for r in results for name in r["workflow_applied"])
    assert workflow == ([] if store.kind == "redis" else WORKFLOW_MIGRATIONS)


def test_migrate_takes_no_arguments(db):
    with pytest.raises(TypeError):
        k.PyQueue(db).migrate(1)
