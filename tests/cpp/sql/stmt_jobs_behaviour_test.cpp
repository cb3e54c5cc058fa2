// The job statements run on a real SQLite file and the test PostgreSQL: which side of a boundary
// an equal time falls on, namespace scoping, list tests of 0, 1 and many values, keyset paging, the
// claim candidates (with SKIP LOCKED on PostgreSQL), the guarded updates and the row readers on real rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <variant>

#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/job_dependencies.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/schema/job_migrations.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/schema/migration_runner.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::sql {
namespace jobs_behaviour {

using test::TempDir;

// One migrated database of either dialect.
class Db {
public:
    // Returns nullptr on any failure, so callers must check the pointer before use. conn_ is
    // filled only once the migrations have succeeded, so a Db handed to a test holds a connection
    // with the job tables in place.
    static std::unique_ptr<Db> open(Dialect d) {
        auto db = std::unique_ptr<Db>(new Db(d));
        if (d == Dialect::Sqlite) {
            auto c = sqlite::SqliteConnection::open(db->dir_.file("jobs.db"));
            if (!c) return nullptr;
            if (!run_migrations_sqlite(*c, kSchemaMigrationsTable, job_migrations())) return nullptr;
            db->conn_.emplace<sqlite::SqliteConnection>(std::move(*c));
            return db;
        }
        auto url = test::pg_url();
        if (!url) return nullptr;
        // The name must be set before pg_connect() runs, because that call creates schema_ and
        // points the search path at it. A unique schema keeps the tables of one test apart from
        // those of another on the shared server.
        db->schema_ = test::unique_name("kt_stmt_jobs_");
        auto c = db->pg_connect(*url);
        if (!c) return nullptr;
        if (!run_migrations_pg(*c, kSchemaMigrationsTable, job_migrations())) return nullptr;
        // Kept so that second_pg() can reach the same server and schema later.
        db->url_ = *url;
        db->conn_.emplace<postgres::PgConnection>(std::move(*c));
        return db;
    }
    // Only PostgreSQL needs a statement here: with SQLite, or before a connection was stored,
    // get_if gives null and the body does nothing. CASCADE takes the migrated tables along with
    // the schema. A destructor has no way to return the outcome, so it is discarded.
    ~Db() {
        if (auto* pg = std::get_if<postgres::PgConnection>(&conn_))
            (void)pg->execute_raw("DROP SCHEMA IF EXISTS " + postgres::quote_pg_identifier(schema_) + " CASCADE");
    }

    Dialect dialect() const { return dialect_; }

    // The return type of the lambda is spelled out because std::visit needs the same type from
    // each alternative, and `if constexpr` keeps c.query from being compiled for monostate. An
    // error marks the test as failed, with the SQL text in the message, and then yields an empty
    // list. A test that expects no rows therefore still fails when the statement itself is
    // refused.
    std::vector<Row> query(const Statement& s) {
        auto rows = std::visit([&](auto& c) -> Result<std::vector<Row>> {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) return fail(QueueError::Other{"closed"});
            else return c.query(s);
        }, conn_);
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().message()) << "\n  " << s.text;
        return rows ? *rows : std::vector<Row>{};
    }
    // Works like query(), but an error yields -1, a value no affected-row count can equal, so the
    // caller's own comparison fails too.
    std::int64_t execute(const Statement& s) {
        auto n = std::visit([&](auto& c) -> Result<std::int64_t> {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) return fail(QueueError::Other{"closed"});
            else return c.execute(s);
        }, conn_);
        EXPECT_TRUE(n) << (n ? "" : n.error().message()) << "\n  " << s.text;
        return n ? *n : -1;
    }
    // A second connection on the same PostgreSQL schema.
    Result<postgres::PgConnection> second_pg() { return pg_connect(url_); }

private:
    explicit Db(Dialect d) : dialect_(d) {}
    // Serves both open() and second_pg(). The second use finds the schema already made, so
    // create_schema has to accept an existing one. The search path belongs to the session, so it
    // must be set on each new connection; without it the unqualified table names in the statements
    // would not resolve to this schema.
    Result<postgres::PgConnection> pg_connect(const std::string& url) {
        auto c = postgres::PgConnection::connect(url);
        if (!c) return fail(c.error().error);
        KESTRO_TRY(postgres::create_schema(*c, schema_));
        KESTRO_TRY(postgres::set_search_path(*c, schema_));
        return std::move(*c);
    }

    Dialect dialect_;
    // Members are destroyed in reverse order of declaration, so conn_ goes before dir_ and the
    // SQLite connection is gone before the directory holding its file. Keep dir_ declared above
    // conn_.
    TempDir dir_;
    std::string schema_;
    std::string url_;
    std::variant<std::monostate, sqlite::SqliteConnection, postgres::PgConnection> conn_;
};

// A job row as the tests need it; the store's own insert path is tested with the insert statements.
struct JobRow {
    // Tests fill these by designated initializers, which must follow the declaration order, so
    // moving a field can break the calls. With only an id set, the row is a Pending job in queue
    // "q" without a namespace, due from time 0.
    std::string id;
    std::string queue = "q";
    JobStatus status = JobStatus::Pending;
    std::int32_t priority = 0;
    std::int64_t created_at = 0;
    std::int64_t scheduled_at = 0;
    std::optional<std::int64_t> started_at;
    std::int64_t timeout_ms = 1000;
    std::optional<std::int64_t> expires_at;
    std::optional<std::string> ns;
    std::optional<std::string> topic;
    std::optional<std::string> subscription;
    std::string task = "t";
    bool has_deps = false;
};

// Writes one row straight into the jobs table. A nullopt leaves its column NULL, which the
// unstarted and never-expiring rows depend on. The payload is fixed at bytes 1, 2, 3, and
// RowReadersRefuseBadRows compares against them. Columns not listed, such as the retry count,
// start from what the schema gives them.
void insert(Db& db, const JobRow& r) {
    using namespace jobs_col;
    auto opt_i8 = [](std::optional<std::int64_t> v) { return v ? std::optional<Bind>(int8(*v)) : std::nullopt; };
    auto opt_tx = [](const std::optional<std::string>& v) { return v ? std::optional<Bind>(text(*v)) : std::nullopt; };
    InsertRecord rec = {{id, text(r.id)},
                        {queue, text(r.queue)},
                        {task_name, text(r.task)},
                        {payload, blob(Blob{1, 2, 3})},
                        {status, int4(job_status_code(r.status))},
                        {priority, int4(r.priority)},
                        {created_at, int8(r.created_at)},
                        {scheduled_at, int8(r.scheduled_at)},
                        {started_at, opt_i8(r.started_at)},
                        {timeout_ms, int8(r.timeout_ms)},
                        {expires_at, opt_i8(r.expires_at)},
                        {namespace_, opt_tx(r.ns)},
                        {topic, opt_tx(r.topic)},
                        {subscription_name, opt_tx(r.subscription)},
                        {has_deps, boolean(r.has_deps)}};
    // The label names the row when the insert touches anything but exactly one.
    EXPECT_EQ(db.execute(render(db.dialect(), Insert{.table = kTable, .record = rec})), 1) << r.id;
}

// Takes the table name from the first column of the record, so the record must not be empty and
// its columns must all belong to one table. The name is read before the record is moved into the
// statement.
void insert_row(Db& db, InsertRecord rec) {
    const std::string_view table = rec.front().column.table;
    EXPECT_EQ(db.execute(render(db.dialect(), Insert{.table = table, .record = std::move(rec)})), 1) << table;
}
// Puts a finished job into the archive table only; no row for it appears in the live jobs table.
void archive(Db& db, const std::string& id, JobStatus status) {
    namespace a = archived_jobs;
    insert_row(db, {{a::id, text(id)}, {a::task_name, text("t")}, {a::payload, blob(Blob{1})},
                    {a::status, int4(job_status_code(status))}, {a::created_at, int8(0)}, {a::scheduled_at, int8(0)}});
}
// The id joins both names, as in "on_dead>dead", so a job with several prerequisites gets a
// distinct row for each.
void depend(Db& db, const std::string& job, const std::string& prerequisite) {
    namespace jd = job_dependencies;
    insert_row(db, {{jd::id, text(job + ">" + prerequisite)}, {jd::job_id, text(job)},
                    {jd::depends_on_job_id, text(prerequisite)}});
}
// Neither the owner nor the job is checked first, which lets a test write a claim for a job that
// has no row at all.
void claim(Db& db, const std::string& job, const std::string& owner, std::int64_t claimed_at) {
    namespace ec = execution_claims;
    insert_row(db, {{ec::job_id, text(job)}, {ec::worker_id, text(owner)}, {ec::claimed_at, int8(claimed_at)},
                    {ec::epoch, int8(1)}});
}
// For selects whose row order the test does not want to pin down.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Keeps the order of the rows, so comparing the result with a list checks the ordering of the
// select as well. It suits only selects that return the column list without the payload. A row
// that cannot be read fails the test and is left out of the result.
std::vector<std::string> ids_of(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        auto job = read_job_no_payload(r);
        EXPECT_TRUE(job) << (job ? "" : job.error().message());
        if (job) out.push_back(job->id);
    }
    return out;
}

// Anything other than a single row gives -1, which no expected count equals.
std::int64_t count(Db& db, const Statement& s) {
    auto rows = db.query(s);
    if (rows.size() != 1) return -1;
    auto n = read_count_cell(rows[0]);
    EXPECT_TRUE(n);
    return n ? *n : -1;
}

class StmtJobsBehaviour : public ::testing::TestWithParam<Dialect> {
protected:
    // Runs before each test with a fresh fixture, so every test starts from its own empty
    // database. After a skip or a fatal failure here googletest does not run the test body, which
    // is why the bodies may dereference db_ unchecked.
    void SetUp() override {
        if (GetParam() == Dialect::Postgres && !test::pg_url())
            GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
        db_ = Db::open(GetParam());
        ASSERT_TRUE(db_) << "could not open a migrated database";
    }
    std::unique_ptr<Db> db_;
};

// The arguments after the dialect are the queue, the current time, the namespace, the direction
// among equals and the limit. Here nullopt means jobs that have no namespace, not jobs of any
// namespace: "e" is long due, yet appears only when "tenant" is asked for.
TEST_P(StmtJobsBehaviour, ClaimCandidatesHonourDueTimeOrderAndNamespacePair) {
    Db& db = *db_;
    const Dialect d = db.dialect();
    insert(db, {.id = "a", .scheduled_at = 100});
    insert(db, {.id = "b", .scheduled_at = 100});
    insert(db, {.id = "c", .priority = 5, .scheduled_at = 50});
    insert(db, {.id = "d", .scheduled_at = 101});                     // not due at 100
    insert(db, {.id = "e", .scheduled_at = 0, .ns = "tenant"});      // another namespace
    insert(db, {.id = "f", .status = JobStatus::Running});           // not Pending
    insert(db, {.id = "g", .queue = "other"});                       // another queue

    using V = std::vector<std::string>;
    // The due test includes equality, so "a" and "b", scheduled at 100, are candidates at 100. "c"
    // leads because of its priority of 5.
    EXPECT_EQ(ids_of(db.query(jobs_claim_select_sql(d, "q", 100, std::nullopt, false, 100))), (V{"c", "a", "b"}));
    // The flag turns round the order of "a" and "b", which tie on priority and time, while the
    // higher priority of "c" still wins.
    EXPECT_EQ(ids_of(db.query(jobs_claim_select_sql(d, "q", 100, std::nullopt, true, 100))), (V{"c", "b", "a"}));
    EXPECT_EQ(ids_of(db.query(jobs_claim_select_sql(d, "q", 101, std::nullopt, false, 100))), (V{"c", "a", "b", "d"}));
    EXPECT_EQ(ids_of(db.query(jobs_claim_select_sql(d, "q", 100, "tenant", false, 100))), (V{"e"}));
    EXPECT_EQ(ids_of(db.query(jobs_claim_select_sql(d, "q", 100, std::nullopt, false, 1))), (V{"c"}));
    // A negative limit must give no rows. SQLite by itself reads a negative LIMIT as no limit, and
    // PostgreSQL rejects one, so the statement cannot pass the value through unchanged.
    EXPECT_EQ(ids_of(db.query(jobs_claim_select_sql(d, "q", 100, std::nullopt, false, -1))), V{});
}

// Both sweeps run at time 100. A pending job expires when expires_at is below 100, so 99 counts
// and 100 does not. A running job times out when start plus limit is below 100: 40 + 59 = 99 does,
// 40 + 60 = 100 does not.
TEST_P(StmtJobsBehaviour, ExpiryAndTimeoutCompareStrictly) {
    Db& db = *db_;
    const Dialect d = db.dialect();
    insert(db, {.id = "exp_before", .expires_at = 99});
    insert(db, {.id = "exp_equal", .expires_at = 100});
    insert(db, {.id = "exp_never"});
    insert(db, {.id = "run_before", .status = JobStatus::Running, .started_at = 40, .timeout_ms = 59});
    insert(db, {.id = "run_equal", .status = JobStatus::Running, .started_at = 40, .timeout_ms = 60});
    // With no start time there is no deadline to pass, so even a limit of 0 does not time this job
    // out.
    insert(db, {.id = "run_unstarted", .status = JobStatus::Running, .timeout_ms = 0});
    // A time limit near the top of the 64-bit range must not stop the sweep on PostgreSQL.
    insert(db, {.id = "run_huge", .status = JobStatus::Running, .started_at = 40,
                .timeout_ms = std::numeric_limits<std::int64_t>::max()});

    std::vector<std::string> expired;
    // Read with the full record reader because this select returns the payload too; the timed-out
    // select below goes through ids_of(), which expects rows without it.
    for (const auto& r : db.query(jobs_expired_pending_select_sql(d, 100))) {
        auto job = read_job_record(r);
        ASSERT_TRUE(job);
        expired.push_back(job->id);
    }
    EXPECT_EQ(expired, std::vector<std::string>{"exp_before"});
    EXPECT_EQ(ids_of(db.query(jobs_timed_out_select_sql(d, 100, std::nullopt))), std::vector<std::string>{"run_before"});
}

// An empty list is the special case: it must still render as valid SQL and match nothing. Ids with
// no row are ignored, so "missing" adds to neither result.
TEST_P(StmtJobsBehaviour, ListTestsWithNoneOneAndManyIds) {
    Db& db = *db_;
    const Dialect d = db.dialect();
    insert(db, {.id = "p"});
    insert(db, {.id = "r", .status = JobStatus::Running});
    insert(db, {.id = "done", .status = JobStatus::Complete});
    struct Case {
        std::vector<std::string> ids;
        std::int64_t not_complete;
        std::size_t running;
    };
    // In the last case "p" and "r" are the two jobs not Complete, and "r" alone is Running, which
    // gives 2 and 1.
    const std::vector<Case> cases = {
        {{}, 0, 0},
        {{"p"}, 1, 0},
        {{"done", "missing"}, 0, 0},
        {{"p", "r", "done", "missing"}, 2, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count(db, jobs_count_ids_not_status_sql(d, c.ids, JobStatus::Complete)), c.not_complete) << c.ids.size();
        EXPECT_EQ(db.query(jobs_orphaned_select_sql(d, c.ids, std::nullopt)).size(), c.running) << c.ids.size();
    }
}

// The order is newest first, with ties broken by descending id. Pages of 2 come out as j5 j7, j4
// j3, j2 j1 and j6, so the four jobs created at 20 are split across three pages. After j3 the
// cursor is (20, "j3"); a cursor on the time alone would lose j2 or repeat the others.
TEST_P(StmtJobsBehaviour, KeysetPagingVisitsEveryRowOnce) {
    Db& db = *db_;
    const Dialect d = db.dialect();
    // Ties on created_at continue in id order.
    const std::vector<std::pair<std::string, std::int64_t>> jobs = {
        {"j1", 10}, {"j2", 20}, {"j3", 20}, {"j4", 20}, {"j5", 30}, {"j6", 5}, {"j7", 20}};
    for (const auto& [id, at] : jobs) insert(db, {.id = id, .created_at = at});

    std::vector<std::string> seen;
    std::optional<KeysetPosition> cursor;
    // Four pages hold all the rows and the fifth query comes back empty. The bound of 10 ends the
    // loop even if the cursor stopped advancing.
    for (int page = 0; page < 10; ++page) {
        auto rows = db.query(jobs_list_filtered_after_select_sql(d, {}, cursor, 2));
        if (rows.empty()) break;
        for (const auto& r : rows) {
            auto job = read_job_no_payload(r);
            ASSERT_TRUE(job);
            seen.push_back(job->id);
            // Overwritten on each row, so after the page it holds the last row, where the next
            // page starts.
            cursor = KeysetPosition{job->created_at, job->id};
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"j5", "j7", "j4", "j3", "j2", "j1", "j6"}));
}

TEST_P(StmtJobsBehaviour, GuardedUpdatesChangeOnlyWhileTheGuardHolds) {
    Db& db = *db_;
    const Dialect d = db.dialect();
    insert(db, {.id = "x"});
    insert(db, {.id = "y", .status = JobStatus::Running, .ns = "tenant"});

    // The guard is the expected status given last. The first call moves "x" from Pending to
    // Running, so the identical second call finds no match and reports 0 rows.
    EXPECT_EQ(db.execute(jobs_update_start_sql(d, JobStatus::Running, 5, "x", JobStatus::Pending)), 1);
    EXPECT_EQ(db.execute(jobs_update_start_sql(d, JobStatus::Running, 5, "x", JobStatus::Pending)), 0);

    // The retry count rises from the stored value, twice.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(db.execute(jobs_update_retry_sql(d, JobStatus::Pending, 9, 1, std::nullopt, std::nullopt, "boom", "x",
                                                   std::nullopt)),
                  1);
    auto state = db.query(jobs_state_select_sql(d, "x"));
    ASSERT_EQ(state.size(), 1u);
    auto s = read_job_state(state[0]);
    ASSERT_TRUE(s);
    // Two retries bring the count from 0 to 2; a statement that wrote a fixed value would leave it
    // at 1.
    EXPECT_EQ(s->retry_count, 2);
    EXPECT_EQ(s->status, 0);

    // A namespace keeps the change inside it; without one every namespace matches.
    EXPECT_EQ(db.execute(jobs_update_cancel_requested_sql(d, 1, "y", JobStatus::Running, "other")), 0);
    // The next call matches again although the flag is already set: the result counts rows that
    // meet the guard, not rows whose value differs.
    EXPECT_EQ(db.execute(jobs_update_cancel_requested_sql(d, 1, "y", JobStatus::Running, "tenant")), 1);
    EXPECT_EQ(db.execute(jobs_update_cancel_requested_sql(d, 1, "y", JobStatus::Running, std::nullopt)), 1);
    EXPECT_EQ(db.execute(jobs_update_state_cancel_sql(d, RequeueValues{}, "y", JobStatus::Running, "other")), 0);
    // The flag is set at this point, so reading it as false below shows that this update cleared
    // it.
    EXPECT_EQ(db.execute(jobs_update_state_cancel_sql(d, RequeueValues{}, "y", JobStatus::Running, "tenant")), 1);
    auto flag = db.query(jobs_cancel_flag_select_sql(d, "y"));
    ASSERT_EQ(flag.size(), 1u);
    auto f = read_job_cancel_flag(flag[0]);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->cancel_requested) << "requeue clears the flag";
    EXPECT_EQ(f->namespace_, "tenant");
}

// The statistics treat a missing namespace as all namespaces, unlike the claim select. Job "e" has
// no subscription, so it counts in the status totals but in neither subscription read.
TEST_P(StmtJobsBehaviour, StatisticsAndBacklogReads) {
    Db& db = *db_;
    const Dialect d = db.dialect();
    insert(db, {.id = "a", .created_at = 7, .topic = "tp", .subscription = "s"});
    insert(db, {.id = "b", .status = JobStatus::Running, .created_at = 3, .topic = "tp", .subscription = "s"});
    insert(db, {.id = "c", .created_at = 4, .subscription = "orphan"});  // a subscription without a topic
    insert(db, {.id = "d", .status = JobStatus::Dead, .topic = "tp", .subscription = "s"});
    insert(db, {.id = "e", .ns = "tenant"});

    auto counts = read_rows(db.query(jobs_status_counts_sql(d, std::nullopt)), read_status_count);
    ASSERT_TRUE(counts);
    std::int64_t total = 0;
    // Summed over the groups: three Pending, one Running and one Dead make 5.
    for (const auto& c : *counts) total += c.count;
    EXPECT_EQ(total, 5) << "without a namespace every namespace is counted";
    auto scoped = read_rows(db.query(jobs_status_counts_sql(d, "tenant")), read_status_count);
    ASSERT_TRUE(scoped);
    ASSERT_EQ(scoped->size(), 1u);
    EXPECT_EQ((*scoped)[0].count, 1);

    auto oldest = read_rows(db.query(jobs_subscription_oldest_pending_sql(d)), read_subscription_oldest_pending);
    ASSERT_TRUE(oldest) << oldest.error().message();
    // The select's group order is not relied on. After sorting by name, index 0 is "orphan" and
    // index 1 is "s".
    std::sort(oldest->begin(), oldest->end(), [](auto& l, auto& r) { return l.subscription_name < r.subscription_name; });
    ASSERT_EQ(oldest->size(), 2u);
    EXPECT_EQ((*oldest)[0].topic, std::nullopt);
    EXPECT_EQ((*oldest)[0].oldest_created_at, 4);
    // Job "b" was created earlier, at 3, but it is Running, so the oldest pending job of "s" is
    // "a" at 7.
    EXPECT_EQ((*oldest)[1].oldest_created_at, 7) << "the Running job is not pending";

    auto by_status = read_rows(db.query(jobs_subscription_status_counts_sql(d)), read_subscription_status_count);
    ASSERT_TRUE(by_status) << by_status.error().message();
    EXPECT_EQ(by_status->size(), 3u) << "(tp,s,Pending), (tp,s,Running), (-,orphan,Pending); Dead is left out";
}

TEST_P(StmtJobsBehaviour, RowReadersRefuseBadRows) {
    Db& db = *db_;
    const Dialect d = db.dialect();
    insert(db, {.id = "x"});
    auto items = columns(jobs_job_record_columns());
    // Wrong width: the 23-column list read as a record.
    auto narrow = db.query(render(d, Select{.table = "jobs", .items = columns(jobs_no_payload_columns())}));
    // NULL where a value is required: started_at (NULL here) in the place of created_at.
    auto nulls = items;
    // Swapping one item keeps the width at 25, so the row gets past the width check and fails on
    // the value. Index 6 is the place of created_at, counted from zero as in the expected message.
    nulls[6] = col(jobs_col::started_at);
    auto with_null = db.query(render(d, Select{.table = "jobs", .items = nulls}));
    ASSERT_EQ(narrow.size(), 1u);
    ASSERT_EQ(with_null.size(), 1u);
    struct Case {
        const char* label;
        // A reference, so the row lists narrow and with_null must outlive the cases.
        const Row& row;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"width", narrow[0], "row has 23 columns, expected 25"},
        {"null", with_null[0], "error decoding column 6: unexpected NULL"},
    };
    for (const auto& c : cases) {
        auto job = read_job_record(c.row);
        ASSERT_FALSE(job) << c.label;
        EXPECT_NE(job.error().message().find(c.message), std::string::npos) << c.label << ": " << job.error().message();
    }
    // The same stored row, read with the proper column list, must succeed; this shows the two
    // failures came from the column lists and not from the data.
    auto good = db.query(render(d, Select{.table = "jobs", .items = items}));
    ASSERT_EQ(good.size(), 1u);
    auto job = read_job_record(good[0]);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(job->started_at, std::nullopt);
    EXPECT_FALSE(job->has_deps);
}

// A job written by the insert statement reads back whole through the record reader: absent optional
// values as NULL, and never a cancel request.
TEST_P(StmtJobsBehaviour, InsertedJobReadsBackThroughTheRecordReader) {
    // The numbers differ from field to field, so two columns swapped in the insert or the reader
    // would show up in the comparison.
    Db& db = *db_;
    const Dialect d = db.dialect();
    Job bare;
    bare.id = "bare";
    bare.queue = "q";
    bare.task_name = "t";
    bare.payload = {9, 8};
    bare.created_at = 1;
    bare.scheduled_at = 2;
    bare.max_retries = 3;
    bare.timeout_ms = 4;
    // Set on purpose, and copied into "full" as well: the insert must not carry it over, which is
    // why the expected job has it false.
    bare.cancel_requested = true;
    Job full = bare;
    full.id = "full";
    full.unique_key = "u";
    full.metadata = "{}";
    full.expires_at = 10;
    full.result_ttl_ms = 11;
    full.namespace_ = "tenant";
    full.has_deps = true;
    full.debounce_key = "k";
    for (const Job* job : {&bare, &full}) {
        EXPECT_EQ(db.execute(jobs_insert_row_sql(d, NewJobRow::from_job(*job, std::nullopt, std::nullopt))), 1);
        auto rows = db.query(jobs_by_id_select_sql(d, job->id));
        ASSERT_EQ(rows.size(), 1u);
        auto back = read_job_record(rows[0]);
        ASSERT_TRUE(back) << back.error().message();
        Job expected = *job;
        expected.cancel_requested = false;
        // Compares the whole job, so the optional fields left unset in "bare" must come back unset
        // too.
        EXPECT_EQ(*back, expected) << job->id;
    }
}

// Invalid UTF-8 can be stored only on SQLite (PostgreSQL refuses it on write).
TEST(StmtJobsBehaviourSqlite, InvalidUtf8TextFailsTheRead) {
    auto db = Db::open(Dialect::Sqlite);
    ASSERT_TRUE(db);
    // The byte 0xff never occurs in valid UTF-8. SQLite stores text without checking it, so the
    // insert and the query both succeed and the error arises only when the record reader decodes
    // the queue name.
    insert(*db, {.id = "x", .queue = std::string("bad\xff")});
    auto rows = db->query(jobs_by_id_select_sql(Dialect::Sqlite, "x"));
    ASSERT_EQ(rows.size(), 1u);
    auto job = read_job_record(rows[0]);
    ASSERT_FALSE(job);
    EXPECT_NE(job.error().message().find("invalid utf-8"), std::string::npos) << job.error().message();
}

// A prerequisite is met when it is Complete, live or archived, or known to neither table (as the
// store's own prerequisite test says); any other one keeps its dependent out of the ready candidates.
TEST_P(StmtJobsBehaviour, ReadyCandidatesLeaveOutJobsWaitingOnPrerequisites) {
    // The blocked jobs have priorities 8 and 9, above all the ready ones, so any that slipped
    // through would head the list.
    Db& db = *db_;
    const Dialect d = db.dialect();
    insert(db, {.id = "running", .status = JobStatus::Running});
    // Kept out of the candidates by its queue and status; it exists only as a live prerequisite
    // that is already Complete.
    insert(db, {.id = "done_live", .queue = "other", .status = JobStatus::Complete});
    archive(db, "done", JobStatus::Complete);
    archive(db, "dead", JobStatus::Dead);
    const struct {
        const char* id;
        std::int32_t priority;
        std::vector<std::string> prerequisites;
    } jobs[] = {{"free", 0, {}},          {"on_running", 9, {"running"}}, {"on_dead", 9, {"dead"}},
                {"on_done", 5, {"done"}}, {"on_done_live", 4, {"done_live"}}, {"on_gone", 3, {"gone"}},
                {"on_done_and_running", 8, {"done", "running"}}};
    for (const auto& j : jobs) {
        // The flag mirrors the dependency rows, so only "free" has it false. Note that "gone" gets
        // a dependency row but no job in either table.
        insert(db, {.id = j.id, .priority = j.priority, .has_deps = !j.prerequisites.empty()});
        for (const auto& p : j.prerequisites) depend(db, j.id, p);
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(ids_of(db.query(jobs_claim_ready_select_sql(d, "q", 0, std::nullopt, false, 100))),
              (V{"on_done", "on_done_live", "on_gone", "free"}));
    // With a limit of 2 the waiting jobs must be filtered out before the limit applies. Limiting
    // first would take the jobs of priority 9 and return nothing ready.
    EXPECT_EQ(ids_of(db.query(jobs_claim_ready_select_sql(d, "q", 0, std::nullopt, false, 2))), (V{"on_done", "on_done_live"}));
    EXPECT_EQ(ids_of(db.query(jobs_claim_ready_select_sql(d, "q", 0, "tenant", false, 100))), V{});
}

// The recovery searches and the claim purge: claims of Running jobs are never purged.
TEST_P(StmtJobsBehaviour, RecoverySearchesAndTheClaimPurge) {
    // Cutoffs are strict throughout: a time equal to the cutoff is not yet old. The searches look
    // only at Running jobs, so "pending_old" is never found in spite of its old claim.
    Db& db = *db_;
    const Dialect d = db.dialect();
    insert(db, {.id = "unclaimed", .status = JobStatus::Running, .started_at = 10});
    insert(db, {.id = "unclaimed_at_cutoff", .status = JobStatus::Running, .started_at = 20});
    insert(db, {.id = "unclaimed_ns", .status = JobStatus::Running, .started_at = 10, .ns = "tenant"});
    insert(db, {.id = "mine_old", .status = JobStatus::Running, .started_at = 10});
    insert(db, {.id = "mine_new", .status = JobStatus::Running, .started_at = 10});
    insert(db, {.id = "other_old", .status = JobStatus::Running, .started_at = 10});
    insert(db, {.id = "pending_old", .started_at = 10});
    claim(db, "mine_old", "w", 10);
    claim(db, "mine_new", "w", 20);
    claim(db, "other_old", "v", 10);
    claim(db, "pending_old", "w", 10);
    claim(db, "no_job", "w", 10);

    using V = std::vector<std::string>;
    // Without a namespace this search covers all of them, hence "unclaimed_ns" is included.
    // "unclaimed_at_cutoff" started exactly at 20 and is left out.
    EXPECT_EQ(sorted(ids_of(db.query(jobs_unclaimed_running_select_sql(d, 20, std::nullopt)))),
              (V{"unclaimed", "unclaimed_ns"}));
    EXPECT_EQ(ids_of(db.query(jobs_unclaimed_running_select_sql(d, 20, "tenant"))), V{"unclaimed_ns"});
    EXPECT_EQ(ids_of(db.query(jobs_claimed_before_select_sql(d, "w", 20, std::nullopt))), V{"mine_old"});
    // Moving the cutoff from 20 to 21 brings in "mine_new", claimed at 20. "other_old" stays out
    // because its claim belongs to "v".
    EXPECT_EQ(sorted(ids_of(db.query(jobs_claimed_before_select_sql(d, "w", 21, std::nullopt)))),
              (V{"mine_new", "mine_old"}));
    EXPECT_EQ(ids_of(db.query(jobs_claimed_before_select_sql(d, "w", 20, "tenant"))), V{});

    EXPECT_EQ(db.execute(execution_claims_delete_stale_sql(d, 20)), 2);  // pending_old and no_job
    // The claim of "mine_new" is now old enough, but its job is Running, as are those of the other
    // claims still left, so nothing is removed.
    EXPECT_EQ(db.execute(execution_claims_delete_stale_sql(d, 21)), 0);
}

// Two dequeues at once on PostgreSQL take different candidates: the first one's rows stay locked
// until its transaction ends, and SKIP LOCKED passes over them.
TEST(StmtJobsBehaviourPg, ConcurrentClaimSelectsSkipLockedRows) {
    // A plain TEST has no fixture SetUp, so the skip is repeated here.
    if (!test::pg_url()) GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
    auto db = Db::open(Dialect::Postgres);
    ASSERT_TRUE(db);
    insert(*db, {.id = "a", .scheduled_at = 1});
    insert(*db, {.id = "b", .scheduled_at = 2});
    // Both sessions are separate from the one in db, whose inserts ran outside an explicit
    // transaction and are therefore committed and visible to them.
    auto first = db->second_pg();
    auto second = db->second_pg();
    ASSERT_TRUE(first && second);
    // Needed for the overlap: outside an explicit transaction the row locks would end with the
    // select, and the second session would be offered "a" as well.
    ASSERT_TRUE(first->begin());
    auto taken = first->query(jobs_claim_select_sql(Dialect::Postgres, "q", 10, std::nullopt, false, 1));
    ASSERT_TRUE(taken);
    EXPECT_EQ(ids_of(*taken), std::vector<std::string>{"a"});
    // The limit of 10 leaves room for both jobs, so the absence of "a" comes from its lock and not
    // from the limit.
    auto other = second->query(jobs_claim_select_sql(Dialect::Postgres, "q", 10, std::nullopt, false, 10));
    ASSERT_TRUE(other);
    EXPECT_EQ(ids_of(*other), std::vector<std::string>{"b"});
    // Releases the lock on "a" before db drops the schema, since dropping a table has to wait for
    // transactions still using it.
    ASSERT_TRUE(first->rollback());
}

// Runs each TEST_P once per dialect, with the dialect as the suffix of the test name. googletest
// requires these suffixes to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Dialects, StmtJobsBehaviour, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return info.param == Dialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace jobs_behaviour
}  // namespace kestro::sql
