// The archive, dead-letter, claim, step, history and DELETE statements run on a migrated SQLite file
// and on the test PostgreSQL: which side of a time boundary an equal time falls on, list predicates with 0, 1 and
// many values, keyset paging, the overflow guard of the time-to-live sums, namespace scoping, the raw
// statements, and the row readers' errors on real rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <tuple>
#include <variant>

#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/sql/builder/row_reader.hpp"
#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/job_errors.hpp"
#include "core/storage/sql/columns/job_steps.hpp"
#include "core/storage/sql/columns/replay_history.hpp"
#include "core/storage/sql/columns/task_logs.hpp"
#include "core/storage/sql/columns/task_metrics.hpp"
#include "core/storage/sql/fragments/dead_letter.hpp"
#include "core/storage/sql/schema/job_migrations.hpp"
#include "core/storage/sql/schema/migration_runner.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/dead_letter_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/history_selects.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/step_selects.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::sql {
namespace aux_store {

using test::TempDir;

// A migrated database of either dialect: a temp SQLite file, or a private schema on the test server.
class Db {
public:
    // Returns null when PostgreSQL has no test URL, or when either database cannot be opened. A
    // failed migration is recorded as a test failure but still yields an object, so the statements
    // that follow fail as well. The connection is moved into the variant last; until then the
    // variant holds monostate, which the destructor and the query methods handle.
    static std::unique_ptr<Db> open(Dialect d) {
        // The constructor is private, so make_unique cannot call it and the pointer is wrapped by
        // hand.
        auto db = std::unique_ptr<Db>(new Db(d));
        if (d == Dialect::Sqlite) {
            db->dir_ = std::make_unique<TempDir>();
            auto conn = sqlite::SqliteConnection::open(db->dir_->file("t.db"));
            EXPECT_TRUE(conn);
            if (!conn) return nullptr;
            auto migrated = run_migrations_sqlite(*conn, kSchemaMigrationsTable, job_migrations());
            EXPECT_TRUE(migrated);
            db->conn_.emplace<sqlite::SqliteConnection>(std::move(*conn));
        } else {
            auto url = test::pg_url();
            if (!url) return nullptr;
            auto conn = postgres::PgConnection::connect(*url);
            EXPECT_TRUE(conn);
            if (!conn) return nullptr;
            // Each open gets a fresh schema name, so tests sharing one server do not see each
            // other's tables. The search path has to be set before the migrations run, because the
            // test's SQL and the migrated tables use unqualified names.
            db->schema_ = test::unique_name("kt_aux_");
            EXPECT_TRUE(postgres::create_schema(*conn, db->schema_));
            EXPECT_TRUE(postgres::set_search_path(*conn, db->schema_));
            auto migrated = run_migrations_pg(*conn, kSchemaMigrationsTable, job_migrations());
            EXPECT_TRUE(migrated);
            db->conn_.emplace<postgres::PgConnection>(std::move(*conn));
        }
        return db;
    }

    // Runs before the members are destroyed, so the PostgreSQL connection is still open for the
    // DROP. If the connection never reached the variant, get_if yields null and nothing is
    // dropped. CASCADE takes the migrated tables along with the schema, and the result is ignored
    // because a destructor has nobody to report it to.
    ~Db() {
        if (auto* pg = std::get_if<postgres::PgConnection>(&conn_))
            (void)pg->execute_raw("DROP SCHEMA IF EXISTS " + postgres::quote_pg_identifier(schema_) + " CASCADE");
    }

    Dialect dialect() const { return dialect_; }

    // Runs SQL text that has no bound values, used to seed rows. The ASSERT leaves this function
    // only, not the test that called it, so a failed insert is reported here with its SQL and the
    // test goes on to its own checks.
    void exec(const std::string& sql) {
        auto ok = std::visit(
            [&](auto& c) -> Status {
                // The two connection classes name this operation differently, so the branch has to
                // be chosen at compile time: a plain if would have to compile both calls for both
                // types. The decay strips the reference from decltype(c), without which neither
                // comparison would match.
                if constexpr (std::is_same_v<std::decay_t<decltype(c)>, sqlite::SqliteConnection>) return c.execute_batch(sql);
                else if constexpr (std::is_same_v<std::decay_t<decltype(c)>, postgres::PgConnection>) return c.execute_raw(sql);
                else return fail(QueueError::Other{"closed"});
            },
            conn_);
        ASSERT_TRUE(ok) << ok.error().message() << "\n" << sql;
    }

    // The lambda spells out its return type because fail() and the connection's query do not
    // return the same type, and std::visit needs one result type for all alternatives.
    Result<std::vector<Row>> query(const Statement& s) {
        return std::visit(
            [&](auto& c) -> Result<std::vector<Row>> {
                if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) return fail(QueueError::Other{"closed"});
                else return c.query(s);
            },
            conn_);
    }

    Result<std::int64_t> execute(const Statement& s) {
        return std::visit(
            [&](auto& c) -> Result<std::int64_t> {
                if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) return fail(QueueError::Other{"closed"});
                else return c.execute(s);
            },
            conn_);
    }

    // The texts of the first column of every row, sorted.
    std::vector<std::string> ids(const Statement& s) {
        // Sorting makes the comparison independent of the order the database returns rows in.
        // Duplicates are kept, so a statement that yields the same id twice fails its expectation.
        auto rows = query(s);
        EXPECT_TRUE(rows) << rows.error().message() << "\n" << s.text;
        std::vector<std::string> out;
        if (!rows) return out;
        for (const auto& r : *rows) {
            // The first cell is wrapped in a row of its own, so statements that select more
            // columns can be used too, such as the orphaned-claims select, which also returns the
            // owner.
            auto v = read_text_cell(Row{{r.values.at(0)}});
            EXPECT_TRUE(v);
            if (v) out.push_back(*v);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Expects exactly one row. Any failure gives -1, which no real count can equal, so the
    // caller's comparison fails as well.
    std::int64_t count(const Statement& s) {
        auto rows = query(s);
        EXPECT_TRUE(rows && rows->size() == 1) << s.text;
        if (!rows || rows->size() != 1) return -1;
        return read_count_cell(rows->front()).value_or(-1);
    }

    // Gives the number of rows the statement changed, or -1 when it failed. Zero is a normal
    // answer and is how the tests see that a filter matched nothing.
    std::int64_t changed(const Statement& s) {
        auto n = execute(s);
        EXPECT_TRUE(n) << n.error().message() << "\n" << s.text;
        return n.value_or(-1);
    }

    // A one-byte blob literal of the dialect, for seeding rows.
    std::string blob() const { return dialect_ == Dialect::Postgres ? "'\\x01'::bytea" : "X'01'"; }

private:
    // Leaves the variant on monostate, its first alternative; open() fills in the connection.
    explicit Db(Dialect d) : dialect_(d) {}
    Dialect dialect_;
    // Declared before the connection, so it is destroyed after it: the SQLite file is closed
    // before its directory goes away.
    std::unique_ptr<TempDir> dir_;
    std::string schema_;
    std::variant<std::monostate, sqlite::SqliteConnection, postgres::PgConnection> conn_;
};

using Ids = std::vector<std::string>;

// Every test runs once per dialect, each time on a database of its own made in SetUp. Tests can
// therefore reuse ids such as "a" and can count whole tables without meeting rows from another
// test.
class StmtAuxStore : public ::testing::TestWithParam<Dialect> {
protected:
    void SetUp() override {
        // Checked before opening, because open() answers a missing URL with null and the ASSERT
        // below would turn that into a failure instead of a skip.
        if (GetParam() == Dialect::Postgres && !test::pg_url())
            GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
        db = Db::open(GetParam());
        ASSERT_TRUE(db);
    }
    Dialect d() const { return GetParam(); }

    // Seeds one entry. The id goes in bare and is quoted here, but the string arguments after
    // failed_at are pasted in as SQL, so a text value brings its own quotes ("'n1'") and NULL is
    // written as the plain word.
    void dead_letter(const std::string& id, std::int64_t failed_at, const std::string& ttl = "NULL",
                     const std::string& ns = "NULL", const std::string& topic = "NULL", const std::string& sub = "NULL",
                     const std::string& task = "'t'") {
        db->exec("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at, "
                 "result_ttl_ms, namespace, topic, subscription_name) VALUES ('" + id + "', 'o', 'q', " + task + ", " +
                 db->blob() + ", 0, " + std::to_string(failed_at) + ", " + ttl + ", " + ns + ", " + topic + ", " + sub + ")");
    }
    // Takes completed_at as SQL text rather than a number so that a test can seed an archived job
    // without a completion time by passing "NULL".
    void archived(const std::string& id, int status, const std::string& completed_at, const std::string& ttl = "NULL",
                  const std::string& ns = "NULL") {
        db->exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at, "
                 "completed_at, result_ttl_ms, namespace) VALUES ('" + id + "', 'q', 't', " + db->blob() + ", " +
                 std::to_string(status) + ", 1, 1, " + completed_at + ", " + ttl + ", " + ns + ")");
    }

    std::unique_ptr<Db> db;
};

// The largest 64-bit time-to-live; adding any positive time to it overflows, which the two
// retention tests rely on.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST_P(StmtAuxStore, DeadLetterRetentionBoundariesAndOverflow) {
    dead_letter("a", 100);                                  // at the cutoff: stays
    dead_letter("b", 99);                                   // before it: expired by the window
    dead_letter("c", 90, "10");                             // own deadline equals now: stays
    dead_letter("d", 89, "10");                             // own deadline before now
    dead_letter("e", 50, std::to_string(kMax));             // a sum past the 64-bit range never expires
    dead_letter("f", 99, "0");                              // zero time-to-live: expired once failed_at < now
    // The window statement looks only at rows without a time-to-live of their own: 99 < 100 takes
    // b, and 100 < 100 is false for a. Row f also failed at 99 but has its own time-to-live, so it
    // is left to the next statement.
    EXPECT_EQ(db->ids(dead_letter_expired_ids_no_ttl_select_sql(d(), 100)), (Ids{"b"}));
    // Here the deadline is failed_at plus the row's own time-to-live. For c, 90 + 10 = 100 is not
    // below 100; for d, 89 + 10 = 99 is; for f, 99 + 0 = 99 is. For e the sum would not fit in 64
    // bits, and it must neither fail the query nor wrap round to a negative deadline.
    EXPECT_EQ(db->ids(dead_letter_expired_ids_own_ttl_select_sql(d(), 100)), (Ids{"d", "f"}));
    // The counts have to agree with the two id lists above, since both must apply the same
    // boundary.
    EXPECT_EQ(db->count(dead_letter_expired_count_no_ttl_sql(d(), 100)), 1);
    EXPECT_EQ(db->count(dead_letter_expired_count_own_ttl_sql(d(), 100)), 2);
    // purge_dead ignores the own time-to-live.
    EXPECT_EQ(db->ids(dead_letter_expired_ids_select_sql(d(), 100)), (Ids{"b", "c", "d", "e", "f"}));
}

TEST_P(StmtAuxStore, ArchiveRetentionBoundariesAndOverflow) {
    archived("a", 2, "100");
    archived("b", 2, "99");
    archived("c", 4, "99");                                  // Dead: never purge_completed's
    archived("d", 2, "NULL", "0");                           // own ttl without completion: never chosen
    archived("e", 2, "89", "10");
    archived("f", 5, "90", "10");                            // deadline equals now: stays
    archived("g", 2, "1", std::to_string(kMax));
    // Status plays no part in the window statement, so c (status 4) is chosen along with b. Rows d
    // to g have their own time-to-live and are left out whatever their age.
    EXPECT_EQ(db->ids(archived_jobs_expired_ids_no_ttl_select_sql(d(), 100)), (Ids{"b", "c"}));
    // Only e has passed its deadline: 89 + 10 = 99 is below 100, while f reaches exactly 100. Row
    // d has no completion time to add to, and g's sum is beyond the 64-bit range.
    EXPECT_EQ(db->ids(archived_jobs_expired_ids_own_ttl_select_sql(d(), 100)), (Ids{"e"}));
    EXPECT_EQ(db->count(archived_jobs_expired_count_own_ttl_sql(d(), 100)), 1);
    // This statement goes by status and completion time and ignores the row's own time-to-live.
    // That is why g, completed at 1, is chosen here although its own deadline never comes; c
    // (status 4) and f (status 5) are left out by status.
    EXPECT_EQ(db->ids(archived_jobs_expired_ids_by_status_select_sql(d(), 100)), (Ids{"b", "e", "g"}));
    // A retention cutoff below every completed_at chooses nothing.
    EXPECT_EQ(db->count(archived_jobs_expired_count_no_ttl_sql(d(), -5)), 0);
}

// A namespace argument limits a statement to that namespace, and leaving it out means no limit at
// all. A row stored with a NULL namespace is reached only by the unlimited form.
TEST_P(StmtAuxStore, NamespaceScopeOfDeadLetterAndArchiveStatements) {
    dead_letter("x1", 10, "NULL", "'n1'");
    dead_letter("x2", 10, "NULL", "'n2'");
    dead_letter("x3", 10);
    EXPECT_EQ(db->query(dead_letter_by_id_select_sql(d(), "x2", "n1"))->size(), 0u);
    EXPECT_EQ(db->query(dead_letter_by_id_select_sql(d(), "x2"))->size(), 1u);
    EXPECT_EQ(db->ids(dead_letter_expired_ids_select_sql(d(), 100, "n1")), (Ids{"x1"}));
    // x3 exists but its namespace is NULL, which does not equal n1, so nothing is deleted. The
    // same id with nullopt removes it two lines further down.
    EXPECT_EQ(db->changed(dead_letter_delete_filtered_sql(d(), "x3", std::string("n1"))), 0);
    // All three rows carry task t, so the count of 1 shows that the namespace narrowed the delete
    // to x2.
    EXPECT_EQ(db->changed(dead_letter_delete_by_task_sql(d(), "t", "n2")), 1);
    EXPECT_EQ(db->changed(dead_letter_delete_filtered_sql(d(), "x3", std::nullopt)), 1);
    EXPECT_EQ(db->ids(dead_letter_expired_ids_select_sql(d(), 100)), (Ids{"x1"}));

    archived("a1", 2, "5", "NULL", "'n1'");
    archived("a2", 4, "5", "NULL", "'n2'");
    archived("a3", 2, "5");
    EXPECT_EQ(db->ids(archived_jobs_expired_ids_by_status_select_sql(d(), 100, "n1")), (Ids{"a1"}));
    auto stats = db->query(archived_jobs_status_counts_by_namespace_sql(d(), "n2"));
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->size(), 1u);
    // One row of status 4 and count 1, for a2. Both cells must arrive as 64-bit integers in either
    // dialect, because Value comparison also looks at the type held.
    EXPECT_EQ(stats->front().values, (std::vector<Value>{std::int64_t{4}, std::int64_t{1}}));
    auto all = db->query(archived_jobs_queue_status_counts_sql(d()));
    ASSERT_TRUE(all);
    std::vector<std::tuple<std::string, std::int32_t, std::int64_t>> counts;
    for (const auto& r : *all) {
        // The reader hands out cells from left to right, so each read is a statement of its own:
        // as arguments of one call their order would be unspecified. Errors are gathered in the
        // reader and asked for once, after the third read.
        RowReader c(r, 3);
        auto queue = c.text();
        auto status = c.i32();
        counts.emplace_back(queue, status, c.i64());
        ASSERT_TRUE(c.status());
    }
    std::sort(counts.begin(), counts.end());
    // Queue q has a1 and a3 in status 2 and a2 in status 4. Without a namespace argument the
    // NULL-namespace row a3 is counted too.
    EXPECT_EQ(counts, (std::vector<std::tuple<std::string, std::int32_t, std::int64_t>>{{"q", 2, 2}, {"q", 4, 1}}));
}

TEST_P(StmtAuxStore, ListPredicatesWithNoneOneAndMany) {
    for (auto [job, owner] : std::array<std::pair<const char*, const char*>, 3>{{{"j1", "w1"}, {"j2", "w2"}, {"j3", "w3"}}})
        db->exec(std::string("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('") + job + "', '" +
                 owner + "', 10)");
    // An empty list must still render to valid SQL in both dialects, and its meaning depends on
    // the predicate: "is in the list" then matches no row, while "is not in the list", used by the
    // orphaned select below, matches every row.
    EXPECT_EQ(db->ids(execution_claims_claimed_ids_select_sql(d(), {})), Ids{});
    EXPECT_EQ(db->ids(execution_claims_claimed_ids_select_sql(d(), {"j1"})), (Ids{"j1"}));
    // An id given twice yields its row once, and an unknown id is passed over without an error.
    EXPECT_EQ(db->ids(execution_claims_claimed_ids_select_sql(d(), {"j3", "nope", "j1", "j1"})), (Ids{"j1", "j3"}));
    EXPECT_EQ(db->ids(execution_claims_orphaned_select_sql(d(), {})), (Ids{"j1", "j2", "j3"}));
    EXPECT_EQ(db->ids(execution_claims_orphaned_select_sql(d(), {"w1"})), (Ids{"j2", "j3"}));
    EXPECT_EQ(db->ids(execution_claims_orphaned_select_sql(d(), {"w1", "w2", "w3"})), Ids{});
    auto orphan = db->query(execution_claims_orphaned_select_sql(d(), {"w1", "w3"}));
    ASSERT_TRUE(orphan);
    ASSERT_EQ(orphan->size(), 1u);
    // Also fixes the column order of the select: job id first, then worker id.
    EXPECT_EQ(*read_claim_owner(orphan->front()), (ClaimOwner{"j2", "w2"}));

    for (const char* id : {"e1", "e2", "e3", "e4"})
        db->exec(std::string("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('") + id +
                 "', 'j', 1, 'boom', 5)");
    // An empty list deletes nothing rather than everything, which is the costly way for a list
    // predicate to go wrong.
    EXPECT_EQ(db->changed(job_errors_delete_by_ids_sql(d(), {})), 0);
    EXPECT_EQ(db->changed(job_errors_delete_by_ids_sql(d(), {"e1"})), 1);
    EXPECT_EQ(db->changed(job_errors_delete_by_ids_sql(d(), {"e2", "e3", "zz"})), 2);
    // Of the four errors e1, e2 and e3 are gone by now. The one left, e4, failed at 5, before the
    // cutoff of 6.
    EXPECT_EQ(db->count(job_errors_expired_count_sql(d(), 6)), 1);

    // Edges from and to the purged jobs go; others stay.
    for (auto [id, from, to] : std::array<std::array<const char*, 3>, 3>{{{"d1", "a", "b"}, {"d2", "c", "a"}, {"d3", "c", "d"}}})
        db->exec(std::string("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('") + id + "', '" +
                 from + "', '" + to + "')");
    EXPECT_EQ(db->changed(job_dependencies_delete_by_jobs_sql(d(), {})), 0);
    // Edge d1 starts at a and d2 ends at it, so both go. Edge d3 touches neither side, and the
    // select below still finds c waiting on d.
    EXPECT_EQ(db->changed(job_dependencies_delete_by_jobs_sql(d(), {"a"})), 2);
    EXPECT_EQ(db->ids(job_dependencies_dependents_select_sql(d(), "d")), (Ids{"c"}));

    // The archived dependency count: Dead and Cancelled count, Complete and unknown ids do not.
    archived("p1", 2, "1");
    archived("p2", 4, "1");
    archived("p3", 5, "1");
    EXPECT_EQ(db->count(archived_jobs_count_ids_not_status_sql(d(), {})), 0);
    EXPECT_EQ(db->count(archived_jobs_count_ids_not_status_sql(d(), {"p1"})), 0);
    // p2 and p3 count, p1 is left out by its status, and "nope" has no archive row to count.
    EXPECT_EQ(db->count(archived_jobs_count_ids_not_status_sql(d(), {"p1", "p2", "p3", "nope"})), 2);
}

// Equal times fall on different sides here: a lock whose expiry equals now is expired, while
// claims, heartbeats and subscriptions stamped exactly at the cutoff are kept.
TEST_P(StmtAuxStore, ReapingBoundaries) {
    db->exec("INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES ('at', 'o', 1, 50)");
    db->exec("INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES ('later', 'o', 1, 51)");
    // Releasing needs the owner's id as well as the lock name, so a stranger's release changes
    // nothing.
    EXPECT_EQ(db->changed(distributed_locks_release_sql(d(), "later", "someone else")), 0);
    EXPECT_EQ(db->changed(distributed_locks_delete_expired_sql(d(), 50)), 1);  // expires_at equal to now goes

    db->exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('c1', 'w', 50)");
    db->exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('c2', 'w', 49)");
    EXPECT_EQ(db->changed(execution_claims_delete_stale_sql(d(), 50)), 1);  // claimed_at equal to the cutoff stays
    EXPECT_EQ(db->ids(execution_claims_claimed_ids_select_sql(d(), {"c1", "c2"})), (Ids{"c1"}));

    db->exec("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('dead', 10)");
    db->exec("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('beat', 50)");
    // The list names the workers that may be removed, so an empty one removes none, not even the
    // worker last heard from at 10.
    EXPECT_EQ(db->changed(workers_delete_stale_sql(d(), {}, 50)), 0);
    // Being listed is not enough: "beat" is in the list, but its heartbeat of 50 is not older than
    // the cutoff of 50.
    EXPECT_EQ(db->changed(workers_delete_stale_sql(d(), {"dead", "beat"}, 50)), 1);

    // Subscriptions: an owner outside the live list and created before the cutoff goes; no owner, a live
    // owner, or created at the cutoff stays. An empty live list excludes nobody.
    auto sub = [&](const char* name, const char* owner, int created) {
        db->exec(std::string("INSERT INTO topic_subscriptions (topic, subscription_name, task_name, owner_worker_id, "
                             "created_at) VALUES ('t', '") + name + "', 'task', " + owner + ", " + std::to_string(created) + ")");
    };
    sub("gone", "'w1'", 10);
    sub("live", "'w2'", 10);
    sub("durable", "NULL", 10);
    sub("young", "'w1'", 50);
    // With w2 alive only "gone" meets every condition: its owner w1 is not listed and 10 is below
    // 50. "young" has the same owner but was created at 50.
    EXPECT_EQ(db->changed(topic_subscriptions_delete_orphaned_sql(d(), {"w2"}, 50)), 1);
    // With no live workers "live" loses its protection and goes. "durable" has no owner and
    // "young" is still too new, so the count is 1 and not 3.
    EXPECT_EQ(db->changed(topic_subscriptions_delete_orphaned_sql(d(), {}, 50)), 1);
    EXPECT_EQ(db->changed(topic_subscriptions_delete_sql(d(), "t", "durable")), 1);
}

TEST_P(StmtAuxStore, DeadLetterKeysetPagesNeitherSkipNorRepeat) {
    // Ties on failed_at are broken by id; another namespace's rows never show, on either keyset branch.
    dead_letter("a", 30, "NULL", "'n'");
    dead_letter("b", 20, "NULL", "'n'");
    dead_letter("c", 20, "NULL", "'n'");
    dead_letter("d", 20, "NULL", "'other'");
    dead_letter("e", 10, "NULL", "'other'");
    dead_letter("f", 10, "NULL", "'n'");
    // Reads one page of two rows. The first call has no cursor and so adds no keyset condition;
    // later calls continue after the last row already seen.
    auto page = [&](std::optional<std::pair<std::int64_t, std::string>> cursor) {
        std::vector<Expr> filters;
        if (cursor) filters.push_back(dead_letter_keyset_after(cursor->first, cursor->second));
        // The keyset condition has two ways to match, an older failed_at or an equal one with a
        // smaller id, so it must be grouped before the namespace is added to it. Otherwise e, at
        // 10 in the other namespace, could slip in after cursor (20, c) through one of the two.
        filters.push_back(dead_letter_in_namespace("n"));
        auto rows = db->query(render(d(), Select{.table = dead_letter::kTable,
                                                 .items = columns(dead_letter_no_payload_columns_sql()),
                                                 .where = all_of(std::move(filters)),
                                                 .order_by = dead_letter_keyset_order(),
                                                 .limit = 2}));
        EXPECT_TRUE(rows);
        std::vector<DeadJobEntry> out;
        for (const auto& r : *rows) {
            auto e = read_dead_letter_listing(r);
            EXPECT_TRUE(e) << e.error().message();
            if (e) out.push_back(*e);
        }
        return out;
    };
    std::vector<std::string> seen;
    std::optional<std::pair<std::int64_t, std::string>> cursor;
    // The bound keeps the test finite if a cursor ever failed to move forward.
    for (int i = 0; i < 5; ++i) {
        auto rows = page(cursor);
        for (const auto& e : rows) seen.push_back(e.id);
        if (rows.size() < 2) break;
        // The cursor holds both sort keys. With failed_at alone, the rows tied at 20 could not be
        // split between two pages without losing or repeating one.
        cursor = {{rows.back().failed_at, rows.back().id}};
    }
    // Newest first, and among ties the larger id first. The pages are a, c, then b, f from cursor
    // (20, c), then an empty page from cursor (10, f) that ends the loop.
    EXPECT_EQ(seen, (Ids{"a", "c", "b", "f"}));
}

// Auto-retry: failed at the cutoff qualifies, a retry count at the ceiling does not, shed entries and
// other queues never do, and an empty queue list matches nothing.
TEST_P(StmtAuxStore, AutoRetryFilterBoundaries) {
    // The retries argument goes into dlq_retry_count, the column the ceiling is held against; the
    // job's own retry_count stays 0 in all rows.
    auto entry = [&](const char* id, int failed_at, int retries, bool shed, const char* queue) {
        db->exec(std::string("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, "
                             "failed_at, dlq_retry_count, shed) VALUES ('") + id + "', 'o', '" + queue + "', 't', " +
                 db->blob() + ", 0, " + std::to_string(failed_at) + ", " + std::to_string(retries) + ", " +
                 (shed ? "TRUE" : "FALSE") + ")");
    };
    entry("at_cutoff", 100, 0, false, "q");
    entry("after_cutoff", 101, 0, false, "q");
    entry("at_ceiling", 50, 3, false, "q");
    entry("below_ceiling", 50, 2, false, "q");
    entry("shed", 50, 0, true, "q");
    entry("elsewhere", 50, 0, false, "other");
    auto candidates = [&](IdList queues) {
        return db->ids(render(d(), Select{.table = dead_letter::kTable,
                                          .items = {col(dead_letter::id)},
                                          .where = and_(dead_letter_auto_retry_filter(100, 3, std::move(queues), false),
                                                        dead_letter_without_namespace()),
                                          .order_by = {dead_letter_auto_retry_order()}}));
    };
    // With cutoff 100 and ceiling 3, 100 still qualifies and 101 does not, and 2 retries qualify
    // while 3 do not. The shed entry is old enough and has no retries, so only its flag keeps it
    // out.
    EXPECT_EQ(candidates({"q"}), (Ids{"at_cutoff", "below_ceiling"}));
    EXPECT_EQ(candidates({"q", "other"}), (Ids{"at_cutoff", "below_ceiling", "elsewhere"}));
    EXPECT_EQ(candidates({}), Ids{});
}

TEST_P(StmtAuxStore, SubscriptionCountsReadARowWithoutTopic) {
    dead_letter("s1", 1, "NULL", "NULL", "'t1'", "'sub'");
    dead_letter("s2", 1, "NULL", "NULL", "'t1'", "'sub'");
    dead_letter("s3", 1, "NULL", "NULL", "'t2'", "'sub'");
    dead_letter("s4", 1, "NULL", "NULL", "NULL", "'sub'");
    dead_letter("s5", 1, "NULL", "NULL", "'t1'", "NULL");
    // s4 forms a group of its own under a NULL topic, which the reader has to accept. s5 has no
    // subscription and appears in no group.
    auto rows = db->query(dead_letter_subscription_counts_select_sql(d()));
    ASSERT_TRUE(rows);
    std::vector<SubscriptionDeadCount> got;
    for (const auto& r : *rows) {
        auto c = read_subscription_dead_count(r);
        ASSERT_TRUE(c) << c.error().message();
        got.push_back(*c);
    }
    // An empty optional orders before any value, so the NULL topic comes first here however the
    // database places NULLs.
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.topic < b.topic; });
    EXPECT_EQ(got, (std::vector<SubscriptionDeadCount>{{std::nullopt, "sub", 1}, {"t1", "sub", 2}, {"t2", "sub", 1}}));
}

TEST_P(StmtAuxStore, StepAndFenceReads) {
    // Summing over no rows still returns one row, holding NULL. The reader therefore gives an
    // optional, which keeps "no steps" apart from steps whose results add up to 0.
    auto bytes = db->query(job_steps_result_bytes_select_sql(d(), "j"));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 1u);
    EXPECT_EQ(*read_optional_i64_cell(bytes->front()), std::nullopt);  // no step: NULL, not 0
    db->exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result, result_len, created_at) VALUES "
             "('s0', 'j', 'k0', 0, 'run', " + db->blob() + ", 1, 1)");
    db->exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, wake_at, created_at) VALUES "
             "('s1', 'j', 'k1', 1, 'sleep', 0, 77, 1)");
    // The length column is set to the 32-bit maximum although the blob has one byte: the total is
    // taken from the column, not from the data.
    db->exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result, result_len, created_at) VALUES "
             "('s2', 'j', 'k2', 2, 'run', " + db->blob() + ", 2147483647, 1)");
    bytes = db->query(job_steps_result_bytes_select_sql(d(), "j"));
    // 1 + 0 + 2147483647 = 2147483648, one more than a 32-bit integer can hold, so the sum has to
    // be read as 64 bits.
    EXPECT_EQ(*read_optional_i64_cell(bytes->front()), std::int64_t{2147483648});
    EXPECT_EQ(db->count(job_steps_count_sql(d(), "j")), 3);
    auto seq = db->query(job_steps_seq_by_key_select_sql(d(), "j", "k1"));
    EXPECT_EQ(*read_i32_cell(seq->front()), 1);
    auto run = db->query(job_steps_result_at_seq_select_sql(d(), "j", 0));
    EXPECT_EQ(*read_step_run_result(run->front()), (StepRunResult{"k0", "run", Bytes{1}}));
    auto sleep = db->query(job_steps_wake_at_seq_select_sql(d(), "j", 1));
    EXPECT_EQ(*read_step_sleep_wake(sleep->front()), (StepSleepWake{"k1", "sleep", 77}));
    EXPECT_EQ(db->changed(job_steps_delete_by_job_sql(d(), "j")), 3);

    db->exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('j', 'w', 1)");
    auto fence = db->query(execution_claims_fence_select_sql(d(), "j"));
    // This claim was inserted without an epoch, and it reads back as an empty optional instead of
    // 0.
    EXPECT_EQ(*read_claim_fence(fence->front()), (ClaimFence{"w", std::nullopt}));
    // The first claim is cleared before the second is inserted, so the next fence read finds just
    // the one with epoch 42.
    EXPECT_EQ(db->changed(execution_claims_clear_sql(d(), "j")), 1);
    db->exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('j', 'w', 1, 42)");
    fence = db->query(execution_claims_fence_select_sql(d(), "j"));
    EXPECT_EQ(*read_claim_fence(fence->front()), (ClaimFence{"w", 42}));
}

TEST_P(StmtAuxStore, HistoryReadsInOrder) {
    // The later attempt is inserted first, so a select that merely returned rows in insertion
    // order would fail the checks below.
    db->exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e2', 'j', 2, 'two', 20)");
    db->exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e1', 'j', 1, 'one', 10)");
    auto errors = db->query(job_errors_by_job_select_sql(d(), "j"));
    ASSERT_TRUE(errors);
    ASSERT_EQ(errors->size(), 2u);
    EXPECT_EQ(*read_job_error((*errors)[0]), (JobError{"e1", "j", 1, "one", 10}));
    EXPECT_EQ(read_job_error((*errors)[1])->attempt, 2);

    db->exec("INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES ('r1', 'j', 'x', 1)");
    db->exec("INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, "
             "replay_error) VALUES ('r2', 'j', 'y', 2, " + db->blob() + ", 'bad')");
    auto replays = db->query(replay_history_by_original_select_sql(d(), "j"));
    ASSERT_TRUE(replays);
    ASSERT_EQ(replays->size(), 2u);
    // Replays come newest first, the opposite of the errors above: r2, replayed at 2, precedes r1.
    // The pair also covers an entry with some optional columns filled and one with all of them
    // NULL.
    EXPECT_EQ(*read_replay_history_entry((*replays)[0]),
              (ReplayHistoryEntry{"r2", "j", "y", 2, Bytes{1}, std::nullopt, std::nullopt, "bad"}));
    EXPECT_EQ(*read_replay_history_entry((*replays)[1]),
              (ReplayHistoryEntry{"r1", "j", "x", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

    // A line logged at the cutoff survives the purge and is not counted.
    db->exec("INSERT INTO task_logs (id, job_id, task_name, message, logged_at) VALUES ('l1', 'j', 't', 'm', 10)");
    db->exec("INSERT INTO task_logs (id, job_id, task_name, message, logged_at) VALUES ('l2', 'j', 't', 'm', 9)");
    EXPECT_EQ(db->ids(task_logs_expired_ids_select_sql(d(), 10)), (Ids{"l2"}));
    EXPECT_EQ(db->count(task_logs_expired_count_sql(d(), 10)), 1);
    // Deleting by job ignores the cutoff. It finds two lines because the expired-ids select above
    // only listed l2 and removed nothing.
    EXPECT_EQ(db->changed(task_logs_delete_by_job_ids_sql(d(), {"j"})), 2);
}

TEST_P(StmtAuxStore, ArchiveSweepMovesFinishedJobsOnce) {
    auto job = [&](const char* id, int status, const char* completed_at) {
        db->exec(std::string("INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at, "
                             "completed_at) VALUES ('") + id + "', 'q', 't', " + db->blob() + ", " + std::to_string(status) +
                 ", 1, 1, " + completed_at + ")");
    };
    job("done", 2, "5");
    job("dead", 4, "5");
    job("late", 2, "10");      // completed at the cutoff: stays
    job("running", 1, "NULL");
    archived("dead", 4, "5");  // already archived: the copy skips it
    constexpr std::array kFinished = {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled};
    // The copy must run before the delete, since it reads the rows the delete removes. Of the jobs
    // completed before 10, "dead" already has an archive row and is skipped without an error, so
    // one row is copied.
    EXPECT_EQ(db->changed(archive_sweep_insert_raw_sql(d(), kFinished, 10)), 1);
    // Deletes 2 where the copy inserted 1: "dead" leaves the jobs table as well, because its
    // archive row is already there.
    EXPECT_EQ(db->changed(archive_sweep_delete_raw_sql(d(), kFinished, 10)), 2);
    // No statuses means no jobs, so an empty span cannot empty the table.
    EXPECT_EQ(db->changed(archive_sweep_delete_raw_sql(d(), {}, 10)), 0);
    auto moved = db->query(archived_jobs_by_id_select_sql(d(), "done"));
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->size(), 1u);
    auto j = read_archived_job(moved->front());
    ASSERT_TRUE(j) << j.error().message();
    // Reading the copied row back checks that the sweep's column lists line up: a shifted column
    // would put a wrong value into status, completed_at or payload.
    EXPECT_EQ(j->status, JobStatus::Complete);
    EXPECT_EQ(j->completed_at, 5);
    EXPECT_EQ(j->payload, Bytes{1});
    // Finding "late" here shows that the sweep left a job completed exactly at the cutoff in
    // place.
    EXPECT_EQ(db->changed(jobs_delete_by_id_sql(d(), "late")), 1);
    EXPECT_EQ(db->changed(archived_jobs_delete_by_ids_sql(d(), {"done", "dead"})), 2);
}

TEST_P(StmtAuxStore, PostgresRawStatementsRun) {
    if (d() != Dialect::Postgres) GTEST_SKIP() << "PostgreSQL-only statements";
    EXPECT_EQ(db->changed(rate_limits_create_raw_sql_pg("k", 10, 2, 3)), 1);
    // A second create for the same key changes nothing and is not an error. The read below still
    // finds 10, not 99.
    EXPECT_EQ(db->changed(rate_limits_create_raw_sql_pg("k", 99, 2, 3)), 0);
    auto bucket = db->query(rate_limits_for_update_raw_sql_pg("k"));
    ASSERT_TRUE(bucket);
    ASSERT_EQ(bucket->size(), 1u);
    EXPECT_EQ(bucket->front().values[2], Value{10.0});  // max_tokens took the size bound once for both
    EXPECT_TRUE(db->query(advisory_xact_lock_raw_sql_pg(7)));
    // No lock named "l" exists, so the query succeeds with no rows; what is checked is that the
    // server accepts the statement.
    EXPECT_TRUE(db->query(distributed_locks_for_update_raw_sql_pg("l")));
}

// Wrong width, NULL where a value is required and invalid UTF-8 each fail the read, on rows the
// database returned.
TEST_P(StmtAuxStore, RowReadersRefuseBadRows) {
    db->exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e', 'j', 1, 'x', 5)");
    // Runs plain SELECT text, so a test can shape a row that the real statements would not
    // produce. A failed query gives an empty list, which the size check in the loop then catches.
    auto rows_of = [&](const std::string& select) {
        auto rows = db->query(Statement{select, {}, false});
        EXPECT_TRUE(rows) << select;
        return rows ? *rows : std::vector<Row>{};
    };
    struct Case {
        const char* label;
        std::string select;
        std::string message;
    };
    // Each select starts from the five columns read_job_error expects (id, job_id, attempt, error,
    // failed_at) and breaks one thing. In the third case the error text 'x' sits where the attempt
    // number belongs.
    std::vector<Case> cases = {
        {"narrow row", "SELECT id, job_id, attempt, error FROM job_errors", "row has 4 columns, expected 5"},
        {"null error", "SELECT id, job_id, attempt, NULL, failed_at FROM job_errors", "unexpected NULL"},
        {"text for a number", "SELECT id, job_id, error, error, failed_at FROM job_errors", "expected integer"},
    };
    if (d() == Dialect::Sqlite)  // PostgreSQL refuses invalid UTF-8 before it is stored
        cases.push_back({"invalid utf-8", "SELECT id, job_id, attempt, CAST(X'C328' AS TEXT), failed_at FROM job_errors",
                         "invalid utf-8"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto rows = rows_of(c.select);
        ASSERT_EQ(rows.size(), 1u);
        auto e = read_job_error(rows.front());
        ASSERT_FALSE(e);
        // Looks for the expected words anywhere in the message, so the reader may add context such
        // as a column around them.
        EXPECT_NE(e.error().message().find(c.message), std::string::npos) << e.error().message();
    }
    // The same for the wider readers: a 23-column archive read fed a 21-column row, and a log line
    // whose required message is NULL.
    archived("a", 2, "1");
    auto narrow = db->query(render(d(), Select{.table = "archived_jobs", .items = columns(archived_jobs_no_payload_columns_sql())}));
    ASSERT_TRUE(narrow);
    EXPECT_FALSE(read_archived_job(narrow->front()));
    // The same row is accepted by the reader made for its width, so the refusal above comes from
    // the column count and not from the data.
    EXPECT_TRUE(read_archived_job_no_payload(narrow->front()));
    // The eight log columns are put together from literals and job_errors columns, so no row in
    // task_logs is needed. The first NULL stands in the message's place.
    auto log = rows_of("SELECT id, job_id, 't', 'info', NULL, NULL, failed_at, NULL FROM job_errors");
    EXPECT_FALSE(read_log_entry(log.front()));
}

// The full-row lists keep the order the migrations give each table, which the row readers rely on.
TEST_P(StmtAuxStore, FullRowListsFollowTheTableOrder) {
    if (d() != Dialect::Sqlite) GTEST_SKIP() << "one dialect is enough: both run the same migrations";
    auto table_columns = [&](std::string_view table) {
        // SQLite lists the columns in table order, with those added by later migrations at the
        // end. Neither side is sorted before comparing, so a moved column fails just like a
        // missing one.
        auto rows = db->query(Statement{"SELECT name FROM pragma_table_info('" + std::string(table) + "')", {}, false});
        EXPECT_TRUE(rows);
        std::vector<std::string> out;
        for (const auto& r : *rows) out.push_back(std::get<std::string>(r.values.at(0)));
        return out;
    };
    auto names = [](std::span<const Column> list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.emplace_back(c.name);
        return out;
    };
    // When a migration adds a column to one of these tables, its list and its row reader must gain
    // the column at the same place, or the matching check fails.
    EXPECT_EQ(names(archived_jobs_full_row_columns_sql()), table_columns("archived_jobs"));
    EXPECT_EQ(names(dead_letter_full_row_columns_sql()), table_columns("dead_letter"));
    EXPECT_EQ(names(job_errors_row_columns_sql()), table_columns("job_errors"));
    EXPECT_EQ(names(task_logs_row_columns_sql()), table_columns("task_logs"));
    EXPECT_EQ(names(task_metrics_row_columns_sql()), table_columns("task_metrics"));
    EXPECT_EQ(names(replay_history_row_columns_sql()), table_columns("replay_history"));
}

// The name generator makes the dialect show in each test's name, as in
// Stores/StmtAuxStore.ReapingBoundaries/Sqlite, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(Stores, StmtAuxStore, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return info.param == Dialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace aux_store
}  // namespace kestro::sql
