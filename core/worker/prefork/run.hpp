#pragma once
// One run of the prefork pool's task, told in a file per stage: starting and greeting children
// (starting.cpp), dispatch (dispatch.cpp), the children's answers (reader.cpp) and the stop (stop.cpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/protocol/frame_codec.hpp"
#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/start_hold.hpp"
#include "core/util/channel.hpp"
#include "core/util/log.hpp"
#include "core/worker/prefork/pool.hpp"
#include "core/worker/prefork/tables.hpp"
#include "core/worker/unique_fd.hpp"

namespace kestro::worker::prefork {

inline constexpr std::string_view kPoolTarget = log::kPrefork;

// A failed start of a child is tried again after this long, doubling up to kRestartBackoffMax: an
// application that no longer loads is not launched in a busy loop.
inline constexpr std::chrono::milliseconds kRestartBackoff{1'000};
inline constexpr std::chrono::milliseconds kRestartBackoffMax{30'000};
// How often the pool task, waiting for a job or for a child, looks at a stop_now and at its children.
inline constexpr std::chrono::milliseconds kDispatchLook{100};


class PreforkRun {
public:
    PreforkRun(PreforkPool& pool, ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results);

    void run();
    // stop_now's part, from any thread: the jobs the children hold are let go (they report nothing) and
    // every child is sent SIGKILL. Reaping is left to the pool's threads, which take each child's lock
    // to do it, so a pid signalled here is never one already reaped and reused.
    void let_go();
    // Once run() has returned: jobs left in the dispatch channel (after a stop, or a start-up that
    // found no child) were never started; the worker hands them back to the store.
    void keep_unstarted() { pool_.keep_unstarted(dispatch_); }
    // See ExecutorPool::room: the free children less the jobs sent and not yet on a child; none once a
    // stop has begun.
    std::uint64_t room(std::uint64_t sent) const;

private:
    // ---- starting and greeting children (starting.cpp) ----
    // What a greeting leaves for the pool task: set before `done`.
    struct StartOutcome {
        std::atomic<bool> done{false};
        bool ready = false;
        std::optional<std::string> error;  // none when it ended by a stop
    };
    // Each index has a thread of its own for the whole run that greets the children the pool task
    // launches for it, so that restarts leave the number of threads (and their memory) as it was.
    struct Greeter {
        std::thread thread;
        std::mutex mutex;
        std::condition_variable handed;
        std::optional<std::expected<PreforkChild, std::string>> launched;  // under mutex
        std::shared_ptr<StartOutcome> outcome;                             // under mutex
        bool quit = false;                                                 // under mutex
    };
    // Launches child i and hands it to its greeter; the pool task goes on dispatching meanwhile.
    void begin_start(std::size_t i);
    void greeter_loop(std::size_t i);
    void start_child(std::size_t i, std::expected<PreforkChild, std::string> launched, StartOutcome& outcome);
    void install_child(std::size_t i, PreforkChild child);
    // On the pool task: takes in the starts that ended, reports the jobs of children that died and
    // starts them again (no child once a stop has begun). Looks for dead children when a child's output
    // has ended, and every kDispatchLook otherwise.
    void look_after_children();
    void settle_first_start();
    void join_greeters();
    // Each restart would otherwise keep the dead child's reader (and its stack) until shutdown.
    void join_ended_readers(std::size_t restarted);
    // Whether a child still starting is to be killed rather than waited for.
    bool starting_stopped() const { return stop_begun() || ending_.load(std::memory_order_acquire); }

    // ---- the children's answers (reader.cpp) ----
    void reader_loop(std::size_t i, std::uint64_t generation, std::unique_ptr<protocol::FrameReader> reader, int output,
                     std::atomic<bool>& answering, std::shared_ptr<scheduler::LeaseTable> leases);
    void handle_step_commit(std::size_t i, const protocol::executor::StepCommit& commit, Bytes payload);
    void answer_start_query(std::size_t i, const std::string& job_id, bool lease_current);

    // ---- writing to the children, and what becomes of a job a child never took in (writer.cpp) ----
    // The writer thread: writes what waits in the outboxes as the pipes take it, marks each job frame its
    // child took in (its start then counts), and kills a child that broke its input or has taken in
    // nothing of its frame for kTakeInBound.
    void writer_loop();
    void look_at_take_ins();
    // Kills child i (of `generation`) and closes its input; its job goes back when the child never had
    // it: took in none of its frame, or, `stalled` (killed for not taking it in), not all of it. A job it
    // had is reported when its death is noticed, as any.
    void fail_child(std::size_t i, std::uint64_t generation, const std::string& why, bool stalled);
    // The job slot i held when its child (of the writer's current generation) was found dead, with its
    // writer already closed: reported as `error` when the child had it (took in a byte of its frame),
    // given back otherwise.
    // Reports nothing once the pool has let go of its jobs.
    void settle_left_job(std::size_t i, SlotAssignment left, bool had_it, const std::string& error,
                         std::uint64_t wall_ns);
    // On the pool task: the jobs given back by the children's side go to the store (at once at a stop),
    // or, without a store behind the pool, to a live child.
    void settle_given_back();

    // ---- dispatch (dispatch.cpp) ----
    struct Choice {
        std::optional<std::size_t> child;
        bool cancelled = false;  // the job was cancelled while it waited
        bool stopped = false;    // a stop came while it waited, or no child is left to a stop
    };
    Choice choose_child(const std::string& job_id);
    // How one try to hand a job to a child ended.
    struct Handed {
        enum class How { Settled, Kept, Undelivered } how = How::Settled;
        std::optional<Job> job;  // Kept: a stop keeps it unstarted; Undelivered: its frame did not reach the child
    };
    Handed hand_to_child(Job job);
    // The job back when a stop keeps it unstarted.
    std::optional<Job> dispatch_job(Job job);
    // A stop has begun: the jobs waiting for a child (`waiting`, those given back, those in the dispatch
    // channel) go back to the store at once, no body starts after that; kept as unstarted without one.
    void return_unplaced(std::optional<Job> waiting);
    void route_cancels(ChannelReceiver<std::string> requests);
    void report_cancelled_early(const Job& job);
    void refuse_unsendable(const SlotAssignment& assignment, const std::string& why);
    // The last step before a job is handed to a child (or failed in its place), with the instant of its
    // last passed check: the start is taken through the worker, so that it and the reap's ending of a
    // late job the pool holds exclude each other.
    scheduler::StartVerdict take_start(const Job& job, std::int64_t checked_at);
    // take_start, reporting a TimedOut or Cancelled verdict as the dispatch's; true when the job may go on.
    bool started(const Job& job, std::int64_t checked_at, const SlotAssignment& assignment);
    // What a job that may not start reports (its time-out, its cancel; nothing when superseded), as the
    // dispatch under `epoch`.
    void report_unstarted(scheduler::StartVerdict verdict, const Job& job, std::optional<std::uint64_t> epoch);

    // ---- the stop (stop.cpp) ----
    void shutdown();
    void await_exits();

    void report(JobResult result) { (void)send_result(*tables_, results_, std::move(result)); }
    // Whether the pool has let go of its jobs (stop_now): a job of a child killed for it reports nothing.
    bool abandoned() const { return tables_->abandoned.load(std::memory_order_acquire); }
    // Whether a stop has begun: asked for (stop_now asks for one too), or the job stream has ended. A child
    // still starting is then killed rather than waited for, and no dead child is started again.
    bool stop_begun() const {
        return pool_.stop_requested_.load(std::memory_order_acquire) || dispatch_.senders_gone();
    }

    PreforkPool& pool_;
    std::shared_ptr<PoolTables> tables_;
    ChannelReceiver<Job> dispatch_;
    ChannelSender<JobResult> results_;
    struct ReaderThread {
        std::size_t index;
        std::thread thread;
        std::future<void> ended;
    };
    std::mutex readers_mutex_;
    std::vector<ReaderThread> readers_;  // not yet joined, in start order
    std::thread router_;
    std::thread watchdog_;
    std::thread writer_;
    std::atomic<bool> writer_stop_{false};
    // A test's hold between a child judged stalled on its frame and its kill, where a loaded machine can
    // hold the writer thread up (KESTRO_TEST_HOLD_STALL_KILL).
    scheduler::StartHold stall_hold_{"KESTRO_TEST_HOLD_STALL_KILL", "between its child's stall and the kill"};
    // Jobs of the dispatch channel the pool task has dealt with (put on a child, reported, given back):
    // the others are still on their way to a child (see room).
    std::atomic<std::uint64_t> settled_{0};
    // Jobs given back by a child that never took them in, for a pool without a store to hand them to.
    std::deque<Job> redispatch_;
    std::shared_ptr<std::atomic<bool>> watchdog_stop_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> stopping_{false};  // the children have been (or are being) sent their shutdown
    std::atomic<bool> ending_{false};    // the pool task is ending: no child starts any more
    // Readable once every child has exited: a reader whose pipe another process holds open then ends.
    UniqueFd wake_read_;
    UniqueFd wake_write_;

    std::vector<std::unique_ptr<Greeter>> greeters_;
    // Used by the pool task alone.
    std::vector<std::shared_ptr<StartOutcome>> starting_;  // the start going on at each index
    std::vector<bool> first_start_;  // index still in the pool's first start
    std::size_t first_starts_pending_ = 0;
    std::size_t first_starts_ready_ = 0;
    bool first_start_settled_ = false;
    bool start_failed_ = false;  // no child of the first start said hello
    std::vector<std::optional<std::string>> first_start_errors_;
    std::vector<std::chrono::milliseconds> backoff_;
    std::vector<std::chrono::steady_clock::time_point> retry_at_;
    std::chrono::steady_clock::time_point looked_at_{};
    std::uint64_t restarts_ = 0;
};

}  // namespace kestro::worker::prefork
