#pragma once
// The prefork pool: a fixed number of Python children, one job each at a time, spoken to over the
// worker protocol with the pool in the scheduler's role. The pool task starts the children (each is
// greeted on a thread of its own, side by side), the cancel router and the watchdog, hands each
// dispatched job to an idle child that has said hello, restarts dead children and shuts everything
// down; reader threads turn the children's answers into JobResults.
//
// No write to a child blocks: frames wait in each child's outbox for a writer thread that polls the pipes,
// so a child that does not read holds back neither the other children, their cancels, nor a stop.
// A job counts only once its child has taken in its whole frame: a job whose child dies or is killed after
// that is reported as a failure that may be retried (timed out at its deadline), but one whose child never
// took it in (the frame not written, still in the pipe, or nothing of it taken in for kTakeInBound) is handed
// back under its claim (or kept unstarted without a store behind the pool) and reports nothing. Once
// stop_now has killed the children, the jobs they held report nothing and stay claimed for the store's
// recovery. A job cancelled before any child has taken it never starts; it is reported as cancelled.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/scheduler/executor_pool.hpp"
#include "core/util/channel.hpp"
#include "core/worker/executor_relay.hpp"
#include "core/worker/prefork/child.hpp"

namespace kestro::worker::prefork {

struct PoolTables;
class PreforkRun;

// How long the children have, from their shutdown, to finish their jobs and exit before they are killed.
inline constexpr std::chrono::milliseconds kDefaultShutdownGrace{30'000};

class PreforkPool : public scheduler::ExecutorPool {
public:
    // Reads KESTRO_PYTHON (default "python") once; starts nothing.
    PreforkPool(std::size_t children, std::string app_path, ChildInheritance inherit, bool offer_steps,
                std::chrono::milliseconds shutdown_grace = kDefaultShutdownGrace);

    scheduler::PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) override;
    // From its return no job is put on a child: a job being put on one as it is called is on it (its
    // frame queued, to be written as any) when it returns, and every other goes back unstarted. Waits
    // for at most that one job's start, whose longest step is one store call.
    void request_stop() override;
    // Kills every child at once and lets go of the jobs they ran: they report nothing and stay claimed.
    // A start waiting for a hello ends, the exit wait ends, the pool task returns within moments.
    void stop_now() override;
    void cancel(const std::string& job_id) override;
    void set_shared(std::shared_ptr<scheduler::LeaseTable> leases) override;
    // The children of the running pool that said hello and are free, less the jobs on their way to them.
    std::optional<std::uint64_t> room(std::uint64_t sent) const override;
    bool counts_when_taken_in() const override { return true; }

    // Installed by an attached executor: where children's progress, task logs and step commits go, and
    // where each job's disabled middleware and recorded steps are read. Each replaces the earlier one.
    void set_side_relay(std::shared_ptr<SideRelay> relay);
    void set_step_relay(std::shared_ptr<StepRelay> relay);

    // Once the pool task has ended: why no child could start, when none could (the pool then ran no job
    // and kept every job it was sent as unstarted).
    std::optional<std::string> start_failure() const;

    const std::string& interpreter() const { return interpreter_; }
    std::size_t children() const { return children_; }

private:
    friend class PreforkRun;

    std::shared_ptr<scheduler::LeaseTable> leases() const;
    std::shared_ptr<SideRelay> side_relay() const;
    std::shared_ptr<StepRelay> step_relay() const;

    const std::string app_path_;
    const std::string interpreter_;
    const ChildInheritance inherit_;
    const std::size_t children_;
    const bool offer_steps_;
    const std::chrono::milliseconds shutdown_grace_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> stop_now_{false};
    // Held by the pool task from a job's last look at the stop until its frame is queued on its child.
    std::mutex start_gate_;
    // The run in progress, for stop_now to reach its children.
    mutable std::mutex run_mutex_;
    std::weak_ptr<PreforkRun> run_;

    mutable std::mutex start_failure_mutex_;
    std::optional<std::string> start_failure_;
    mutable std::mutex cancel_mutex_;
    std::optional<ChannelSender<std::string>> cancel_sender_;
    mutable std::mutex lease_mutex_;
    std::shared_ptr<scheduler::LeaseTable> leases_;
    mutable std::mutex side_relay_mutex_;
    std::shared_ptr<SideRelay> side_relay_;
    mutable std::mutex step_relay_mutex_;
    std::shared_ptr<StepRelay> step_relay_;
};

// The lease text of a dispatch: the claim epoch's 8 bytes, big-endian, in URL-safe Base64 without padding.
std::string lease_text(const scheduler::EpochBytes& epoch);

}  // namespace kestro::worker::prefork
