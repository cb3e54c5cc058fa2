#pragma once
// Columns of `job_steps`, its select lists and the readers that decode rows read with them.
#include <optional>
#include <string>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace job_steps {
inline constexpr std::string_view kTable = "job_steps";
inline constexpr Column id{kTable, "id"};
inline constexpr Column job_id{kTable, "job_id"};
inline constexpr Column namespace_{kTable, "namespace"};
inline constexpr Column step_key{kTable, "step_key"};
inline constexpr Column seq{kTable, "seq"};
inline constexpr Column kind{kTable, "kind"};
inline constexpr Column result{kTable, "result"};
inline constexpr Column result_len{kTable, "result_len"};
inline constexpr Column wake_at{kTable, "wake_at"};
inline constexpr Column created_at{kTable, "created_at"};
}  // namespace job_steps

// The full row in table order: what load_steps replays.
inline constexpr Column job_steps_row_columns_sql[] = {
    job_steps::id,   job_steps::job_id, job_steps::namespace_, job_steps::step_key,  job_steps::seq,
    job_steps::kind, job_steps::result, job_steps::result_len, job_steps::wake_at, job_steps::created_at,
};
// What a run-step commit compares with the step already recorded at its position.
inline constexpr Column job_steps_run_result_columns_sql[] = {job_steps::step_key, job_steps::kind, job_steps::result};
// What a sleep-step commit compares with the step already recorded at its position.
inline constexpr Column job_steps_sleep_wake_columns_sql[] = {job_steps::step_key, job_steps::kind, job_steps::wake_at};

struct JobStepRow {
    std::string id;
    std::string job_id;
    std::optional<std::string> namespace_;
    std::string step_key;
    std::int32_t seq = 0;
    std::string kind;  // "run" or "sleep"
    std::optional<Blob> result;
    std::int32_t result_len = 0;
    std::optional<std::int64_t> wake_at;
    std::int64_t created_at = 0;

    bool operator==(const JobStepRow&) const = default;
};

struct StepRunResult {
    std::string step_key;
    std::string kind;
    std::optional<Blob> result;

    bool operator==(const StepRunResult&) const = default;
};

struct StepSleepWake {
    std::string step_key;
    std::string kind;
    std::optional<std::int64_t> wake_at;

    bool operator==(const StepSleepWake&) const = default;
};

Result<JobStepRow> read_job_step_row(const Row& row);
Result<StepRunResult> read_step_run_result(const Row& row);
Result<StepSleepWake> read_step_sleep_wake(const Row& row);

}  // namespace kestro::sql
