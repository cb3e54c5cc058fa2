// Golden texts of the job statements: dialect x shape -> text, bind types, cacheability. A few
// representatives per family plus each shape variant (namespace or not, empty and non-empty lists,
// absent optional values, composed filters with and without terms).
#include <gtest/gtest.h>

#include "core/storage/sql/fragments/jobs_orderings.hpp"
#include "core/storage/sql/fragments/jobs_predicates.hpp"
#include "core/storage/sql/fragments/set_lists.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"

namespace kestro::sql {
namespace jobs_golden {

using BT = BindType;
// The two dialects differ in quoting and placeholders, so each expected text is tied to one of
// them: PG quotes names with double quotes and numbers its binds $1, $2 and so on, while SL uses
// backticks and a bare ? for each bind. In SL texts the order of the bind types is therefore the
// only check on which value belongs to which placeholder.
constexpr auto PG = Dialect::Postgres;
constexpr auto SL = Dialect::Sqlite;

// A select list typed out here, independently of the column tables under test.
std::string list(Dialect d, std::string_view table, std::initializer_list<std::string_view> names) {
    // Yields the columns in the order given, each qualified by its table: for SL, table "jobs" and
    // names "id", "queue" it gives `jobs`.`id`, `jobs`.`queue`. An empty list gives an empty
    // string.
    std::string out;
    for (auto n : names) {
        // The separator goes before a name and only once something has been written, so neither
        // the first nor the last column gets a stray comma.
        if (!out.empty()) out += ", ";
        // Quoting is borrowed from quote_ident, so this part of the expected text follows that
        // function. The WHERE and ORDER BY parts of the goldens spell their quotes out by hand and
        // would still show a change in it.
        out += quote_ident(d, table) + "." + quote_ident(d, n);
    }
    return out;
}

// Column order counts here, because the whole SELECT text is compared exactly. This is the list
// without payload and result, expected from the claim, debounce, filtered listing, timed out and
// orphaned selects. A macro is used because a braced list has no type of its own and must be
// written directly as the argument of list(), once for each dialect.
#define KESTRO_J23                                                                                              \
    {"id", "queue", "task_name", "status", "priority", "created_at", "scheduled_at", "started_at",              \
     "completed_at", "retry_count", "max_retries", "error", "timeout_ms", "unique_key", "progress", "metadata", \
     "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "debounce_key"}
// The same columns plus payload after task_name and result after max_retries. The lookups by id,
// by status and by unique key, and the expired select, are expected to read this wider list. A
// column added to both kinds of select has to be added to both macros, at the same position as in
// the statement.
#define KESTRO_J25                                                                                               \
    {"id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "started_at",    \
     "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms", "unique_key", "progress",     \
     "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps",            \
     "debounce_key"}

// Built once per dialect and spliced in after "SELECT " in the cases below, so a case spells out
// only what follows the column list.
const std::string J23p = list(PG, "jobs", KESTRO_J23);
const std::string J23s = list(SL, "jobs", KESTRO_J23);
const std::string J25p = list(PG, "jobs", KESTRO_J25);
const std::string J25s = list(SL, "jobs", KESTRO_J25);

// One row of a golden table, filled by position. The statement is built while the table itself is
// being initialised, so all builders of a table have run before check() compares its first row.
// The binds member holds types only, in placeholder order.
struct Golden {
    const char* label;
    Statement got;
    std::string text;
    std::vector<BT> binds;
    bool cacheable;
};

// Drops the bound values and keeps the types, so a table row cannot notice a wrong value of the
// right type. Tests that care about a value read it separately through value_of.
std::vector<BT> types(const Statement& s) {
    std::vector<BT> out;
    for (const auto& b : s.binds) out.push_back(b.type);
    return out;
}

// Uses EXPECT rather than ASSERT, so one mismatch does not hide the remaining fields or rows. The
// label is the only thing that tells which row failed, so keep labels distinct within a table.
void check(const std::vector<Golden>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.text, c.text) << c.label;
        EXPECT_EQ(types(c.got), c.binds) << c.label;
        // In these goldens the flag is false exactly where SQLite spells a non-empty list as IN
        // (?, ...), since that text changes with the length of the list. PostgreSQL passes the
        // list as one array to = ANY($n), and an empty SQLite list becomes 1=0, so both of those
        // stay cacheable.
        EXPECT_EQ(c.got.cacheable, c.cacheable) << c.label;
    }
}

template <class T>
T value_of(const Bind& b) {
    // The bind must hold a value, because the optional is dereferenced without a check; test for
    // NULL with has_value() instead. T must be the exact stored type, std::int32_t for Int4 and
    // std::int64_t for Int8, or std::get throws. The result is a copy, so it may be taken from a
    // temporary statement.
    return std::get<T>(*b.value);
}

// A present namespace adds an equality term and a Text bind. An absent one has two meanings,
// depending on the statement: claim, debounce, live unique and automatic retry then demand
// namespace IS NULL, while the listings, counts, purge selects and updates drop the term and so
// match rows of any namespace. The paired cases below pin which meaning each statement has.
const std::optional<std::string> kNs = "tenant";
const std::optional<std::string> kNone;

// The boolean argument of the claim select picks the order among jobs of equal priority: false
// takes the earliest scheduled_at first, true the latest. It flips scheduled_at and id together
// but leaves priority descending, so a higher priority still wins in both modes. The id settles
// ties between jobs scheduled at the same time.
TEST(StmtJobsGolden, DispatchSelects) {
    // Only the PostgreSQL texts carry a row lock. SKIP LOCKED on the claim lets concurrent
    // claimers pass over rows another transaction holds instead of waiting for them. The debounce
    // select uses plain FOR UPDATE, so it waits for the holder and then sees the pending job's
    // current state rather than missing it.
    check({
        {"claim pg ns fifo", jobs_claim_select_sql(PG, "q", 10, kNs, false, 100),
         "SELECT " + J23p +
             R"( FROM "jobs" WHERE (((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."scheduled_at" <= $3)) AND ("jobs"."namespace" = $4)) ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" ASC, "jobs"."id" ASC LIMIT $5 FOR UPDATE SKIP LOCKED)",
         {BT::Text, BT::Int4, BT::Int8, BT::Text, BT::Int8}, true},
        {"claim sqlite no ns lifo", jobs_claim_select_sql(SL, "q", 10, kNone, true, 40),
         "SELECT " + J23s +
             " FROM `jobs` WHERE ((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`scheduled_at` <= ?)) "
             "AND (`jobs`.`namespace` IS NULL)) ORDER BY `jobs`.`priority` DESC, `jobs`.`scheduled_at` DESC, "
             "`jobs`.`id` DESC LIMIT ?",
         {BT::Text, BT::Int4, BT::Int8, BT::Int8}, true},
        {"debounce pg no ns", jobs_debounce_pending_select_sql(PG, "k", kNone),
         "SELECT " + J23p +
             R"( FROM "jobs" WHERE ((("jobs"."debounce_key" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."namespace" IS NULL)) ORDER BY "jobs"."created_at" ASC, "jobs"."id" ASC LIMIT $3 FOR UPDATE)",
         {BT::Text, BT::Int4, BT::Int8}, true},
        {"debounce sqlite ns", jobs_debounce_pending_select_sql(SL, "k", kNs),
         "SELECT " + J23s +
             " FROM `jobs` WHERE (((`jobs`.`debounce_key` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`namespace` = ?)) "
             "ORDER BY `jobs`.`created_at` ASC, `jobs`.`id` ASC LIMIT ?",
         {BT::Text, BT::Int4, BT::Text, BT::Int8}, true},
    });
    // LIMIT is the last placeholder of this SQLite text, so its value is binds.back(). The clamp
    // matters because SQLite reads a negative LIMIT as no limit at all: -5 passed through would
    // return the whole matching queue instead of nothing.
    auto claim = jobs_claim_select_sql(SL, "q", 10, kNone, false, -5);
    EXPECT_EQ(value_of<std::int64_t>(claim.binds.back()), 0) << "a negative limit is bound as 0";
    // The debounce select takes no limit argument; it binds a fixed 8 itself.
    EXPECT_EQ(value_of<std::int64_t>(jobs_debounce_pending_select_sql(SL, "k", kNone).binds.back()), 8);
    // The window is not a fixed multiple of the requested batch: 10 widens to 40, four times as
    // much, but 200 only to 400, twice as much. A request for 0 stays 0, so it fetches nothing.
    EXPECT_EQ(dequeue_batch_window(10), 40);
    EXPECT_EQ(dequeue_batch_window(200), 400);
    EXPECT_EQ(dequeue_batch_window(0), 0);
}

// Each lookup here binds its LIMIT as a final Int8, even when an id can match one row at most.
// Bind order follows the WHERE terms rather than the argument lists: the purge and revoke selects
// put status first, which gives Int4 before Text, while the lookup by id and status gives Text
// before Int4.
TEST(StmtJobsGolden, LookupSelects) {
    // IS NOT NULL takes no bind, so the expired select has three binds for its three conditions
    // and limit. Its comparison is strict: with 5 passed in, a job whose expires_at is 5 is not
    // yet expired, and one at 4 is. The retry state is read by two builders, one locking the row
    // on PostgreSQL and one without a lock.
    check({
        {"by id pg", jobs_by_id_select_sql(PG, "x"), "SELECT " + J25p + R"( FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2)",
         {BT::Text, BT::Int8}, true},
        {"by id status sqlite", jobs_by_id_status_select_sql(SL, "x", JobStatus::Pending),
         "SELECT " + J25s + " FROM `jobs` WHERE ((`jobs`.`id` = ?) AND (`jobs`.`status` = ?)) LIMIT ?",
         {BT::Text, BT::Int4, BT::Int8}, true},
        {"expired sqlite", jobs_expired_pending_select_sql(SL, 5),
         "SELECT " + J25s +
             " FROM `jobs` WHERE (((`jobs`.`status` = ?) AND (`jobs`.`expires_at` IS NOT NULL)) AND "
             "(`jobs`.`expires_at` < ?)) LIMIT ?",
         {BT::Int4, BT::Int8, BT::Int8}, true},
        {"purge queue no ns", jobs_by_status_queue_select_sql(SL, "q", kNone),
         "SELECT " + J25s + " FROM `jobs` WHERE ((`jobs`.`status` = ?) AND (`jobs`.`queue` = ?)) LIMIT ?",
         {BT::Int4, BT::Text, BT::Int8}, true},
        {"purge queue ns", jobs_by_status_queue_select_sql(PG, "q", kNs),
         "SELECT " + J25p +
             R"( FROM "jobs" WHERE ((("jobs"."status" = $1) AND ("jobs"."queue" = $2)) AND ("jobs"."namespace" = $3)) LIMIT $4)",
         {BT::Int4, BT::Text, BT::Text, BT::Int8}, true},
        {"revoke task ns", jobs_by_status_task_select_sql(SL, "t", kNs),
         "SELECT " + J25s +
             " FROM `jobs` WHERE (((`jobs`.`status` = ?) AND (`jobs`.`task_name` = ?)) AND (`jobs`.`namespace` = ?)) "
             "LIMIT ?",
         {BT::Int4, BT::Text, BT::Text, BT::Int8}, true},
        {"cancel flag", jobs_cancel_flag_select_sql(SL, "x"),
         "SELECT `jobs`.`cancel_requested`, `jobs`.`namespace` FROM `jobs` WHERE (`jobs`.`id` = ?) LIMIT ?",
         {BT::Text, BT::Int8}, true},
        {"state for update", jobs_state_for_update_select_sql_pg("x"),
         R"(SELECT "jobs"."status", "jobs"."retry_count", "jobs"."namespace" FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2 FOR UPDATE)",
         {BT::Text, BT::Int8}, true},
        {"state sqlite carries no lock", jobs_state_select_sql(SL, "x"),
         "SELECT `jobs`.`status`, `jobs`.`retry_count`, `jobs`.`namespace` FROM `jobs` WHERE (`jobs`.`id` = ?) LIMIT ?",
         {BT::Text, BT::Int8}, true},
    });
    // The caller cannot choose this limit. One call returns at most 500 expired jobs, so a larger
    // backlog needs repeated calls.
    EXPECT_EQ(value_of<std::int64_t>(jobs_expired_pending_select_sql(SL, 5).binds.back()), 500);
}

// The dependency count shows the three forms of an id list. On SQLite, three ids become IN (?, ?,
// ?) with three Text binds before the status. No ids become 1=0 with no bind, so the count is 0
// and nothing is reported as incomplete. PostgreSQL needs one TextArray bind whatever the length.
TEST(StmtJobsGolden, CountSelects) {
    // The grouped counts select their grouping columns first and the aggregate last, so code that
    // reads rows by position depends on this order. The two subscription queries skip rows without
    // a subscription_name. On SQLite the subscription counts are not cacheable although their
    // status list has a fixed length of two: the flag follows the list form, not whether this
    // particular list can vary.
    check({
        {"count queue status", jobs_count_by_queue_status_sql(PG, "q", JobStatus::Pending),
         R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = $2)))", {BT::Text, BT::Int4},
         true},
        {"deps pg array", jobs_count_ids_not_status_sql(PG, {"a", "b"}, JobStatus::Complete),
         R"(SELECT COUNT(*) FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND ("jobs"."status" != $2)))",
         {BT::TextArray, BT::Int4}, true},
        {"deps sqlite empty", jobs_count_ids_not_status_sql(SL, {}, JobStatus::Complete),
         "SELECT COUNT(*) FROM `jobs` WHERE ((1=0) AND (`jobs`.`status` != ?))", {BT::Int4}, true},
        {"deps sqlite one", jobs_count_ids_not_status_sql(SL, {"a"}, JobStatus::Complete),
         "SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`id` IN (?)) AND (`jobs`.`status` != ?))", {BT::Text, BT::Int4},
         false},
        {"deps sqlite many", jobs_count_ids_not_status_sql(SL, {"a", "b", "c"}, JobStatus::Complete),
         "SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`id` IN (?, ?, ?)) AND (`jobs`.`status` != ?))",
         {BT::Text, BT::Text, BT::Text, BT::Int4}, false},
        {"status counts no ns", jobs_status_counts_sql(PG, kNone),
         R"(SELECT "jobs"."status", count("jobs"."id") FROM "jobs" GROUP BY "jobs"."status")", {}, true},
        {"status counts ns", jobs_status_counts_sql(SL, kNs),
         "SELECT `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` WHERE (`jobs`.`namespace` = ?) GROUP BY "
         "`jobs`.`status`",
         {BT::Text}, true},
        {"by queue ns", jobs_status_counts_by_queue_sql(SL, "q", kNs),
         "SELECT `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` WHERE ((`jobs`.`queue` = ?) AND (`jobs`.`namespace` = "
         "?)) GROUP BY `jobs`.`status`",
         {BT::Text, BT::Text}, true},
        {"queue status counts", jobs_queue_status_counts_sql(PG, kNone),
         R"(SELECT "jobs"."queue", "jobs"."status", count("jobs"."id") FROM "jobs" GROUP BY "jobs"."queue", "jobs"."status")",
         {}, true},
        {"oldest pending", jobs_subscription_oldest_pending_sql(PG),
         R"(SELECT "jobs"."topic", "jobs"."subscription_name", min("jobs"."created_at") FROM "jobs" WHERE (("jobs"."subscription_name" IS NOT NULL) AND ("jobs"."status" = $1)) GROUP BY "jobs"."topic", "jobs"."subscription_name")",
         {BT::Int4}, true},
        {"subscription counts sqlite", jobs_subscription_status_counts_sql(SL),
         "SELECT `jobs`.`topic`, `jobs`.`subscription_name`, `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` WHERE "
         "((`jobs`.`subscription_name` IS NOT NULL) AND (`jobs`.`status` IN (?, ?))) GROUP BY `jobs`.`topic`, "
         "`jobs`.`subscription_name`, `jobs`.`status`",
         {BT::Int4, BT::Int4}, false},
        {"subscription counts pg", jobs_subscription_status_counts_sql(PG),
         R"(SELECT "jobs"."topic", "jobs"."subscription_name", "jobs"."status", count("jobs"."id") FROM "jobs" WHERE (("jobs"."subscription_name" IS NOT NULL) AND ("jobs"."status" = ANY($1))) GROUP BY "jobs"."topic", "jobs"."subscription_name", "jobs"."status")",
         {BT::Int4Array}, true},
    });
    // The table above sees only that the bind is an Int4Array, so its contents and their order are
    // checked here. The extra parentheses around the vector are needed because the macro would
    // otherwise split its arguments at the comma inside the braces.
    EXPECT_EQ(value_of<std::vector<std::int32_t>>(jobs_subscription_status_counts_sql(PG).binds[0]),
              (std::vector<std::int32_t>{0, 1}));
}

// Binds run through the SET list first and then the WHERE terms. In the start case $1 is the new
// status, $2 the start time 5, $3 the id and $4 the status the job must still have. That last term
// makes the update conditional: if another worker has already moved the job on, no row matches and
// the affected row count is 0. The requeue, cancel request, claim owner and setting updates guard
// themselves in the same way.
TEST(StmtJobsGolden, UpdateStatements) {
    // Stands for an absent optional argument, such as the retry's start time, completion time and
    // error.
    const auto N = std::nullopt;
    // Columns on the left of SET are unqualified because PostgreSQL rejects a table name there,
    // while expressions and conditions are qualified. The retry adds to retry_count inside the
    // database, so no earlier read of the count is needed. The cursor update binds the new cursor
    // twice, as $1 and $5, and matches only a cursor that is NULL or smaller, so it can move
    // forward but never back.
    check({
        {"start pg", jobs_update_start_sql(PG, JobStatus::Running, 5, "x", JobStatus::Pending),
         R"(UPDATE "jobs" SET "status" = $1, "started_at" = $2 WHERE (("jobs"."id" = $3) AND ("jobs"."status" = $4)))",
         {BT::Int4, BT::Int8, BT::Text, BT::Int4}, true},
        {"retry pg no ns", jobs_update_retry_sql(PG, JobStatus::Pending, 9, 1, N, N, N, "x", kNone),
         R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "retry_count" = ("jobs"."retry_count" + $3), "started_at" = $4, "completed_at" = $5, "error" = $6 WHERE ("jobs"."id" = $7))",
         {BT::Int4, BT::Int8, BT::Int4, BT::Int8, BT::Int8, BT::Text, BT::Text}, true},
        {"retry sqlite ns", jobs_update_retry_sql(SL, JobStatus::Pending, 9, 1, N, N, N, "x", kNs),
         "UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `retry_count` = (`jobs`.`retry_count` + ?), "
         "`started_at` = ?, `completed_at` = ?, `error` = ? WHERE ((`jobs`.`id` = ?) AND (`jobs`.`namespace` = ?))",
         {BT::Int4, BT::Int8, BT::Int4, BT::Int8, BT::Int8, BT::Text, BT::Text, BT::Text}, true},
        {"requeue sqlite ns", jobs_update_state_cancel_sql(SL, RequeueValues{}, "x", JobStatus::Running, kNs),
         "UPDATE `jobs` SET `status` = ?, `scheduled_at` = ?, `started_at` = ?, `completed_at` = ?, `error` = ?, "
         "`cancel_requested` = ? WHERE (((`jobs`.`id` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`namespace` = ?))",
         {BT::Int4, BT::Int8, BT::Int8, BT::Int8, BT::Text, BT::Int4, BT::Text, BT::Int4, BT::Text}, true},
        {"cancel requested pg ns", jobs_update_cancel_requested_sql(PG, 1, "x", JobStatus::Running, kNs),
         R"(UPDATE "jobs" SET "cancel_requested" = $1 WHERE ((("jobs"."id" = $2) AND ("jobs"."status" = $3)) AND ("jobs"."namespace" = $4)))",
         {BT::Int4, BT::Text, BT::Int4, BT::Text}, true},
        {"progress no ns", jobs_update_progress_sql(SL, 5, "x", kNone),
         "UPDATE `jobs` SET `progress` = ? WHERE (`jobs`.`id` = ?)", {BT::Int4, BT::Text}, true},
        {"acked pg", topic_deliveries_update_acked_sql(PG, "t", "s", "m"),
         R"(UPDATE "topic_deliveries" SET "acked" = $1 WHERE ((("topic_deliveries"."topic" = $2) AND (("topic_deliveries"."subscription_name" = $3) AND ("topic_deliveries"."message_id" = $4))) AND ("topic_deliveries"."acked" = $5)))",
         {BT::Bool, BT::Text, BT::Text, BT::Text, BT::Bool}, true},
        {"cursor pg", topic_subscriptions_update_cursor_sql(PG, "c", "t", "s"),
         R"(UPDATE "topic_subscriptions" SET "cursor" = $1 WHERE (((("topic_subscriptions"."topic" = $2) AND ("topic_subscriptions"."subscription_name" = $3)) AND ("topic_subscriptions"."mode" = $4)) AND (("topic_subscriptions"."cursor" IS NULL) OR ("topic_subscriptions"."cursor" < $5))))",
         {BT::Text, BT::Text, BT::Text, BT::Text, BT::Text}, true},
        {"claim owner sqlite", execution_claims_update_owner_sql(SL, "n", 1, N, "j", "o"),
         "UPDATE `execution_claims` SET `worker_id` = ?, `claimed_at` = ?, `epoch` = ? WHERE "
         "((`execution_claims`.`job_id` = ?) AND (`execution_claims`.`worker_id` = ?))",
         {BT::Text, BT::Int8, BT::Int8, BT::Text, BT::Text}, true},
        {"lock owner pg", distributed_locks_update_owner_sql_pg("o", 1, 2, "l"),
         R"(UPDATE "distributed_locks" SET "owner_id" = $1, "acquired_at" = $2, "expires_at" = $3 WHERE ("distributed_locks"."lock_name" = $4))",
         {BT::Text, BT::Int8, BT::Int8, BT::Text}, true},
        {"setting cas sqlite", dashboard_settings_update_value_if_sql(SL, "v", 1, "k", "e"),
         "UPDATE `dashboard_settings` SET `value` = ?, `updated_at` = ? WHERE ((`dashboard_settings`.`key` = ?) AND "
         "(`dashboard_settings`.`value` = ?))",
         {BT::Text, BT::Int8, BT::Text, BT::Text}, true},
        {"heartbeat pg", workers_update_heartbeat_sql(PG, 1, N, "w"),
         R"(UPDATE "workers" SET "last_heartbeat" = $1, "resource_health" = $2 WHERE ("workers"."worker_id" = $3))",
         {BT::Int8, BT::Text, BT::Text}, true},
    });
    // Absent plain values bind NULL of their type; they are never left out.
    auto retry = jobs_update_retry_sql(PG, JobStatus::Pending, 9, 1, N, N, N, "x", kNone);
    // Indexes start at 0 while placeholders start at 1: binds[3] is $4, started_at, and binds[5]
    // is $6, error. Binding NULL clears what the previous attempt left in the row; leaving the
    // assignment out would keep the old values on a job that is pending again.
    EXPECT_FALSE(retry.binds[3].value.has_value());
    EXPECT_FALSE(retry.binds[5].value.has_value());
    // This is $3, the amount added to retry_count and not the new count itself.
    EXPECT_EQ(value_of<std::int32_t>(retry.binds[2]), 1);
}

// The SET lists with optional assignments, written through an UPDATE so the numbering shows.
TEST(StmtJobsGolden, OptionalAssignmentsAreLeftOutWithTheirSeparator) {
    // Wraps a bare SET list in an UPDATE without WHERE. The statement is only rendered and
    // compared, never run. Numbering starts at $1, so an assignment that is left out must also
    // close the gap in the numbers after it.
    auto upd = [](SetList l, std::string_view table) { return render(PG, Update{.table = table, .assignments = std::move(l)}); };
    // The positional arguments are left unset, so kwargs must follow cron_expr directly as $4.
    // Fields not named here, such as enabled, are still assigned.
    PeriodicUpsertValues p{.name = "n", .task_name = "t", .cron_expr = "* * * * * *", .kwargs = Blob{1},
                           .queue = "q", .next_run = 5};
    // Only one of the optional times is set: last_failure_at appears as $4, and the opening time
    // gets neither a column nor a bind. The counters and limits are assigned whether or not they
    // are set here.
    CircuitBreakerState cb{.task_name = "t", .last_failure_at = 3};
    // The last case is the counterpart to the first two: only three fields of the subscription are
    // given, yet all eight columns are assigned. Leaving a column out of an upsert keeps the
    // stored value, whereas assigning it replaces that value, so the two behaviours are not
    // interchangeable.
    check({
        {"periodic args absent", upd(periodic_tasks_upsert_set(p), "periodic_tasks"),
         R"(UPDATE "periodic_tasks" SET "name" = $1, "task_name" = $2, "cron_expr" = $3, "kwargs" = $4, "queue" = $5, "enabled" = $6, "next_run" = $7)",
         {BT::Text, BT::Text, BT::Text, BT::Blob, BT::Text, BT::Bool, BT::Int8}, true},
        {"breaker opened absent", upd(circuit_breakers_upsert_set(cb), "circuit_breakers"),
         R"(UPDATE "circuit_breakers" SET "task_name" = $1, "state" = $2, "failure_count" = $3, "last_failure_at" = $4, "threshold" = $5, "window_ms" = $6, "cooldown_ms" = $7, "half_open_max_probes" = $8, "half_open_success_rate" = $9, "half_open_probe_count" = $10, "half_open_success_count" = $11, "half_open_failure_count" = $12)",
         {BT::Text, BT::Int4, BT::Int4, BT::Int8, BT::Int4, BT::Int8, BT::Int8, BT::Int4, BT::Float8, BT::Int4, BT::Int4,
          BT::Int4},
         true},
        {"deliveries increment", upd(topic_deliveries_upsert_set(false, 1, 2, 3), "topic_deliveries"),
         R"(UPDATE "topic_deliveries" SET "acked" = $1, "attempts" = ("topic_deliveries"."attempts" + $2), "lease_expires_at" = $3, "delivered_at" = $4)",
         {BT::Bool, BT::Int4, BT::Int8, BT::Int8}, true},
        {"subscription nulls kept", upd(topic_subscriptions_upsert_set({.task_name = "t", .queue = "q", .mode = "log"}), "topic_subscriptions"),
         R"(UPDATE "topic_subscriptions" SET "task_name" = $1, "queue" = $2, "durable" = $3, "owner_worker_id" = $4, "priority" = $5, "max_retries" = $6, "timeout_ms" = $7, "mode" = $8)",
         {BT::Text, BT::Text, BT::Bool, BT::Text, BT::Int4, BT::Int4, BT::Int8, BT::Text}, true},
    });
}

// Filter terms are added in a fixed order and nested to the left, so the parentheses are part of
// what is compared. With no terms there is no WHERE at all. The text depends only on which filters
// are present and not on their values, which is why even composed listings stay cacheable.
TEST(StmtJobsGolden, ComposedListings) {
    // Sets every filter the listing case below expects, giving eight binds from status to
    // namespace. With a cursor, three more follow for the position and one for the limit, twelve
    // in total. Both created_at bounds are inclusive.
    JobListFilter all{.status = JobStatus::Pending, .queue = "q", .task_name = "t", .metadata_like = "a_b",
                      .error_like = "e", .created_after = 1, .created_before = 2, .namespace_ = kNs};
    // The position {7, "i"} names the last row already seen, and its time is bound twice. A job at
    // time 7 with id "h" is on the next page, one with id "j" is not, which is only right while
    // ORDER BY sorts both columns descending. The timed out select casts to numeric on PostgreSQL,
    // where a bigint sum could overflow with an error. The unary plus on status keeps SQLite from
    // using an index for that term, leaving the id list to drive the search.
    check({
        {"no filter pg", jobs_list_filtered_select_sql(PG, {}, 10, 5),
         "SELECT " + J23p + R"( FROM "jobs" ORDER BY "jobs"."created_at" DESC LIMIT $1 OFFSET $2)", {BT::Int8, BT::Int8},
         true},
        {"namespace only", jobs_list_filtered_select_sql(SL, {.namespace_ = kNs}, 10, 0),
         "SELECT " + J23s + " FROM `jobs` WHERE (`jobs`.`namespace` = ?) ORDER BY `jobs`.`created_at` DESC LIMIT ? OFFSET ?",
         {BT::Text, BT::Int8, BT::Int8}, true},
        {"after all filters sqlite", jobs_list_filtered_after_select_sql(SL, all, KeysetPosition{7, "i"}, 10),
         "SELECT " + J23s +
             " FROM `jobs` WHERE (((((((((`jobs`.`status` = ?) AND (`jobs`.`queue` = ?)) AND (`jobs`.`task_name` = ?)) "
             "AND (`jobs`.`metadata` LIKE ?)) AND (`jobs`.`error` LIKE ?)) AND (`jobs`.`created_at` >= ?)) AND "
             "(`jobs`.`created_at` <= ?)) AND (`jobs`.`namespace` = ?)) AND ((`jobs`.`created_at` < ?) OR "
             "((`jobs`.`created_at` = ?) AND (`jobs`.`id` < ?)))) ORDER BY `jobs`.`created_at` DESC, `jobs`.`id` DESC "
             "LIMIT ?",
         {BT::Int4, BT::Text, BT::Text, BT::Text, BT::Text, BT::Int8, BT::Int8, BT::Text, BT::Int8, BT::Int8, BT::Text,
          BT::Int8},
         true},
        {"after cursor only pg", jobs_list_filtered_after_select_sql(PG, {}, KeysetPosition{7, "i"}, 10),
         "SELECT " + J23p +
             R"( FROM "jobs" WHERE (("jobs"."created_at" < $1) OR (("jobs"."created_at" = $2) AND ("jobs"."id" < $3))) ORDER BY "jobs"."created_at" DESC, "jobs"."id" DESC LIMIT $4)",
         {BT::Int8, BT::Int8, BT::Text, BT::Int8}, true},
        {"timed out pg", jobs_timed_out_select_sql(PG, 5, kNone),
         "SELECT " + J23p +
             R"( FROM "jobs" WHERE ((("jobs"."status" = $1) AND ("jobs"."started_at" IS NOT NULL)) AND ((CAST("jobs"."started_at" AS numeric) + "jobs"."timeout_ms") < $2)))",
         {BT::Int4, BT::Int8}, true},
        {"timed out sqlite ns", jobs_timed_out_select_sql(SL, 5, kNs),
         "SELECT " + J23s +
             " FROM `jobs` WHERE ((((`jobs`.`status` = ?) AND (`jobs`.`started_at` IS NOT NULL)) AND "
             "((`jobs`.`started_at` + `jobs`.`timeout_ms`) < ?)) AND (`jobs`.`namespace` = ?))",
         {BT::Int4, BT::Int8, BT::Text}, true},
        {"orphaned sqlite empty", jobs_orphaned_select_sql(SL, {}, kNone),
         "SELECT " + J23s + " FROM `jobs` WHERE ((1=0) AND (+`jobs`.`status` = ?))", {BT::Int4}, true},
        {"orphaned pg ns", jobs_orphaned_select_sql(PG, {"a"}, kNs),
         "SELECT " + J23p +
             R"( FROM "jobs" WHERE ((("jobs"."id" = ANY($1)) AND (+"jobs"."status" = $2)) AND ("jobs"."namespace" = $3)))",
         {BT::TextArray, BT::Int4, BT::Text}, true},
        {"running by task", jobs_count_running_by_task_sql(SL, "t", kNone),
         "SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`task_name` = ?) AND (`jobs`.`status` = ?))", {BT::Text, BT::Int4},
         true},
        {"live unique sqlite no ns", jobs_live_unique_select_sql(SL, "u", kNone),
         "SELECT " + J25s +
             " FROM `jobs` WHERE (((`jobs`.`unique_key` = ?) AND (`jobs`.`status` IN (?, ?))) AND (`jobs`.`namespace` "
             "IS NULL)) LIMIT ?",
         {BT::Text, BT::Int4, BT::Int4, BT::Int8}, false},
        {"live unique pg ns", jobs_live_unique_select_sql(PG, "u", kNs),
         "SELECT " + J25p +
             R"( FROM "jobs" WHERE ((("jobs"."unique_key" = $1) AND ("jobs"."status" = ANY($2))) AND ("jobs"."namespace" = $3)) LIMIT $4)",
         {BT::Text, BT::Int4Array, BT::Text, BT::Int8}, true},
        {"complete lookup ns", jobs_by_id_status_scoped_select_sql(SL, "x", JobStatus::Running, kNs),
         "SELECT " + J25s +
             " FROM `jobs` WHERE (((`jobs`.`id` = ?) AND (`jobs`.`status` = ?)) AND (`jobs`.`namespace` = ?)) LIMIT ?",
         {BT::Text, BT::Int4, BT::Text, BT::Int8}, true},
    });
    // Index 3 is the metadata pattern, after status, queue and task_name. The text is wrapped in %
    // to match anywhere, and its underscore stays a LIKE wildcard, so "a_b" also finds "axb".
    auto listing = jobs_list_filtered_after_select_sql(SL, all, std::nullopt, 10);
    EXPECT_EQ(value_of<std::string>(listing.binds[3]), "%a_b%") << "the pattern is not escaped";
    // With no filter terms the limit is binds[0] and the offset binds[1]. Each is clamped by
    // itself, and a limit of 0 gives an empty page.
    auto negative = jobs_list_filtered_select_sql(PG, {}, -3, -4);
    EXPECT_EQ(value_of<std::int64_t>(negative.binds[0]), 0);
    EXPECT_EQ(value_of<std::int64_t>(negative.binds[1]), 0);
}

// The archive list follows the narrower jobs list but ends at namespace, without has_deps and
// debounce_key.
#define KESTRO_A21                                                                                              \
    {"id", "queue", "task_name", "status", "priority", "created_at", "scheduled_at", "started_at",              \
     "completed_at", "retry_count", "max_retries", "error", "timeout_ms", "unique_key", "progress", "metadata", \
     "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace"}
// The shed column is missing here on purpose of the comparison: the automatic retry select filters
// on it without returning it.
#define KESTRO_DL16                                                                                             \
    {"id", "original_job_id", "queue", "task_name", "error", "retry_count",                                      \
     "failed_at", "metadata", "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms", "namespace",    \
     "dlq_retry_count", "origin_job_id"}

// The two cursor listings put their terms in opposite orders. The archive binds the namespace
// before the position, giving Text, Int8, Int8, Text, Int8, while the dead letters bind it after,
// giving Int8, Int8, Text, Text, Int8. The archive also has two sort keys: pages by offset sort on
// created_at, pages by cursor on completed_at, so a cursor must be built from completed_at.
TEST(StmtJobsGolden, ComposedListingsOfTheOtherTables) {
    const std::string A21p = list(PG, "archived_jobs", KESTRO_A21);
    const std::string A21s = list(SL, "archived_jobs", KESTRO_A21);
    const std::string DL16s = list(SL, "dead_letter", KESTRO_DL16);
    const std::string DL16p = list(PG, "dead_letter", KESTRO_DL16);
    const std::string STEPSp = list(PG, "job_steps", {"id", "job_id", "namespace", "step_key", "seq", "kind", "result",
                                                      "result_len", "wake_at", "created_at"});
    const std::string LOGSs = list(SL, "task_logs", {"id", "job_id", "task_name", "level", "message", "extra",
                                                     "logged_at", "namespace"});
    // For automatic retry the cutoff is inclusive and the ceiling is not: a ceiling of 2 admits
    // entries retried 0 or 1 times. An empty queue list selects nothing rather than all queues,
    // and the oldest failures come first. The log statistics cover the whole topic without a
    // cursor, and with one only the messages whose id is greater than it.
    check({
        {"archive no filter pg", archived_list_filtered_select_sql(PG, {}, 10, 0),
         "SELECT " + A21p + R"( FROM "archived_jobs" ORDER BY "archived_jobs"."created_at" DESC LIMIT $1 OFFSET $2)",
         {BT::Int8, BT::Int8}, true},
        {"archive status and ns sqlite",
         archived_list_filtered_select_sql(SL, {.status = JobStatus::Dead, .namespace_ = kNs}, 10, 0),
         "SELECT " + A21s +
             " FROM `archived_jobs` WHERE ((`archived_jobs`.`status` = ?) AND (`archived_jobs`.`namespace` = ?)) ORDER BY "
             "`archived_jobs`.`created_at` DESC LIMIT ? OFFSET ?",
         {BT::Int4, BT::Text, BT::Int8, BT::Int8}, true},
        {"list archived after sqlite", archived_list_after_select_sql(SL, kNs, KeysetPosition{3, "i"}, 10),
         "SELECT " + A21s +
             " FROM `archived_jobs` WHERE ((`archived_jobs`.`namespace` = ?) AND ((`archived_jobs`.`completed_at` < ?) OR "
             "((`archived_jobs`.`completed_at` = ?) AND (`archived_jobs`.`id` < ?)))) ORDER BY "
             "`archived_jobs`.`completed_at` DESC, `archived_jobs`.`id` DESC LIMIT ?",
         {BT::Text, BT::Int8, BT::Int8, BT::Text, BT::Int8}, true},
        {"dead letters after: keyset before namespace", dead_letters_after_select_sql(SL, KeysetPosition{3, "i"}, kNs, 10),
         "SELECT " + DL16s +
             " FROM `dead_letter` WHERE (((`dead_letter`.`failed_at` < ?) OR ((`dead_letter`.`failed_at` = ?) AND "
             "(`dead_letter`.`id` < ?))) AND (`dead_letter`.`namespace` = ?)) ORDER BY `dead_letter`.`failed_at` DESC, "
             "`dead_letter`.`id` DESC LIMIT ?",
         {BT::Int8, BT::Int8, BT::Text, BT::Text, BT::Int8}, true},
        {"auto retry sqlite empty queues", dlq_auto_retry_candidates_select_sql(SL, {.cutoff = 1, .ceiling = 2, .limit = 5}),
         "SELECT " + DL16s +
             " FROM `dead_letter` WHERE (((((`dead_letter`.`failed_at` <= ?) AND (`dead_letter`.`dlq_retry_count` < ?)) "
             "AND (1=0)) AND (`dead_letter`.`shed` = ?)) AND (`dead_letter`.`namespace` IS NULL)) ORDER BY "
             "`dead_letter`.`failed_at` ASC LIMIT ?",
         {BT::Int8, BT::Int4, BT::Bool, BT::Int8}, true},
        {"auto retry pg ns", dlq_auto_retry_candidates_select_sql(PG, {.cutoff = 1, .ceiling = 2, .queues = {"q"}, .namespace_ = kNs, .limit = 5}),
         "SELECT " + DL16p +
             R"( FROM "dead_letter" WHERE ((((("dead_letter"."failed_at" <= $1) AND ("dead_letter"."dlq_retry_count" < $2)) AND ("dead_letter"."queue" = ANY($3))) AND ("dead_letter"."shed" = $4)) AND ("dead_letter"."namespace" = $5)) ORDER BY "dead_letter"."failed_at" ASC LIMIT $6)",
         {BT::Int8, BT::Int4, BT::TextArray, BT::Bool, BT::Text, BT::Int8}, true},
        {"load steps pg ns", job_steps_load_select_sql(PG, "j", kNs),
         "SELECT " + STEPSp +
             R"( FROM "job_steps" WHERE (("job_steps"."job_id" = $1) AND ("job_steps"."namespace" = $2)) ORDER BY "job_steps"."seq" ASC)",
         {BT::Text, BT::Text}, true},
        {"query logs sqlite", task_logs_query_select_sql(SL, {.since = 1, .task_name = "t", .level = "info", .namespace_ = kNs, .limit = 5}),
         "SELECT " + LOGSs +
             " FROM `task_logs` WHERE ((((`task_logs`.`logged_at` >= ?) AND (`task_logs`.`task_name` = ?)) AND "
             "(`task_logs`.`level` = ?)) AND (`task_logs`.`namespace` = ?)) ORDER BY `task_logs`.`logged_at` DESC LIMIT ?",
         {BT::Int8, BT::Text, BT::Text, BT::Text, BT::Int8}, true},
        {"log stats without cursor pg", topic_log_stats_select_sql(PG, "t", std::nullopt),
         R"(SELECT COUNT(*), min("topic_messages"."created_at") FROM "topic_messages" WHERE ("topic_messages"."topic" = $1) LIMIT $2)",
         {BT::Text, BT::Int8}, true},
        {"log stats with cursor sqlite", topic_log_stats_select_sql(SL, "t", "m"),
         "SELECT COUNT(*), min(`topic_messages`.`created_at`) FROM `topic_messages` WHERE ((`topic_messages`.`topic` = ?) "
         "AND (`topic_messages`.`id` > ?)) LIMIT ?",
         {BT::Text, BT::Text, BT::Int8}, true},
    });
    // OFFSET follows LIMIT in the text, so the last bind is the offset, here -1 clamped to 0.
    auto by_task = dead_letters_by_task_select_sql(SL, "t", kNone, 10, -1);
    EXPECT_EQ(value_of<std::int64_t>(by_task.binds.back()), 0) << "a negative offset is bound as 0";
}

}  // namespace jobs_golden
}  // namespace kestro::sql
