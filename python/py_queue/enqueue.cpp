// enqueue and enqueue_batch: Python arguments to NewJob requests, with the queue's defaults filled
// and every time converted to milliseconds before anything is stored.
#include <cmath>
#include <limits>

#include "core/util/clock.hpp"
#include "python/py_job.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t times_1000(std::int64_t value, const char* overflow_message) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(value, std::int64_t{1000}, &out)) raise_value_error(overflow_message);
    return out;
}

std::int64_t saturating_times_1000(std::int64_t value) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(value, std::int64_t{1000}, &out)) return value < 0 ? kMin : kMax;
    return out;
}

// Seconds as float to whole milliseconds, truncated toward zero and saturating.
std::int64_t seconds_to_ms(double seconds) {
    double ms = std::trunc(seconds * 1000.0);
    if (ms >= 9223372036854775807.0) return kMax;
    if (ms <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(ms);
}

// The batch form: an unusable offset is ignored and the sum saturates.
std::optional<std::int64_t> lenient_offset(std::int64_t now, std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) return std::nullopt;
    std::int64_t at = 0;
    if (__builtin_add_overflow(now, seconds_to_ms(*seconds), &at)) return kMax;
    return at;
}

const ParameterSpec kEnqueueBatch{"PyQueue",
                                  "enqueue_batch",
                                  {"task_names", "payloads", "queues", "priorities", "max_retries_list", "timeouts",
                                   "delay_seconds_list", "unique_keys", "metadata_list", "notes_list", "expires_list",
                                   "result_ttl_list"},
                                  2};

template <class T>
std::optional<T> item(const std::optional<std::vector<std::optional<T>>>& list, std::size_t i) {
    if (!list || i >= list->size()) return std::nullopt;
    return (*list)[i];
}

pyb::object enqueue_batch(PyQueue& q, const Frame& f) {
    auto task_names = f.get<std::vector<std::string>>(0);
    auto payloads = f.get<std::vector<Bytes>>(1);
    auto queues = f.opt<std::vector<std::optional<std::string>>>(2);
    auto priorities = f.opt<std::vector<std::optional<std::int32_t>>>(3);
    auto max_retries_list = f.opt<std::vector<std::optional<std::int32_t>>>(4);
    auto timeouts = f.opt<std::vector<std::optional<std::int64_t>>>(5);
    auto delay_seconds_list = f.opt<std::vector<std::optional<double>>>(6);
    auto unique_keys = f.opt<std::vector<std::optional<std::string>>>(7);
    auto metadata_list = f.opt<std::vector<std::optional<std::string>>>(8);
    auto notes_list = f.opt<std::vector<std::optional<std::string>>>(9);
    auto expires_list = f.opt<std::vector<std::optional<double>>>(10);
    auto result_ttl_list = f.opt<std::vector<std::optional<std::int64_t>>>(11);

    if (task_names.size() != payloads.size()) raise_value_error("task_names and payloads must have the same length");

    const std::int64_t now = now_ms();
    std::vector<NewJob> jobs;
    jobs.reserve(task_names.size());
    for (std::size_t i = 0; i < task_names.size(); ++i) {
        NewJob job;
        job.task_name = std::move(task_names[i]);
        job.payload = std::move(payloads[i]);
        job.queue = item(queues, i).value_or("default");
        job.priority = item(priorities, i).value_or(q.default_priority);
        job.max_retries = item(max_retries_list, i).value_or(q.default_retry);
        job.timeout_ms =
            times_1000(item(timeouts, i).value_or(q.default_timeout), "timeout too large, would overflow");
        job.scheduled_at = lenient_offset(now, item(delay_seconds_list, i)).value_or(now);
        job.expires_at = lenient_offset(now, item(expires_list, i));
        if (auto ttl = item(result_ttl_list, i)) job.result_ttl_ms = saturating_times_1000(*ttl);
        job.unique_key = item(unique_keys, i);
        job.metadata = item(metadata_list, i);
        job.notes = item(notes_list, i);
        job.namespace_ = q.namespace_;
        jobs.push_back(std::move(job));
    }
    auto stored = without_gil([&] { return q.storage.enqueue_batch(std::move(jobs)); });
    return py_job_list(unwrap(std::move(stored)));
}

MethodBlock<PyQueue> block([](PyClass<PyQueue>& cls) {
    def_method(cls, kEnqueueBatch,
               "enqueue_batch($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, "
               "timeouts=None, delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, "
               "expires_list=None, result_ttl_list=None)\n--\n\nStore several jobs in one storage call and return "
               "their handles.",
               enqueue_batch);
});

}  // namespace
}  // namespace kestro::py
