/*
 * Renders a QueueError as readable text by visiting its variant: the handler for the held
 * alternative formats that alternative's fields. StepRefused and Other give back their message
 * unchanged, without a prefix. The multi-line report of a changed step sequence comes from a
 * separate function, which can also be called with a report alone. Rendering leaves the error as
 * it was.
 */
#include "core/model/queue_error.hpp"

#include <fmt/format.h>

namespace kestro {

namespace {
// Inherits the call operator of each lambda it is built from, so one object gives std::visit an
// overload per alternative. No catch-all is passed below, so an alternative added to Kind without
// a handler fails to compile.
template <class... F> struct overloaded : F... { using F::operator()...; };
template <class... F> overloaded(F...) -> overloaded<F...>;  // clang 16 (the fuzz build) deduces no aggregates
}  // namespace

std::string step_sequence_change_text(const StepSequenceChange& r) {
    // The position is passed twice, for the headline and again beside the old and new step, so the
    // arguments must keep the order of the placeholders.
    return fmt::format(
        "step sequence changed for job {} at position {}\n  recorded: {}\n  running:  {}\n  step {} was {}, now {}\n"
        "A memoized result would answer a different question than the step asking for it. Drain or "
        "dead-letter this task's in-flight jobs before deploying a change to its step sequence.",
        r.job_id, r.position, r.recorded_sequence, r.running_sequence, r.position, r.recorded_step, r.running_step);
}

std::string QueueError::message() const {
    // std::visit needs the same return type from every handler, so each gives a std::string by
    // value, even those that only copy a member.
    return std::visit(
        overloaded{
            [](const Storage& e) { return fmt::format("storage error: {}", e.message); },
            [](const Pool& e) {
                // With no recorded connection error the text ends after the timeout, leaving no
                // dangling colon.
                return e.last_error.empty()
                           ? std::string("connection pool error: timed out waiting for connection")
                           : fmt::format("connection pool error: timed out waiting for connection: {}", e.last_error);
            },
            [](const Redis& e) { return fmt::format("redis error: {}", e.message); },
            [](const Json& e) {
                if (e.error.line == 0) return fmt::format("json error: {}", e.error.message);
                return fmt::format("json error: {} at line {} column {}", e.error.message, e.error.line, e.error.column);
            },
            [](const JobNotFound& e) { return fmt::format("job not found: {}", e.id); },
            [](const TaskNotRegistered& e) { return fmt::format("task not registered: {}", e.name); },
            [](const Serialization& e) { return fmt::format("serialization error: {}", e.message); },
            [](const Worker& e) { return fmt::format("worker error: {}", e.message); },
            [](const Scheduler& e) { return fmt::format("scheduler error: {}", e.message); },
            [](const RateLimitExceeded& e) { return fmt::format("rate limit exceeded for: {}", e.key); },
            [](const QueueFull& e) {
                // A queue "a" with 10 pending and a limit of 10 reads "queue 'a' is full: 10
                // pending >= max_pending 10".
                return fmt::format("queue '{}' is full: {} pending >= max_pending {}", e.queue, e.pending, e.limit);
            },
            [](const JobTimedOut& e) { return fmt::format("job timed out: {}", e.id); },
            [](const Config& e) { return fmt::format("config error: {}", e.message); },
            [](const DependencyNotFound& e) { return fmt::format("dependency not found: {}", e.id); },
            [](const LockNotAcquired& e) { return fmt::format("lock not acquired: {}", e.name); },
            [](const SettingConflict& e) {
                return fmt::format("setting '{}' was changed by another writer on every attempt", e.key);
            },
            [](const ContractTooNew& e) {
                return fmt::format(
                    "storage requires contract {}, but this build speaks contract {}:          upgrade this "
                    "process, or lower the floor from one that is already current",
                    e.required, e.spoken);
            },
            [](const ExecutionClaimLost& e) { return fmt::format("execution claim lost for job {}", e.job_id); },
            [](const StepDivergence& e) {
                return fmt::format("step divergence on job {} at position {}: expected {}, found {}", e.job_id,
                                   e.position, e.expected, e.found);
            },
            [](const StepSequenceChanged& e) {
                // The report is held by pointer and may be null; the text is then empty.
                return e.report ? step_sequence_change_text(*e.report) : std::string();
            },
            [](const StepLimitExceeded& e) {
                // The measured value comes before the cap, as in "12 > 10".
                return fmt::format("step '{}' exceeds the {} limit: {} > {}", e.step, e.limit, e.value, e.cap);
            },
            [](const StepRefused& e) { return e.message; },
            [](const Other& e) { return e.message; },
        },
        kind_);
}

}  // namespace kestro
