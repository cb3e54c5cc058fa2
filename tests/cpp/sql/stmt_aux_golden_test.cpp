// Exact texts, bind types and cacheability of the archive, dead-letter, dependency, claim, step,
// history, DELETE and raw statements, and of the fragments the composed statements are built from.
// PostgreSQL texts are written out; where the SQLite text differs only by quoting and placeholders it
// is derived from them, and written out wherever the list shapes differ.
#include <gtest/gtest.h>

#include <array>

#include "core/storage/sql/builder/debug_render.hpp"
#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/fragments/archived_jobs.hpp"
#include "core/storage/sql/fragments/dead_letter.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/fragments/list_predicates.hpp"
#include "core/storage/sql/fragments/logs_metrics_replays.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/dead_letter_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/history_selects.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"
#include "core/storage/sql/statements/step_selects.hpp"

namespace kestro::sql {
namespace aux_golden {

using BT = BindType;
constexpr auto PG = Dialect::Postgres;
constexpr auto LITE = Dialect::Sqlite;

// The SQLite form of a PostgreSQL text without list tests: backticks for double quotes, ? for $n.
std::string sqlite_form(const std::string& pg) {
    std::string out;
    // Works character by character without parsing SQL, so a double quote or $n inside a string
    // literal would be rewritten too.
    for (std::size_t i = 0; i < pg.size(); ++i) {
        if (pg[i] == '"') {
            out += '`';
        } else if (pg[i] == '$' && i + 1 < pg.size() && std::isdigit(static_cast<unsigned char>(pg[i + 1]))) {
            // All digits after the dollar sign are swallowed, so $12 becomes a single ?. The
            // number is lost, so a text that uses $2 twice cannot be converted: it would end up
            // with more markers than binds.
            out += '?';
            while (i + 1 < pg.size() && std::isdigit(static_cast<unsigned char>(pg[i + 1]))) ++i;
        } else {
            out += pg[i];
        }
    }
    return out;
}

// Keeps the placeholder order and drops the values. Tests that care about a bound value read it
// from the statement themselves.
std::vector<BT> types(const Statement& s) {
    std::vector<BT> out;
    for (const auto& b : s.binds) out.push_back(b.type);
    return out;
}

// A fragment on its own, as it writes itself inside a statement.
Statement fragment(Dialect d, const Expr& e) {
    // A new writer starts counting at $1, so a fragment's expected text does not depend on where a
    // full statement would place it.
    Writer w(d);
    e.write(w);
    // finish is called on the moved writer and hands over the statement, so w must not be used
    // after this.
    return std::move(w).finish();
}

struct Golden {
    std::string label;
    Statement got;
    std::string text;
    std::vector<BT> binds;
    // Cases written with four fields expect a cacheable statement. Those with a trailing false are
    // SQLite lists with one marker per item, or raw statements.
    bool cacheable = true;
};

// One case per dialect from a PostgreSQL text whose SQLite form differs only in quoting and markers.
template <class F>
void both(std::vector<Golden>& out, const std::string& label, F&& make, const std::string& pg, std::vector<BT> binds) {
    // make runs once for each dialect, and both results are held to the same bind types and to
    // cacheable being true. A statement whose SQLite form expands a list therefore does not fit
    // here and is added by hand.
    out.push_back({label + " pg", make(PG), pg, binds, true});
    out.push_back({label + " sqlite", make(LITE), sqlite_form(pg), binds, true});
}

void check(const std::vector<Golden>& cases) {
    for (const auto& c : cases) {
        // Adds the label to each failure inside the loop. The checks are non-fatal, so one wrong
        // case does not hide the ones after it.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.got.text, c.text);
        EXPECT_EQ(types(c.got), c.binds);
        EXPECT_EQ(c.got.cacheable, c.cacheable);
    }
}

// The 23 archive columns in select order. RowReader takes columns by position, so a change of
// order matters as much as a missing name. The sweep insert in RawStatements lists the same names
// in the same order, without table or quotes.
const std::string kA23 =
    R"("archived_jobs"."id", "archived_jobs"."queue", "archived_jobs"."task_name", "archived_jobs"."payload", )"
    R"("archived_jobs"."status", "archived_jobs"."priority", "archived_jobs"."created_at", )"
    R"("archived_jobs"."scheduled_at", "archived_jobs"."started_at", "archived_jobs"."completed_at", )"
    R"("archived_jobs"."retry_count", "archived_jobs"."max_retries", "archived_jobs"."result", "archived_jobs"."error", )"
    R"("archived_jobs"."timeout_ms", "archived_jobs"."unique_key", "archived_jobs"."progress", )"
    R"("archived_jobs"."metadata", "archived_jobs"."notes", "archived_jobs"."cancel_requested", )"
    R"("archived_jobs"."expires_at", "archived_jobs"."result_ttl_ms", "archived_jobs"."namespace")";

// The 18 columns of a dead-letter read. The table has further columns that other statements here
// use, such as topic, subscription_name and shed, and they are not part of this list.
const std::string kDL18 =
    R"("dead_letter"."id", "dead_letter"."original_job_id", "dead_letter"."queue", "dead_letter"."task_name", )"
    R"("dead_letter"."payload", "dead_letter"."error", "dead_letter"."retry_count", "dead_letter"."failed_at", )"
    R"("dead_letter"."metadata", "dead_letter"."notes", "dead_letter"."priority", "dead_letter"."max_retries", )"
    R"("dead_letter"."timeout_ms", "dead_letter"."result_ttl_ms", "dead_letter"."namespace", )"
    R"("dead_letter"."dlq_retry_count", "dead_letter"."origin_job_id", "dead_letter"."job_metadata")";

TEST(StmtAuxGolden, ArchiveSelects) {
    std::vector<Golden> g;
    // The limit is a bind as well, sent as Int8 after those of the WHERE clause, which is why a
    // lookup by one id has two parameters.
    both(g, "by id", [](Dialect d) { return archived_jobs_by_id_select_sql(d, "j"); },
         "SELECT " + kA23 + R"( FROM "archived_jobs" WHERE ("archived_jobs"."id" = $1) LIMIT $2)", {BT::Text, BT::Int8});
    // The caller passes just the cutoff 5. The statement adds the status as $1 and the limit as
    // $3, so the cutoff is $2. The comparison is strict: a job completed at exactly 5 is kept.
    both(g, "purge completed", [](Dialect d) { return archived_jobs_expired_ids_by_status_select_sql(d, 5); },
         R"(SELECT "archived_jobs"."id" FROM "archived_jobs" WHERE (("archived_jobs"."status" = $1) AND )"
         R"(("archived_jobs"."completed_at" < $2)) LIMIT $3)",
         {BT::Int4, BT::Int8, BT::Int8});
    // The namespace test is chained after the cutoff and takes $3, which moves the limit to $4.
    // Without a namespace the condition is left out altogether and rows of every namespace match.
    both(g, "purge completed in namespace",
         [](Dialect d) { return archived_jobs_expired_ids_by_status_select_sql(d, 5, "ns"); },
         R"(SELECT "archived_jobs"."id" FROM "archived_jobs" WHERE ((("archived_jobs"."status" = $1) AND )"
         R"(("archived_jobs"."completed_at" < $2)) AND ("archived_jobs"."namespace" = $3)) LIMIT $4)",
         {BT::Int4, BT::Int8, BT::Text, BT::Int8});
    // Covers rows without a time-to-live of their own, measured against a shared cutoff. Rows that
    // have one are the business of the own-ttl select below, and the NULL tests keep the two sets
    // apart.
    both(g, "no ttl count", [](Dialect d) { return archived_jobs_expired_count_no_ttl_sql(d, 5); },
         R"(SELECT COUNT(*) FROM "archived_jobs" WHERE (("archived_jobs"."result_ttl_ms" IS NULL) AND )"
         R"(("archived_jobs"."completed_at" < $1)))",
         {BT::Int8});
    both(g, "stats by queue and namespace",
         [](Dialect d) { return archived_jobs_status_counts_by_queue_namespace_sql(d, "q", "ns"); },
         R"(SELECT "archived_jobs"."status", count("archived_jobs"."id") FROM "archived_jobs" WHERE )"
         R"((("archived_jobs"."queue" = $1) AND ("archived_jobs"."namespace" = $2)) GROUP BY "archived_jobs"."status")",
         {BT::Text, BT::Text});
    // No filter and so no binds: one row for each pair of queue and status that occurs. A pair
    // without rows is missing from the result, not reported as zero.
    both(g, "stats all queues", [](Dialect d) { return archived_jobs_queue_status_counts_sql(d); },
         R"(SELECT "archived_jobs"."queue", "archived_jobs"."status", count("archived_jobs"."id") FROM "archived_jobs" )"
         R"(GROUP BY "archived_jobs"."queue", "archived_jobs"."status")",
         {});
    // The own time-to-live sum: numeric on PostgreSQL, where a bigint sum could overflow.
    g.push_back({"own ttl pg", archived_jobs_expired_ids_own_ttl_select_sql(PG, 9),
                 R"(SELECT "archived_jobs"."id" FROM "archived_jobs" WHERE ((("archived_jobs"."result_ttl_ms" IS NOT NULL) )"
                 R"(AND ("archived_jobs"."completed_at" IS NOT NULL)) AND ((CAST("archived_jobs"."completed_at" AS numeric) )"
                 R"(+ "archived_jobs"."result_ttl_ms") < $1)) LIMIT $2)",
                 {BT::Int8, BT::Int8}});
    // SQLite adds the two columns without a cast, so this text cannot be derived from the
    // PostgreSQL one. With the bound 9, a row completed at 5 with a time-to-live of 3 gives 8 and
    // is selected, while a sum of exactly 9 is not.
    g.push_back({"own ttl sqlite", archived_jobs_expired_ids_own_ttl_select_sql(LITE, 9),
                 "SELECT `archived_jobs`.`id` FROM `archived_jobs` WHERE (((`archived_jobs`.`result_ttl_ms` IS NOT NULL) "
                 "AND (`archived_jobs`.`completed_at` IS NOT NULL)) AND ((`archived_jobs`.`completed_at` + "
                 "`archived_jobs`.`result_ttl_ms`) < ?)) LIMIT ?",
                 {BT::Int8, BT::Int8}});
    // The dependency count in its three list shapes.
    g.push_back({"deps pg", archived_jobs_count_ids_not_status_sql(PG, {"a", "b"}),
                 R"(SELECT COUNT(*) FROM "archived_jobs" WHERE (("archived_jobs"."id" = ANY($1)) AND )"
                 R"(("archived_jobs"."status" != $2)))",
                 {BT::TextArray, BT::Int4}});
    // Two ids give two markers, and the status follows as the third bind. The text grows with the
    // list, so it is marked as not cacheable.
    g.push_back({"deps sqlite two", archived_jobs_count_ids_not_status_sql(LITE, {"a", "b"}),
                 "SELECT COUNT(*) FROM `archived_jobs` WHERE ((`archived_jobs`.`id` IN (?, ?)) AND "
                 "(`archived_jobs`.`status` != ?))",
                 {BT::Text, BT::Text, BT::Int4}, false});
    // An empty IN () is replaced by the constant 1=0, so the count is zero. The status test stays
    // and is still bound, and with no marker per id the text is fixed and cacheable.
    g.push_back({"deps sqlite empty", archived_jobs_count_ids_not_status_sql(LITE, {}),
                 "SELECT COUNT(*) FROM `archived_jobs` WHERE ((1=0) AND (`archived_jobs`.`status` != ?))", {BT::Int4}});
    check(g);
}

TEST(StmtAuxGolden, DeadLetterSelects) {
    std::vector<Golden> g;
    both(g, "retry read", [](Dialect d) { return dead_letter_by_id_select_sql(d, "x"); },
         "SELECT " + kDL18 + R"( FROM "dead_letter" WHERE ("dead_letter"."id" = $1) LIMIT $2)", {BT::Text, BT::Int8});
    // The namespace is an optional last argument. When given, it narrows the lookup, so an id that
    // exists in another namespace yields no row.
    both(g, "retry read in namespace", [](Dialect d) { return dead_letter_by_id_select_sql(d, "x", "ns"); },
         "SELECT " + kDL18 +
             R"( FROM "dead_letter" WHERE (("dead_letter"."id" = $1) AND ("dead_letter"."namespace" = $2)) LIMIT $3)",
         {BT::Text, BT::Text, BT::Int8});
    both(g, "purge dead", [](Dialect d) { return dead_letter_expired_ids_select_sql(d, 3); },
         R"(SELECT "dead_letter"."id" FROM "dead_letter" WHERE ("dead_letter"."failed_at" < $1) LIMIT $2)",
         {BT::Int8, BT::Int8});
    // The counterpart of the own-ttl count below: rows with a NULL time-to-live are judged by
    // failed_at against the shared cutoff.
    both(g, "no ttl ids", [](Dialect d) { return dead_letter_expired_ids_no_ttl_select_sql(d, 3); },
         R"(SELECT "dead_letter"."id" FROM "dead_letter" WHERE (("dead_letter"."result_ttl_ms" IS NULL) AND )"
         R"(("dead_letter"."failed_at" < $1)) LIMIT $2)",
         {BT::Int8, BT::Int8});
    // Without the IS NOT NULL test, dead letters that have no subscription name would form groups
    // of their own in the counts.
    both(g, "subscription counts", [](Dialect d) { return dead_letter_subscription_counts_select_sql(d); },
         R"(SELECT "dead_letter"."topic", "dead_letter"."subscription_name", count("dead_letter"."id") FROM )"
         R"("dead_letter" WHERE ("dead_letter"."subscription_name" IS NOT NULL) GROUP BY "dead_letter"."topic", )"
         R"("dead_letter"."subscription_name")",
         {});
    // Uses the same numeric cast as the archive select, so adding a large time-to-live cannot
    // overflow bigint. Unlike the archive, it has no NULL test on the timestamp. The cast keeps
    // this case out of both().
    g.push_back({"own ttl count pg", dead_letter_expired_count_own_ttl_sql(PG, 3),
                 R"(SELECT COUNT(*) FROM "dead_letter" WHERE (("dead_letter"."result_ttl_ms" IS NOT NULL) AND )"
                 R"(((CAST("dead_letter"."failed_at" AS numeric) + "dead_letter"."result_ttl_ms") < $1)))",
                 {BT::Int8}});
    check(g);
}

TEST(StmtAuxGolden, ClaimDependencyStepAndHistorySelects) {
    std::vector<Golden> g;
    // There is no limit, since a job may have several prerequisites and the caller gets one row
    // for each.
    both(g, "prerequisites", [](Dialect d) { return job_dependencies_prerequisites_select_sql(d, "j"); },
         R"(SELECT "job_dependencies"."depends_on_job_id" FROM "job_dependencies" WHERE )"
         R"(("job_dependencies"."job_id" = $1))",
         {BT::Text});
    // Worker and epoch are read in one row, so the pair belongs to the same claim. Two separate
    // reads could straddle a change of owner.
    both(g, "fence", [](Dialect d) { return execution_claims_fence_select_sql(d, "j"); },
         R"(SELECT "execution_claims"."worker_id", "execution_claims"."epoch" FROM "execution_claims" WHERE )"
         R"(("execution_claims"."job_id" = $1) LIMIT $2)",
         {BT::Text, BT::Int8});
    // An aggregate without GROUP BY returns one row even when the job has no steps, and sum is
    // then NULL, not 0. The count of steps below gives 0 in that case.
    both(g, "step bytes", [](Dialect d) { return job_steps_result_bytes_select_sql(d, "j"); },
         R"(SELECT sum("job_steps"."result_len") FROM "job_steps" WHERE ("job_steps"."job_id" = $1) LIMIT $2)",
         {BT::Text, BT::Int8});
    // The position is bound as Int4, while the limit after it is Int8. A swapped pair would leave
    // the text unchanged and show up only in the bind types.
    both(g, "step at position", [](Dialect d) { return job_steps_result_at_seq_select_sql(d, "j", 2); },
         R"(SELECT "job_steps"."step_key", "job_steps"."kind", "job_steps"."result" FROM "job_steps" WHERE )"
         R"((("job_steps"."job_id" = $1) AND ("job_steps"."seq" = $2)) LIMIT $3)",
         {BT::Text, BT::Int4, BT::Int8});
    both(g, "step count", [](Dialect d) { return job_steps_count_sql(d, "j"); },
         R"(SELECT COUNT(*) FROM "job_steps" WHERE ("job_steps"."job_id" = $1))", {BT::Text});
    // Attempts come back oldest first, whereas the replays below are ordered newest first. Neither
    // read has a limit.
    both(g, "errors of a job", [](Dialect d) { return job_errors_by_job_select_sql(d, "j"); },
         R"(SELECT "job_errors"."id", "job_errors"."job_id", "job_errors"."attempt", "job_errors"."error", )"
         R"("job_errors"."failed_at" FROM "job_errors" WHERE ("job_errors"."job_id" = $1) ORDER BY )"
         R"("job_errors"."attempt" ASC)",
         {BT::Text});
    both(g, "replays of a job", [](Dialect d) { return replay_history_by_original_select_sql(d, "j"); },
         R"(SELECT "replay_history"."id", "replay_history"."original_job_id", "replay_history"."replay_job_id", )"
         R"("replay_history"."replayed_at", "replay_history"."original_result", "replay_history"."replay_result", )"
         R"("replay_history"."original_error", "replay_history"."replay_error" FROM "replay_history" WHERE )"
         R"(("replay_history"."original_job_id" = $1) ORDER BY "replay_history"."replayed_at" DESC)",
         {BT::Text});
    // Selects ids in batches through the limit, while the metrics count below has no limit and
    // covers every match. Both use a strict comparison, so a row stamped exactly 4 has not expired
    // yet.
    both(g, "expired logs", [](Dialect d) { return task_logs_expired_ids_select_sql(d, 4); },
         R"(SELECT "task_logs"."id" FROM "task_logs" WHERE ("task_logs"."logged_at" < $1) LIMIT $2)",
         {BT::Int8, BT::Int8});
    both(g, "expired metrics count", [](Dialect d) { return task_metrics_expired_count_sql(d, 4); },
         R"(SELECT COUNT(*) FROM "task_metrics" WHERE ("task_metrics"."recorded_at" < $1))", {BT::Int8});
    // The list shapes of the claim reads; the orphan select keeps two spaces between WHERE and NOT.
    g.push_back({"claimed pg", execution_claims_claimed_ids_select_sql(PG, {"a"}),
                 R"(SELECT "execution_claims"."job_id" FROM "execution_claims" WHERE ("execution_claims"."job_id" = ANY($1)))",
                 {BT::TextArray}});
    // Even a single id is written as IN (?) and marked not cacheable. The flag follows the kind of
    // text, not the length of this particular list.
    g.push_back({"claimed sqlite one", execution_claims_claimed_ids_select_sql(LITE, {"a"}),
                 "SELECT `execution_claims`.`job_id` FROM `execution_claims` WHERE (`execution_claims`.`job_id` IN (?))",
                 {BT::Text}, false});
    // The worker list predicate brings its own second pair of parentheses, so NOT is followed by
    // two. The ListPredicates test shows the same predicate alone.
    g.push_back({"orphans pg", execution_claims_orphaned_select_sql(PG, {"w1", "w2"}),
                 R"(SELECT "execution_claims"."job_id", "execution_claims"."worker_id" FROM "execution_claims" WHERE  )"
                 R"(NOT (("execution_claims"."worker_id" = ANY($1))))",
                 {BT::TextArray}});
    g.push_back({"orphans sqlite two", execution_claims_orphaned_select_sql(LITE, {"w1", "w2"}),
                 "SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM `execution_claims` WHERE  "
                 "NOT ((`execution_claims`.`worker_id` IN (?, ?)))",
                 {BT::Text, BT::Text}, false});
    // With no worker ids the condition is NOT ((1=0)), which is true for every row, so an empty
    // list selects all claims. This is the opposite of a plain IN read, where an empty list
    // selects none.
    g.push_back({"orphans sqlite empty", execution_claims_orphaned_select_sql(LITE, {}),
                 "SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM `execution_claims` WHERE  "
                 "NOT ((1=0))",
                 {}});
    check(g);
}

TEST(StmtAuxGolden, Deletes) {
    std::vector<Golden> g;
    both(g, "dead letter by id", [](Dialect d) { return dead_letter_delete_by_id_sql(d, "x"); },
         R"(DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = $1))", {BT::Text});
    // A missing namespace adds no condition, so the text equals the plain delete by id and the row
    // goes whatever its namespace is.
    both(g, "delete_dead without namespace", [](Dialect d) { return dead_letter_delete_filtered_sql(d, "x", std::nullopt); },
         R"(DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = $1))", {BT::Text});
    both(g, "delete_dead with namespace", [](Dialect d) { return dead_letter_delete_filtered_sql(d, "x", "ns"); },
         R"(DELETE FROM "dead_letter" WHERE (("dead_letter"."id" = $1) AND ("dead_letter"."namespace" = $2)))",
         {BT::Text, BT::Text});
    both(g, "purge_dead_by_task in namespace", [](Dialect d) { return dead_letter_delete_by_task_sql(d, "t", "ns"); },
         R"(DELETE FROM "dead_letter" WHERE (("dead_letter"."task_name" = $1) AND ("dead_letter"."namespace" = $2)))",
         {BT::Text, BT::Text});
    both(g, "queue state", [](Dialect d) { return queue_state_delete_sql(d, "q"); },
         R"(DELETE FROM "queue_state" WHERE ("queue_state"."queue_name" = $1))", {BT::Text});
    both(g, "claims clear", [](Dialect d) { return execution_claims_clear_sql(d, "j"); },
         R"(DELETE FROM "execution_claims" WHERE ("execution_claims"."job_id" = $1))", {BT::Text});
    // An old claim is deleted unless its job still stands in jobs with the status bound as $2. A
    // claim whose job has no row there at all also passes NOT EXISTS and is removed. The caller
    // gives the cutoff 1, and the statement supplies the status.
    both(g, "stale claims", [](Dialect d) { return execution_claims_delete_stale_sql(d, 1); },
         R"(DELETE FROM "execution_claims" WHERE (("execution_claims"."claimed_at" < $1) AND (NOT EXISTS (SELECT 1 )"
         R"(FROM "jobs" WHERE (("jobs"."id" = "execution_claims"."job_id") AND ("jobs"."status" = $2))))))",
         {BT::Int8, BT::Int4});
    // The owner is part of the condition, so a caller that no longer holds the lock deletes
    // nothing and cannot remove the new holder's row.
    both(g, "lock release", [](Dialect d) { return distributed_locks_release_sql(d, "l", "o"); },
         R"(DELETE FROM "distributed_locks" WHERE (("distributed_locks"."lock_name" = $1) AND )"
         R"(("distributed_locks"."owner_id" = $2)))",
         {BT::Text, BT::Text});
    // The comparison includes equality: a lock that expires at exactly the given time counts as
    // expired. The purge statements above use a strict test instead.
    both(g, "expired locks", [](Dialect d) { return distributed_locks_delete_expired_sql(d, 1); },
         R"(DELETE FROM "distributed_locks" WHERE ("distributed_locks"."expires_at" <= $1))", {BT::Int8});
    both(g, "unsubscribe", [](Dialect d) { return topic_subscriptions_delete_sql(d, "t", "s"); },
         R"(DELETE FROM "topic_subscriptions" WHERE (("topic_subscriptions"."topic" = $1) AND )"
         R"(("topic_subscriptions"."subscription_name" = $2)))",
         {BT::Text, BT::Text});
    // This delete and the four after it test one text column each. By job id, the steps delete may
    // remove many rows.
    both(g, "settings", [](Dialect d) { return dashboard_settings_delete_sql(d, "k"); },
         R"(DELETE FROM "dashboard_settings" WHERE ("dashboard_settings"."key" = $1))", {BT::Text});
    both(g, "periodic", [](Dialect d) { return periodic_tasks_delete_sql(d, "p"); },
         R"(DELETE FROM "periodic_tasks" WHERE ("periodic_tasks"."name" = $1))", {BT::Text});
    both(g, "jobs", [](Dialect d) { return jobs_delete_by_id_sql(d, "j"); },
         R"(DELETE FROM "jobs" WHERE ("jobs"."id" = $1))", {BT::Text});
    both(g, "workers", [](Dialect d) { return workers_delete_sql(d, "w"); },
         R"(DELETE FROM "workers" WHERE ("workers"."worker_id" = $1))", {BT::Text});
    both(g, "steps", [](Dialect d) { return job_steps_delete_by_job_sql(d, "j"); },
         R"(DELETE FROM "job_steps" WHERE ("job_steps"."job_id" = $1))", {BT::Text});

    // List deletes: PostgreSQL one array per list, SQLite one marker per id and a constant when empty.
    g.push_back({"edges pg", job_dependencies_delete_by_jobs_sql(PG, {"a", "b"}),
                 R"(DELETE FROM "job_dependencies" WHERE (("job_dependencies"."job_id" = ANY($1)) OR )"
                 R"(("job_dependencies"."depends_on_job_id" = ANY($2))))",
                 {BT::TextArray, BT::TextArray}});
    // The ids go into both sides of the OR, so two ids need four markers and four binds. Plain ?
    // markers cannot refer back to an earlier bind.
    g.push_back({"edges sqlite two", job_dependencies_delete_by_jobs_sql(LITE, {"a", "b"}),
                 "DELETE FROM `job_dependencies` WHERE ((`job_dependencies`.`job_id` IN (?, ?)) OR "
                 "(`job_dependencies`.`depends_on_job_id` IN (?, ?)))",
                 {BT::Text, BT::Text, BT::Text, BT::Text}, false});
    // Both sides turn into 1=0, so an empty list deletes nothing and leaves no binds at all.
    g.push_back({"edges sqlite empty", job_dependencies_delete_by_jobs_sql(LITE, {}),
                 "DELETE FROM `job_dependencies` WHERE ((1=0) OR (1=0))", {}});
    g.push_back({"errors by ids sqlite empty", job_errors_delete_by_ids_sql(LITE, {}),
                 "DELETE FROM `job_errors` WHERE (1=0)", {}});
    // PostgreSQL needs no special case for an empty list: the text stays the same, the bound array
    // is empty, and = ANY of an empty array matches no row.
    g.push_back({"errors by ids pg", job_errors_delete_by_ids_sql(PG, {}),
                 R"(DELETE FROM "job_errors" WHERE ("job_errors"."id" = ANY($1)))", {BT::TextArray}});
    g.push_back({"archive by ids sqlite", archived_jobs_delete_by_ids_sql(LITE, {"a", "b", "c"}),
                 "DELETE FROM `archived_jobs` WHERE (`archived_jobs`.`id` IN (?, ?, ?))",
                 {BT::Text, BT::Text, BT::Text}, false});
    g.push_back({"deliveries pg", topic_deliveries_delete_by_messages_sql(PG, {"m"}),
                 R"(DELETE FROM "topic_deliveries" WHERE ("topic_deliveries"."message_id" = ANY($1)))", {BT::TextArray}});
    // Being in the list is not enough: the heartbeat must also be older than 5, so a listed worker
    // with a newer heartbeat keeps its row.
    g.push_back({"stale workers pg", workers_delete_stale_sql(PG, {"w"}, 5),
                 R"(DELETE FROM "workers" WHERE (("workers"."worker_id" = ANY($1)) AND ("workers"."last_heartbeat" < $2)))",
                 {BT::TextArray, BT::Int8}});
    // The constant replaces the list alone. The heartbeat test is still written and bound, so the
    // statement has one bind rather than two.
    g.push_back({"stale workers sqlite empty", workers_delete_stale_sql(LITE, {}, 5),
                 "DELETE FROM `workers` WHERE ((1=0) AND (`workers`.`last_heartbeat` < ?))", {BT::Int8}});
    // The NULL test keeps subscriptions that have no owner out of the delete, and the created_at
    // test spares rows from time 5 onwards even if their owner is not in the list.
    g.push_back({"orphaned subscriptions pg", topic_subscriptions_delete_orphaned_sql(PG, {"w"}, 5),
                 R"(DELETE FROM "topic_subscriptions" WHERE ((("topic_subscriptions"."owner_worker_id" IS NOT NULL) AND )"
                 R"(("topic_subscriptions"."owner_worker_id" != ALL($1))) AND ("topic_subscriptions"."created_at" < $2)))",
                 {BT::TextArray, BT::Int8}});
    // The empty list has the opposite effect of an empty IN: 1=1 is true, so every owned
    // subscription created before 5 is deleted. Callers must not pass an empty list to mean that
    // nothing should go.
    g.push_back({"orphaned subscriptions sqlite empty", topic_subscriptions_delete_orphaned_sql(LITE, {}, 5),
                 "DELETE FROM `topic_subscriptions` WHERE (((`topic_subscriptions`.`owner_worker_id` IS NOT NULL) AND "
                 "(1=1)) AND (`topic_subscriptions`.`created_at` < ?))",
                 {BT::Int8}});
    // The two worker ids are bound before the cutoff, so the Int8 comes third. Here a subscription
    // stays when its owner is w1 or w2.
    g.push_back({"orphaned subscriptions sqlite two", topic_subscriptions_delete_orphaned_sql(LITE, {"w1", "w2"}, 5),
                 "DELETE FROM `topic_subscriptions` WHERE (((`topic_subscriptions`.`owner_worker_id` IS NOT NULL) AND "
                 "(`topic_subscriptions`.`owner_worker_id` NOT IN (?, ?))) AND (`topic_subscriptions`.`created_at` < ?))",
                 {BT::Text, BT::Text, BT::Int8}, false});
    check(g);

    // Both lists of the edge delete carry the ids, in order.
    auto edges = job_dependencies_delete_by_jobs_sql(LITE, {"a", "b"});
    // check compares bind types, and a wrong order such as a, a, b, b would have the same four
    // text types. The values are therefore read out here.
    std::vector<std::string> bound;
    for (const auto& b : edges.binds) bound.push_back(std::get<std::string>(*b.value));
    EXPECT_EQ(bound, (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(StmtAuxGolden, ListPredicates) {
    // A list this long shows that the PostgreSQL text does not grow: 1000 ids still make a single
    // $1.
    const IdList many(1000, "x");
    // Status lists follow the same rules with Int4Array on PostgreSQL and one Int4 for each value
    // on SQLite. Repeated ids are not removed: a, b, a gives three markers and three binds. The
    // doubly grouped predicate keeps its extra parentheses in the empty form too.
    std::vector<Golden> g = {
        {"pg empty", fragment(PG, jobs_id_in_sql({})), R"(("jobs"."id" = ANY($1)))", {BT::TextArray}},
        {"pg one", fragment(PG, jobs_id_in_sql({"a"})), R"(("jobs"."id" = ANY($1)))", {BT::TextArray}},
        {"pg many", fragment(PG, jobs_id_in_sql(many)), R"(("jobs"."id" = ANY($1)))", {BT::TextArray}},
        {"pg statuses", fragment(PG, jobs_status_in_sql({0, 1})), R"(("jobs"."status" = ANY($1)))", {BT::Int4Array}},
        {"pg not in", fragment(PG, topic_subscriptions_owner_worker_id_not_in_sql({})),
         R"(("topic_subscriptions"."owner_worker_id" != ALL($1)))", {BT::TextArray}},
        {"pg doubly grouped", fragment(PG, execution_claims_worker_id_in_sql({"w"})),
         R"((("execution_claims"."worker_id" = ANY($1))))", {BT::TextArray}},
        {"sqlite empty", fragment(LITE, dead_letter_queue_in_sql({})), "(1=0)", {}},
        {"sqlite empty not in", fragment(LITE, topic_subscriptions_owner_worker_id_not_in_sql({})), "(1=1)", {}},
        {"sqlite empty doubly grouped", fragment(LITE, execution_claims_worker_id_in_sql({})), "((1=0))", {}},
        {"sqlite one", fragment(LITE, task_logs_where_job_id_in_sql({"a"})), "(`task_logs`.`job_id` IN (?))",
         {BT::Text}, false},
        {"sqlite three", fragment(LITE, replay_history_where_original_job_id_in_sql({"a", "b", "a"})),
         "(`replay_history`.`original_job_id` IN (?, ?, ?))", {BT::Text, BT::Text, BT::Text}, false},
        {"sqlite statuses", fragment(LITE, jobs_status_in_sql({0, 1})), "(`jobs`.`status` IN (?, ?))",
         {BT::Int4, BT::Int4}, false},
        {"sqlite not in", fragment(LITE, topic_subscriptions_owner_worker_id_not_in_sql({"w"})),
         "(`topic_subscriptions`.`owner_worker_id` NOT IN (?))", {BT::Text}, false},
    };
    check(g);
    // The case table sees just one TextArray bind, so the array is opened here to make sure that
    // none of the 1000 ids was dropped.
    EXPECT_EQ(std::get<std::vector<std::string>>(*fragment(PG, jobs_id_in_sql(many)).binds[0].value).size(), 1000u);
}

TEST(StmtAuxGolden, Fragments) {
    std::vector<Golden> g;
    // The expression is built once and rendered for each dialect, so it must not fix quoting or
    // marker style while it is being built. As with both(), this suits fragments without lists.
    auto frag = [&](const std::string& label, const Expr& e, const std::string& pg, std::vector<BT> binds) {
        g.push_back({label + " pg", fragment(PG, e), pg, binds});
        g.push_back({label + " sqlite", fragment(LITE, e), sqlite_form(pg), binds});
    };
    // Selects what follows the position (7, "id") in descending order. A row with failed_at 6
    // passes with any id, a row with 7 needs an id below "id", and the position row itself is
    // excluded. The value 7 is written twice and so bound twice, as $1 and $2.
    frag("dead letter keyset", dead_letter_keyset_after(7, "id"),
         R"((("dead_letter"."failed_at" < $1) OR (("dead_letter"."failed_at" = $2) AND ("dead_letter"."id" < $3))))",
         {BT::Int8, BT::Int8, BT::Text});
    // Auto-retry with its namespace chained after it: the namespace takes the fifth parameter.
    auto retry = and_(dead_letter_auto_retry_filter(1, 3, {"q"}, false), dead_letter_in_namespace("ns"));
    // The arguments 1, 3, the queue list and false take $1 to $4 in the order they are written.
    // Each added condition wraps the earlier ones on the left, which explains the five opening
    // parentheses at the start.
    g.push_back({"auto retry in namespace pg", fragment(PG, retry),
                 R"(((((("dead_letter"."failed_at" <= $1) AND ("dead_letter"."dlq_retry_count" < $2)) AND )"
                 R"(("dead_letter"."queue" = ANY($3))) AND ("dead_letter"."shed" = $4)) AND ("dead_letter"."namespace" = $5)))",
                 {BT::Int8, BT::Int4, BT::TextArray, BT::Bool, BT::Text}});
    // One queue gives one marker, so the bind count matches PostgreSQL, but the type is Text
    // instead of TextArray and the text is not cacheable because of the list.
    g.push_back({"auto retry in namespace sqlite", fragment(LITE, retry),
                 "(((((`dead_letter`.`failed_at` <= ?) AND (`dead_letter`.`dlq_retry_count` < ?)) AND "
                 "(`dead_letter`.`queue` IN (?))) AND (`dead_letter`.`shed` = ?)) AND (`dead_letter`.`namespace` = ?))",
                 {BT::Int8, BT::Int4, BT::Text, BT::Bool, BT::Text}, false});
    // The same paging rule on completed_at. Rows where it is NULL pass neither side of the OR, so
    // unfinished entries do not appear on later pages.
    frag("archive completed keyset", archived_jobs_completed_keyset_after(7, "id"),
         R"((("archived_jobs"."completed_at" < $1) OR (("archived_jobs"."completed_at" = $2) AND )"
         R"(("archived_jobs"."id" < $3))))",
         {BT::Int8, BT::Int8, BT::Text});
    // The pattern is bound exactly as given, so the wildcards have to come from the caller. The
    // fragment does not add percent signs of its own.
    frag("archive search", and_(archived_jobs_metadata_like("%a%"), archived_jobs_created_until(3)),
         R"((("archived_jobs"."metadata" LIKE $1) AND ("archived_jobs"."created_at" <= $2)))", {BT::Text, BT::Int8});
    // Conditions are joined in the order listed and nest to the left, so putting one more at the
    // end leaves the numbers of the earlier parameters unchanged.
    frag("query_task_logs chain",
         *all_of({task_logs_logged_since(1), task_logs_by_task("t"), task_logs_in_namespace("ns")}),
         R"(((("task_logs"."logged_at" >= $1) AND ("task_logs"."task_name" = $2)) AND ("task_logs"."namespace" = $3)))",
         {BT::Int8, BT::Text, BT::Text});
    // The lower bound is inclusive, while the expired count uses a strict less-than. For the same
    // time value a metric therefore falls on one side or the other, not on both.
    frag("metrics since", task_metrics_recorded_since(1), R"(("task_metrics"."recorded_at" >= $1))", {BT::Int8});
    frag("steps by key", job_steps_job_key_eq("j", "k"),
         R"((("job_steps"."job_id" = $1) AND ("job_steps"."step_key" = $2)))", {BT::Text, BT::Text});
    frag("reclaim", execution_claims_job_worker_eq("j", "w"),
         R"((("execution_claims"."job_id" = $1) AND ("execution_claims"."worker_id" = $2)))", {BT::Text, BT::Text});
    // This is the same OR of two lists that the edge delete uses as its condition, checked here
    // without the DELETE around it.
    g.push_back({"edges sqlite", fragment(LITE, job_dependencies_touching_jobs({"a", "b"})),
                 "((`job_dependencies`.`job_id` IN (?, ?)) OR (`job_dependencies`.`depends_on_job_id` IN (?, ?)))",
                 {BT::Text, BT::Text, BT::Text, BT::Text}, false});
    check(g);
}

TEST(StmtAuxGolden, RawStatements) {
    // The statuses are written into the raw text as the literals 2, 4 and 5 in array order, not as
    // binds. A change to the enum's numbers would change the SQL and show up here.
    constexpr std::array kFinished = {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled};
    // The one list serves as both the insert columns and the select columns. INSERT ... SELECT
    // pairs them by position, so differing orders would put values into the wrong archive columns.
    const std::string cols =
        "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, completed_at, "
        "retry_count, max_retries, result, error, timeout_ms, unique_key, progress, metadata, notes, cancel_requested, "
        "expires_at, result_ttl_ms, namespace";
    // Sweep insert and sweep delete share one condition, so rows copied to the archive are the
    // rows the delete then targets. An id already archived is skipped, through ON CONFLICT DO
    // NOTHING or INSERT OR IGNORE. With no statuses the list is IN (NULL), which is true for no
    // row, so nothing is deleted. SQLite uses the numbered marker ?1 here, which is why
    // sqlite_form is not applied.
    std::vector<Golden> g = {
        {"sweep delete pg", archive_sweep_delete_raw_sql(PG, kFinished, 1),
         "DELETE FROM jobs WHERE status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at < $1", {BT::Int8},
         false},
        {"sweep delete sqlite", archive_sweep_delete_raw_sql(LITE, kFinished, 1),
         "DELETE FROM jobs WHERE status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at < ?1", {BT::Int8},
         false},
        {"sweep insert pg", archive_sweep_insert_raw_sql(PG, kFinished, 1),
         "INSERT INTO archived_jobs (" + cols + ") SELECT " + cols +
             " FROM jobs WHERE status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at < $1 ON CONFLICT (id) "
             "DO NOTHING",
         {BT::Int8}, false},
        {"sweep insert sqlite", archive_sweep_insert_raw_sql(LITE, kFinished, 1),
         "INSERT OR IGNORE INTO archived_jobs (" + cols + ") SELECT " + cols +
             " FROM jobs WHERE status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at < ?1",
         {BT::Int8}, false},
        {"sweep without statuses", archive_sweep_delete_raw_sql(PG, {}, 1),
         "DELETE FROM jobs WHERE status IN (NULL) AND completed_at IS NOT NULL AND completed_at < $1", {BT::Int8}, false},
        {"bucket creation", rate_limits_create_raw_sql_pg("k", 10, 2, 3),
         "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ($1, $2, $2, $3, $4) ON "
         "CONFLICT (key) DO NOTHING",
         {BT::Text, BT::Float8, BT::Float8, BT::Int8}, false},
        {"advisory lock", advisory_xact_lock_raw_sql_pg(9), "SELECT pg_advisory_xact_lock($1)", {BT::Int8}, false},
        {"bucket lock", rate_limits_for_update_raw_sql_pg("k"),
         "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR UPDATE",
         {BT::Text}, false},
        {"lock row", distributed_locks_for_update_raw_sql_pg("l"),
         "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE lock_name = $1 FOR UPDATE "
         "SKIP LOCKED",
         {BT::Text}, false},
    };
    // Bucket creation writes $2 twice, for tokens and max_tokens, so five columns need four binds
    // and a new bucket starts full at 10. The bucket lock waits for a row held by another
    // transaction. The lock-row read has SKIP LOCKED and returns no row in that case, so an empty
    // result does not prove that the lock is missing.
    check(g);
}

}  // namespace aux_golden
}  // namespace kestro::sql

namespace kestro::sql {
namespace aux_golden {

// The diagnostic form names each bind's type and length and never its value.
TEST(StmtAuxGolden, DebugRenderingHidesBindValues) {
    // The two values are 9 and 6 bytes long, so their lengths can be told apart in the output, and
    // neither string may appear in it.
    auto s = dead_letter_delete_filtered_sql(Dialect::Postgres, "secret-id", "tenant");
    EXPECT_EQ(debug_render(s),
              R"(DELETE FROM "dead_letter" WHERE (("dead_letter"."id" = $1) AND ("dead_letter"."namespace" = $2)) )"
              "[text 9 bytes, text 6 bytes]");
    // The text X is not valid SQL and need not be, since rendering only appends the bind list. A
    // NULL is shown as null without a length, and the array gives the total bytes of its items:
    // "ab" and "c" make 3, not the item count 2.
    Statement mixed{"X", {text_or_null(std::nullopt), blob({1, 2, 3}), int8(7), Bind{BindType::TextArray, IdList{"ab", "c"}}}};
    EXPECT_EQ(debug_render(mixed), "X [text null, bytea 3 bytes, int8 8 bytes, text[] 3 bytes]");
}

}  // namespace aux_golden
}  // namespace kestro::sql
