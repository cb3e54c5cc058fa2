/*
 * Turns messages into byte frames, queues them per child and writes them to its pipe without
 * blocking, counting bytes queued, written and read. Those counts later tell whether a child took
 * in a given job frame, even after its writer is closed. Functions ending in _locked need the
 * caller to hold that writer's mutex. When a child frees up or a job is given back, the waiting
 * dispatch is woken to look again.
 */
#include "core/worker/prefork/tables.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/protocol/messages.hpp"

namespace kestro::worker::prefork {

PoolTables::PoolTables(std::size_t n) : slots(n), in_flight(n), claims_steps(n), claims_lease(n) {
    children.reserve(n);
    writers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        children.push_back(std::make_unique<ChildEntry>());
        writers.push_back(std::make_unique<WriterEntry>());
    }
    // Non-blocking, so that a wake never stalls its caller; if the pipe cannot be made,
    // wake_writer does nothing.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        writer_wake_read = UniqueFd(wake[0]);
        writer_wake_write = UniqueFd(wake[1]);
    }
}

void PoolTables::release_in_flight(std::size_t i) {
    // Never below 0: a child restarted meanwhile starts again from 0.
    auto current = in_flight[i].load();
    // A failed exchange reloads current, so each try tests for zero again before subtracting.
    while (current > 0 && !in_flight[i].compare_exchange_weak(current, current - 1)) {
    }
    wake_dispatch();
}

bool PoolTables::send(std::size_t i, const protocol::SchedulerMessage& message, const Bytes& payload) {
    std::string bytes = protocol::encode_header(message);
    bytes += '\n';
    bytes.append(payload.begin(), payload.end());
    auto& w = *writers[i];
    bool waiting;
    {
        std::lock_guard lock(w.mutex);
        if (!queue_locked(w, std::move(bytes))) return false;
        // True also when the flush just broke the writer, so that the writer thread is woken for
        // that too. A true return from send means queued, not delivered.
        waiting = !w.outbox.empty() || w.broken;
    }
    if (waiting) wake_writer();
    return true;
}

std::optional<std::uint64_t> PoolTables::queue_locked(WriterEntry& w, std::string bytes) {
    if (!w.fd || w.broken) return std::nullopt;
    w.queued += bytes.size();
    const auto end = w.queued;
    w.outbox.push_back(std::move(bytes));
    // With older frames still waiting, the new one only joins the queue; a lone frame is tried at
    // once.
    if (w.outbox.size() == 1) flush_locked(w);
    return end;
}

void PoolTables::flush_locked(WriterEntry& w) {
    while (w.fd && !w.broken && !w.outbox.empty()) {
        const auto& head = w.outbox.front();
        // Resumes inside a partly written frame: if the pipe took 60 of 100 bytes, the next write
        // offers the last 40.
        const ssize_t n = ::write(w.fd.get(), head.data() + w.head_written, head.size() - w.head_written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full pipe is no failure: the frame stays at the head, with head_written kept, for
            // a later flush.
            if (errno != EAGAIN && errno != EWOULDBLOCK) w.broken = true;
            return;
        }
        w.written += static_cast<std::uint64_t>(n);
        w.head_written += static_cast<std::size_t>(n);
        if (w.head_written == head.size()) {
            w.outbox.pop_front();
            w.head_written = 0;
        }
    }
}

std::uint64_t PoolTables::consumed_locked(WriterEntry& w) {
    // What the pipe still holds is what the child has not read: the rest of what was written it has.
    int unread = 0;
    // With 500 bytes written and 120 unread, the child has consumed 380. An unread count above
    // written is ignored, since the unsigned subtraction would wrap, and the max keeps the figure
    // from going back.
    if (w.fd && ::ioctl(w.fd.get(), FIONREAD, &unread) == 0 && unread >= 0 &&
        static_cast<std::uint64_t>(unread) <= w.written)
        w.consumed = std::max(w.consumed, w.written - static_cast<std::uint64_t>(unread));
    return w.consumed;
}

bool PoolTables::taken_in_locked(WriterEntry& w, const SlotAssignment& a) {
    if (a.taken_in || a.generation != w.generation || a.frame_end == 0) return true;
    return w.written >= a.frame_end && consumed_locked(w) >= a.frame_end;
}

bool PoolTables::reached_locked(WriterEntry& w, const SlotAssignment& a) {
    if (a.taken_in || a.generation != w.generation || a.frame_end == 0) return true;
    // Strictly greater: for a frame from offset 100 to 140, consumed 100 means untouched, 101
    // reached, and 140 taken in whole.
    return w.written > a.frame_start && consumed_locked(w) > a.frame_start;
}

void PoolTables::drop_writer(std::size_t i, std::uint64_t generation) {
    auto& w = *writers[i];
    std::lock_guard lock(w.mutex);
    // A late call about a dead child must not close its successor's writer.
    if (w.generation == generation) close_writer_locked(w);
}

void PoolTables::close_writer_locked(WriterEntry& writer) {
    if (!writer.fd) return;
    // Read before the pipe goes: with its last writer closed, nobody can tell what it held.
    (void)consumed_locked(writer);
    writer.fd.reset();
    // Unwritten frames are dropped, but the byte counts and generation stay, so reached_locked
    // still answers after the close.
    writer.outbox.clear();
    writer.head_written = 0;
}

// True only for the moment of the look; queue_locked checks again under the lock.
bool PoolTables::writable(std::size_t i) {
    auto& w = *writers[i];
    std::lock_guard lock(w.mutex);
    return w.fd && !w.broken;
}

std::size_t PoolTables::free_children() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size(); ++i)
        if (in_flight[i].load() == 0 && writable(i)) ++n;
    return n;
}

void PoolTables::wake_writer() {
    // A failed write on a full pipe loses nothing: the bytes already there keep it readable.
    if (writer_wake_write) (void)!::write(writer_wake_write.get(), "w", 1);
}

void PoolTables::wake_dispatch() {
    {
        // The in-flight count changes outside this mutex; taking it here keeps the notify from
        // falling between a waiter's check and its wait.
        std::lock_guard lock(idle_mutex);
        idle.notify_all();
    }
    if (room_opened) room_opened();
}

void PoolTables::give_back(Job job) {
    {
        std::lock_guard lock(given_back_mutex_);
        given_back_.push_back(std::move(job));
    }
    wake_dispatch();
}

std::vector<Job> PoolTables::take_given_back() {
    std::lock_guard lock(given_back_mutex_);
    // Leaves an empty list behind, so each job is handed out once.
    return std::exchange(given_back_, {});
}

void EarlyCancels::remember(std::string job_id) {
    // A repeated cancel keeps its first place in the queue, and so its age, and takes no second
    // slot.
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
        // Looked at only after a failed try, so a result that fits is still sent once the pool is
        // abandoned.
        if (sent.error().reason == SendError::Closed || tables.abandoned.load(std::memory_order_acquire))
            return false;
        // The failed send hands the moved result back; without this the next try would send an
        // emptied one.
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

// pthread_setname_np refuses longer names outright, so the cut is needed:
// "kestro-prefork-watchdog" becomes "kestro-prefork-".
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace kestro::worker::prefork
