#pragma once
// A counting semaphore whose permits can be returned from any thread, after its owner has gone too.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace kestro::py {

class Semaphore {
public:
    // `released` is called, outside the lock, after every release: whoever counts the free permits learns
    // that more may be free.
    explicit Semaphore(std::uint64_t permits, std::function<void()> released = {})
        : permits_(permits), released_(std::move(released)) {}
    void acquire() {
        std::unique_lock lock(mutex_);
        available_.wait(lock, [&] { return permits_ > 0; });
        --permits_;
    }
    // A permit if one is free now; never waits.
    bool try_acquire() {
        std::lock_guard lock(mutex_);
        if (permits_ == 0) return false;
        --permits_;
        return true;
    }
    void release(std::uint64_t n = 1) {
        {
            std::lock_guard lock(mutex_);
            permits_ += n;
        }
        available_.notify_all();
        if (released_) released_();
    }
    std::uint64_t available() {
        std::lock_guard lock(mutex_);
        return permits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::uint64_t permits_;
    const std::function<void()> released_;
};

}  // namespace kestro::py
