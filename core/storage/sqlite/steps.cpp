// Durable steps: commits accepted only under the committing attempt's execution claim, at the next
// free position or as an exact repeat of what is stored there, and within the step limits. A sleep
// parks its job until the wake time. Every refusal leaves the database as it was.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/model/job_status.hpp"
#include "core/storage/sql/columns/job_steps.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/step_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sqlite {

namespace {

constexpr auto kSqlite = sql::Dialect::Sqlite;
constexpr std::int32_t kMaxPosition = std::numeric_limits<std::int32_t>::max();

std::uint64_t step_bytes_limit(const StepLimits& l) { return std::min(l.step_bytes, StepLimits::kMaxStepBytes); }
std::uint64_t total_bytes_limit(const StepLimits& l) { return std::min(l.total_bytes, StepLimits::kMaxTotalBytes); }
std::uint64_t step_count_limit(const StepLimits& l) { return std::min(l.step_count, StepLimits::kMaxStepCount); }

// Stored positions are 32-bit; a larger one can hold no row and is refused by the position check.
std::int32_t position_of(std::uint32_t seq) { return static_cast<std::int32_t>(std::min<std::uint32_t>(seq, kMaxPosition)); }

std::unexpected<QueueError> divergence(const std::string& job_id, std::uint32_t seq, std::string expected,
                                       std::string found) {
    return error_of(QueueError::StepDivergence{job_id, std::move(expected), std::move(found), position_of(seq)});
}

std::size_t result_length(const std::optional<Bytes>& result) { return result ? result->size() : 0; }

// A NULL result and an absent or empty one are the same outcome.
bool same_result(const std::optional<Bytes>& stored, const std::optional<Bytes>& fresh) {
    static const Bytes empty;
    return (stored ? *stored : empty) == (fresh ? *fresh : empty);
}

Result<std::int64_t> step_count(SqliteConnection& c, const std::string& job_id) {
    auto count = query_one(c, sql::job_steps_count_sql(kSqlite, job_id), sql::read_count_cell);
    if (!count) return error_of(std::move(count).error());
    return count->value_or(0);
}

// Claim fence, shared by both commits; the job's own namespace goes on the new row.
Result<Namespace> fence(SqliteConnection& c, const std::string& job_id, const std::string& owner, std::int32_t attempt,
                        std::optional<std::int64_t> epoch, const Namespace& ns) {
    return SqliteStorage::claim_guard(c, job_id, owner, attempt, epoch, ns, true);
}

}  // namespace

Result<std::vector<StepRecord>> SqliteStorage::load_steps(const std::string& job_id, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::vector<StepRecord>> {
        sql::Select s{.table = sql::job_steps::kTable, .items = sql::columns(sql::job_steps_row_columns_sql)};
        s.where = scoped(sql::job_steps_job_id_eq(job_id), ns, sql::job_steps_namespace_eq);
        s.order_by = {sql::job_steps_seq_asc()};
        auto rows = query_as(c, s, sql::read_job_step_row);
        if (!rows) return error_of(std::move(rows).error());
        std::vector<StepRecord> out;
        out.reserve(rows->size());
        for (auto& r : *rows)
            out.push_back(StepRecord{std::move(r.job_id), std::move(r.step_key), static_cast<std::uint32_t>(std::max(0, r.seq)),
                                     r.kind == "sleep" ? StepKind::Sleep : StepKind::Run, std::move(r.result),
                                     r.wake_at, r.created_at});
        return out;
    });
}

Status SqliteStorage::check_step_position(SqliteConnection& c, const std::string& job_id, std::uint32_t seq,
                                          const std::string& step_key, std::int64_t count) {
    auto stored_at = query_one(c, sql::job_steps_seq_by_key_select_sql(kSqlite, job_id, step_key), sql::read_i32_cell);
    if (!stored_at) return std::unexpected(std::move(stored_at).error());
    if (*stored_at)
        return divergence(job_id, seq, "an unused step key",
                          fmt::format("'{}', already committed at position {}", step_key, **stored_at));
    // Steps fill positions 0, 1, 2, ... without gaps.
    if (static_cast<std::int64_t>(seq) != count)
        return divergence(job_id, seq, fmt::format("position {}", count), fmt::format("position {}", seq));
    return {};
}

Status SqliteStorage::check_step_count(std::int64_t count, const std::string& step_key, const StepLimits& limits) {
    const std::uint64_t next = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)) + 1;
    const std::uint64_t cap = step_count_limit(limits);
    if (next > cap) return error_of(QueueError::StepLimitExceeded{step_key, "step count", next, cap});
    return {};
}

Status SqliteStorage::insert_step_row(SqliteConnection& c, const StepCommitRequest& step, const Namespace& ns,
                                      std::optional<std::int64_t> wake_at) {
    sql::JobStepRow row{.id = uuid_v7(),
                        .job_id = step.job_id,
                        .namespace_ = ns,
                        .step_key = step.step_key,
                        .seq = position_of(step.seq),
                        .kind = std::string(step_kind_name(step.kind)),
                        .result = step.result,
                        .result_len = static_cast<std::int32_t>(result_length(step.result)),
                        .wake_at = wake_at,
                        .created_at = now_ms()};
    KESTRO_TRY(exec(c, sql::job_steps_insert_row_sql(kSqlite, row)));
    return {};
}

Result<bool> SqliteStorage::commit_run_step(const StepCommitRequest& step, const std::string& owner,
                                            std::int32_t attempt, std::optional<std::int64_t> epoch,
                                            const StepLimits& limits, const Namespace& ns) {
    // Refused before a connection is taken: an oversized result never reaches the database.
    const std::uint64_t length = result_length(step.result);
    if (length > step_bytes_limit(limits))
        return error_of(QueueError::StepLimitExceeded{step.step_key, "step bytes", length, step_bytes_limit(limits)});

    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<bool> {
        auto job_ns = fence(c, step.job_id, owner, attempt, epoch, ns);
        if (!job_ns) return error_of(std::move(job_ns).error());

        if (step.seq <= static_cast<std::uint32_t>(kMaxPosition)) {
            auto stored = query_one(c, sql::job_steps_result_at_seq_select_sql(kSqlite, step.job_id, position_of(step.seq)),
                                    sql::read_stored_run_step);
            if (!stored) return error_of(std::move(stored).error());
            if (*stored) {
                const auto& at = **stored;
                if (at.step_key == step.step_key && at.kind == step_kind_name(StepKind::Run)) {
                    if (same_result(at.result, step.result)) return true;
                    return divergence(step.job_id, step.seq, fmt::format("the stored result of '{}'", step.step_key),
                                      "a different result for the same step");
                }
                return divergence(step.job_id, step.seq, fmt::format("a {} step '{}'", at.kind, at.step_key),
                                  fmt::format("a run step '{}'", step.step_key));
            }
        }

        auto count = step_count(c, step.job_id);
        if (!count) return error_of(std::move(count).error());
        auto stored_bytes = query_one(c, sql::job_steps_result_bytes_select_sql(kSqlite, step.job_id),
                                      sql::read_optional_i64_cell);
        if (!stored_bytes) return error_of(std::move(stored_bytes).error());
        const auto bytes_before = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stored_bytes->value_or(std::nullopt).value_or(0)));
        KESTRO_TRY(check_step_position(c, step.job_id, step.seq, step.step_key, *count));
        KESTRO_TRY(check_step_count(*count, step.step_key, limits));
        if (bytes_before + length > total_bytes_limit(limits))
            return error_of(QueueError::StepLimitExceeded{step.step_key, "total bytes", bytes_before + length,
                                                          total_bytes_limit(limits)});
        StepCommitRequest row = step;
        row.kind = StepKind::Run;
        KESTRO_TRY(insert_step_row(c, row, *job_ns, std::nullopt));
        return false;
    });
}

Result<SleepCommit> SqliteStorage::commit_sleep_step(const StepCommitRequest& step, const std::string& owner,
                                                     std::int32_t attempt, std::optional<std::int64_t> epoch,
                                                     std::int64_t wake_at, const StepLimits& limits,
                                                     const Namespace& ns) {
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<SleepCommit> {
        auto job_ns = fence(c, step.job_id, owner, attempt, epoch, ns);
        if (!job_ns) return error_of(std::move(job_ns).error());

        SleepCommit outcome{.already = false, .wake_at = wake_at};
        std::optional<sql::StoredSleepStep> stored;
        if (step.seq <= static_cast<std::uint32_t>(kMaxPosition)) {
            auto at = query_one(c, sql::job_steps_wake_at_seq_select_sql(kSqlite, step.job_id, position_of(step.seq)),
                                sql::read_stored_sleep_step);
            if (!at) return error_of(std::move(at).error());
            stored = std::move(*at);
        }
        if (stored) {
            if (stored->step_key != step.step_key || stored->kind != step_kind_name(StepKind::Sleep))
                return divergence(step.job_id, step.seq, fmt::format("a {} step '{}'", stored->kind, stored->step_key),
                                  fmt::format("a sleep step '{}'", step.step_key));
            if (!stored->wake_at)
                return divergence(step.job_id, step.seq, "a sleep step with a deadline",
                                  fmt::format("'{}' with none", step.step_key));
            // A repeated sleep keeps its first deadline.
            outcome = SleepCommit{.already = true, .wake_at = *stored->wake_at};
        } else {
            auto count = step_count(c, step.job_id);
            if (!count) return error_of(std::move(count).error());
            KESTRO_TRY(check_step_position(c, step.job_id, step.seq, step.step_key, *count));
            KESTRO_TRY(check_step_count(*count, step.step_key, limits));
            StepCommitRequest row = step;
            row.kind = StepKind::Sleep;
            row.result.reset();  // a sleep carries no result
            KESTRO_TRY(insert_step_row(c, row, *job_ns, wake_at));
        }

        KESTRO_TRY(exec(c, sql::execution_claims_delete_by_job_sql(kSqlite, step.job_id)));
        auto parked = exec(c, sql::jobs_update_state_sql(kSqlite, JobStatus::Pending, outcome.wake_at, std::nullopt,
                                                          std::nullopt, std::nullopt, step.job_id, JobStatus::Running));
        if (!parked) return error_of(std::move(parked).error());
        if (*parked == 0) return error_of(QueueError::ExecutionClaimLost{step.job_id});
        return outcome;
    });
}

}  // namespace kestro::sqlite
