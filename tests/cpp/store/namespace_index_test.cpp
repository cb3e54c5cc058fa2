// The SQLite take's own index, idx_jobs_namespace_dequeue, which no migration makes: a file an earlier
// version wrote gets it at its next migrating open, and until then the takes read without it. The
// earlier version's take statements, which read idx_jobs_dequeue, give the same candidates in the same
// order with the index present as the new take does through it, for a namespace and for none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/support/job_in.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {
namespace {

using sqlite::SqliteStorage;

std::vector<std::string> ids_of(SqliteStorage& store, const sql::Statement& select) {
    auto lease = store.checkout();
    EXPECT_TRUE(lease);
    auto rows = (**lease).query(select);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    for (const auto& row : rows.value_or(std::vector<sql::Row>{})) ids.push_back(std::get<std::string>(row.values.at(0)));
    return ids;
}

bool index_in_file(SqliteStorage& store) {
    return !ids_of(store, sql::Statement{"SELECT name FROM sqlite_master WHERE type = 'index' AND name = "
                                         "'idx_jobs_namespace_dequeue'",
                                         {}, false})
                .empty();
}

TEST(SqliteNamespaceIndex, AnEarlierFileGetsItAtOpenAndTheEarlierTakeReadsTheSameJobs) {
    TempDir dir;
    const std::string path = dir.file("kestro.db");
    {
        auto made = SqliteStorage::open(path, 2, true);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_TRUE((*made)->has_namespace_dequeue_index());
        // Another namespace's backlog ahead, of a higher priority; each side's jobs in two groups of one
        // priority and time (as enqueue_batch stamps them), so that the order within a group is the id's.
        std::vector<NewJob> jobs;
        auto add = [&](const std::optional<std::string>& ns, int count, auto priority_of) {
            for (int i = 0; i < count; ++i) {
                jobs.push_back(job_in("default", 0, ns));
                jobs.back().priority = priority_of(i);
            }
        };
        add("other", 300, [](int) { return 9; });
        add("mine", 200, [](int i) { return i % 2; });
        add(std::nullopt, 200, [](int i) { return i % 2; });
        ASSERT_TRUE((*made)->enqueue_batch(std::move(jobs)));
        auto lease = (*made)->checkout();
        ASSERT_TRUE(lease);
        ASSERT_TRUE((**lease).execute_batch("DROP INDEX idx_jobs_namespace_dequeue"));
    }
    // Opened without migrating, the file as an earlier version left it: the takes read without the index.
    auto earlier = SqliteStorage::open(path, 2, false);
    ASSERT_TRUE(earlier) << earlier.error().message();
    EXPECT_FALSE((*earlier)->has_namespace_dequeue_index());
    auto plain = (*earlier)->dequeue_batch({"default"}, now_ms(), std::string("mine"), 3, {});
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_EQ(plain->size(), 3u);

    auto store = SqliteStorage::open(path, 2, true);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE((*store)->has_namespace_dequeue_index());
    EXPECT_TRUE(index_in_file(**store));
    const std::int64_t now = now_ms();
    for (const std::optional<std::string>& ns : {std::optional<std::string>("mine"), std::optional<std::string>()}) {
        const std::string side = ns.value_or("no namespace");
        // The earlier take: its plain select, and its head read of the first group through idx_jobs_dequeue.
        const auto earlier_order = ids_of(**store, sql::jobs_claim_select_sql(sql::Dialect::Sqlite, "default", now, ns, false, 400));
        const auto through_index =
            ids_of(**store, sql::jobs_claim_select_by_namespace_sql_sqlite("default", now, ns, false, 400, false));
        EXPECT_EQ(through_index, earlier_order) << side;
        EXPECT_EQ(through_index.size(), ns ? 197u : 200u) << side;
        auto lease = (*store)->checkout();
        ASSERT_TRUE(lease);
        auto first = (**lease).query(sql::jobs_first_due_group_sql_sqlite("default", now, ns));
        ASSERT_TRUE(first && first->size() == 1) << side;
        const auto priority = std::get<std::int64_t>(first->at(0).values.at(0));
        const auto scheduled_at = std::get<std::int64_t>(first->at(0).values.at(1));
        auto head = (**lease).query(sql::jobs_group_head_sql_sqlite("default", priority, scheduled_at, ns, 1000, 20));
        ASSERT_TRUE(head) << head.error().message();
        ASSERT_EQ(head->size(), 20u) << side;
        for (std::size_t i = 0; i < head->size(); ++i)
            EXPECT_EQ(std::get<std::string>(head->at(i).values.at(0)), through_index.at(i)) << side;
        // The take through the index: the side's own jobs, in that order.
        auto taken = (*store)->dequeue_batch({"default"}, now, ns, 40, {});
        ASSERT_TRUE(taken) << taken.error().message();
        std::vector<std::string> taken_ids;
        for (const auto& job : *taken) {
            EXPECT_EQ(job.namespace_, ns) << side;
            taken_ids.push_back(job.id);
        }
        EXPECT_EQ(taken_ids, std::vector<std::string>(through_index.begin(), through_index.begin() + 40)) << side;
    }
}

}  // namespace
}  // namespace kestro::test
