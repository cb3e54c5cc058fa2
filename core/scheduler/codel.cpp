/*
 * Decides for one dequeued job at a time whether a queue that stays slow sheds it. The sojourn
 * computed here feeds the judge, whose whole memory is the caller's state record. Nothing here
 * locks that record, so calls for one queue must not overlap.
 */
#include "core/scheduler/codel.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/util/clock.hpp"

namespace kestro::scheduler {

namespace {

// interval / √count, truncated, at least 1 ms.
std::int64_t drop_step(std::int64_t interval_ms, std::uint32_t count) {
    const double step = static_cast<double>(interval_ms) / std::sqrt(static_cast<double>(count));
    // The negated test also catches NaN, which would otherwise reach the cast.
    if (!(step >= 1.0)) return 1;
    if (step >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(step);
}

}  // namespace

std::int64_t codel_sojourn(std::int64_t now, std::int64_t scheduled_at) {
    if (scheduled_at > now) return 0;
    return saturating_sub(now, scheduled_at);
}

CodelVerdict codel_judge(CodelQueueState& state, const CodelSettings& settings, std::int64_t sojourn,
                         std::int64_t now) {
    if (sojourn < settings.target_ms) {
        // count and drop_next_ms outlive this reset, so that a stretch returning soon can resume
        // from them.
        state.first_above_ms = 0;
        state.dropping = false;
        return CodelVerdict::Keep;
    }
    if (state.first_above_ms == 0) {
        state.first_above_ms = saturating_add(now, settings.interval_ms);
        return CodelVerdict::Keep;
    }
    if (now < state.first_above_ms) return CodelVerdict::Keep;
    if (state.dropping) {
        if (now < state.drop_next_ms) return CodelVerdict::Keep;
        // With a 100 ms interval, a first drop at 1100 plans the next for 1200; a drop then raises
        // count to 2 and plans 1270.
        if (state.count < std::numeric_limits<std::uint32_t>::max()) ++state.count;
    } else {
        state.dropping = true;
        // A stretch that starts again soon after the last planned drop resumes near its old rate.
        const bool recent = saturating_sub(now, state.drop_next_ms) < saturating_mul(8, settings.interval_ms);
        // A recent stretch that ended at count 5 resumes at 3, a step of 57 ms instead of 100.
        state.count = state.count > 2 && recent ? state.count - 2 : 1;
    }
    state.drop_next_ms = saturating_add(now, drop_step(settings.interval_ms, state.count));
    return CodelVerdict::Shed;
}

std::string codel_shed_error(std::int64_t sojourn, std::int64_t target_ms) {
    return fmt::format("{} sojourn {}ms exceeded target {}ms under sustained overload", "codel:", sojourn, target_ms);
}

}  // namespace kestro::scheduler
