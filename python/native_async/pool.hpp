#pragma once
// The worker's in-process pool: asynchronous tasks go to the package's AsyncTaskExecutor under an
// async permit, the others run on threads of their own under a sync permit.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/scheduler/executor_pool.hpp"
#include "python/class_setup.hpp"
#include "python/native_async/semaphore.hpp"

namespace kestro::py {

namespace pyb = pybind11;

// One async permit, owned by the coroutine that runs the job: returned on release() or, failing
// that, when the object is destroyed, so no ending of the coroutine can leak it.
struct PyJobPermit {
    std::shared_ptr<Semaphore> semaphore;  // null once released
    std::uint64_t count = 0;
    BorrowFlag borrow;

    PyJobPermit() = default;
    PyJobPermit(PyJobPermit&& other) noexcept
        : semaphore(std::move(other.semaphore)), count(other.count) {}
    PyJobPermit(const PyJobPermit&) = delete;
    ~PyJobPermit() { release(); }
    void release();
};

class NativeAsyncPool : public scheduler::ExecutorPool {
public:
    // The Python objects are owned references; the pool must be released with the interpreter lock held
    // or after the interpreter no longer runs Python for it.
    NativeAsyncPool(pyb::object task_registry, pyb::object retry_filters, pyb::object async_executor,
                    pyb::object worker_steps, std::uint64_t sync_slots, std::uint64_t async_slots);
    ~NativeAsyncPool() override;

    scheduler::PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) override;
    void request_stop() override;
    void cancel(const std::string&) override {}
    void set_shared(std::shared_ptr<scheduler::LeaseTable>) override {}

private:
    struct PyRefs;
    void run(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results);

    std::unique_ptr<PyRefs> refs_;
    const std::uint64_t sync_slots_;
    const std::uint64_t async_slots_;
    std::atomic<bool> stop_requested_{false};
};

// Runs one synchronous job to its outcome and sends it (waiting while the channel is full).
void run_task(const pyb::object& task_registry, const pyb::object& retry_filters, const pyb::object& worker_steps,
              const Job& job, ChannelSender<JobResult>& results);

}  // namespace kestro::py
