#include "core/util/notify.hpp"

#include <condition_variable>

#include "core/util/random.hpp"

namespace kestro {

// Lives on the waiting thread's stack. Lock order: a Notify's mutex, then the waiter's.
struct Notify::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::size_t> fired;
};

void Notify::notify_one() {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
        const Registration r = waiters_.front();
        waiters_.pop_front();
        std::lock_guard wl(r.waiter->mutex);
        if (!r.waiter->fired) {  // a waiter already woken by another Notify does not use up this one
            r.waiter->fired = r.index;
            r.waiter->cv.notify_one();
            return;
        }
    }
    permit_ = true;
}

bool Notify::wait_until(Deadline deadline) {
    Notify* self = this;
    return wait_any_until(std::span<Notify* const>(&self, 1), deadline).has_value();
}

void Notify::unregister(const Waiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](const Registration& r) { return r.waiter == waiter; });
}

std::optional<std::size_t> Notify::wait_any_until(std::span<Notify* const> notifies, Deadline deadline) {
    const std::size_t n = notifies.size();
    if (n == 0) return std::nullopt;
    Waiter waiter;
    const std::size_t start = random_below(n);
    std::size_t registered = 0;
    for (; registered < n; ++registered) {
        const std::size_t i = (start + registered) % n;
        Notify& notify = *notifies[i];
        std::lock_guard lock(notify.mutex_);
        std::lock_guard wl(waiter.mutex);
        if (waiter.fired) break;  // an earlier registration has been signalled meanwhile
        if (notify.permit_) {
            notify.permit_ = false;
            waiter.fired = i;
            break;
        }
        notify.waiters_.push_back({&waiter, i});
    }
    {
        std::unique_lock wl(waiter.mutex);
        wait_until_deadline(waiter.cv, wl, deadline, [&] { return waiter.fired.has_value(); });
    }
    // After this no Notify can reach the waiter, so its answer is final.
    for (std::size_t k = 0; k < registered && k < n; ++k) notifies[(start + k) % n]->unregister(&waiter);
    std::lock_guard wl(waiter.mutex);
    return waiter.fired;
}

}  // namespace kestro
