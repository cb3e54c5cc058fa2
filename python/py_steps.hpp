#pragma once
// The Python classes of durable steps that every opener shares: StepSession, StepDecision and
// StepSleepOutcome.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/step/session.hpp"
#include "python/class_setup.hpp"

namespace kestro::py {

// The session behind a mutex: the object may be reached from any thread, though a session belongs
// to one attempt on one thread. An operation that ends abnormally while holding it poisons it.
struct SessionCell {
    std::mutex mutex;
    bool poisoned = false;
    step::StepSessionState state;
};

struct StepSession {
    BorrowFlag borrow;
    std::shared_ptr<SessionCell> cell;

    static pyb::object new_py_object(step::StepSessionState state);
};

struct StepDecision {
    BorrowFlag borrow;
    std::string step_key;
    std::string idempotency_key;
    std::optional<Bytes> memoized;
    std::optional<step::PendingStep> pending;  // present exactly when memoized is absent
};

struct StepSleepOutcome {
    BorrowFlag borrow;
    std::string step_key;
    std::int64_t wake_at = 0;
    bool elapsed = false;

    static pyb::object new_py_object(const step::StepSleepOutcome& outcome);
};

}  // namespace kestro::py
