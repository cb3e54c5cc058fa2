/*
 * Checks the breaker's transitions by calling decide_allow, apply_failure and apply_success on a
 * record in memory, with the time passed in as a plain number. The first test plays tables of
 * steps and compares the state and the reported change after each; the second reads single fields
 * and sets up odd records by hand. The calls change the record in place, so the order of steps
 * within a scenario matters.
 */
#include "core/scheduler/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestro::circuit_breaker {
namespace {

constexpr auto kClosed = CircuitBreakerState::kClosed;
constexpr auto kOpen = CircuitBreakerState::kOpen;
constexpr auto kHalfOpen = CircuitBreakerState::kHalfOpen;

// The argument order differs from that of BreakerSettings, which takes the threshold fourth. By
// default 4 of 5 probes must succeed.
CircuitBreakerState breaker(std::int32_t threshold, std::int64_t window_ms = 60'000, std::int64_t cooldown_ms = 300'000,
                            std::int32_t probes = 5, double rate = 0.8) {
    return new_record("t", scheduler::BreakerSettings{window_ms, cooldown_ms, rate, threshold, probes});
}

// One step of a scenario: an operation at a time and the state it must leave.
enum class Op { Allow, Fail, Succeed };
// The defaults describe an operation that lets the job pass and changes the record, so the tables
// spell out only refusals and steps with nothing to save.
struct Step {
    Op op;
    std::int64_t at;
    std::int32_t state_after;
    bool allowed = true;  // for Allow
    bool saved = true;
};

void run(const char* name, CircuitBreakerState r, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        bool saved = false;
        switch (s.op) {
            case Op::Allow: {
                const auto v = decide_allow(r, s.at);
                EXPECT_EQ(v.allowed, s.allowed) << name << " step " << i;
                saved = v.changed;
                break;
            }
            case Op::Fail: saved = apply_failure(r, s.at); break;
            case Op::Succeed: saved = apply_success(r, s.at); break;
        }
        EXPECT_EQ(r.state, s.state_after) << name << " step " << i;
        EXPECT_EQ(saved, s.saved) << name << " step " << i;
    }
}

TEST(CircuitBreaker, TransitionsTable) {
    run("opens at the third failure within the window", breaker(3),
        {{Op::Fail, 0, kClosed}, {Op::Fail, 30'000, kClosed}, {Op::Fail, 59'000, kOpen}});
    // The gap is taken from the previous failure: 91'000 - 30'000 = 61'000 is over the 60'000
    // window, so that failure counts as 1 and the one at 93'000 as 3.
    run("a failure 61 s after the last restarts the count", breaker(3),
        {{Op::Fail, 0, kClosed}, {Op::Fail, 30'000, kClosed}, {Op::Fail, 91'000, kClosed}, {Op::Fail, 92'000, kClosed},
         {Op::Fail, 93'000, kOpen}});
    run("exactly window_ms later still counts", breaker(2), {{Op::Fail, 0, kClosed}, {Op::Fail, 60'000, kOpen}});
    for (std::int32_t threshold : {1, 0, -4})
        run("threshold of 1 or less opens at once", breaker(threshold), {{Op::Fail, 5, kOpen}});

    // Opened at 1'000, the breaker refuses at 300'999 (299'999 elapsed) and turns half-open at
    // 301'000. Six jobs pass in all: the one that makes the turn and five probes.
    run("cooldown boundary, then five probes", breaker(1),
        {{Op::Fail, 1'000, kOpen},
         {Op::Allow, 300'999, kOpen, false, false},
         {Op::Allow, 301'000, kHalfOpen, true, true},  // takes no probe slot
         {Op::Allow, 301'001, kHalfOpen}, {Op::Allow, 301'002, kHalfOpen}, {Op::Allow, 301'003, kHalfOpen},
         {Op::Allow, 301'004, kHalfOpen}, {Op::Allow, 301'005, kHalfOpen},
         {Op::Allow, 301'006, kHalfOpen, false, false}});

    // Shared start for breakers with a threshold of 1 and the 300'000 ms cooldown. Outcomes added
    // after it may carry small times such as 1, since half-open outcomes are judged by their
    // counts.
    const std::vector<Step> to_half_open{{Op::Fail, 0, kOpen}, {Op::Allow, 300'000, kHalfOpen}};
    auto half_open_then = [&](std::vector<Step> more) {
        auto steps = to_half_open;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    run("one failure of five keeps 4/5 reachable, a second does not", breaker(1),
        half_open_then({{Op::Fail, 300'001, kHalfOpen}, {Op::Fail, 300'002, kOpen}}));
    // Four successes are already 0.8 of five, yet closing waits for the fifth outcome. A failure
    // in that place reopens; the next scenario has the same tally but ends on a success and
    // closes.
    run("four successes then a failure reopen", breaker(1),
        half_open_then({{Op::Succeed, 1, kHalfOpen}, {Op::Succeed, 2, kHalfOpen}, {Op::Succeed, 3, kHalfOpen},
                        {Op::Succeed, 4, kHalfOpen}, {Op::Fail, 5, kOpen}}));
    run("a failure then four successes close", breaker(1),
        half_open_then({{Op::Fail, 1, kHalfOpen}, {Op::Succeed, 2, kHalfOpen}, {Op::Succeed, 3, kHalfOpen},
                        {Op::Succeed, 4, kHalfOpen}, {Op::Succeed, 5, kClosed}}));
    // At a rate of 1.0 both probes must succeed; after one failure the best left is 1/2, so the
    // breaker reopens without a second outcome.
    run("last probe a success below the rate reopens", breaker(1, 60'000, 300'000, 2, 1.0),
        half_open_then({{Op::Fail, 1, kOpen}}));
    // The wait runs from the half-open time: 300'000 + 300'000 = 600'000. The call that reopens
    // refuses its job but changes the record, and the new cooldown ends at 900'000.
    run("probes stuck for a cooldown reopen on the next allow", breaker(1, 60'000, 300'000, 1),
        half_open_then({{Op::Allow, 300'001, kHalfOpen},                 // the only probe slot
                        {Op::Allow, 599'999, kHalfOpen, false, false},   // still within the cooldown
                        {Op::Allow, 600'000, kOpen, false, true},        // reopened
                        {Op::Allow, 899'999, kOpen, false, false}, {Op::Allow, 900'000, kHalfOpen}}));
    run("a success while open closes", breaker(1), {{Op::Fail, 0, kOpen}, {Op::Succeed, 1, kClosed}});
    run("a success while closed saves only when there is a count to clear", breaker(3),
        {{Op::Succeed, 1, kClosed, true, false}, {Op::Fail, 2, kClosed}, {Op::Succeed, 3, kClosed},
         {Op::Succeed, 4, kClosed, true, false}});
    // The allow that turns the breaker half-open still passes its job, as it needs no slot; the
    // one after it finds none.
    run("zero probes: nothing passes until the cooldown reopens", breaker(1, 60'000, 300'000, 0),
        half_open_then({{Op::Allow, 300'001, kHalfOpen, false, false}, {Op::Allow, 600'000, kOpen, false, true}}));
    run("zero probes: an outcome of an earlier dispatch decides at once", breaker(1, 60'000, 300'000, 0),
        half_open_then({{Op::Succeed, 300'001, kClosed}}));
}

TEST(CircuitBreaker, RecordsKeepTheirFieldsAsTheRulesSay) {
    auto r = breaker(2);
    apply_failure(r, 10);
    EXPECT_EQ(r.failure_count, 1);
    EXPECT_EQ(r.last_failure_at, 10);
    apply_failure(r, 20);
    EXPECT_EQ(r.opened_at, 20);
    EXPECT_EQ(r.failure_count, 2);
    apply_failure(r, 30);  // open: counts on
    EXPECT_EQ(r.failure_count, 3);
    EXPECT_EQ(r.opened_at, 20);

    decide_allow(r, 300'020);
    EXPECT_EQ(r.half_open_at, 300'020);
    decide_allow(r, 300'021);
    EXPECT_EQ(r.half_open_probe_count, 1);
    apply_success(r, 300'022);
    EXPECT_EQ(r.half_open_success_count, 1);

    apply_success(r, 300'023);
    // Two successes are counted by now, so these three bring the fifth, which closes the breaker.
    for (int i = 0; i < 3; ++i) apply_success(r, 300'024);
    EXPECT_EQ(r.state, kClosed);  // five successes of five
    EXPECT_EQ(r.failure_count, 0);
    EXPECT_FALSE(r.opened_at);
    EXPECT_FALSE(r.half_open_at);
    EXPECT_EQ(r.half_open_success_count, 0);
    EXPECT_EQ(r.last_failure_at, 30);  // kept through a reset
    EXPECT_EQ(r.threshold, 2);         // settings never change
    EXPECT_EQ(r.cooldown_ms, 300'000);

    CircuitBreakerState odd = breaker(1);
    odd.state = 7;  // unknown codes behave as closed
    EXPECT_TRUE(decide_allow(odd, 1).allowed);
    apply_failure(odd, 2);
    EXPECT_EQ(odd.state, kOpen);

    CircuitBreakerState no_open_time = breaker(1);
    no_open_time.state = kOpen;  // opened_at absent: the elapsed time is now itself
    EXPECT_FALSE(decide_allow(no_open_time, 299'999).allowed);
    EXPECT_TRUE(decide_allow(no_open_time, 300'000).allowed);

    CircuitBreakerState saturated = breaker(INT32_MAX);
    saturated.failure_count = INT32_MAX;
    saturated.last_failure_at = INT64_MIN;
    apply_failure(saturated, INT64_MAX);  // the gap saturates: outside the window
    EXPECT_EQ(saturated.failure_count, 1);
    // This time the gap is 0, so the count goes on from its maximum: it must stay there instead of
    // wrapping, and it meets the threshold.
    saturated.failure_count = INT32_MAX;
    apply_failure(saturated, INT64_MAX);
    EXPECT_EQ(saturated.failure_count, INT32_MAX);
    EXPECT_EQ(saturated.state, kOpen);
}

}  // namespace
}  // namespace kestro::circuit_breaker
