// Opening the PostgreSQL store: the schema-name check before any connection, connection strings that
// do not parse, a server that never answers, the schema probe and migration, and migrations of one
// fresh schema started together. No error text shows the connection string's password. Also the
// planner statistics of the jobs table, which decide whether a dequeue reads a few index rows or sorts
// the whole queue, and the claim order index that an older store gets at its next open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/dequeue.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/support/job_in.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {
namespace {

using postgres::PostgresStorage;

constexpr const char* kSecret = "s3cr3t-pw";

// A schema dropped when the test ends.
class PgOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto url = pg_url();
        if (!url) GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
        url_ = *url;
        schema_ = unique_name("kt_open_");
    }
    void TearDown() override {
        if (url_.empty()) return;
        auto admin = postgres::PgConnection::connect(url_);
        ASSERT_TRUE(admin) << admin.error().message();
        EXPECT_TRUE(admin->execute_raw("DROP SCHEMA IF EXISTS " + postgres::quote_pg_identifier(schema_) + " CASCADE"));
    }
    // A connection of the test's own with its search path on the schema.
    std::optional<postgres::PgConnection> connect_to_schema() {
        auto c = postgres::PgConnection::connect(url_);
        EXPECT_TRUE(c) << c.error().message();
        if (!c || !c->execute_raw("SET search_path TO " + postgres::quote_pg_identifier(schema_)))
            return std::nullopt;
        return std::move(*c);
    }
    struct IndexSeen {
        bool valid = false;
        std::string definition;
    };
    // An index of the schema (idx_jobs_claim_order unless named) as the catalog has it.
    std::optional<IndexSeen> claim_order_index(postgres::PgConnection& c, const char* name = "idx_jobs_claim_order") {
        auto rows = c.query(sql::Statement{
            "SELECT i.indisvalid, pg_get_indexdef(i.indexrelid) FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
            "JOIN pg_namespace n ON n.oid = x.relnamespace WHERE n.nspname = $1 AND x.relname = $2",
            {sql::Bind{sql::BindType::Text, schema_}, sql::Bind{sql::BindType::Text, std::string(name)}}, false});
        EXPECT_TRUE(rows) << rows.error().message();
        if (!rows || rows->empty()) return std::nullopt;
        return IndexSeen{std::get<std::int64_t>(rows->at(0).values.at(0)) != 0,
                         std::get<std::string>(rows->at(0).values.at(1))};
    }
    void index_built_while_jobs_stay_writable(int jobs_before);
    std::string url_;
    std::string schema_;
};

constexpr const char* kClaimOrderKey = "(queue, status, priority DESC, scheduled_at, id)";
// The claim order indexes an open makes, each with its key and, for the namespaces' own, its rows.
const struct {
    const char* name;
    const char* definition;
} kClaimOrderIndexes[] = {
    {"idx_jobs_claim_order", kClaimOrderKey},
    {"idx_jobs_claim_order_namespaced",
     "(namespace, queue, status, priority DESC, scheduled_at, id) WHERE (namespace IS NOT NULL)"},
};

TEST(PgOpen, BadSchemaNamesAreRefusedBeforeAnyConnection) {
    // The server named here does not exist: a connection attempt would time out, not fail at once.
    const std::string nowhere = "postgresql://u@192.0.2.1:5432/db";
    const struct {
        std::string schema;
        std::string text;
    } cases[] = {
        {"", "config error: Schema name cannot be empty"},
        {"a b", "config error: Invalid schema name 'a b': only alphanumeric characters and underscores are allowed"},
        {"a\"b", "config error: Invalid schema name 'a\"b': only alphanumeric characters and underscores are allowed"},
        {"x; DROP SCHEMA public", "config error: Invalid schema name 'x; DROP SCHEMA public': only alphanumeric "
                                  "characters and underscores are allowed"},
        {"a-b", "config error: Invalid schema name 'a-b': only alphanumeric characters and underscores are allowed"},
        {"caf\xc3\xa9", "config error: Invalid schema name 'caf\xc3\xa9': only alphanumeric characters and "
                        "underscores are allowed"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto opened = PostgresStorage::open(nowhere, 1, c.schema, true);
        ASSERT_FALSE(opened) << c.schema;
        EXPECT_EQ(opened.error().message(), c.text);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.schema;
    }
    auto zero = PostgresStorage::open(nowhere, 0, "kestro", true);
    ASSERT_FALSE(zero);
    EXPECT_NE(zero.error().message().find("max_size must be positive"), std::string::npos);
}

TEST(PgOpen, ConnectionStringsThatDoNotParseFailAtOnceWithoutThePassword) {
    for (const std::string& url : {std::string("postgresql://u:") + kSecret + "@[::1",
                                  std::string("host=localhost password=") + kSecret + " dbname",
                                  std::string("postgresql://u:") + kSecret + "@h/db?nosuchoption=1"}) {
        const auto started = std::chrono::steady_clock::now();
        auto opened = PostgresStorage::open(url, 1, "kestro", true);
        ASSERT_FALSE(opened) << url;
        EXPECT_TRUE(opened.error().is<QueueError::Config>()) << opened.error().message();
        EXPECT_NE(opened.error().message().find("invalid db_url"), std::string::npos) << opened.error().message();
        EXPECT_EQ(opened.error().message().find(kSecret), std::string::npos) << opened.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST(PgOpen, AnUnreachableServerFailsWithinTheCheckoutTimeout) {
    PoolOptions options;
    options.max_size = 2;
    options.connection_timeout = std::chrono::milliseconds(1500);
    const auto started = std::chrono::steady_clock::now();
    // Port 1 on the loopback refuses at once; each attempt fails and the pool retries until its timeout.
    auto opened = PostgresStorage::open_with(std::string("postgresql://u:") + kSecret + "@127.0.0.1:1/db", options,
                                             "kestro", true);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<QueueError::Pool>());
    EXPECT_EQ(opened.error().message().rfind("connection pool error: timed out waiting for connection: ", 0), 0u)
        << opened.error().message();
    EXPECT_EQ(opened.error().message().find(kSecret), std::string::npos);
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(PgOpenTest, ProbeAndMigrateAFreshSchema) {
    auto store = PostgresStorage::open(url_, 2, schema_, false);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_FALSE(*(*store)->is_migrated());
    auto first = (*store)->migrate();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->applied.size(), 17u);
    EXPECT_TRUE(*(*store)->is_migrated());
    auto again = (*store)->migrate();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->applied.empty());
    EXPECT_FALSE(again->schemaless);
}

TEST_F(PgOpenTest, FourStoresMigrateOneFreshSchemaAtOnce) {
    std::vector<std::thread> openers;
    std::vector<std::string> errors(4);
    for (int i = 0; i < 4; ++i)
        openers.emplace_back([&, i] {
            auto store = PostgresStorage::open(url_, 1, schema_, true);
            if (!store) errors[i] = store.error().message();
        });
    for (auto& t : openers) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    auto store = PostgresStorage::open(url_, 1, schema_, false);
    ASSERT_TRUE(store);
    EXPECT_TRUE(*(*store)->is_migrated());
}

// Every checkout names the store's schema, whatever an earlier user of the connection ran that may
// have moved the search path, including a change made inside a transaction that was committed.
TEST_F(PgOpenTest, EveryCheckoutSelectsTheSchema) {
    auto store = PostgresStorage::open(url_, 1, schema_, true);
    ASSERT_TRUE(store) << store.error().message();
    const std::vector<std::vector<std::string>> moves = {
        {"SET search_path TO public"},
        {"SELECT set_config('search_path', 'public', false)"},
        {"RESET search_path"},
        {"RESET ALL"},
        {"BEGIN", "SET search_path TO public", "COMMIT"},
    };
    for (const auto& texts : moves) {
        SCOPED_TRACE(texts.size() == 1 ? texts[0] : texts[1]);
        {
            auto lease = (*store)->checkout();
            ASSERT_TRUE(lease);
            for (const auto& text : texts) ASSERT_TRUE((**lease).execute_raw(text));
        }
        auto lease = (*store)->checkout();
        ASSERT_TRUE(lease);
        auto rows = (**lease).query(sql::Statement{"SELECT current_schema()::text", {}, false});
        ASSERT_TRUE(rows);
        ASSERT_EQ(std::get<std::string>(rows->at(0).values.at(0)), schema_);
    }
}

// A connection the server closed while it sat in the pool (a restart, an administrator's kill) is
// tested and replaced before a caller gets it, though idle connections are not tested on every checkout.
TEST_F(PgOpenTest, AConnectionTheServerClosedWhileIdleIsReplacedBeforeUse) {
    auto store = PostgresStorage::open(url_, 1, schema_, true);
    ASSERT_TRUE(store) << store.error().message();
    std::int64_t pid = 0;
    {
        auto lease = (*store)->checkout();
        ASSERT_TRUE(lease);
        auto rows = (**lease).query(sql::Statement{"SELECT pg_backend_pid()::int8", {}, false});
        ASSERT_TRUE(rows);
        pid = std::get<std::int64_t>(rows->at(0).values.at(0));
    }
    auto admin = postgres::PgConnection::connect(url_);
    ASSERT_TRUE(admin) << admin.error().message();
    ASSERT_TRUE(admin->execute_raw("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"));
    const sql::Statement alive{"SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid), {}, false};
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        auto rows = admin->query(alive);
        ASSERT_TRUE(rows);
        if (std::get<std::int64_t>(rows->at(0).values.at(0)) == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the backend did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto set = (*store)->set_setting("after", "kill");
    EXPECT_TRUE(set) << set.error().message();
    auto read = (*store)->get_setting("after");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::optional<std::string>("kill"));
}

TEST(PgStatistics, StaleWhenMissingGrownOrMostlyChanged) {
    using S = postgres::JobsTableStatistics;
    const struct {
        const char* name;
        S stats;
        bool stale;
    } cases[] = {
        {"fresh empty table", {0, 0, 0, 0, false, std::nullopt}, false},
        {"filled, never analysed", {300, 0, 0, 20'000, false, std::nullopt}, true},
        {"filled after an analysis of the empty table, a moment ago", {300, 0, 0, 20'000, false, 2}, true},
        {"a few pages, no column statistics, analysed a moment ago", {10, 10, 0, 50, false, 2}, false},
        {"a few pages, no column statistics, analysed a while ago", {10, 10, 0, 50, false, 30}, true},
        {"analysed at its size now", {300, 300, 20'000, 0, true, 2}, false},
        {"grown fourfold and more past 64 pages", {1'300, 300, 20'000, 80'000, true, 2}, true},
        {"grown, but not past 64 pages", {60, 0, 0, 900, true, 2}, false},
        {"churned past twice its rows, analysed a while ago", {300, 300, 1'000, 3'001, true, 30}, true},
        {"churned past twice its rows, analysed a moment ago", {300, 300, 1'000, 3'001, true, 2}, false},
        {"churned less", {300, 300, 1'000, 3'000, true, 30}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(postgres::jobs_statistics_stale(c.stats), c.stale) << c.name;
}

// A queue filled right after the schema was made has no statistics: the claim query's plan then reads
// and sorts every pending job. Once the store refreshed them, it reads the index in the claim order and
// stops at the window, though every job shares its priority and time (as an enqueue_batch stamps them).
TEST_F(PgOpenTest, TheClaimQueryWalksTheIndexOnceTheStoreRefreshedItsStatistics) {
    auto store = PostgresStorage::open(url_, 2, schema_, true);
    ASSERT_TRUE(store) << store.error().message();
    {
        // The server's own analysis of the table must not come first.
        auto lease = (*store)->checkout();
        ASSERT_TRUE(lease);
        ASSERT_TRUE((**lease).execute_raw("ALTER TABLE jobs SET (autovacuum_enabled = false)"));
    }
    std::vector<NewJob> jobs;
    for (int i = 0; i < 8'000; ++i) jobs.push_back(job_in("default"));
    ASSERT_TRUE((*store)->enqueue_batch(std::move(jobs)));
    auto plan = [&] {
        auto lease = (*store)->checkout();
        EXPECT_TRUE(lease);
        auto claim = sql::jobs_claim_select_sql(sql::Dialect::Postgres, "default", now_ms(), std::nullopt, false, 128);
        auto rows = (**lease).query(sql::Statement{"EXPLAIN " + claim.text, claim.binds, false});
        EXPECT_TRUE(rows) << rows.error().message();
        std::string text;
        for (const auto& row : rows.value_or(std::vector<sql::Row>{}))
            text += std::get<std::string>(row.values.at(0)) + "\n";
        return text;
    };
    const std::string before = plan();
    auto refreshed = (*store)->refresh_statistics();
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_TRUE(*refreshed);
    // Just analysed: the next look leaves it be.
    auto again = (*store)->refresh_statistics();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again);
    const std::string after = plan();
    EXPECT_NE(after.find("Index Scan using idx_jobs_claim_order"), std::string::npos) << after;
    // An incremental sort orders only the rows of equal priority and time it reads; a plain Sort node
    // would take every pending row first.
    std::istringstream lines(after);
    for (std::string line; std::getline(lines, line);) {
        const auto node = line.find_first_not_of(" ->");
        EXPECT_FALSE(node != std::string::npos && line.compare(node, 6, "Sort  ") == 0)
            << "before:\n" << before << "after:\n" << after;
    }
}

// Beside another namespace's backlog, a namespace's claim select, under the settings its take runs it
// with, reads the namespaced index, not idx_jobs_claim_order, which holds every namespace's jobs; a take of
// no namespace reads idx_jobs_claim_order as before.
TEST_F(PgOpenTest, ANamespacesClaimQueryReadsTheNamespacedIndexBesideAnotherNamespacesBacklog) {
    auto store = PostgresStorage::open(url_, 2, schema_, true);
    ASSERT_TRUE(store) << store.error().message();
    std::vector<NewJob> jobs;
    for (int i = 0; i < 8'000; ++i) jobs.push_back(job_in("default", 0, "other"));
    for (int i = 0; i < 200; ++i) jobs.push_back(job_in("default", 0, i % 2 ? std::optional<std::string>("mine") : std::nullopt));
    ASSERT_TRUE((*store)->enqueue_batch(std::move(jobs)));
    ASSERT_TRUE((*store)->refresh_statistics());
    const struct {
        std::optional<std::string> ns;
        const char* settings;
        const char* index;
    } cases[] = {
        {"mine", sql_store::kNamespaceOrderSettings, "idx_jobs_claim_order_namespaced "},
        {std::nullopt, sql_store::kIndexOrderSettings, "idx_jobs_claim_order "},
    };
    auto lease = (*store)->checkout();
    ASSERT_TRUE(lease);
    auto& c = **lease;
    for (const auto& k : cases) {
        ASSERT_TRUE(c.begin());
        ASSERT_TRUE(c.execute_raw(std::string("SELECT ") + k.settings));
        auto claim = sql::jobs_claim_select_sql(sql::Dialect::Postgres, "default", now_ms(), k.ns, false, 32);
        auto rows = c.query(sql::Statement{"EXPLAIN " + claim.text, claim.binds, false});
        ASSERT_TRUE(rows) << rows.error().message();
        ASSERT_TRUE(c.rollback());
        std::string plan;
        for (const auto& row : *rows) plan += std::get<std::string>(row.values.at(0)) + "\n";
        EXPECT_NE(plan.find(std::string("Index Scan using ") + k.index), std::string::npos) << plan;
    }
}

// Statements naming jobs by id and status run on cached generic plans, made whatever the statistics
// were then. Made from those of the table while it was nearly empty, a plan through a status index
// reads every pending job for a few ids; the rows must be reached by their keys.
TEST_F(PgOpenTest, JobsNamedByIdAndStatusAreReachedByKeyOnAGenericPlanFromStaleStatistics) {
    auto store = PostgresStorage::open(url_, 2, schema_, true);
    ASSERT_TRUE(store) << store.error().message();
    auto lease = (*store)->checkout();
    ASSERT_TRUE(lease);
    auto& c = **lease;
    ASSERT_TRUE(c.execute_raw("ALTER TABLE jobs SET (autovacuum_enabled = false)"));
    ASSERT_TRUE(c.execute_raw("ANALYZE jobs"));
    std::vector<NewJob> jobs;
    for (int i = 0; i < 8'000; ++i) jobs.push_back(job_in("default"));
    ASSERT_TRUE((*store)->enqueue_batch(std::move(jobs)));
    ASSERT_TRUE(c.execute_raw("SET plan_cache_mode = force_generic_plan"));
    const std::vector<std::string> ids{"a", "b", "c"};
    const struct {
        const char* name;
        sql::Statement statement;
    } cases[] = {
        {"start", sql::jobs_update_start_returning_sql_pg(ids, now_ms())},
        {"pending among, locked", sql::jobs_pending_among_select_sql(sql::Dialect::Postgres, ids, std::nullopt,
                                                                     sql::RowLock::ForUpdate)},
        {"orphaned", sql::jobs_orphaned_select_sql(sql::Dialect::Postgres, ids, std::nullopt)},
    };
    for (const auto& k : cases) {
        std::string args;
        for (const auto& bind : k.statement.binds) {
            if (!args.empty()) args += ", ";
            switch (bind.type) {
                case sql::BindType::Text: args += "'x'"; break;
                case sql::BindType::Int4:
                case sql::BindType::Int8: args += "0"; break;
                case sql::BindType::TextArray: args += "ARRAY['a', 'b', 'c']"; break;
                default: FAIL() << k.name << ": a bind type this test does not write";
            }
        }
        ASSERT_TRUE(c.execute_raw("PREPARE probe AS " + k.statement.text)) << k.name;
        auto rows = c.query(sql::Statement{"EXPLAIN EXECUTE probe(" + args + ")", {}, false});
        ASSERT_TRUE(rows) << k.name << ": " << rows.error().message();
        std::string plan;
        for (const auto& row : *rows) plan += std::get<std::string>(row.values.at(0)) + "\n";
        EXPECT_NE(plan.find("jobs_pkey"), std::string::npos) << k.name << ":\n" << plan;
        for (const char* other : {"idx_jobs", "Seq Scan"})
            EXPECT_EQ(plan.find(other), std::string::npos) << k.name << ":\n" << plan;
        ASSERT_TRUE(c.execute_raw("DEALLOCATE probe"));
    }
}

// A store made before the claim order indexes existed gets them at its next open without holding any
// writer back. A transaction that keeps the jobs table open for writing holds the build at its start
// (a build inside the open's transaction would queue every later writer behind it); meanwhile
// another handle enqueues, takes and cancels jobs, and a second open of the schema returns at once,
// leaving the build to the first. The build outlasts the opener's statement_timeout and the time its
// connection waits for an answer (that timeout and a grace), as a build over many jobs would. With no
// job ever written (`jobs` 0) the open tries the plain build, which is over at once, but finding the
// writer's lock held it builds concurrently too, rather than wait for the lock ahead of every writer.
void PgOpenTest::index_built_while_jobs_stay_writable(int jobs_before) {
    auto store = PostgresStorage::open(url_, 2, schema_, true);
    ASSERT_TRUE(store) << store.error().message();
    std::vector<NewJob> jobs;
    for (int i = 0; i < jobs_before; ++i) jobs.push_back(job_in("default"));
    if (!jobs.empty()) {
        ASSERT_TRUE((*store)->enqueue_batch(std::move(jobs)));
    }
    auto admin = connect_to_schema();
    ASSERT_TRUE(admin);
    for (const auto& index : kClaimOrderIndexes)
        ASSERT_TRUE(admin->execute_raw(std::string("DROP INDEX ") + index.name));
    auto holder = connect_to_schema();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->begin());
    ASSERT_TRUE(holder->execute_raw("LOCK TABLE jobs IN ROW EXCLUSIVE MODE"));

    std::atomic<bool> opened{false};
    std::string open_error;
    const std::string short_timeout =
        url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "options=-c%20statement_timeout%3D1s";
    std::thread opener([&] {
        auto reopened = PostgresStorage::open(short_timeout, 1, schema_, true);
        if (!reopened) open_error = reopened.error().message();
        opened = true;
    });
    const sql::Statement progress{
        "SELECT p.command || ': ' || p.phase, extract(epoch FROM clock_timestamp() - a.query_start)::float8 "
        "FROM pg_stat_progress_create_index p JOIN pg_stat_activity a ON a.pid = p.pid WHERE p.relid = to_regclass($1)",
        {sql::Bind{sql::BindType::Text, schema_ + ".jobs"}}, false};
    const std::string held = "CREATE INDEX CONCURRENTLY: waiting for writers before build";
    // The build's command and phase, and the seconds since it was sent.
    auto build_state = [&] {
        auto rows = admin->query(progress);
        EXPECT_TRUE(rows) << rows.error().message();
        if (!rows || rows->empty()) return std::pair<std::string, double>();
        return std::pair(std::get<std::string>(rows->at(0).values.at(0)), std::get<double>(rows->at(0).values.at(1)));
    };
    auto wait_for_build = [&](double running_for) {
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
            const auto [state, seconds] = build_state();
            if (state == held && seconds > running_for) return;
            ASSERT_FALSE(opened) << "the open ended: " << open_error;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no build waits on the writer: " << state;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    [&] {
        ASSERT_NO_FATAL_FAILURE(wait_for_build(0));
        auto second = PostgresStorage::open(url_, 1, schema_, true);
        ASSERT_TRUE(second) << second.error().message();
        std::vector<std::string> ids;
        for (int i = 0; i < 20; ++i) {
            auto job = (*second)->enqueue(job_in("default"));
            ASSERT_TRUE(job) << job.error().message();
            ids.push_back(job->id);
        }
        auto taken = (*store)->dequeue_batch({"default"}, now_ms(), std::nullopt, 5, {});
        ASSERT_TRUE(taken) << taken.error().message();
        EXPECT_EQ(taken->size(), 5u);
        auto cancelled = (*store)->cancel_job(ids.back(), std::nullopt);
        ASSERT_TRUE(cancelled) << cancelled.error().message();
        EXPECT_TRUE(*cancelled);
        // All of it went on while the build still waited.
        EXPECT_EQ(build_state().first, held);
        EXPECT_FALSE(opened);
        const double answer_window =
            1.0 + std::chrono::duration<double>(postgres::PgConnection::kAnswerGrace).count();
        ASSERT_NO_FATAL_FAILURE(wait_for_build(answer_window + 1.0));
    }();
    ASSERT_TRUE(holder->commit());
    opener.join();
    EXPECT_EQ(open_error, "");
    for (const auto& expected : kClaimOrderIndexes) {
        const auto index = claim_order_index(*admin, expected.name);
        ASSERT_TRUE(index) << expected.name;
        EXPECT_TRUE(index->valid) << expected.name;
        EXPECT_NE(index->definition.find(expected.definition), std::string::npos) << index->definition;
    }
}

TEST_F(PgOpenTest, AnOlderStoreGetsTheClaimOrderIndexWhileJobsStayWritable) {
    index_built_while_jobs_stay_writable(2'000);
}

TEST_F(PgOpenTest, AStoreWithNoJobYetGetsTheClaimOrderIndexWithoutQueueingAWriter) {
    index_built_while_jobs_stay_writable(0);
}

// A concurrent build cut short (failed, cancelled, its session killed) leaves an invalid index of that
// name, which writes keep up to date, the planner never uses, and IF NOT EXISTS would leave in place.
TEST_F(PgOpenTest, AnInvalidClaimOrderIndexLeftByAnUnfinishedBuildIsBuiltAgainAtOpen) {
    auto store = PostgresStorage::open(url_, 1, schema_, true);
    ASSERT_TRUE(store) << store.error().message();
    std::vector<NewJob> jobs;
    for (int i = 0; i < 10; ++i) jobs.push_back(job_in("default"));
    ASSERT_TRUE((*store)->enqueue_batch(std::move(jobs)));
    auto admin = connect_to_schema();
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->execute_raw("DROP INDEX idx_jobs_claim_order"));
    // Jobs of one queue break the uniqueness: the build fails once its index is in the catalog.
    ASSERT_FALSE(admin->execute_raw("CREATE UNIQUE INDEX CONCURRENTLY idx_jobs_claim_order ON jobs (queue)"));
    auto left = claim_order_index(*admin);
    ASSERT_TRUE(left);
    ASSERT_FALSE(left->valid) << left->definition;

    auto reopened = PostgresStorage::open(url_, 1, schema_, true);
    ASSERT_TRUE(reopened) << reopened.error().message();
    const auto index = claim_order_index(*admin);
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->valid);
    EXPECT_NE(index->definition.find(kClaimOrderKey), std::string::npos) << index->definition;
    EXPECT_EQ(index->definition.find("UNIQUE"), std::string::npos) << index->definition;
}

}  // namespace
}  // namespace kestro::test
