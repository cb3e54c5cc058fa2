#pragma once
// What bounds the store calls a thread makes besides their own timeouts: a flag that, once set, has the
// calls in progress give up (a stopping worker's take, its maintenance, its heartbeat), and a deadline (a
// stop's own store calls). A connection checkout then fails instead of waiting out its 30 s, a connect
// gives up, a PostgreSQL statement waiting on a lock is cancelled (its answer, the cancel's error or a
// commit that came first, is still read), and a SQLite write waiting for the write lock (in this
// process's line, or for another process) gives up. Scopes nest; the innermost holds, the flag of an outer one too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

namespace kestro {

class CallBound {
public:
    using Clock = std::chrono::steady_clock;
    // How often a wait looks at the flag while one is in force.
    static constexpr std::chrono::milliseconds kLook{50};

    CallBound(const std::atomic<bool>* give_up, std::optional<Clock::time_point> deadline = std::nullopt)
        : give_up_(give_up), deadline_(deadline), outer_(current()) {
        current() = this;
    }
    ~CallBound() { current() = outer_; }
    CallBound(const CallBound&) = delete;
    CallBound& operator=(const CallBound&) = delete;

    // Whether the store calls of this thread are to give up now.
    static bool passed() {
        const auto now = Clock::now();
        for (const CallBound* b = current(); b != nullptr; b = b->outer_) {
            if (b->give_up_ && b->give_up_->load(std::memory_order_acquire)) return true;
            if (b->deadline_ && now >= *b->deadline_) return true;
        }
        return false;
    }
    // The earlier of `own` and this thread's deadlines.
    static Clock::time_point deadline(Clock::time_point own) {
        for (const CallBound* b = current(); b != nullptr; b = b->outer_)
            if (b->deadline_) own = std::min(own, *b->deadline_);
        return own;
    }
    // When a wait until `until` is to look again: at this thread's deadline, and every kLook while a flag
    // is in force.
    static Clock::time_point look_by(Clock::time_point until) {
        until = deadline(until);
        for (const CallBound* b = current(); b != nullptr; b = b->outer_)
            if (b->give_up_) return std::min(until, Clock::now() + kLook);
        return until;
    }

private:
    static const CallBound*& current() {
        thread_local const CallBound* open = nullptr;
        return open;
    }

    const std::atomic<bool>* give_up_;
    std::optional<Clock::time_point> deadline_;
    const CallBound* outer_;
};

}  // namespace kestro
