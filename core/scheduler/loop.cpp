// The scheduler thread: the poll loop, which decides when to poll and when to run maintenance, and the
// pool task beside it.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>

#include "core/scheduler/config.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/util/call_bound.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace kestro::scheduler {

std::chrono::milliseconds next_interval(std::chrono::milliseconds current, std::chrono::milliseconds reset,
                                        bool found) {
    return found ? reset : next_idle_interval(current);
}

namespace {

// How long a pool may start nothing while jobs wait in its channel before the poll loop stops waiting
// for its room signal.
constexpr std::chrono::milliseconds kStalledPool{100};

}  // namespace

void poll_loop(const std::shared_ptr<SchedulerState>& state, WorkerSender sender,
               std::weak_ptr<const ExecutorPool> pool) {
    const std::chrono::milliseconds reset = state->config.poll_interval;
    std::chrono::milliseconds current = reset;
    MaintenanceCounters counters;
    // When the pool takes a job out of a full worker channel, or an outcome frees an in-flight slot at
    // the cap, dispatch goes on at once instead of leaving the pool idle until the timer. Before the
    // timer is due that is not a turn: no maintenance, and the interval and the deadline of the next
    // turn stay as they were. Maintenance thus runs once per poll interval however fast jobs finish;
    // counted per wake, its reap and purges would run several times a second in a busy drain, each
    // holding the store's write lock for milliseconds while the pool waits for jobs.
    sender.set_room_signal(&state->room);
    const std::array<Notify*, 3> signals{&state->shutdown, &state->wake, &state->room};
    constexpr std::size_t kShutdown = 0;
    // A result batch refills the slots it freed on its own thread, through the tick gate, while this
    // loop polls.
    auto tick = [&] { return gated_tick(*state, sender); };
    // While the pool has more than a quarter of the channel still to start, a tick would only queue jobs
    // behind those, and take no more than the few slots it has freed since the last send: ticks that
    // follow each other as the pool drains the channel take a handful of jobs each, one store write per
    // handful. The loop waits for the room signal instead, which comes when the channel is down to a
    // quarter, and the take then fills three quarters of it or more at once.
    // Only while the pool is starting jobs, though: a pool whose workers are all busy takes nothing out,
    // and the room signal would not come for as long as its jobs run. Once it has started nothing for
    // kStalledPool, the turns fill the channel's free slots as they would without the mark.
    // A pool that takes every job out of the channel and holds it until a slot frees has a mark of its own
    // (ExecutorPool::above_low_mark), which stands for the channel's. It is asked first without the tick
    // gate, so that the loop of a pool without one (prefork) never waits for a tick to ask it; once above,
    // again under the gate (see pool_above_low_mark).
    const std::weak_ptr<const ExecutorPool> own_pool = pool;
    auto pool_marked = [&] {
        const auto held = own_pool.lock();
        return held && held->above_low_mark(sent_to_pool(sender)) && pool_above_low_mark(*state);
    };
    std::uint64_t received_seen = sender.received();
    auto pool_moved_at = SteadyClock::now();
    auto queued = [&] {
        if (!sender.above_low_mark() && !pool_marked()) return false;
        const auto now = SteadyClock::now();
        if (const auto received = sender.received(); received != received_seen) {
            received_seen = received;
            pool_moved_at = now;
        }
        return now - pool_moved_at < kStalledPool;
    };
    set_tick_sender(*state, &sender, std::move(pool));
    // Its store calls give up once the stop is asked (a take waiting on a lock is cancelled, a checkout
    // through an outage ends): the stop waits for none of them. A take that answered meanwhile gives its
    // jobs back; a hand-back given up so is kept for the stop's own tries.
    const CallBound bound(&state->ticks.stopped);
    auto deadline = deadline_after(current);
    for (;;) {
        const auto woke = Notify::wait_any_until(signals, deadline);
        if (woke && *woke == kShutdown) break;
        const bool may_take = keep_alive(*state, counters);
        // A wake or room signal runs dispatch only; once the turn is due it runs the full turn,
        // maintenance included, so a steady stream of signals never starves the maintenance.
        if (woke && SteadyClock::now() < deadline) {
            if (may_take && !queued() && tick())
                while (!queued() && tick()) {
                }
            continue;
        }
        // Only the first tick of a turn counts for the interval; the rest drain what is due. A turn that
        // finds jobs queued in the channel counts as one that found work. One that finds them held by the
        // pool does not: its turns would otherwise stay at the shortest interval for a whole drain, and
        // its maintenance with them (a reap every hundred turns); the room signal brings the next take,
        // as it does while the pool has no room at all.
        const bool found = may_take && (queued() ? sender.above_low_mark() : tick());
        if (found)
            while (!queued() && tick()) {
            }
        // A stop asked during the tick: the turn ends here (its shutdown signal ends the loop), with no
        // maintenance and its store calls after it.
        if (taking_stopped(*state)) continue;
        // The turn owes the ticks of the time it took, at the interval it waited (a take held up 3 s by
        // the store owes 3 s worth): the maintenance steps keep their intervals on the clock.
        const auto ticks = counters.clock.count(SteadyClock::now(), current);
        const bool maintained = maintenance_tick(*state, counters, ticks);
        current = next_interval(current, reset, found || maintained);
        // While the store fails every take, the turns back off further than an idle loop's; the ticks stay
        // the poll interval's, so the maintenance still comes on time and finds the store once it answers.
        auto wait = current;
        if (const auto backoff = outage_backoff(state->take_outage)) wait = std::max(current, *backoff);
        deadline = deadline_after(wait);
    }
    set_tick_sender(*state, nullptr);
    sender.set_room_signal(nullptr);
    // As the only sender, dropping it closes the channel: the pool sees the end of the job stream.
    sender.release();
}

void pool_task(std::shared_ptr<ExecutorPool> pool, WorkerReceiver receiver, ChannelSender<JobResult> results) {
    // A pool that fails ends its task like one that finished: the poll loop runs on until shutdown.
    try {
        PoolTask task = pool->start(std::move(receiver), std::move(results));
        if (task) task();
    } catch (const std::exception& e) {
        LOG_WARN(log::kScheduler, "executor pool task ended with an error: {}", e.what());
    } catch (...) {
        LOG_WARN(log::kScheduler, "executor pool task ended with an error: {}", "unknown exception");
    }
    pool.reset();
}

namespace {

// Out of the in-flight table and Pending again at `at`, under the epoch it was dispatched with; false
// when the job is not to be handed back (the worker's reap ended it first) or the store refused.
bool return_unstarted(SchedulerState& state, const Job& job, std::int64_t at) {
    // One the worker's reap ended as timed out before it started is its to settle.
    if (!mark_ended_unstarted(state, job.id, job.retry_count, PhaseMover::Pool)) return false;
    const auto epoch = dispatched_epoch(state, job);
    drop_start(state, job.id, job.retry_count);  // it goes back uncounted: its start is never raised
    // Given back before it leaves the in-flight table: until then the maintenance sees a dispatch hold its
    // claim, and does not recover it as one left running under no dispatch.
    auto returned = release_and_reschedule(state, job, epoch, at);
    forget_in_flight_if(state, job.id, epoch);
    if (!returned) {
        // Kept and written again as the store answers (a stop's last try among them): left, it would stay
        // claimed under this worker, and be charged by the recovery once the worker has left.
        keep_hand_back(state, job, epoch, at, returned.error());
        return false;
    }
    return *returned;
}

}  // namespace

void hand_back_unstarted(SchedulerState& state, const std::vector<Job>& jobs) {
    const std::int64_t now = now_ms();
    for (const auto& job : jobs)
        if (return_unstarted(state, job, now))
            LOG_INFO(log::kScheduler, "job {} handed back to the store: the worker stopped before starting it",
                     job.id);
}

void hand_back_undelivered(SchedulerState& state, const Job& job, HandBackWhy why) {
    state.hand_back_hold.hold(job.id);
    if (why == HandBackWhy::Outwaited || why == HandBackWhy::Behind) {
        // It keeps its place in the queue, and the tokens its admission took: it never ran.
        if (!return_unstarted(state, job, job.scheduled_at)) return;
        return_admission_tokens(state, job);
        if (why == HandBackWhy::Outwaited)
            LOG_INFO(log::kScheduler,
                     "job {} handed back to the store: no slot of its kind freed for it before its time would run out",
                     job.id);
        else
            LOG_INFO(log::kScheduler,
                     "job {} handed back to the store behind a job of its kind that went back for its wait", job.id);
        return;
    }
    if (!return_unstarted(state, job, jittered(now_ms(), kChannelRescheduleBaseMs, kChannelRescheduleSpread)))
        return;
    LOG_INFO(log::kScheduler, "job {} handed back to the store: the pool could not hand it to a child", job.id);
}

void owe_hand_back(SchedulerState& state, const Job& job, HandBackWhy why) {
    // Everything but the payload, which the write does not need and the pool may hold for long.
    Job light{.id = job.id,
              .queue = job.queue,
              .task_name = job.task_name,
              .payload = {},
              .status = job.status,
              .priority = job.priority,
              .created_at = job.created_at,
              .scheduled_at = job.scheduled_at,
              .started_at = job.started_at,
              .completed_at = job.completed_at,
              .retry_count = job.retry_count,
              .max_retries = job.max_retries,
              .result = {},
              .error = job.error,
              .timeout_ms = job.timeout_ms,
              .unique_key = job.unique_key,
              .progress = job.progress,
              .metadata = job.metadata,
              .notes = job.notes,
              .cancel_requested = job.cancel_requested,
              .expires_at = job.expires_at,
              .result_ttl_ms = job.result_ttl_ms,
              .namespace_ = job.namespace_,
              .has_deps = job.has_deps,
              .debounce_key = job.debounce_key};
    {
        std::lock_guard lock(state.owed_hand_backs_mutex);
        state.owed_hand_backs.push_back({std::move(light), why});
        state.hand_backs_owed.store(true, std::memory_order_release);
    }
    state.hand_backs_ready.notify_one();
}

void write_owed_hand_backs(SchedulerState& state) {
    if (!state.hand_backs_owed.load(std::memory_order_acquire)) return;
    std::vector<SchedulerState::OwedHandBack> owed;
    {
        std::lock_guard lock(state.owed_hand_backs_mutex);
        owed.swap(state.owed_hand_backs);
        state.hand_backs_owed.store(false, std::memory_order_release);
    }
    for (const auto& back : owed) hand_back_undelivered(state, back.job, back.why);
}

void run(ChannelSender<JobResult> results, bool push_dispatch, std::shared_ptr<SchedulerState> state,
         WorkerSender sender, std::shared_ptr<ExecutorPool> pool, WorkerReceiver receiver) {
    if (push_dispatch)
        LOG_DEBUG(log::kScheduler,
                  "push dispatch requested but this build lacks the 'push-dispatch' feature; falling back to polling");
    // A job the pool took and could not hand to a body goes back as one the full channel refused, written by
    // the hand-back writer below; one it holds as a stop begins goes back at once.
    pool->set_hand_back([weak = std::weak_ptr<SchedulerState>(state)](const Job& job, HandBackWhy why) {
        auto held = weak.lock();
        if (!held) return;
        if (why == HandBackWhy::Stopping) hand_back_unstarted(*held, {job});
        else owe_hand_back(*held, job, why);
    });
    pool->set_going_back([weak = std::weak_ptr<SchedulerState>(state)](const Job& job) {
        if (auto held = weak.lock()) (void)mark_checking(*held, job.id, job.retry_count, true);
    });
    state->starts_count_when_taken_in.store(pool->counts_when_taken_in(), std::memory_order_release);
    pool->set_taken_in([weak = std::weak_ptr<SchedulerState>(state)](const std::string& job_id, std::int32_t attempt) {
        if (auto held = weak.lock()) start_counts(*held, job_id, attempt);
    });
    // With the in-flight table at its cap no tick takes anything, and the entry that leaves it wakes the
    // poll loop itself (or refills on the result thread). A wake per answering child then only has the
    // poll loop take the tick gate from that refill, and claim one job at a time when it gets in between.
    pool->set_room_opened([weak = std::weak_ptr<SchedulerState>(state)] {
        auto held = weak.lock();
        if (!held || in_flight_count(*held) >= held->config.max_in_flight) return;
        held->wake.notify_one();
    });
    // The pool's hand-backs are written on a thread of their own: neither the pool's threads, which start the
    // jobs, nor the poll loop's takes wait on one job's write (a big document, a store away). Its writes give
    // up at the stop, and what it could not write is kept for the stop's last tries.
    std::atomic<bool> writer_done{false};
    std::thread writer_thread([state, &writer_done] {
        pthread_setname_np(pthread_self(), "kestro-handback");
        const CallBound bound(&state->ticks.stopped);
        while (!writer_done.load(std::memory_order_acquire)) {
            write_owed_hand_backs(*state);
            // The wait's bound only lets a missed end be seen: every hand-back owed notifies.
            (void)state->hand_backs_ready.wait_until(deadline_after(std::chrono::milliseconds(200)));
        }
        write_owed_hand_backs(*state);
    });
    std::weak_ptr<const ExecutorPool> gate = pool;
    std::thread pool_thread([pool = std::move(pool), receiver = std::move(receiver), results = std::move(results)]() mutable {
        pthread_setname_np(pthread_self(), "kestro-pool");
        pool_task(std::move(pool), std::move(receiver), std::move(results));
    });
    poll_loop(state, std::move(sender), std::move(gate));
    pool_thread.join();
    // After the pool: it writes those the pool gave back as it ended too.
    writer_done.store(true, std::memory_order_release);
    state->hand_backs_ready.notify_one();
    writer_thread.join();
}

}  // namespace kestro::scheduler
