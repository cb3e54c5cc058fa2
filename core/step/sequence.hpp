#pragma once
// One attempt's bookkeeping of a job's durable steps: which recorded step a begin replays, which
// position a new step takes, and a detailed report when the code asks for steps in another order.
// No storage access; the session commits and counts.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/step/step_record.hpp"

namespace kestro::step {

struct Replay {
    std::size_t position;
};
struct Fresh {
    PendingStep step;
};
using StepBegin = std::variant<Replay, Fresh>;

struct Memoized {
    std::string step_key;
    Bytes result;
};
using RunBegin = std::variant<Memoized, Fresh>;

struct Elapsed {
    std::int64_t wake_at;
    std::string step_key;
};
// A recorded sleep whose deadline has not come: committed again so the job sleeps until it.
struct Resleep {
    PendingStep step;
};
using SleepBegin = std::variant<Elapsed, Fresh, Resleep>;

struct StepSequence {
    std::string job_id;
    std::vector<StepRecord> records;
    std::vector<bool> consumed;
    std::unordered_map<std::string, std::size_t> key_positions;
    std::size_t cursor = 0;
    std::unordered_set<std::string> used_keys;
    std::vector<std::string> ran;
    std::unordered_map<std::string, std::uint32_t> occurrences;
    std::optional<PendingStep> pending;
    std::uint64_t count = 0;

    // Records must already hold positions 0, 1, 2, ... (the session checks).
    static StepSequence from_records(std::string job_id, std::vector<StepRecord> records);
};

namespace sequence {

Result<StepBegin> begin_step(StepSequence& s, std::string_view name, const std::optional<std::string>& key, StepKind kind);
Result<RunBegin> begin_run(StepSequence& s, std::string_view name, const std::optional<std::string>& key);
Result<SleepBegin> begin_sleep(StepSequence& s, const std::optional<std::string>& name,
                               const std::optional<std::string>& key, std::int64_t now);
Status mark_committed(StepSequence& s, const PendingStep& step);
QueueError divergence(const StepSequence& s, std::size_t position, const std::string& key, StepKind kind);

}  // namespace sequence

// At most five keys before `position`, the key at it and five after, shortened for display.
std::string format_step_window(const std::vector<std::string>& keys, std::size_t position);

// A recorded sleep at this position that carries no deadline.
QueueError sleep_deadline_divergence(std::string_view job_id, std::int32_t position, std::string_view recorded_key);

}  // namespace kestro::step
