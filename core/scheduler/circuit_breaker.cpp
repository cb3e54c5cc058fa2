/*
 * Decides how a task's breaker record moves between closed, open and half-open. Failures close
 * enough together open it, a refused cooldown follows, and then a limited number of probes decides
 * whether it closes or opens again. These functions touch only the record and the `now` they are
 * given; the update helper in breaker_store.cpp may run the same change twice, first on a plain
 * read and then in the store's transaction. The changed flag they report decides whether that
 * second step happens.
 */
#include "core/scheduler/circuit_breaker.hpp"

#include <limits>

#include "core/util/clock.hpp"

namespace kestro::circuit_breaker {

namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Stops at the maximum, since adding one to it would be signed overflow.
std::int32_t plus_one(std::int32_t v) { return v == kInt32Max ? kInt32Max : v + 1; }

// Time since `since`, or now itself when the instant was never recorded.
std::int64_t elapsed_since(const std::optional<std::int64_t>& since, std::int64_t now) {
    // With no instant recorded, a cooldown no larger than `now` counts as over, so such a record
    // cannot stay open for lack of a start time.
    return since ? saturating_sub(now, *since) : now;
}

void reset_half_open_counts(CircuitBreakerState& r) {
    r.half_open_probe_count = 0;
    r.half_open_success_count = 0;
    r.half_open_failure_count = 0;
}

// last_failure_at may stay: with the count at 0, the next failure counts as 1 whether or not it
// falls in the window.
void reset_to_closed(CircuitBreakerState& r) {
    r.state = CircuitBreakerState::kClosed;
    r.failure_count = 0;
    r.opened_at.reset();
    r.half_open_at.reset();
    reset_half_open_counts(r);
}

void reopen(CircuitBreakerState& r, std::int64_t now) {
    r.state = CircuitBreakerState::kOpen;
    r.opened_at = now;
    r.half_open_at.reset();
    reset_half_open_counts(r);
}

}  // namespace

CircuitBreakerState new_record(std::string task_name, const scheduler::BreakerSettings& settings) {
    CircuitBreakerState r;
    r.task_name = std::move(task_name);
    r.state = CircuitBreakerState::kClosed;
    r.threshold = settings.threshold;
    r.window_ms = settings.window_ms;
    r.cooldown_ms = settings.cooldown_ms;
    r.half_open_max_probes = settings.half_open_max_probes;
    r.half_open_success_rate = settings.half_open_success_rate;
    return r;
}

AllowVerdict decide_allow(CircuitBreakerState& r, std::int64_t now) {
    switch (r.state) {
        case CircuitBreakerState::kOpen:
            // With opened_at 1000 and a cooldown of 30000, a call at 30999 is refused and one at
            // 31000 turns the breaker half-open.
            if (elapsed_since(r.opened_at, now) < r.cooldown_ms) return {false, false};
            r.state = CircuitBreakerState::kHalfOpen;
            r.half_open_at = now;
            reset_half_open_counts(r);
            return {true, true};
        case CircuitBreakerState::kHalfOpen:
            if (r.half_open_probe_count < r.half_open_max_probes) {
                // The slot is taken on admission, before the outcome is known, so the record has
                // changed and must be saved.
                ++r.half_open_probe_count;
                return {true, true};
            }
            // Every probe slot is taken; probes that never report must not keep the breaker stuck.
            if (elapsed_since(r.half_open_at, now) >= r.cooldown_ms) {
                reopen(r, now);
                return {false, true};
            }
            return {false, false};
        default:
            return {true, false};
    }
}

bool apply_failure(CircuitBreakerState& r, std::int64_t now) {
    const std::int32_t next = plus_one(r.failure_count);
    switch (r.state) {
        case CircuitBreakerState::kOpen:
            // opened_at is left alone, so a late failure does not prolong the cooldown.
            r.failure_count = next;
            r.last_failure_at = now;
            return true;
        case CircuitBreakerState::kHalfOpen: {
            const std::int32_t f = plus_one(r.half_open_failure_count);
            const std::int32_t s = r.half_open_success_count;
            const std::int64_t max = r.half_open_max_probes;
            // f already includes this failure, so it is at least 1 and a maximum of 0 ends here.
            // Otherwise the best rate still possible is tested: with 5 probes and a required rate
            // of 0.8, a first failure leaves 4/5 and probing goes on, a second leaves 3/5 and
            // reopens at once.
            const bool all_reported = std::int64_t{f} + s >= max;
            // Short-circuit keeps max > 0 for the division.
            const bool rate_unreachable = all_reported || static_cast<double>(max - f) / static_cast<double>(max) <
                                                              r.half_open_success_rate;
            if (rate_unreachable) {
                reopen(r, now);
            } else {
                r.half_open_failure_count = f;
            }
            r.failure_count = next;
            r.last_failure_at = now;
            return true;
        }
        default: {
            // The window runs from the previous failure, not the first. With a window of 60000,
            // failures at 0, 50000 and 100000 count 3; one at 170000 starts again at 1.
            const bool within_window =
                r.last_failure_at && saturating_sub(now, *r.last_failure_at) <= r.window_ms;
            const std::int32_t count = within_window ? next : 1;
            r.failure_count = count;
            r.last_failure_at = now;
            if (count >= r.threshold) {
                // The half-open counts need no reset here, because decide_allow clears them when
                // it enters half-open.
                r.state = CircuitBreakerState::kOpen;
                r.opened_at = now;
                r.half_open_at.reset();
            }
            return true;
        }
    }
}

bool apply_success(CircuitBreakerState& r, std::int64_t now) {
    switch (r.state) {
        case CircuitBreakerState::kOpen:
            reset_to_closed(r);
            return true;
        case CircuitBreakerState::kHalfOpen: {
            const std::int32_t s = plus_one(r.half_open_success_count);
            const std::int32_t f = r.half_open_failure_count;
            const std::int64_t reported = std::int64_t{s} + f;
            if (reported < r.half_open_max_probes) {
                r.half_open_success_count = s;
                return true;
            }
            // This success makes reported at least 1, so the division is defined. Four successes
            // and one failure give 0.8, which meets a required 0.8 and closes the breaker.
            if (static_cast<double>(s) / static_cast<double>(reported) >= r.half_open_success_rate) {
                reset_to_closed(r);
            } else {
                reopen(r, now);
            }
            return true;
        }
        default:
            // Nothing to clear, so the caller skips the write. Otherwise one success wipes the
            // count, and the threshold is reached only by failures with no success between them.
            if (r.failure_count == 0) return false;
            reset_to_closed(r);
            return true;
    }
}

}  // namespace kestro::circuit_breaker
