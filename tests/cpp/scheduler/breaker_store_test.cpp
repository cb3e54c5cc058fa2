/*
 * Drives the circuit breaker functions one call at a time and checks the record they leave in the
 * store. The main test registers a breaker, then replays a table of failures, successes and allow
 * checks, reading the stored state back after each. Every row builds on the record left by the
 * rows before it, so their order matters. The other test covers registering a task twice and
 * calling the functions for a task that has no breaker.
 */
#include <gtest/gtest.h>

#include "core/scheduler/breaker_store.hpp"
#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using test::ok;

class BreakerStore : public test::SchedulerStoreTest {
protected:
    std::int32_t stored_state(const std::string& task) {
        auto record = ok(storage->get_circuit_breaker(task));
        EXPECT_TRUE(record);
        // A missing record has already failed the expectation above; -1 avoids reading an empty
        // optional.
        return record ? record->state : -1;
    }
};

// The transitions as every worker of the store sees them: each step loads, changes and saves the
// stored record. Threshold 2, cooldown 0 (an open breaker lets probes through at once), 2 probes, rate 0.5.
TEST_F(BreakerStore, TransitionsOverTheStoredRecord) {
    enum class Op { Fail, Succeed, Allow };
    struct Step {
        const char* what;
        Op op;
        bool allowed;  // for Allow
        std::int32_t state_after;
    };
    constexpr auto C = CircuitBreakerState::kClosed, O = CircuitBreakerState::kOpen, H = CircuitBreakerState::kHalfOpen;
    // The success sets the count back to 0, so it takes two more failures to open the breaker. The
    // allow that turns it half-open takes no slot, so three pass before one is refused. In the
    // last round one failure and one success out of 2 probes give 0.5, which just meets the rate
    // and closes it.
    const Step steps[] = {
        {"closed allows", Op::Allow, true, C},
        {"one failure stays closed", Op::Fail, false, C},
        {"a success resets the count", Op::Succeed, false, C},
        {"first failure again", Op::Fail, false, C},
        {"second failure in the window opens", Op::Fail, false, O},
        {"cooldown over: half-open, no probe slot taken", Op::Allow, true, H},
        {"probe 1", Op::Allow, true, H},
        {"probe 2", Op::Allow, true, H},
        {"no slot left, cooldown 0 passed: reopens", Op::Allow, false, O},
        {"half-open again", Op::Allow, true, H},
        {"probe 1 of the new round", Op::Allow, true, H},
        {"a probe failure keeps the rate reachable", Op::Fail, false, H},
        {"the last probe succeeds at the rate: closes", Op::Succeed, false, C},
    };
    TaskConfig task;
    task.breaker = BreakerSettings{60'000, 0, 0.5, 2, 2};
    register_circuit_breaker(state(), "t", task);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        switch (s.op) {
            case Op::Fail: ok(circuit_breaker::record_failure(*storage, "t")); break;
            case Op::Succeed: ok(circuit_breaker::record_success(*storage, "t")); break;
            case Op::Allow: EXPECT_EQ(ok(circuit_breaker::allow(*storage, "t")), s.allowed); break;
        }
        // Reads the store again instead of relying on what the call returned, since the saved
        // record is what other workers go by.
        EXPECT_EQ(stored_state("t"), s.state_after);
    }
}

TEST_F(BreakerStore, RegistrationKeepsAnExistingRecordAndTasksWithoutOneAreAlwaysAllowed) {
    TaskConfig first;
    first.breaker = BreakerSettings{60'000, 300'000, 0.8, 10, 5};
    register_circuit_breaker(state(), "t", first);
    TaskConfig second;
    second.breaker = BreakerSettings{60'000, 300'000, 0.8, 3, 5};
    register_circuit_breaker(state(), "t", second);
    // The second registration finds a record and leaves it alone, so the stored threshold stays 10
    // while the configuration in memory moves to 3.
    EXPECT_EQ(ok(storage->get_circuit_breaker("t"))->threshold, 10);
    EXPECT_EQ(state().task_configs.at("t").breaker->threshold, 3);  // the scheduler keeps the later settings

    // Without a record allow answers true, and recording a failure succeeds without creating one.
    EXPECT_TRUE(ok(circuit_breaker::allow(*storage, "no-breaker")));
    ok(circuit_breaker::record_failure(*storage, "no-breaker"));
    EXPECT_FALSE(ok(storage->get_circuit_breaker("no-breaker")));
}

}  // namespace
}  // namespace kestro::scheduler
