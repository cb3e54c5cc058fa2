// The SQL workflow store's own rules: namespace filtering, exact fan-out prefixes, the all-or-none
// child insert, the guarded parent finalization, row decoding, and concurrent migrations. The suite
// is parameterised by dialect; PostgreSQL joins it when its job store exists.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/util/uuid.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"
#include "workflows/workflow_storage.hpp"

namespace kestro::workflows {
namespace {

using test::ok;

// Each test starts with migrated workflow tables on the storage that the base class reaches
// through `facade`. Stores are opened per namespace over that one storage, so a test can write
// through one view and check the result through another. The string parameter is the dialect given
// where the suite is instantiated.
class SqlWorkflowStoreTest : public test::StoreTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        // The base goes first because open() dereferences `facade`, which this class does not set
        // itself.
        StoreTest::SetUp();
        ok(open(std::nullopt).migrate());
    }

    // With nullopt the store sees the runs of all namespaces; with a name it sees that namespace's
    // runs alone.
    WorkflowStorage open(std::optional<std::string> ns) { return WorkflowStorage::for_storage(*facade, std::move(ns)); }

    // A stored run of namespace `ns` (written through a store of that namespace).
    std::string run_in(std::optional<std::string> ns, std::optional<std::string> parent = std::nullopt) {
        WorkflowRun run;
        run.id = uuid_v7();
        // No definition with this id is stored, so these tests also rely on create_run accepting a
        // run whose definition is absent.
        run.definition_id = "def";
        run.state = WorkflowRunState::Running;
        run.created_at = 100;
        run.parent_run_id = std::move(parent);
        // The record itself is given no namespace here: the store it is written through decides
        // it.
        ok(open(std::move(ns)).create_run(run));
        return run.id;
    }

    // The status goes in with the insert, so a test can start from any state without walking
    // through the transitions. The run must be visible to `s`, or the insert is refused.
    void add_node(const WorkflowStorage& s, const std::string& run_id, const std::string& name,
                  WorkflowNodeStatus status = WorkflowNodeStatus::Pending) {
        WorkflowNode node;
        node.id = uuid_v7();
        node.run_id = run_id;
        node.node_name = name;
        node.status = status;
        ok(s.insert_node(node));
    }

    static std::vector<std::string> names(const std::vector<WorkflowNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.node_name);
        // Sorting keeps the comparisons independent of the order in which the store lists nodes.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_P(SqlWorkflowStoreTest, NamespacesHideRunsAndTheirNodes) {
    const auto all = open(std::nullopt);
    const auto in_a = open("a");
    const std::string run_a = run_in("a");
    const std::string run_b = run_in("b");
    // A run without a namespace is not shared: a store of "a" must treat it as foreign, just like
    // the run of "b".
    const std::string run_none = run_in(std::nullopt);
    add_node(all, run_b, "x");

    EXPECT_TRUE(ok(all.get_run(run_b)).has_value());
    for (const auto& foreign : {run_b, run_none}) {
        EXPECT_FALSE(ok(in_a.get_run(foreign)).has_value());
        // A truthy answer means that the run is out of this store's reach, and a falsy one that
        // the caller may go on.
        EXPECT_TRUE(ok(in_a.ensure_run_in_namespace(foreign)));
    }
    EXPECT_FALSE(ok(in_a.ensure_run_in_namespace(run_a)));
    // A store without a namespace has nothing to compare, so even an unknown id passes. The call
    // is no test of existence.
    EXPECT_FALSE(ok(all.ensure_run_in_namespace("no-such-run")));
    EXPECT_EQ(ok(in_a.list_runs(std::nullopt, std::nullopt, 50, 0)).size(), 1u);
    // Three are the runs of "a", of "b" and of no namespace; the store of "a" counted just its
    // own.
    EXPECT_EQ(ok(all.list_runs(std::nullopt, std::nullopt, 50, 0)).size(), 3u);

    // Reads of a foreign node come back empty and the finalization answers false, while the two
    // writes that follow are errors.
    EXPECT_FALSE(ok(in_a.get_node(run_b, "x")).has_value());
    EXPECT_TRUE(ok(in_a.list_nodes(run_b)).empty());
    EXPECT_FALSE(ok(in_a.finalize_fan_out_parent(run_b, "x", true, std::nullopt, 1)));
    auto refused = in_a.set_node_status(run_b, "x", WorkflowNodeStatus::Skipped);
    ASSERT_FALSE(refused);
    // The text is the one for a node that does not exist, so the caller cannot tell a hidden node
    // from an absent one.
    EXPECT_EQ(refused.error().message(), "node 'x' not found in workflow run " + run_b);
    auto insert = in_a.insert_node(WorkflowNode{.id = uuid_v7(), .run_id = run_b, .node_name = "y"});
    ASSERT_FALSE(insert);
    EXPECT_EQ(insert.error().message(), "workflow run not found: " + run_b);

    // Writes to a foreign run succeed and change nothing.
    ok(in_a.update_run_state(run_b, WorkflowRunState::Cancelled, "e"));
    ok(in_a.set_run_completed_at(run_b, 5));
    // Read through the unfiltered store, since `in_a` could not see the run whether it had changed
    // or not.
    auto untouched = ok(all.get_run(run_b));
    EXPECT_EQ(untouched->state, WorkflowRunState::Running);
    EXPECT_FALSE(untouched->completed_at);

    // Children are filtered, the parent is not checked; a parent of another namespace is refused.
    run_in(std::nullopt, run_b);
    EXPECT_EQ(ok(all.list_child_runs(run_b)).size(), 1u);
    // The child was stored without a namespace, so even the store of its parent's namespace leaves
    // it out.
    EXPECT_TRUE(ok(open("b").list_child_runs(run_b)).empty());
    WorkflowRun orphan{.id = uuid_v7(), .definition_id = "d", .parent_run_id = run_b, .created_at = 1};
    auto created = in_a.create_run(orphan);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "parent workflow run not found: " + run_b);
    // The unfiltered lookup shows that the refused run left no row under any namespace.
    EXPECT_FALSE(ok(all.get_run(orphan.id)).has_value());
}

TEST_P(SqlWorkflowStoreTest, FanOutChildrenAreMatchedByExactPrefix) {
    const auto s = open(std::nullopt);
    const std::string run = run_in(std::nullopt);
    // The names trap looser matching. In a LIKE pattern `_` stands for any one character, so
    // "step_1[" would also take "stepX1[0]", and `%` would let "p%[" take "pz[0]". SQLite's LIKE
    // also ignores ASCII case, which would mix "a[0]" with "A[0]".
    for (const char* n : {"a[0]", "a[10]", "A[0]", "b[0]", "ab[0]", "step_1[0]", "stepX1[0]", "p%[0]", "pz[0]"})
        add_node(s, run, n);
    struct Case {
        std::string prefix;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a[", {"a[0]", "a[10]"}},
        {"A[", {"A[0]"}},
        {"step_1[", {"step_1[0]"}},
        {"p%[", {"p%[0]"}},
        {"q[", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(ok(s.list_fan_out_children(run, c.prefix))), c.expected) << c.prefix;
}

TEST_P(SqlWorkflowStoreTest, ChildInsertIsAllOrNone) {
    const auto s = open(std::nullopt);
    const std::string run = run_in(std::nullopt);
    add_node(s, run, "p[0]");
    // Each call makes a new id, so a refusal can come only from the node name.
    auto child = [&](const std::string& name) { return WorkflowNode{.id = uuid_v7(), .run_id = run, .node_name = name}; };
    // The first batch clashes with the stored "p[0]", the second with itself. In both, the first
    // node alone would be accepted, so a partial insert would leave "p[1]" or "p[2]" behind.
    for (const auto& batch : {std::vector{child("p[1]"), child("p[0]")}, std::vector{child("p[2]"), child("p[2]")}}) {
        auto inserted = s.insert_fan_out_children(batch);
        ASSERT_FALSE(inserted);
        EXPECT_TRUE(inserted.error().is<QueueError::Storage>()) << inserted.error().message();
    }
    EXPECT_EQ(names(ok(s.list_nodes(run))), std::vector<std::string>{"p[0]"});
    // An empty batch is a success that does nothing.
    ok(s.insert_fan_out_children({}));
    // The names of the refused batches are free again, which holds only if their first rows were
    // rolled back.
    ok(s.insert_fan_out_children({child("p[1]"), child("p[2]")}));
    EXPECT_EQ(ok(s.list_nodes(run)).size(), 3u);
    // The pool's connections are usable afterwards: no transaction was left open.
    for (int i = 0; i < 10; ++i) ok(s.insert_node(child("q" + std::to_string(i))));
}

TEST_P(SqlWorkflowStoreTest, ParentFinalizationIsGuarded) {
    const auto s = open(std::nullopt);
    const std::string run = run_in(std::nullopt);
    struct Case {
        WorkflowNodeStatus before;
        bool changes;
    };
    // The guard refuses Skipped, CacheHit, Completed and Failed. Compensated is not among them and
    // is still overwritten.
    const std::vector<Case> cases = {
        {WorkflowNodeStatus::Running, true},       {WorkflowNodeStatus::Pending, true},
        {WorkflowNodeStatus::Compensated, true},   {WorkflowNodeStatus::WaitingApproval, true},
        {WorkflowNodeStatus::Skipped, false},      {WorkflowNodeStatus::CacheHit, false},
        {WorkflowNodeStatus::Completed, false},    {WorkflowNodeStatus::Failed, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "p" + std::to_string(i++);
        add_node(s, run, name, c.before);
        // Finalizes as failed without an error text, at time 7; the answer says whether this call
        // changed the node.
        EXPECT_EQ(ok(s.finalize_fan_out_parent(run, name, false, std::nullopt, 7)), c.changes) << name;
        auto node = ok(s.get_node(run, name));
        if (c.changes) {
            EXPECT_EQ(node->status, WorkflowNodeStatus::Failed);
            // This text is filled in when the caller gives no error.
            EXPECT_EQ(node->error, "fan-out child failed");
            // A failed parent gets no completion time, although 7 was passed.
            EXPECT_FALSE(node->completed_at);
            // The node is now Failed, so a later call loses even when it reports success.
            EXPECT_FALSE(ok(s.finalize_fan_out_parent(run, name, true, std::nullopt, 8)));
        } else {
            EXPECT_EQ(node->status, c.before);
        }
    }
    add_node(s, run, "ok");
    EXPECT_TRUE(ok(s.finalize_fan_out_parent(run, "ok", true, std::nullopt, 9)));
    EXPECT_EQ(ok(s.get_node(run, "ok"))->completed_at, 9);
    // An absent parent is answered with false, not with an error.
    EXPECT_FALSE(ok(s.finalize_fan_out_parent(run, "missing", true, std::nullopt, 9)));
}

TEST_P(SqlWorkflowStoreTest, RowsDecodeAsStored) {
    const auto s = open(std::nullopt);
    // The bytes include a zero and are not valid UTF-8 or JSON, so they survive only if the column
    // is handled as raw bytes and is not parsed on insert.
    WorkflowDefinition d{uuid_v7(), "n", 3, Bytes{0xff, 0x00, 0x7b}, {{"x", StepMetadata{.task_name = "t"}}}, 1};
    ok(s.insert_definition(d));
    auto back = ok(s.find_definition("n", std::nullopt));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dag_data, d.dag_data);
    EXPECT_EQ(back->step_metadata, d.step_metadata);
    // The new id does not help: name and version together must be unique.
    EXPECT_FALSE(s.insert_definition(WorkflowDefinition{uuid_v7(), "n", 3, {}, {}, 2}));
    EXPECT_FALSE(ok(s.find_definition("n", 4)).has_value());

    // Raw SQL is needed because insert_definition serializes a map and could not write a JSON
    // array.
    sql("INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) "
        "VALUES ('bad', 'bad', 1, x'', '[]', 1)");
    auto unreadable = s.get_definition("bad");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              "serialization error: failed to deserialize step_metadata: invalid type: sequence, expected a map");

    const std::string run = run_in(std::nullopt);
    // Stored texts are matched by exact case, so 'Running' names no state and falls back to
    // Pending without an error.
    sql("UPDATE workflow_runs SET state = 'Running' WHERE id = '" + run + "'");
    EXPECT_EQ(ok(s.get_run(run))->state, WorkflowRunState::Pending);
    add_node(s, run, "n");
    // No WHERE is needed, as "n" is the only node in the table.
    sql("UPDATE workflow_nodes SET status = 'cache-hit'");
    EXPECT_EQ(ok(s.get_node(run, "n"))->status, WorkflowNodeStatus::Pending);
    ok(s.set_node_completed(run, "n", 1, "h"));
    // Completing again without a hash clears the "h" of the first completion.
    ok(s.set_node_completed(run, "n", 2, std::nullopt));
    EXPECT_FALSE(ok(s.get_node(run, "n"))->result_hash);
}

TEST_P(SqlWorkflowStoreTest, ConcurrentMigrationsApplyEachOnce) {
    test::TempDir fresh_dir;
    // A new database file is used because SetUp has already migrated the fixture's own.
    auto opened = sqlite::SqliteStorage::open(fresh_dir.file("fresh.db"), 8, true);
    ASSERT_TRUE(opened);
    const Storage fresh{Storage::Backend{*opened}};
    constexpr int kMigrators = 6;
    // The barrier holds the threads until all six have arrived, so that their migrations overlap.
    std::barrier start(kMigrators);
    // Sized before the threads start, so each one writes to its own slot and no lock is needed.
    std::vector<Result<std::vector<std::string>>> results(kMigrators, std::vector<std::string>{});
    std::vector<std::thread> threads;
    for (int i = 0; i < kMigrators; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = WorkflowStorage::for_storage(fresh, std::nullopt).migrate();
        });
    for (auto& t : threads) t.join();
    std::vector<std::string> applied;
    for (auto& r : results) {
        ASSERT_TRUE(r) << r.error().message();
        // Each migrate() returns the names it applied itself. Joined together, a migration applied
        // twice would show up twice and one applied by nobody would be missing.
        applied.insert(applied.end(), r->begin(), r->end());
    }
    // Which thread applies which migration varies from run to run.
    std::sort(applied.begin(), applied.end());
    EXPECT_EQ(applied, (std::vector<std::string>{"0001_workflow_initial", "0002_workflow_indexes",
                                                 "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data"}));
}

TEST(PlaceholderRewrite, NumbersEveryQuestionMark) {
    EXPECT_EQ(rewrite_placeholders_pg("SELECT ?"), "SELECT $1");
    EXPECT_EQ(rewrite_placeholders_pg("SELECT 1"), "SELECT 1");
    // Quotes are not parsed: a question mark inside a literal is numbered too, so statements must
    // not hold a literal one. Other bytes, here a two-byte UTF-8 character, pass through
    // unchanged.
    EXPECT_EQ(rewrite_placeholders_pg("a = '?' AND b = \xc3\xa9?"), "a = '$1' AND b = \xc3\xa9$2");
    // Eleven placeholders carry the numbering past one digit.
    EXPECT_EQ(rewrite_placeholders_pg("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
              "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)");
}

INSTANTIATE_TEST_SUITE_P(Dialects, SqlWorkflowStoreTest, ::testing::Values("sqlite"));

}  // namespace
}  // namespace kestro::workflows
