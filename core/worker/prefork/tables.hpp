#pragma once
// What the pool task, the reader threads, the cancel router and the watchdog share about each child.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/messages.hpp"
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

// The child's standard input: open from its hello until its death is noticed (or the pool stops), so
// that a job goes only to a child that can run it. Of the child generation that opened it. Written without
// blocking: frames the pipe cannot take now wait in the outbox, in order, for the writer thread, so that a
// child that does not read holds back no other child and no stop.
struct WriterEntry {
    std::mutex mutex;
    UniqueFd fd;  // non-blocking
    std::uint64_t generation = 0;
    std::deque<std::string> outbox;  // whole encoded frames, oldest first
    std::size_t head_written = 0;    // bytes of the oldest already in the pipe
    // Counted from the child's start, over its whole input: bytes put in the pipe (the hello's answer
    // included), bytes put in the pipe or the outbox, and bytes the child is known to have taken out of
    // the pipe (as of the last look; final once the input is closed).
    std::uint64_t written = 0;
    std::uint64_t queued = 0;
    std::uint64_t consumed = 0;
    // When the child last took in bytes of a job frame it had not taken in whole (as the writer thread
    // saw it), and how far it had got then: the take-in bound runs from there.
    std::chrono::steady_clock::time_point progress_at{};
    std::uint64_t progress_seen = 0;
    // A write failed (the child closed its input, or died): no frame is written to it any more, and the
    // writer thread kills it.
    bool broken = false;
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

// How long a child may go without taking in any byte of a job's frame it has not taken in whole, counted
// from when the pool has the frame ready to write: one that stalls so long (frozen, or not reading its
// input) is killed and restarted, and its job goes back uncounted. A child still reading a large frame
// on a busy machine is making progress and is left to finish it.
inline constexpr std::chrono::milliseconds kTakeInBound{5'000};

// Locks, where one is taken inside another: idle, then the early-cancel gate, then a writer, then a
// child, then a slot (each slot operation locks its slot alone).
struct PoolTables {
    explicit PoolTables(std::size_t n);

    std::size_t size() const { return slots.size(); }
    void release_in_flight(std::size_t i);

    // ---- writing to the children ----
    // Queues a frame behind those waiting for child i and writes what its pipe takes now; false when it
    // has no live writer. The writer thread writes the rest.
    bool send(std::size_t i, const protocol::SchedulerMessage& message, const Bytes& payload = {});
    // The same under the writer's lock; the end offset of the bytes in the child's input.
    std::optional<std::uint64_t> queue_locked(WriterEntry& writer, std::string bytes);
    // Writes what the pipe takes of the outbox now; a failed write marks the writer broken.
    void flush_locked(WriterEntry& writer);
    // Bytes the child has taken out of its pipe, looked at now while the writer is open.
    std::uint64_t consumed_locked(WriterEntry& writer);
    // Whether the child took in the assignment's whole frame. Unknown (another generation's writer) counts
    // as taken in.
    bool taken_in_locked(WriterEntry& writer, const SlotAssignment& assignment);
    // Whether the child took in any byte of the assignment's frame: a child that dies so has the job, which
    // counts. Unknown (another generation's writer) counts as reached.
    bool reached_locked(WriterEntry& writer, const SlotAssignment& assignment);
    // Closes the writer of child i when it is still that of `generation`: no job goes to a dead child.
    // Never called holding a child lock (the writer lock comes first).
    void drop_writer(std::size_t i, std::uint64_t generation);
    // Closes the writer its caller holds the lock of, its consumption settled first.
    void close_writer_locked(WriterEntry& writer);
    // Whether child i has said hello, is not restarting and can take a frame now.
    bool writable(std::size_t i);
    // Children that said hello and are free: not running a job, not being written to, not restarting.
    std::size_t free_children();
    void wake_writer();
    // Wakes a dispatch waiting for an idle child, to look again, and the worker, to take more jobs.
    void wake_dispatch();

    // Jobs taken back from children that never took them in: the pool task gives them back.
    void give_back(Job job);
    std::vector<Job> take_given_back();

    PreforkSlots slots;
    std::vector<std::atomic<std::uint32_t>> in_flight;
    std::vector<std::unique_ptr<ChildEntry>> children;
    std::vector<std::unique_ptr<WriterEntry>> writers;
    std::vector<std::atomic<bool>> claims_steps;
    std::vector<std::atomic<bool>> claims_lease;
    EarlyCancels early_cancels;
    // Set when a reader's child output ended: the dispatcher then looks at every child before the next job.
    std::atomic<bool> output_ended{false};
    // Set by stop_now: the children are being killed, and the jobs they held report nothing (they stay
    // claimed for the store's recovery). Answers read whole before it are still reported.
    std::atomic<bool> abandoned{false};
    // Called when a child may have become free (the worker may take another job).
    std::function<void()> room_opened;

    // Signalled when a child's in-flight count drops, for a dispatch waiting for an idle child.
    std::mutex idle_mutex;
    std::condition_variable idle;

    // Readable when the writer thread has something new to look at.
    UniqueFd writer_wake_read;
    UniqueFd writer_wake_write;

private:
    std::mutex given_back_mutex_;
    std::vector<Job> given_back_;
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
