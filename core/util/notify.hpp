#pragma once
// A wake-up signal between threads. notify_one wakes one waiter, or, when nobody waits, leaves a
// single permit that the next wait takes at once; several notifications without a waiter still leave
// one permit.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "core/util/deadline.hpp"

namespace kestro {

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();

    // True when a notification (or the stored permit) was taken before the deadline.
    bool wait_until(Deadline deadline);
    void wait() { wait_until(kNoDeadline); }

    // Waits for the first of several notifications and takes exactly one of them: the position of the
    // one taken, or nothing at the deadline. Permits already stored are looked at in a random order, so
    // no signal starves the others.
    static std::optional<std::size_t> wait_any_until(std::span<Notify* const> notifies, Deadline deadline);

private:
    struct Waiter;
    struct Registration {
        Waiter* waiter;
        std::size_t index;
    };

    void unregister(const Waiter* waiter);

    std::mutex mutex_;
    bool permit_ = false;
    std::deque<Registration> waiters_;
};

}  // namespace kestro
