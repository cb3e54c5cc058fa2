#pragma once
// CoDel load shedding per queue: a job whose sojourn (now − scheduled_at) stays at or above the target
// for a whole interval starts a dropping stretch; drops then come interval/√count apart until a sojourn
// falls below the target again.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/scheduler/config.hpp"

namespace kestro::scheduler {

// One queue's CoDel state, all zero at first; lives in memory for the scheduler's life.
struct CodelQueueState {
    std::int64_t first_above_ms = 0;  // when the open above-target stretch may start dropping; 0: none open
    std::int64_t drop_next_ms = 0;
    std::uint32_t count = 0;
    bool dropping = false;

    bool operator==(const CodelQueueState&) const = default;
};

enum class CodelVerdict : std::uint8_t { Keep, Shed };

inline constexpr std::string_view kCodelShedMarker = R"({"codel":true})";

// now − scheduled_at, 0 for a job not yet due, saturating.
std::int64_t codel_sojourn(std::int64_t now, std::int64_t scheduled_at);

// Advances the queue's state for one dequeued job and says whether to shed it.
CodelVerdict codel_judge(CodelQueueState& state, const CodelSettings& settings, std::int64_t sojourn,
                         std::int64_t now);

// The dead-letter error of a shed job.
std::string codel_shed_error(std::int64_t sojourn, std::int64_t target_ms);

}  // namespace kestro::scheduler
