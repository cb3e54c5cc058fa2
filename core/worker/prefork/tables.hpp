#pragma once
// What the pool task, the reader threads, the cancel router and the watchdog share about each child.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/job_result.hpp"
#include "core/util/channel.hpp"
#include "core/worker/prefork/child.hpp"
#include "core/worker/prefork/slots.hpp"

namespace kestro::worker::prefork {

struct ChildEntry {
    std::mutex mutex;
    std::optional<ChildProcess> process;
    std::uint64_t generation = 0;  // bumped at each start, so a dead child's reader cannot touch its successor
    // Of the current generation, for the watchdog to see whether an answer has come: the child's output
    // (-1 once its reader has closed it), and whether its reader holds bytes of a frame not yet handled.
    int output_fd = -1;
    std::shared_ptr<std::atomic<bool>> answering;
};

// The child's standard input: present from its hello until its death is noticed (or the pool stops),
// so that a job goes only to a child that can run it. Of the child generation that opened it.
struct WriterEntry {
    std::mutex mutex;
    UniqueFd fd;
    std::uint64_t generation = 0;
};

// Cancels for jobs handed to the pool that no child has taken yet: such a job must never start. The
// gate puts each cancel and each handing over of a job to a child one after the other, so either the
// cancel is remembered before the dispatch looks for it, or the job frame is written before the router
// looks for the job's child. Taken before a slot or writer lock, never while holding one; the members
// below are used under it.
struct EarlyCancels {
    static constexpr std::size_t kCapacity = 1024;

    // The oldest is forgotten once kCapacity are waiting.
    void remember(std::string job_id);
    bool pending(const std::string& job_id) const;
    // Forgets the cancel; whether there was one.
    bool take(const std::string& job_id);

    mutable std::mutex gate;

private:
    std::deque<std::string> ids_;  // oldest first
};

// Locks, where one is taken inside another: idle, then the early-cancel gate, then a writer, then a
// child, then a slot (each slot operation locks its slot alone).
struct PoolTables {
    explicit PoolTables(std::size_t n);

    std::size_t size() const { return slots.size(); }
    void release_in_flight(std::size_t i);
    // Closes the writer of child i when it is still that of `generation`: no job goes to a dead child.
    // Never called holding a child lock (the writer lock comes first).
    void drop_writer(std::size_t i, std::uint64_t generation);
    // Closes the writer its caller holds the lock of.
    void close_writer_locked(WriterEntry& writer);
    // Wakes a dispatch waiting for an idle child, to look again.
    void wake_dispatch();

    PreforkSlots slots;
    std::vector<std::atomic<std::uint32_t>> in_flight;
    std::vector<std::unique_ptr<ChildEntry>> children;
    std::vector<std::unique_ptr<WriterEntry>> writers;
    // How many writers are open: children that said hello and can be handed a job.
    std::atomic<std::size_t> ready{0};
    std::vector<std::atomic<bool>> claims_steps;
    std::vector<std::atomic<bool>> claims_lease;
    EarlyCancels early_cancels;
    // Set when a reader's child output ended: the dispatcher then looks at every child before the next job.
    std::atomic<bool> output_ended{false};
    // Set by stop_now: the children are being killed, and the jobs they held report nothing (they stay
    // claimed for the store's recovery). Answers read whole before it are still reported.
    std::atomic<bool> abandoned{false};

    // Signalled when a child's in-flight count drops, for a dispatch waiting for an idle child.
    std::mutex idle_mutex;
    std::condition_variable idle;
};

// Sends a result, waiting while the channel is full, but only until the pool lets go of its jobs
// (abandoned): a stop that ends at once must not be held by a channel nobody drains any more. False
// when it was not sent.
bool send_result(PoolTables& tables, ChannelSender<JobResult>& results, JobResult result);

// A failure that may be retried, for a job the pool could not run to an answer.
JobResult pool_failure(const SlotAssignment& assignment, std::string error, std::uint64_t wall_time_ns,
                       bool timed_out = false);

// Names the calling thread (the kernel keeps at most 15 characters).
void name_this_thread(const std::string& name);

}  // namespace kestro::worker::prefork
