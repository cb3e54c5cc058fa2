#include "python/native_async/pool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/util/log.hpp"
#include "python/call_frame.hpp"
#include "python/py_worker.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

constexpr std::string_view kPoolTarget = "_kestro::native_async::pool";

constexpr const char* kPermitDoc =
    "An async-dispatch slot, held by the Python coroutine that is using it.\n\n"
    "The pool acquires a permit before handing a job to the Python executor, so the\n"
    "number of async jobs in flight stays bounded. The permit has to outlive the\n"
    "`submit_job` call — dispatch returns as soon as the coroutine is scheduled, long\n"
    "before it runs — so ownership passes to the coroutine frame itself. CPython then\n"
    "reclaims it on *every* exit path, including the ones that report nothing: an\n"
    "escaping `CancelledError`, a loop stopped mid-flight, or a future dropped before\n"
    "the coroutine ever ran. Releasing from the result-report path instead would leak a\n"
    "slot permanently on each of those.";

pyb::object add_permit_class(pyb::module_& module) {
    auto cls = make_class<PyJobPermit>(module, "PyJobPermit", kPermitDoc, ModuleName::Builtins);
    def_noargs(cls, "release", "release($self)\n--\n\nReturns the slot; a second call does nothing.",
               [](PyJobPermit& self) { self.release(); });
    return cls;
}

MemberRegistration permit_registration(Member::PyJobPermit, "PyJobPermit", add_permit_class);

bool task_is_async(const pyb::object& registry, const std::string& name) {
    try {
        if (!pyb::isinstance<pyb::dict>(registry)) return false;
        PyObject* fn = PyDict_GetItemString(registry.ptr(), name.c_str());
        if (!fn) return false;
        auto f = pyb::reinterpret_borrow<pyb::object>(fn);
        if (!pyb::hasattr(f, "_kestro_is_async")) return false;
        return pyb::bool_(f.attr("_kestro_is_async"));
    } catch (pyb::error_already_set&) {
        return false;
    }
}

}  // namespace

void PyJobPermit::release() {
    if (auto s = std::move(semaphore)) s->release(count);
    semaphore.reset();
}

struct NativeAsyncPool::PyRefs {
    pyb::object task_registry;
    pyb::object retry_filters;
    pyb::object async_executor;
    pyb::object worker_steps;
};

NativeAsyncPool::NativeAsyncPool(pyb::object task_registry, pyb::object retry_filters, pyb::object async_executor,
                                 pyb::object worker_steps, std::uint64_t sync_slots, std::uint64_t async_slots)
    : refs_(std::make_unique<PyRefs>(PyRefs{std::move(task_registry), std::move(retry_filters),
                                            std::move(async_executor), std::move(worker_steps)})),
      sync_slots_(sync_slots),
      async_slots_(std::max<std::uint64_t>(async_slots, 1)) {}

NativeAsyncPool::~NativeAsyncPool() {
    if (!Py_IsInitialized()) {
        (void)refs_.release();  // the interpreter is gone; its objects went with it
        return;
    }
    pyb::gil_scoped_acquire gil;
    refs_.reset();
}

void NativeAsyncPool::request_stop() { stop_requested_.store(true, std::memory_order_release); }

scheduler::PoolTask NativeAsyncPool::start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) {
    auto state = std::make_shared<std::pair<ChannelReceiver<Job>, ChannelSender<JobResult>>>(std::move(dispatch),
                                                                                             std::move(results));
    return [this, state] { run(std::move(state->first), std::move(state->second)); };
}

namespace {

// The pool's blocking worker threads. A thread is started only when a job finds none idle, so there
// are never more than the sync permits allow to run at once, and each one serves job after job
// instead of costing a thread start per job. Each keeps its interpreter thread state for its life.
class SyncWorkers {
public:
    using Body = std::function<void(const Job&)>;

    SyncWorkers(std::uint64_t max_threads, Body body) : max_threads_(max_threads), body_(std::move(body)) {}
    SyncWorkers(const SyncWorkers&) = delete;
    SyncWorkers& operator=(const SyncWorkers&) = delete;
    ~SyncWorkers() { close_and_join(); }

    void submit(Job job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && threads_.size() < max_threads_)
            threads_.emplace_back([this] { serve(); });
        else
            ready_.notify_one();
    }

    // Jobs already handed over still run and report; then every thread ends.
    void close_and_join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            threads.swap(threads_);
        }
        ready_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void serve() {
        pthread_setname_np(pthread_self(), "kestro-sync-task");
        {
            // One thread state for the thread's life rather than one per job.
            pyb::gil_scoped_acquire gil;
            gil.inc_ref();
        }
        for (;;) {
            std::optional<Job> job;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty()) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            body_(*job);
        }
        if (!Py_IsInitialized() || _Py_IsFinalizing()) return;  // the state went with the interpreter
        pyb::gil_scoped_acquire gil;
        gil.dec_ref();
    }

    const std::uint64_t max_threads_;
    const Body body_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void NativeAsyncPool::run(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) {
    auto sync_permits = std::make_shared<Semaphore>(sync_slots_);
    auto async_permits = std::make_shared<Semaphore>(async_slots_);
    // Declared after the permits: its threads, joined when it goes, still release them.
    SyncWorkers sync_workers(sync_slots_, [this, results, sync_permits](const Job& job) mutable {
        run_task(refs_->task_registry, refs_->retry_filters, refs_->worker_steps, job, results);
        sync_permits->release();
    });

    for (;;) {
        auto next = dispatch.receive();
        if (!next) break;
        Job job = std::move(*next);
        if (stop_requested_.load(std::memory_order_acquire)) break;  // stays claimed; the store recovers it
        bool is_async;
        {
            pyb::gil_scoped_acquire gil;
            is_async = task_is_async(refs_->task_registry, job.task_name);
        }
        if (is_async) {
            async_permits->acquire();
            std::optional<JobResult> failed;
            {
                pyb::gil_scoped_acquire gil;
                try {
                    PyJobPermit permit;
                    permit.semaphore = async_permits;
                    permit.count = 1;
                    pyb::object permit_object = pyb::cast(std::move(permit));
                    refs_->async_executor.attr("submit_job")(
                        job.id, job.task_name, bytes_object(job.payload), job.retry_count, job.max_retries, job.queue,
                        permit_object);
                } catch (pyb::error_already_set& e) {
                    std::string text = pyb::str(e.value()).cast<std::string>();
                    LOG_ERROR(kPoolTarget, "[kestro] Failed to submit async task {}[{}]: {}", job.task_name, job.id,
                              text);
                    failed = JobResult{JobResult::Failure{.job_id = job.id,
                                                          .task_name = job.task_name,
                                                          .error = fmt::format("async submit error: {}", text),
                                                          .wall_time_ns = 0,
                                                          .retry_count = job.retry_count,
                                                          .max_retries = job.max_retries,
                                                          .should_retry = true,
                                                          .timed_out = false}};
                }
            }
            // Sent without the interpreter lock: the result loop needs it to empty a full channel.
            if (failed) (void)results.send(std::move(*failed));
            continue;
        }
        sync_permits->acquire();
        sync_workers.submit(std::move(job));
    }
    // Jobs already running finish and report before the pool's task ends, so nothing of theirs
    // outlives the worker.
    sync_workers.close_and_join();
}

}  // namespace kestro::py
