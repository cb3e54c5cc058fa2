#include "core/worker/prefork/tables.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace kestro::worker::prefork {

PoolTables::PoolTables(std::size_t n) : slots(n), in_flight(n), claims_steps(n), claims_lease(n) {
    children.reserve(n);
    writers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        children.push_back(std::make_unique<ChildEntry>());
        writers.push_back(std::make_unique<WriterEntry>());
    }
}

void PoolTables::release_in_flight(std::size_t i) {
    // Never below 0: a child restarted meanwhile starts again from 0.
    auto current = in_flight[i].load();
    while (current > 0 && !in_flight[i].compare_exchange_weak(current, current - 1)) {
    }
    wake_dispatch();
}

void PoolTables::drop_writer(std::size_t i, std::uint64_t generation) {
    auto& w = *writers[i];
    std::lock_guard lock(w.mutex);
    if (w.generation == generation) close_writer_locked(w);
}

void PoolTables::close_writer_locked(WriterEntry& writer) {
    if (!writer.fd) return;
    writer.fd.reset();
    ready.fetch_sub(1, std::memory_order_acq_rel);
}

void PoolTables::wake_dispatch() {
    std::lock_guard lock(idle_mutex);
    idle.notify_all();
}

void EarlyCancels::remember(std::string job_id) {
    if (pending(job_id)) return;
    if (ids_.size() == kCapacity) ids_.pop_front();
    ids_.push_back(std::move(job_id));
}

bool EarlyCancels::pending(const std::string& job_id) const {
    return std::find(ids_.begin(), ids_.end(), job_id) != ids_.end();
}

bool EarlyCancels::take(const std::string& job_id) {
    auto it = std::find(ids_.begin(), ids_.end(), job_id);
    if (it == ids_.end()) return false;
    ids_.erase(it);
    return true;
}

bool send_result(PoolTables& tables, ChannelSender<JobResult>& results, JobResult result) {
    // A full channel is rare (the worker drains it in batches): a short sleep between tries costs little.
    constexpr auto kRetry = std::chrono::milliseconds(5);
    for (;;) {
        auto sent = results.try_send(std::move(result));
        if (sent) return true;
        if (sent.error().reason == SendError::Closed || tables.abandoned.load(std::memory_order_acquire))
            return false;
        result = std::move(sent.error().value);
        std::this_thread::sleep_for(kRetry);
    }
}

JobResult pool_failure(const SlotAssignment& a, std::string error, std::uint64_t wall_time_ns, bool timed_out) {
    return JobResult{JobResult::Failure{.job_id = a.job_id,
                                        .task_name = a.task_name,
                                        .error = std::move(error),
                                        .wall_time_ns = wall_time_ns,
                                        .retry_count = a.retry_count,
                                        .max_retries = a.max_retries,
                                        .should_retry = true,
                                        .timed_out = timed_out,
                                        .epoch = a.epoch}};
}

void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace kestro::worker::prefork
