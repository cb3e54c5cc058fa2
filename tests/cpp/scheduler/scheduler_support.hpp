#pragma once
// Shared by the scheduler tests: a real SQLite store in a temp folder, a scheduler state on it, and a
// test executor pool that consumes the dispatch channel on threads of its own.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/util/log.hpp"

namespace kestro::scheduler::test {

// Runs every dispatched job on one of `threads` threads and reports what `outcome` makes of it
// (a success by default). Counts the runs of each job.
class TestExecutorPool : public ExecutorPool {
public:
    using Outcome = std::function<JobResult(const Job&)>;

    explicit TestExecutorPool(std::size_t threads, Outcome outcome = {})
        : threads_(threads), outcome_(std::move(outcome)) {}

    PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) override {
        ++starts_;
        auto rx = std::make_shared<ChannelReceiver<Job>>(std::move(dispatch));
        auto rx_mutex = std::make_shared<std::mutex>();
        return [this, rx, rx_mutex, results = std::move(results)]() mutable {
            std::vector<std::thread> workers;
            for (std::size_t i = 0; i < threads_; ++i)
                workers.emplace_back([this, rx, rx_mutex, results]() mutable {
                    for (;;) {
                        std::expected<Job, RecvError> job;
                        {
                            std::lock_guard lock(*rx_mutex);
                            job = rx->receive_for(std::chrono::milliseconds(20));
                        }
                        if (!job) {
                            if (job.error() == RecvError::Disconnected) break;
                            continue;
                        }
                        {
                            std::lock_guard lock(mutex_);
                            ++runs_[job->id];
                        }
                        JobResult r = outcome_ ? outcome_(*job)
                                               : JobResult{JobResult::Success{job->id, job->task_name, std::nullopt, 1}};
                        if (!results.send(std::move(r))) break;
                    }
                });
            for (auto& w : workers) w.join();
        };
    }
    void request_stop() override {}
    void cancel(const std::string&) override {}
    void set_shared(std::shared_ptr<LeaseTable>) override {}

    std::unordered_map<std::string, int> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    int starts() const { return starts_; }

private:
    std::size_t threads_;
    Outcome outcome_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, int> runs_;
    std::atomic<int> starts_{0};
};

// Collects log records while alive.
class LogCapture {
public:
    LogCapture() {
        log::set_max_level(log::Level::Debug);
        previous_ = log::set_sink([this](const log::Record& r) {
            std::lock_guard lock(mutex_);
            records_.push_back({r.level, std::string(r.target), std::string(r.message)});
        });
    }
    ~LogCapture() { log::set_sink(std::move(previous_)); }

    struct Line {
        log::Level level;
        std::string target;
        std::string message;
    };
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    bool contains(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& r : records_)
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> records_;
    log::Sink previous_;
};

}  // namespace kestro::scheduler::test
