/*
 * Pairs finished SQL text with its binds, listed in placeholder order, and leaves running it to
 * the caller. Statements for one dialect carry `$n` placeholders outright; those for both pick the
 * prefix or the conflict clause from the dialect. The two sweep builders share one condition, so
 * the copy and the delete select by the same test. Values travel as binds; status codes alone are
 * formatted into the text.
 */
#include "core/storage/sql/statements/raw_statements.hpp"

#include <fmt/format.h>

#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace {

// Serves as both the insert's target list and its select list, so each value lands in the column
// of the same name. A `jobs` column left out here is not copied, and the sweep's delete then
// removes it with the row.
constexpr std::string_view kArchiveColumns =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, completed_at, "
    "retry_count, max_retries, result, error, timeout_ms, unique_key, progress, metadata, notes, cancel_requested, "
    "expires_at, result_ttl_ms, namespace";

// The trailing false keeps the statement out of the cache; the claim below omits it and gets the
// default.
Statement fixed_text(std::string text, std::vector<Bind> binds) { return Statement{std::move(text), std::move(binds), false}; }

// The sweep's condition; `{}` is the status list and the cutoff placeholder is the dialect's first.
std::string sweep_condition(Dialect d, std::span<const JobStatus> statuses) {
    // The comparison is strict: with a cutoff of 1000 a job completed at 999 is swept and one
    // completed at 1000 stays. The cutoff must stay the first bind.
    return fmt::format("status IN ({}) AND completed_at IS NOT NULL AND completed_at < {}", status_code_list(statuses),
                       d == Dialect::Postgres ? "$1" : "?1");
}

}  // namespace

std::string status_code_list(std::span<const JobStatus> statuses) {
    if (statuses.empty()) return "NULL";
    std::string out;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(job_status_code(statuses[i]));
    }
    return out;
}

Statement rate_limits_for_update_raw_sql_pg(std::string key) {
    // The row stays locked until the transaction ends, so the new token count must be written in
    // that same transaction. A key without a bucket returns no row and locks nothing.
    return fixed_text("SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR UPDATE",
               {text(std::move(key))});
}

Statement distributed_locks_for_update_raw_sql_pg(std::string lock_name) {
    // SKIP LOCKED does not wait, so an empty result means either that the lock has no row or that
    // another transaction holds it.
    return fixed_text("SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE lock_name = $1 FOR "
               "UPDATE SKIP LOCKED",
               {text(std::move(lock_name))});
}

// Waits until the key is free. PostgreSQL releases it at commit or rollback, so there is no
// matching unlock.
Statement advisory_xact_lock_raw_sql_pg(std::int64_t key) { return fixed_text("SELECT pg_advisory_xact_lock($1)", {int8(key)}); }

Statement rate_limits_create_raw_sql_pg(std::string key, double size, double refill_rate, std::int64_t last_refill) {
    // A new bucket starts full. If the key exists already, its tokens are left untouched, so
    // concurrent creators cannot refill it.
    return fixed_text("INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ($1, $2, $2, $3, $4) "
               "ON CONFLICT (key) DO NOTHING",
               {text(std::move(key)), float8(size), float8(refill_rate), int8(last_refill)});
}

Statement distributed_locks_take_raw_sql(Dialect d, std::string lock_name, std::string owner_id, std::int64_t now,
                                         std::int64_t expires_at) {
    const char* p = d == Dialect::Postgres ? "$" : "?";
    // `now` is both the new acquired_at and the expiry test: at 100 a lease expiring at 100 is
    // taken over, one expiring at 101 is not. When that test fails the update is skipped and
    // RETURNING yields nothing.
    return fixed_text(
        fmt::format("INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES ({0}1, {0}2, "
                    "{0}3, {0}4) ON CONFLICT (lock_name) DO UPDATE SET owner_id = excluded.owner_id, acquired_at = "
                    "excluded.acquired_at, expires_at = excluded.expires_at WHERE distributed_locks.expires_at <= {0}3 "
                    "RETURNING owner_id",
                    p),
        {text(std::move(lock_name)), text(std::move(owner_id)), int8(now), int8(expires_at)});
}

Statement execution_claims_take_raw_sql(Dialect d, std::string job_id, std::string owner, std::int64_t claimed_at,
                                        std::int64_t epoch, std::int32_t attempt, std::int64_t started_at) {
    const char* p = d == Dialect::Postgres ? "$" : "?";
    // Cached, unlike the others here: a worker's every single take runs it.
    return Statement{
        fmt::format("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) SELECT {0}1, {0}2, {0}3, {0}4 "
                    "WHERE EXISTS (SELECT 1 FROM jobs WHERE id = {0}1 AND status = {1} AND retry_count = {0}5 AND "
                    "started_at = {0}6) ON CONFLICT (job_id) DO UPDATE SET worker_id = excluded.worker_id, claimed_at = "
                    "excluded.claimed_at, epoch = excluded.epoch WHERE execution_claims.worker_id = excluded.worker_id",
                    p, job_status_code(JobStatus::Running)),
        {text(std::move(job_id)), text(std::move(owner)), int8(claimed_at), int8(epoch), int4(attempt),
         int8(started_at)}};
}

Statement archive_sweep_insert_raw_sql(Dialect d, std::span<const JobStatus> statuses, std::int64_t cutoff) {
    const bool pg = d == Dialect::Postgres;
    // Each dialect gets its own way to skip an archived id; the archive keeps the row it already
    // has.
    return fixed_text(fmt::format("{} INTO archived_jobs ({}) SELECT {} FROM jobs WHERE {}{}",
                           pg ? "INSERT" : "INSERT OR IGNORE", kArchiveColumns, kArchiveColumns,
                           sweep_condition(d, statuses), pg ? " ON CONFLICT (id) DO NOTHING" : ""),
               {int8(cutoff)});
}

Statement archive_sweep_delete_raw_sql(Dialect d, std::span<const JobStatus> statuses, std::int64_t cutoff) {
    // Does not look at the archive, so it must run after the insert and with the same statuses and
    // cutoff; a wider condition would delete jobs never copied.
    return fixed_text(fmt::format("DELETE FROM jobs WHERE {}", sweep_condition(d, statuses)), {int8(cutoff)});
}

}  // namespace kestro::sql
