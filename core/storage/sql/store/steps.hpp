/*
 * Keeps a job's progress as numbered rows, so a later attempt can read back what earlier ones
 * finished. load_steps reads the rows; the two commit functions each add one, in a write
 * transaction that starts with claim_guard. They then look at the requested position: a row there
 * is the same step again or a divergence, and only an empty position goes on to the checks and the
 * insert. A run step leaves the job alone, while a sleep step also drops the execution claim and
 * sets the job Pending until its wake time.
 */
#pragma once
// The durable step store: steps are committed at the next free position, under the execution claim,
// within the step limits; a repeat of a stored step is recognised and writes nothing. Shared by both SQL stores.
#include <fmt/format.h>

#include "core/storage/sql/columns/job_steps.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/step_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/fence.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sql_store {

namespace steps_detail {


inline QueueError divergence(const StepCommitRequest& step, std::string expected, std::string found) {
    return QueueError::StepDivergence{step.job_id, std::move(expected), std::move(found), step.seq};
}

// Because positions have no gaps, the number of stored steps is also the next free position. No
// row from the count reads as 0.
template <class C>
Result<std::int64_t> step_count(C& c, const std::string& job_id) {
    auto n = query_one(c, sql::job_steps_count_sql(dialect_of(c), job_id), sql::read_count_cell);
    if (!n) return error_of(std::move(n).error());
    return n->value_or(0);
}

// Steps fill positions 0, 1, 2, ... and a key is used once per job.
template <class C>
Status check_step_position(C& c, const StepCommitRequest& step, std::int64_t count) {
    // The key is looked up before the position is compared, so a reused key is reported as such,
    // with the place it holds, even when the position is wrong too.
    auto at = query_one(c, sql::job_steps_seq_by_key_select_sql(dialect_of(c), step.job_id, step.step_key), sql::read_i32_cell);
    if (!at) return error_of(std::move(at).error());
    if (*at)
        return fail(divergence(step, "an unused step key",
                               fmt::format("'{}', already committed at position {}", step.step_key, **at)));
    if (step.seq != count)
        return fail(divergence(step, fmt::format("position {}", count), fmt::format("position {}", step.seq)));
    return {};
}

inline Status check_step_count(std::int64_t count, const StepCommitRequest& step, const StepLimits& limits) {
    // The limit is inclusive: with a limit of 100, a count of 99 gives 100 and passes, a count of
    // 100 gives 101 and fails.
    const auto next = static_cast<std::uint64_t>(count) + 1;
    if (next > limits.step_count())
        return fail(QueueError::StepLimitExceeded{step.step_key, "step count", next, limits.step_count()});
    return {};
}

// Callers pass as ns what claim_guard returned, not their own argument. A missing result is stored
// with size 0, and wake_at is set for sleep steps only.
template <class C>
Status insert_step_row(C& c, const StepCommitRequest& step, const Namespace& ns,
                       std::optional<std::int64_t> wake_at) {
    sql::JobStepRow row{uuid_v7(),
                        step.job_id,
                        ns,
                        step.step_key,
                        step.seq,
                        std::string(step_kind_name(step.kind)),
                        step.result,
                        static_cast<std::int32_t>(step.result ? step.result->size() : 0),
                        wake_at,
                        now_ms()};
    KESTRO_TRY(exec(c, sql::job_steps_insert_row_sql(dialect_of(c), row)));
    return {};
}

// A missing result and an empty one count as equal, so a repeat is not refused over that
// difference; an empty against a non-empty one differs without comparing bytes.
inline bool same_result(const std::optional<Bytes>& a, const std::optional<Bytes>& b) {
    const bool a_empty = !a || a->empty();
    const bool b_empty = !b || b->empty();
    if (a_empty || b_empty) return a_empty == b_empty;
    return *a == *b;
}

}  // namespace steps_detail
using namespace steps_detail;

template <class Store>
Result<std::vector<StepRecord>> load_steps(Store& store, const std::string& job_id, const Namespace& ns) {
    return with_conn(store, [&](auto& c) -> Result<std::vector<StepRecord>> {
        auto rows = query_as(c, sql::job_steps_load_select_sql(dialect_of(c), job_id, ns), sql::read_job_step_row);
        if (!rows) return error_of(std::move(rows).error());
        std::vector<StepRecord> out;
        for (auto& r : *rows)
            out.push_back(StepRecord{std::move(r.job_id), r.seq, std::move(r.step_key),
                                     r.kind == "sleep" ? StepKind::Sleep : StepKind::Run, std::move(r.result),
                                     r.wake_at, r.created_at});
        return out;
    });
}

// Returns true when the step was already stored with the same result, false when this call wrote
// it.
template <class Store>
Result<bool> commit_run_step(Store& store, const StepCommitRequest& step, const std::string& owner,
                                            std::int32_t attempt, std::optional<std::int64_t> epoch,
                                            const StepLimits& limits, const Namespace& ns) {
    // Checked before a connection is taken, so an oversized result never opens a transaction; a
    // length equal to the limit passes.
    const std::uint64_t length = step.result ? step.result->size() : 0;
    if (length > limits.step_bytes())
        return fail(QueueError::StepLimitExceeded{step.step_key, "step bytes", length, limits.step_bytes()});
    return in_write(store, [&](auto& c) -> Result<bool> {
        auto job_ns = claim_guard(c, step.job_id, owner, attempt, epoch, ns, true);
        if (!job_ns) return error_of(std::move(job_ns).error());
        // The stored row is looked up before any count or total check, so a repeat succeeds on a
        // full job: with a limit of 3 and steps 0 to 2 stored, repeating 2 returns true, where
        // check_step_count would refuse 4 > 3.
        auto stored = query_one(c, sql::job_steps_result_at_seq_select_sql(dialect_of(c), step.job_id, step.seq),
                                sql::read_step_run_result);
        if (!stored) return error_of(std::move(stored).error());
        if (*stored) {
            const auto& s = **stored;
            if (s.step_key == step.step_key && s.kind == "run") {
                if (same_result(s.result, step.result)) return true;
                return error_of(divergence(step, fmt::format("the stored result of '{}'", step.step_key),
                                           "a different result for the same step"));
            }
            return error_of(divergence(step, fmt::format("a {} step '{}'", s.kind, s.step_key),
                                       fmt::format("a run step '{}'", step.step_key)));
        }
        auto count = step_count(c, step.job_id);
        if (!count) return error_of(std::move(count).error());
        auto bytes = query_one(c, sql::job_steps_result_bytes_select_sql(dialect_of(c), step.job_id), sql::read_optional_i64_cell);
        if (!bytes) return error_of(std::move(bytes).error());
        // No row and a NULL cell both become 0, and a negative sum is raised to 0 before the cast,
        // which would turn it into a huge unsigned number.
        const auto stored_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes->value_or(std::nullopt).value_or(0), 0));
        KESTRO_TRY(check_step_position(c, step, *count));
        KESTRO_TRY(check_step_count(*count, step, limits));
        if (stored_bytes + length > limits.total_bytes())
            return error_of(
                QueueError::StepLimitExceeded{step.step_key, "total bytes", stored_bytes + length, limits.total_bytes()});
        KESTRO_TRY(insert_step_row(c, step, *job_ns, std::nullopt));
        return false;
    });
}

// Unlike a run step, this ends the attempt's hold on the job, on a repeat as well as on a first
// commit. The result says whether the step was already stored, and which wake time holds.
template <class Store>
Result<SleepCommit> commit_sleep_step(Store& store, const StepCommitRequest& step, const std::string& owner,
                                                     std::int32_t attempt, std::optional<std::int64_t> epoch,
                                                     std::int64_t wake_at, const StepLimits& limits, const Namespace& ns) {
    return in_write(store, [&](auto& c) -> Result<SleepCommit> {
        auto job_ns = claim_guard(c, step.job_id, owner, attempt, epoch, ns, true);
        if (!job_ns) return error_of(std::move(job_ns).error());
        auto stored = query_one(c, sql::job_steps_wake_at_seq_select_sql(dialect_of(c), step.job_id, step.seq),
                                sql::read_step_sleep_wake);
        if (!stored) return error_of(std::move(stored).error());
        SleepCommit out{false, wake_at};
        if (*stored) {
            const auto& s = **stored;
            if (s.step_key != step.step_key || s.kind != "sleep")
                return error_of(divergence(step, fmt::format("a {} step '{}'", s.kind, s.step_key),
                                           fmt::format("a sleep step '{}'", step.step_key)));
            if (!s.wake_at)
                return error_of(divergence(step, "a sleep step with a deadline", fmt::format("'{}' with none", step.step_key)));
            // A repeated sleep never moves its deadline.
            out = SleepCommit{true, *s.wake_at};
        } else {
            auto count = step_count(c, step.job_id);
            if (!count) return error_of(std::move(count).error());
            KESTRO_TRY(check_step_position(c, step, *count));
            KESTRO_TRY(check_step_count(*count, step, limits));
            KESTRO_TRY(insert_step_row(c, step, *job_ns, wake_at));
        }
        // The claim goes in the same transaction that makes the job Pending, so no other
        // connection sees a parked job that still has its claim.
        KESTRO_TRY(exec(c, sql::execution_claims_delete_by_job_sql(dialect_of(c), step.job_id)));
        // out.wake_at is the stored deadline on a repeat: first set to 5000 and asked again with
        // 8000, the job is still parked until 5000. The update expects a Running job; no row
        // changed means it has left that state, and the call fails.
        auto parked = exec(c, sql::jobs_update_state_sql(dialect_of(c), JobStatus::Pending, out.wake_at, std::nullopt,
                                                         std::nullopt, std::nullopt, step.job_id, JobStatus::Running));
        if (!parked) return error_of(std::move(parked).error());
        if (*parked == 0) return error_of(QueueError::ExecutionClaimLost{step.job_id});
        return out;
    });
}

}  // namespace kestro::sql_store
