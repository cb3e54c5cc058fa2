#include "python/native_async/pool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/util/log.hpp"
#include "python/call_frame.hpp"
#include "python/py_worker.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

constexpr std::string_view kPoolTarget = "_kestro::native_async::pool";
constexpr std::string_view kTaskTarget = "_kestro::native_async::task_executor";
constexpr std::string_view kMainPrefix = "__main__.";

constexpr const char* kPermitDoc =
    "An async-dispatch slot, held by the Python coroutine that is using it.\n\n"
    "The permit must outlive the submit_job call, which returns as soon as the coroutine is scheduled, so "
    "ownership passes to the coroutine frame, and CPython reclaims the object on every exit path, "
    "including those that report nothing (an escaping CancelledError, a loop stopped mid-flight, a future "
    "dropped before the coroutine ran); releasing from the result-report path instead would leak a slot on "
    "each of those.";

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

// Exact name first; a "__main__.f" name (enqueued from a script run directly) also matches the first
// key ending in ".f".
pyb::object find_task(const pyb::object& registry, const std::string& name) {
    auto dict = pyb::reinterpret_borrow<pyb::dict>(registry);  // checked below
    if (!pyb::isinstance<pyb::dict>(registry)) raise_type_error(fmt::format("'{}' object cannot be converted to 'PyDict'",
                                                                           pyb::str(registry.get_type().attr("__name__")).cast<std::string>()));
    pyb::str key(name);
    if (dict.contains(key)) return dict[key];
    if (name.size() > kMainPrefix.size() && name.starts_with(kMainPrefix)) {
        const std::string rest = name.substr(kMainPrefix.size() - 1);
        for (auto item : dict) {
            if (!pyb::isinstance<pyb::str>(item.first)) continue;
            auto k = item.first.cast<std::string>();
            if (k.size() >= rest.size() && k.compare(k.size() - rest.size(), rest.size(), rest) == 0)
                return pyb::reinterpret_borrow<pyb::object>(item.second);
        }
    }
    PyErr_SetObject(PyExc_KeyError, pyb::str(fmt::format("task '{}' not registered", name)).ptr());
    throw pyb::error_already_set();
}

std::int64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return ns < 0 ? 0 : ns;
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

void NativeAsyncPool::run(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) {
    auto sync_permits = std::make_shared<Semaphore>(sync_slots_);
    auto async_permits = std::make_shared<Semaphore>(async_slots_);
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers;
    auto reap = [&workers](bool all) {
        std::erase_if(workers, [all](Worker& w) {
            if (!all && !w.done->load()) return false;
            w.thread.join();
            return true;
        });
    };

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
        reap(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back(Worker{
            std::thread([this, job = std::move(job), results, sync_permits, done]() mutable {
                pthread_setname_np(pthread_self(), "kestro-sync-task");
                run_task(refs_->task_registry, refs_->retry_filters, refs_->worker_steps, job, results);
                sync_permits->release();
                done->store(true);
            }),
            done});
    }
    // Jobs already running finish and report before the pool's task ends, so nothing of theirs
    // outlives the worker.
    reap(true);
}

void run_task(const pyb::object& task_registry, const pyb::object& retry_filters, const pyb::object& worker_steps,
              const Job& job, ChannelSender<JobResult>& results) {
    const auto start = std::chrono::steady_clock::now();
    LOG_INFO(kTaskTarget, "[kestro] Task {}[{}] received", job.task_name, job.id);
    std::optional<JobResult> outcome;
    {
        pyb::gil_scoped_acquire gil;
        std::optional<Bytes> result;
        try {
            pyb::module_ cloudpickle = pyb::module_::import("cloudpickle");
            pyb::object fn = find_task(task_registry, job.task_name);
            pyb::module_ context = pyb::module_::import("kestro.context");
            context.attr("_set_context")(job.id, job.task_name, job.retry_count, job.queue,
                                         job.namespace_ ? pyb::object(pyb::str(*job.namespace_)) : pyb::none(),
                                         worker_steps);
            struct ClearContext {
                pyb::module_& context;
                ~ClearContext() {
                    try {
                        context.attr("_clear_context")();
                    } catch (pyb::error_already_set&) {
                    }
                }
            } clear{context};
            pyb::object queue_ref = context.attr("_queue_ref");
            pyb::bytes payload = bytes_object(job.payload);
            pyb::object decoded = queue_ref.is_none()
                                      ? cloudpickle.attr("loads")(payload)
                                      : queue_ref.attr("_deserialize_payload")(job.task_name, payload);
            auto tuple = decoded.cast<pyb::tuple>();
            if (tuple.size() != 2)
                raise_value_error(
                    fmt::format("expected payload to be a 2-tuple (args, kwargs), got {}-tuple", tuple.size()));
            auto args = tuple[0].cast<pyb::tuple>();
            pyb::object kwargs_value = tuple[1];
            pyb::object value;
            if (kwargs_value.is_none()) {
                value = fn(*args);
            } else {
                auto kwargs = kwargs_value.cast<pyb::dict>();
                value = fn(*args, **kwargs);
            }
            if (!value.is_none()) {
                pyb::object data = queue_ref.is_none() ? cloudpickle.attr("dumps")(value)
                                                       : queue_ref.attr("_serialize_result")(job.task_name, value);
                auto text = data.cast<pyb::bytes>().cast<std::string>();
                result = Bytes(text.begin(), text.end());
            }
        } catch (pyb::error_already_set& e) {
            outcome = classify_task_exception(e.type(), e.value(), e.trace(), retry_filters, job, elapsed_ns(start));
        } catch (pyb::cast_error& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
            pyb::error_already_set err;
            outcome = classify_task_exception(err.type(), err.value(), err.trace(), retry_filters, job,
                                              elapsed_ns(start));
        } catch (const std::exception& e) {
            outcome = JobResult{JobResult::Failure{.job_id = job.id,
                                                   .task_name = job.task_name,
                                                   .error = e.what(),
                                                   .wall_time_ns = result_wall_time(elapsed_ns(start)),
                                                   .retry_count = job.retry_count,
                                                   .max_retries = job.max_retries,
                                                   .should_retry = true,
                                                   .timed_out = false}};
        }
        if (!outcome) {
            const auto wall = elapsed_ns(start);
            LOG_INFO(kTaskTarget, "[kestro] Task {}[{}] succeeded in {:.3f}s", job.task_name, job.id,
                     static_cast<double>(wall) / 1e9);
            outcome = JobResult{JobResult::Success{job.id, job.task_name, std::move(result), result_wall_time(wall)}};
        }
    }
    (void)results.send(std::move(*outcome));
}

}  // namespace kestro::py
