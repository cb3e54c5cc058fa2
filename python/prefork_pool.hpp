#pragma once
// The running prefork pool as the queue's pool slot holds it, so PyQueue.request_cancel can forward a
// recorded cancellation to the child running the job.
#include <memory>
#include <string>

#include "core/scheduler/executor_pool.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {

class PoolSlotEntry : public PoolCancel {
public:
    explicit PoolSlotEntry(std::shared_ptr<scheduler::ExecutorPool> pool) : pool_(std::move(pool)) {}
    void cancel(const std::string& job_id) override { pool_->cancel(job_id); }

private:
    std::shared_ptr<scheduler::ExecutorPool> pool_;
};

}  // namespace kestro::py
