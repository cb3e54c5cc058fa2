#pragma once
// The state one worker's scheduler runs on, shared by the poll loop (scheduler thread), the result
// handler (Python thread) and the prefork pool. Filled by run_worker before it is shared; the
// configuration maps are read-only after that.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/scheduler/codel.hpp"
#include "core/scheduler/config.hpp"
#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/lease_table.hpp"
#include "core/scheduler/hand_back_ledger.hpp"
#include "core/scheduler/start_hold.hpp"
#include "core/scheduler/store_outage.hpp"
#include "core/storage/storage.hpp"
#include "core/util/channel.hpp"
#include "core/util/clock.hpp"
#include "core/util/notify.hpp"

namespace kestro::scheduler {

class ExecutorPool;

// Where a dispatch is on its way to the pool's body. A job the pool holds and has not started is the
// reap's to end at its deadline; one started is the pool's. Each move happens under the in-flight lock,
// so a start and the reap's ending exclude each other.
enum class StartPhase : std::uint8_t {
    Waiting,  // sent to the pool, not yet started
    Started,  // its body entered (a prefork child assigned it): only the pool ends it
    Ended,    // ended before it started (timed out): whoever starts it drops it
};

struct InFlightEntry {
    std::uint64_t epoch = 0;
    std::string task_name;
    std::string owner;
    std::uint32_t attempt = 0;  // the job's retry_count at dispatch
    StartPhase phase = StartPhase::Waiting;
    // Its start event has been reported (raised, or held until its runner takes it in): an attempt starts
    // once, however many of its paths (the start gate, a late start check, the reap) count it.
    bool start_reported = false;
    // Its start check waits on the store (a stamp, a read), or the pool is giving it back for its wait
    // (ExecutorPool::set_going_back): the check or the hand-back decides how a Waiting dispatch ends, and
    // the reap leaves it alone meanwhile (the store's time is not the job's, and that wait never counts).
    bool checking = false;
    // How long its take (and claim) took, from the claim the store wrote to the dispatch: the worker's cost,
    // not the job's. The dispatched job's time limit counts from its dispatch (its started_at moved on by
    // this much); the store's claim time stays, and the worker's reap adds this to the deadline it reads.
    std::int64_t take_ms = 0;

    bool operator==(const InFlightEntry&) const = default;
};

// Jobs dispatched and not yet seen finish, plus the last finished dispatches for the fence check.
// Invariants: per_task counts equal the entries per task; finished and finished_order hold the same
// ids, each once, at most kFinishedKept of them.
struct InFlightTable {
    std::unordered_map<std::string, InFlightEntry> entries;
    std::unordered_map<std::string, std::uint64_t> per_task;
    std::unordered_map<std::string, InFlightEntry> finished;
    std::deque<std::string> finished_order;  // oldest first
};

inline constexpr std::size_t kFinishedKept = 1024;

// Paused queue names, refreshed from the store at most once a second.
struct PausedCache {
    std::unordered_set<std::string> names;
    std::chrono::steady_clock::time_point refreshed_at;
};

inline constexpr std::chrono::seconds kPausedRefreshPeriod{1};

// True once more than a second has passed since the last refresh (exactly a second is not enough).
bool paused_cache_stale(const PausedCache& cache, std::chrono::steady_clock::time_point now);

// The worker's queues without the paused ones, in the worker's order.
std::vector<std::string> active_queues(const std::vector<std::string>& queues,
                                       const std::unordered_set<std::string>& paused);

// The poll loop's hand on the worker channel while it polls. Every poll tick runs holding `mutex`, so
// ticks on different threads never overlap: each sees the in-flight table and the channel's room as the
// one before it left them, and the in-flight cap holds. A result batch runs the tick that refills the
// slots it freed on its own thread through it (WakeBatch::refill_first).
struct TickGate {
    std::mutex mutex;
    ChannelSender<Job>* sender = nullptr;  // set while the poll loop polls
    // The pool the jobs go to: no tick takes more jobs than it has room for (ExecutorPool::room).
    std::weak_ptr<const ExecutorPool> pool;
    // Set once the worker's stop was asked (stop_taking), and looked at under `mutex` as each tick begins
    // (no tick begins after that), before each take and as each take answers.
    std::atomic<bool> stopped{false};
};

// Backoff between attempts at a store write kept to be made again (an outcome, a hand-back): 100 ms,
// doubling, at most 5 s.
inline std::chrono::milliseconds kept_write_delay(std::uint32_t failures) {
    const auto shift = std::min<std::uint32_t>(failures, 6);
    return std::min(std::chrono::milliseconds(100) * (1 << shift), std::chrono::milliseconds(5'000));
}

// An outcome whose store write failed (not a stale one), kept to be applied again with backoff.
struct UnappliedOutcome {
    JobResult result;
    EndingFence fence;
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point due;
    // A try lost its answer: the store may have applied it (see result_handler's `stale`).
    bool answer_lost = false;
};

// A hand-back of a taken job whose store write failed, kept to be written again with backoff.
struct UnreturnedTake {
    JobHandBack back;
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point due;
};

// Events the result loop raises besides those of the batches it hands to the result handler, in the
// order they happened: the attempts that began, and the outcomes applied on other paths:
// jobs the poller shed to the dead letters, jobs the maintenance failed (orphans, time-outs), outcomes
// stored on a later try, and the dependents each of those endings cancelled. Without them a listener
// such as a workflow waiting on one of these jobs would hang.
using ReportedEvents = std::vector<ResultOutcome>;

struct SchedulerState {
    explicit SchedulerState(Storage storage_) : storage(std::move(storage_)) {}

    // The scheduler's own handle on the queue's store (it shares the store's pool).
    Storage storage;
    SchedulerConfig config;
    std::vector<std::string> queues;
    std::string owner;  // writable only until the state is shared
    // The owner's registry entry as the worker wrote it (its started_at is `started_at_ms`), written again
    // when a heartbeat finds it gone; writable only until the state is shared.
    std::optional<WorkerRegistration> registration;
    // Claims under `owner` taken before this instant are an earlier process's (the same worker id, restarted).
    std::int64_t started_at_ms = now_ms();
    // Set once another process's registration holds the owner's id: this worker was held up past the
    // liveness window, found dead, and its id taken over. It takes, starts and recovers nothing more
    // (the other process recovers its claims), and its run stops, naming `id_lost_to`.
    std::atomic<bool> id_lost{false};
    std::mutex id_lost_mutex;
    std::string id_lost_to;
    // Whether work of an earlier run's attempt at this job still runs in this process (a stopped worker's
    // thread work, restarted under the same id): its claim is not this run's to recover while it does.
    // Empty when there is none; writable only until the state is shared.
    std::function<bool(const std::string& job_id)> earlier_run_holds;
    std::optional<std::string> namespace_;
    std::unordered_map<std::string, TaskConfig> task_configs;
    std::unordered_map<std::string, QueueConfig> queue_configs;
    std::unordered_map<std::string, CodelSettings> codel_settings;
    LifoMap lifo_queues;  // queues served newest first
    Notify shutdown;
    std::shared_ptr<LeaseTable> leases = std::make_shared<LeaseTable>();
    Notify wake;  // an in-flight slot freed while at the cap
    Notify room;  // the pool took a job out of a full worker channel
    TickGate ticks;
    // A test's stop between a single take and its claim (see StartHold); used only by ticks.
    StartHold claim_hold{"KESTRO_TEST_HOLD_BEFORE_CLAIM", "between its take and its claim"};
    // A test's slow take: held after the store answered and before the answer is looked at, as a take of a
    // big payload or a slow store holds the tick; used only by ticks.
    StartHold take_hold{"KESTRO_TEST_HOLD_IN_TAKE", "in its take, before the answer is looked at"};
    TakeLag take_lag;
    // A test's slow periodic look: each fire held before its store call; used only by the maintenance tick.
    TakeLag fire_lag{"KESTRO_TEST_FIRE_LAG_MS"};
    // When the tick in progress began to take (Unix ms; 0: none). A tick's claims are no older than this, and
    // until it ends they may be held by no dispatch yet: the worker's own recovery leaves them to it.
    std::atomic<std::int64_t> take_began_ms{0};
    // The `now` of each tick whose take may have been applied unanswered: a store call of it lost its answer
    // (its connection failed after the request went out, or the stop gave it up meanwhile). It may have left
    // jobs Running with that started_at, unclaimed or under this worker's claim, that no dispatch holds. The
    // maintenance's own recovery drops the times it has looked past; the stop gives back what is left
    // (give_back_unanswered_takes).
    std::mutex unanswered_takes_mutex;
    std::vector<std::int64_t> unanswered_takes;
    // A test's lost answers: a take that ends after the stop was asked is dropped as if never answered; the
    // first batch of outcomes written is taken for one whose answer was lost.
    const bool lose_stopped_takes = std::getenv("KESTRO_TEST_LOSE_STOPPED_TAKES") != nullptr;
    std::atomic<bool> lose_outcome_answer{std::getenv("KESTRO_TEST_LOSE_OUTCOME_ANSWER") != nullptr};
    // Rate buckets that refused a token, by key, and the clock time (ms) before which they are not asked
    // again; read and written only by ticks, under the tick gate.
    std::unordered_map<std::string, std::int64_t> refused_buckets;

    std::mutex codel_mutex;
    std::unordered_map<std::string, CodelQueueState> codel_states;

    std::mutex paused_mutex;
    PausedCache paused;

    // Never held across a storage call or a notification.
    std::mutex in_flight_mutex;
    InFlightTable in_flight;

    // The start events of dispatches not yet known to count (see report_started), by job id. Under the
    // in-flight lock.
    struct HeldStart {
        std::uint32_t attempt = 0;
        ResultOutcome event;
    };
    std::unordered_map<std::string, HeldStart> held_starts;

    std::atomic<bool> retention_defaults_announced{false};

    // When the owner's heartbeat was last stamped with success (steady clock), by the worker's heartbeat
    // thread, the poll loop, the drain or a pool about to start a job; the registration stamped it just
    // after the state was made.
    std::atomic<std::chrono::steady_clock::rep> heartbeat_stamped_at{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    // Stamps that landed after the heartbeat had gone stale (the process was stopped, or its stamps failed,
    // for long enough that the others may have found it dead meanwhile), and when the last of them landed
    // (Unix ms). Raised before heartbeat_stamped_at is moved on, so that a stamp seen fresh shows its lapse.
    std::atomic<std::uint64_t> heartbeat_lapses{0};
    std::atomic<std::int64_t> heartbeat_lapse_at_ms{0};
    // One stamp at a time: two at once could each find the row gone, and the second would take the row the
    // first wrote again for another process's.
    std::mutex heartbeat_mutex;

    // The runs of takes, of heartbeats and of outcome writes the store failed, for the log and the poll
    // loop's back-off.
    StoreOutage take_outage;
    StoreOutage heartbeat_outage;
    StoreOutage outcome_outage;

    // Never held across a storage call.
    std::mutex unapplied_mutex;
    std::deque<UnappliedOutcome> unapplied;
    // Never held across a storage call.
    std::mutex unreturned_mutex;
    std::deque<UnreturnedTake> unreturned;
    // The jobs given back uncounted for a cause their next take repeats (see hand_back_ledger.hpp).
    HandBackLedger given_back;
    // Jobs a pool gave back unstarted (for their wait, or undelivered), their hand-backs still to be written:
    // the scheduler's hand-back writer writes them (write_owed_hand_backs), so that no thread that starts or
    // takes jobs waits on one job's write, however big its document or slow its store. Each keeps its
    // dispatch in flight until its write. Never held across a storage call.
    struct OwedHandBack {
        Job job;  // without its payload
        HandBackWhy why = HandBackWhy::Undelivered;
    };
    std::mutex owed_hand_backs_mutex;
    std::vector<OwedHandBack> owed_hand_backs;
    std::atomic<bool> hand_backs_owed{false};
    Notify hand_backs_ready;  // one was owed
    // A test's slow hand-back: held as the first of a pool's hand-backs is written (see StartHold).
    StartHold hand_back_hold{"KESTRO_TEST_HOLD_IN_HAND_BACK", "in its hand-back, before it is written"};

    // Set by a worker whose result loop raises job-start events; writable only until the state is shared.
    bool report_starts = false;
    // Set by the scheduler for a pool whose jobs count only once their runner took them in
    // (ExecutorPool::counts_when_taken_in): their start events are held until then (report_started).
    std::atomic<bool> starts_count_when_taken_in{false};
    // Set by a worker whose pool stops each job it runs at the job's deadline and reports it timed out:
    // the reap leaves the jobs that pool holds to it. Writable only until the state is shared.
    bool pool_stops_late_jobs = false;
    // What the result loop raises events for besides its own batches (see ReportedEvents). Never held
    // across a storage call.
    std::mutex reported_mutex;
    ReportedEvents reported;
};

// Records that `job`'s attempt begins (when the state reports starts): its start taken at the pool's start
// gate, or its attempt ended as timed out before it started, which counts too. Called before the attempt
// can end, so that its start is taken by the result loop no later than anything the attempt ends in. A job
// that goes back to the store unstarted (no attempt counted) raises none. With `until_taken_in` (a pool
// whose jobs count only once their runner took them in: a prefork child may die before it reads the
// frame) the event is held: raised once the pool says the runner took it in (start_counts), or before
// anything the attempt ends in (an ending of it handled, or one of its results about to be stored: see
// take_reported); dropped when the job goes back uncounted (forget_in_flight). A dispatch in flight whose
// start was reported already raises no second one: asked without `until_taken_in`, its held start (if still
// held) is raised.
void report_started(SchedulerState& state, const Job& job, bool until_taken_in = false);
// Raises the held start event of dispatch (job, attempt), if any: its runner took it in.
void start_counts(SchedulerState& state, const std::string& job_id, std::int32_t attempt);
// Drops the held start event of dispatch (job, attempt), if any: it never counts.
void drop_start(SchedulerState& state, const std::string& job_id, std::int32_t attempt);
// Records outcomes applied away from the result loop's own batches, in the order given.
void report_ended(SchedulerState& state, std::vector<ResultOutcome> outcomes);
// Everything recorded since the last call, oldest first, both lists taken at one instant. The held start
// events of the dispatches whose results are in `about_to_store` are raised first, so that each comes
// before the outcome the result handler makes of that result.
ReportedEvents take_reported(SchedulerState& state, const std::vector<JobResult>* about_to_store = nullptr);

// "scheduler-" and a fresh time-ordered UUID.
std::string default_owner();

std::shared_ptr<SchedulerState> new_scheduler_state(Storage storage, std::vector<std::string> queues, SchedulerConfig config,
                                                    std::optional<std::string> namespace_);

// Just before a job goes to the pool: replaces any earlier entry of the job and sets its lease. `take_ms`: see
// InFlightEntry::take_ms.
void record_in_flight(SchedulerState& state, const std::string& job_id, const std::string& task_name,
                      std::uint32_t attempt, std::uint64_t epoch, std::int64_t take_ms = 0);

// When a dispatch could not be sent: no trace of it is kept, lease included.
void forget_in_flight(SchedulerState& state, const std::string& job_id);
// The same for the dispatch of `epoch` only (none: whichever is in flight), once it has been given back to
// the store: a later dispatch of the job made meanwhile is left alone. Signals `wake` when the table was
// at the cap (at the end of the thread's WakeBatch, if one is open).
void forget_in_flight_if(SchedulerState& state, const std::string& job_id, std::optional<std::uint64_t> epoch);

// From its call no tick begins a take: a tick in progress begins no further take, and gives back, uncounted
// and at their own scheduled time, the jobs its take in flight answers with (those it sent the pool before,
// the stopping pool hands back). The poll loop is woken to end. The worker's stop calls it as it is asked
// for, before the result loop gets to it. Returns at once: it waits for no store call.
void stop_taking(SchedulerState& state);
// Whether stop_taking has been called.
inline bool taking_stopped(const SchedulerState& state) { return state.ticks.stopped.load(std::memory_order_acquire); }

// Runs a poll tick holding the tick gate (see TickGate); the poll loop's ticks all go through here.
// None once stop_taking has run.
bool gated_tick(SchedulerState& state, ChannelSender<Job>& sender);
// How many jobs were ever sent through the worker channel, those still in it included (ExecutorPool::room's
// `sent`). The queue is read before what the pool took out, so a job taken out meanwhile counts twice
// rather than not at all.
std::uint64_t sent_to_pool(const ChannelSender<Job>& sender);
// Whether more jobs wait to start in the pool the ticks feed than its low mark
// (ExecutorPool::above_low_mark): a tick would then take only the few jobs it started since the last one.
// Asked holding the tick gate, so that the room signal the asking arms is armed in turn with the ticks' own
// counts of the pool's room, and no tick disarms it between the asking and the wait for it.
bool pool_above_low_mark(SchedulerState& state);
// Called by the poll loop when it starts polling (its sender, and the pool it feeds) and when it stops
// (nullptr): once this returns with nullptr, no tick runs on another thread and none starts.
void set_tick_sender(SchedulerState& state, ChannelSender<Job>* sender, std::weak_ptr<const ExecutorPool> pool = {});

// Holds back, on the calling thread, the `wake` of in-flight slots freed while it lives, and gives it
// once (at refill_first, else when it goes): every slot a batch of outcomes freed is then filled with
// one dequeue instead of each outcome's wake competing with the batch's store writes for the write lock.
class WakeBatch {
public:
    explicit WakeBatch(SchedulerState& state);
    ~WakeBatch();
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

    // When a wake is due and the store's takes commit apart from endings (takes_commit_apart), gives the
    // wake at once: the poll loop's take then runs beside this batch's endings. Otherwise, when the poll
    // loop is polling, refills the freed slots on this thread: the
    // dequeue and claim reach the store before the batch's outcomes, so the pool runs the next jobs
    // while those are written, and no hand-over to the poll loop's thread and back sits between the two.
    // Else (the poll loop is not polling, or this worker's heartbeat is too old for it to take jobs)
    // gives the wake. Nothing when an outer batch holds the wake.
    void refill_first();

    // True (and the wake noted) when a batch on this thread holds back the wake of `state`.
    static bool hold(SchedulerState& state);

private:
    SchedulerState& state_;
    WakeBatch* outer_;
    bool due_ = false;
};

// When an outcome arrives: the removed entry, moved to the finished records; signals `wake` when the
// table was at the cap (at the end of the thread's WakeBatch, if one is open). Nothing (and no wake) for
// a job not in flight.
std::optional<InFlightEntry> finish_in_flight(SchedulerState& state, const std::string& job_id);

// The job's current entry, else its last finished one.
std::optional<InFlightEntry> find_in_flight(SchedulerState& state, const std::string& job_id);
// Whether a dispatch of the job is in flight now (its finished records aside).
bool in_flight_now(SchedulerState& state, const std::string& job_id);

// Who moves a dispatch out of Waiting: the pool starting or ending it, the worker's reap ending it, or a
// start check giving it back (as the reap moves one, its own wait on the store aside).
enum class PhaseMover { Pool, Reap, Check };

// Marks dispatch (job, attempt) started. False when it has ended already (the reap ended it, or its
// outcome is in, or another attempt of the job is in flight) and the job must be dropped. A job of which
// nothing is recorded here starts.
bool mark_started(SchedulerState& state, const std::string& job_id, std::int32_t attempt);
// Marks dispatch (job, attempt) ended before it started; true when the caller is to report the ending.
// The reap moves only a Waiting dispatch whose start check is not waiting on the store, a check only a
// Waiting one; the pool also one it started (a prefork child asking to start
// a job past its deadline). A dispatch already Ended, or finished, is not moved again. For the pool, a
// job of which nothing is recorded here is its own to end.
bool mark_ended_unstarted(SchedulerState& state, const std::string& job_id, std::int32_t attempt, PhaseMover by);
// Sets or clears InFlightEntry::checking of dispatch (job, attempt), if it is in flight; whether it was set.
bool mark_checking(SchedulerState& state, const std::string& job_id, std::int32_t attempt, bool checking);

// How an outcome of dispatch (attempt, epoch) relates to what this scheduler dispatched of the job.
struct DispatchMatch {
    enum class Kind {
        Current,     // the entry in flight, now finished (slot freed, moved to the finished records)
        Finished,    // this dispatch already ended here: the finished record
        Superseded,  // another dispatch of the job is in flight here; nothing was changed
        Unknown,     // not dispatched here (or not recorded any more)
    };
    Kind kind = Kind::Unknown;
    std::optional<InFlightEntry> entry;
};

// Finishes the job's in-flight entry only when it is the outcome's own dispatch: same attempt, and same
// epoch when both are known. An absent attempt matches whatever is in flight.
DispatchMatch take_dispatch(SchedulerState& state, const std::string& job_id, std::optional<std::int32_t> attempt,
                            std::optional<std::uint64_t> epoch);

// True when no job is in flight and no outcome waits to be stored again.
bool in_flight_is_empty(SchedulerState& state);

// True for the first caller only: the default-retention announcement runs once per state.
bool take_retention_announcement(SchedulerState& state);
std::size_t in_flight_count(SchedulerState& state);
std::uint64_t task_in_flight(SchedulerState& state, const std::string& task_name);

}  // namespace kestro::scheduler
