#include "core/scheduler/scheduler_state.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/util/call_bound.hpp"
#include "core/util/uuid.hpp"

namespace kestro::scheduler {

namespace {

void drop_finished(InFlightTable& table, const std::string& job_id) {
    if (table.finished.erase(job_id) == 0) return;
    auto it = std::find(table.finished_order.begin(), table.finished_order.end(), job_id);
    if (it != table.finished_order.end()) table.finished_order.erase(it);
}

void decrement_task(InFlightTable& table, const std::string& task_name) {
    auto it = table.per_task.find(task_name);
    if (it == table.per_task.end()) return;
    if (--it->second == 0) table.per_task.erase(it);
}

thread_local WakeBatch* open_wake_batch = nullptr;

// Under the in-flight lock: raises a held start event, in the order of everything reported.
void raise_held_locked(SchedulerState& state, std::unordered_map<std::string, SchedulerState::HeldStart>::iterator it) {
    {
        std::lock_guard lock(state.reported_mutex);
        state.reported.push_back(std::move(it->second.event));
    }
    state.held_starts.erase(it);
}

// Under the in-flight lock: the held start event of dispatch (job, attempt), raised.
void raise_held_locked(SchedulerState& state, const std::string& job_id, std::optional<std::uint32_t> attempt) {
    auto it = state.held_starts.find(job_id);
    if (it == state.held_starts.end() || (attempt && it->second.attempt != *attempt)) return;
    raise_held_locked(state, it);
}

std::optional<std::uint32_t> attempt_of(std::int32_t attempt) {
    if (attempt < 0) return std::nullopt;
    return static_cast<std::uint32_t>(attempt);
}

// Under the tick gate.
bool pool_above_low_mark_locked(const TickGate& ticks) {
    if (!ticks.sender) return false;
    const auto pool = ticks.pool.lock();
    return pool && pool->above_low_mark(sent_to_pool(*ticks.sender));
}

}  // namespace

std::uint64_t sent_to_pool(const ChannelSender<Job>& sender) {
    const std::uint64_t queued = sender.capacity() - sender.free_slots();
    return queued + sender.received();
}

WakeBatch::WakeBatch(SchedulerState& state) : state_(state), outer_(open_wake_batch) { open_wake_batch = this; }

WakeBatch::~WakeBatch() {
    open_wake_batch = outer_;
    if (due_ && !hold(state_)) state_.wake.notify_one();
}

void WakeBatch::refill_first() {
    if (!due_) return;
    due_ = false;
    for (WakeBatch* b = outer_; b != nullptr; b = b->outer_) {
        if (&b->state_ != &state_) continue;
        b->due_ = true;
        return;
    }
    // Where the take commits apart from the batch's endings, the poll loop takes while this thread stores
    // them: neither waits for the other's commit.
    if (state_.storage.takes_commit_apart()) {
        state_.wake.notify_one();
        return;
    }
    {
        std::lock_guard lock(state_.ticks.mutex);
        // As the poll loop before its ticks: a worker whose heartbeat is too old takes nothing until the
        // poll loop has stamped it again.
        if (state_.ticks.sender && heartbeat_fresh(state_, std::chrono::steady_clock::now())) {
            // A pool that still holds plenty to start would only be topped up by the few slots these
            // outcomes freed, a store round trip for a handful: its room signal wakes the poll loop instead.
            if (pool_above_low_mark_locked(state_.ticks)) return;
            // Its takes give up at a stop as the poll loop's do.
            const CallBound bound(&state_.ticks.stopped);
            while (!state_.ticks.stopped.load(std::memory_order_acquire) && poll_tick(state_, *state_.ticks.sender)) {
            }
            return;
        }
    }
    state_.wake.notify_one();
}

bool pool_above_low_mark(SchedulerState& state) {
    std::lock_guard lock(state.ticks.mutex);
    return pool_above_low_mark_locked(state.ticks);
}

bool gated_tick(SchedulerState& state, ChannelSender<Job>& sender) {
    std::lock_guard lock(state.ticks.mutex);
    if (state.ticks.stopped.load(std::memory_order_acquire)) return false;
    return poll_tick(state, sender);
}

void stop_taking(SchedulerState& state) {
    // Not waiting for the tick in progress, which waits for its store calls: it looks at the flag as its take
    // answers and gives back what it took. The poll loop ends its turn now, not when the result loop gets to it.
    state.ticks.stopped.store(true, std::memory_order_release);
    state.shutdown.notify_one();
}

void set_tick_sender(SchedulerState& state, ChannelSender<Job>* sender, std::weak_ptr<const ExecutorPool> pool) {
    std::lock_guard lock(state.ticks.mutex);
    state.ticks.sender = sender;
    state.ticks.pool = sender ? std::move(pool) : std::weak_ptr<const ExecutorPool>{};
}

bool WakeBatch::hold(SchedulerState& state) {
    for (WakeBatch* b = open_wake_batch; b != nullptr; b = b->outer_) {
        if (&b->state_ != &state) continue;
        b->due_ = true;
        return true;
    }
    return false;
}

bool paused_cache_stale(const PausedCache& cache, std::chrono::steady_clock::time_point now) {
    return now - cache.refreshed_at > kPausedRefreshPeriod;
}

std::vector<std::string> active_queues(const std::vector<std::string>& queues,
                                       const std::unordered_set<std::string>& paused) {
    if (paused.empty()) return queues;
    std::vector<std::string> out;
    for (const auto& q : queues)
        if (!paused.contains(q)) out.push_back(q);
    return out;
}

void report_started(SchedulerState& state, const Job& job, bool until_taken_in) {
    if (!state.report_starts) return;
    std::lock_guard lock(state.in_flight_mutex);
    if (auto it = state.in_flight.entries.find(job.id);
        it != state.in_flight.entries.end() && attempt_of(job.retry_count) == it->second.attempt) {
        if (it->second.start_reported) {
            if (!until_taken_in) raise_held_locked(state, job.id, it->second.attempt);
            return;
        }
        it->second.start_reported = true;
    }
    ResultOutcome started{ResultOutcome::Started{job.id, job.task_name, job.queue, job.retry_count, job.metadata}};
    if (until_taken_in) {
        state.held_starts.insert_or_assign(
            job.id, SchedulerState::HeldStart{.attempt = static_cast<std::uint32_t>(std::max(job.retry_count, 0)),
                                              .event = std::move(started)});
        return;
    }
    state.held_starts.erase(job.id);
    std::lock_guard reported(state.reported_mutex);
    state.reported.push_back(std::move(started));
}

void start_counts(SchedulerState& state, const std::string& job_id, std::int32_t attempt) {
    std::lock_guard lock(state.in_flight_mutex);
    if (const auto a = attempt_of(attempt)) raise_held_locked(state, job_id, a);
}

void drop_start(SchedulerState& state, const std::string& job_id, std::int32_t attempt) {
    std::lock_guard lock(state.in_flight_mutex);
    auto it = state.held_starts.find(job_id);
    if (it != state.held_starts.end() && attempt_of(attempt) == it->second.attempt) state.held_starts.erase(it);
}

void report_ended(SchedulerState& state, std::vector<ResultOutcome> outcomes) {
    if (outcomes.empty()) return;
    std::lock_guard lock(state.reported_mutex);
    state.reported.insert(state.reported.end(), std::make_move_iterator(outcomes.begin()),
                          std::make_move_iterator(outcomes.end()));
}

ReportedEvents take_reported(SchedulerState& state, const std::vector<JobResult>* about_to_store) {
    if (about_to_store) {
        std::lock_guard lock(state.in_flight_mutex);
        if (!state.held_starts.empty())
            for (const auto& result : *about_to_store) {
                const auto attempt = result.attempt();
                if (attempt && !attempt_of(*attempt)) continue;
                raise_held_locked(state, result.job_id(), attempt ? attempt_of(*attempt) : std::nullopt);
            }
    }
    std::lock_guard lock(state.reported_mutex);
    return std::exchange(state.reported, {});
}

std::string default_owner() { return fmt::format("{}-{}", "scheduler", uuid_v7()); }

std::shared_ptr<SchedulerState> new_scheduler_state(Storage storage, std::vector<std::string> queues, SchedulerConfig config,
                                                    std::optional<std::string> namespace_) {
    auto state = std::make_shared<SchedulerState>(std::move(storage));
    state->config = std::move(config);
    state->queues = std::move(queues);
    state->owner = default_owner();
    state->namespace_ = std::move(namespace_);
    state->paused.refreshed_at = std::chrono::steady_clock::now();
    return state;
}

void record_in_flight(SchedulerState& state, const std::string& job_id, const std::string& task_name,
                      std::uint32_t attempt, std::uint64_t epoch, std::int64_t take_ms) {
    {
        std::lock_guard lock(state.in_flight_mutex);
        auto& table = state.in_flight;
        drop_finished(table, job_id);
        InFlightEntry entry{epoch, task_name, state.owner, attempt};
        entry.take_ms = take_ms;
        state.held_starts.erase(job_id);  // of an earlier dispatch of the job, never to be raised now
        auto [it, inserted] = table.entries.try_emplace(job_id, entry);
        if (inserted) {
            ++table.per_task[task_name];
        } else {
            // A replaced entry may name another task; keep per_task equal to the entries.
            if (it->second.task_name != task_name) {
                decrement_task(table, it->second.task_name);
                ++table.per_task[task_name];
            }
            it->second = std::move(entry);
        }
    }
    state.leases->set(job_id, epoch);
}

void forget_in_flight(SchedulerState& state, const std::string& job_id) {
    {
        std::lock_guard lock(state.in_flight_mutex);
        auto& table = state.in_flight;
        if (auto it = table.entries.find(job_id); it != table.entries.end()) {
            decrement_task(table, it->second.task_name);
            table.entries.erase(it);
        }
        drop_finished(table, job_id);
        // Given back uncounted: its start is never raised.
        state.held_starts.erase(job_id);
    }
    state.leases->remove(job_id);
}

void forget_in_flight_if(SchedulerState& state, const std::string& job_id, std::optional<std::uint64_t> epoch) {
    bool was_at_cap = false;
    {
        std::lock_guard lock(state.in_flight_mutex);
        auto& table = state.in_flight;
        auto it = table.entries.find(job_id);
        if (it != table.entries.end() && epoch && it->second.epoch != *epoch) return;
        if (it != table.entries.end()) {
            was_at_cap = table.entries.size() >= state.config.max_in_flight;
            decrement_task(table, it->second.task_name);
            table.entries.erase(it);
        }
        drop_finished(table, job_id);
        state.held_starts.erase(job_id);
    }
    if (epoch) state.leases->remove_if_epoch(job_id, *epoch);
    else state.leases->remove(job_id);
    // A job the pool gave back frees its slot after the pool's room signal, which found the table full.
    if (was_at_cap && !WakeBatch::hold(state)) state.wake.notify_one();
}

namespace {

// Under the in-flight lock: moves the entry to the finished records. Returns whether the table was at
// the cap before.
bool finish_locked(SchedulerState& state, std::unordered_map<std::string, InFlightEntry>::iterator it) {
    auto& table = state.in_flight;
    const bool was_at_cap = table.entries.size() >= state.config.max_in_flight;
    const std::string job_id = it->first;
    // Its ending is about to be reported: the start comes first.
    raise_held_locked(state, job_id, it->second.attempt);
    InFlightEntry removed = std::move(it->second);
    table.entries.erase(it);
    decrement_task(table, removed.task_name);
    if (table.finished.insert_or_assign(job_id, std::move(removed)).second) table.finished_order.push_back(job_id);
    while (table.finished_order.size() > kFinishedKept) {
        table.finished.erase(table.finished_order.front());
        table.finished_order.pop_front();
    }
    return was_at_cap;
}

void after_finish(SchedulerState& state, const std::string& job_id, const InFlightEntry& entry, bool was_at_cap) {
    state.leases->remove_if_epoch(job_id, entry.epoch);
    if (was_at_cap && !WakeBatch::hold(state)) state.wake.notify_one();
}

bool same_dispatch(const InFlightEntry& entry, std::optional<std::int32_t> attempt, std::optional<std::uint64_t> epoch) {
    if (attempt && (*attempt < 0 || static_cast<std::uint32_t>(*attempt) != entry.attempt)) return false;
    return !epoch || *epoch == entry.epoch;
}

}  // namespace

std::optional<InFlightEntry> finish_in_flight(SchedulerState& state, const std::string& job_id) {
    std::optional<InFlightEntry> removed;
    bool was_at_cap = false;
    {
        std::lock_guard lock(state.in_flight_mutex);
        auto it = state.in_flight.entries.find(job_id);
        if (it == state.in_flight.entries.end()) return std::nullopt;
        removed = it->second;
        was_at_cap = finish_locked(state, it);
    }
    after_finish(state, job_id, *removed, was_at_cap);
    return removed;
}

DispatchMatch take_dispatch(SchedulerState& state, const std::string& job_id, std::optional<std::int32_t> attempt,
                            std::optional<std::uint64_t> epoch) {
    DispatchMatch out;
    bool was_at_cap = false;
    {
        std::lock_guard lock(state.in_flight_mutex);
        auto& table = state.in_flight;
        if (auto it = table.entries.find(job_id); it != table.entries.end()) {
            if (!same_dispatch(it->second, attempt, epoch)) return {DispatchMatch::Kind::Superseded, it->second};
            out = {DispatchMatch::Kind::Current, it->second};
            was_at_cap = finish_locked(state, it);
        } else if (auto f = table.finished.find(job_id); f != table.finished.end() && same_dispatch(f->second, attempt, epoch)) {
            return {DispatchMatch::Kind::Finished, f->second};
        } else {
            return {};
        }
    }
    after_finish(state, job_id, *out.entry, was_at_cap);
    return out;
}

bool in_flight_now(SchedulerState& state, const std::string& job_id) {
    std::lock_guard lock(state.in_flight_mutex);
    return state.in_flight.entries.contains(job_id);
}

std::optional<InFlightEntry> find_in_flight(SchedulerState& state, const std::string& job_id) {
    std::lock_guard lock(state.in_flight_mutex);
    if (auto it = state.in_flight.entries.find(job_id); it != state.in_flight.entries.end()) return it->second;
    if (auto it = state.in_flight.finished.find(job_id); it != state.in_flight.finished.end()) return it->second;
    return std::nullopt;
}

namespace {

// Under the in-flight lock: the job's dispatch of `attempt` in flight, and whether that dispatch is over
// (finished, or another attempt of the job is in flight now).
struct PhaseLookup {
    InFlightEntry* current = nullptr;
    bool over = false;
};

PhaseLookup lookup_phase(InFlightTable& table, const std::string& job_id, std::int32_t attempt) {
    PhaseLookup out;
    if (attempt < 0) return out;
    const auto a = static_cast<std::uint32_t>(attempt);
    if (auto it = table.entries.find(job_id); it != table.entries.end()) {
        if (it->second.attempt == a) out.current = &it->second;
        else out.over = true;
    } else if (auto f = table.finished.find(job_id); f != table.finished.end() && f->second.attempt == a) {
        out.over = true;
    }
    return out;
}

}  // namespace

bool mark_started(SchedulerState& state, const std::string& job_id, std::int32_t attempt) {
    std::lock_guard lock(state.in_flight_mutex);
    auto found = lookup_phase(state.in_flight, job_id, attempt);
    if (found.over) return false;
    if (!found.current) return true;
    if (found.current->phase == StartPhase::Ended) return false;
    found.current->phase = StartPhase::Started;
    return true;
}

bool mark_ended_unstarted(SchedulerState& state, const std::string& job_id, std::int32_t attempt, PhaseMover by) {
    std::lock_guard lock(state.in_flight_mutex);
    auto found = lookup_phase(state.in_flight, job_id, attempt);
    if (found.over) return false;
    if (!found.current) return by == PhaseMover::Pool;
    const StartPhase phase = found.current->phase;
    if (phase == StartPhase::Ended || (by != PhaseMover::Pool && phase == StartPhase::Started)) return false;
    if (by == PhaseMover::Reap && found.current->checking) return false;
    found.current->phase = StartPhase::Ended;
    // Its start event, if it counts (timed out before it started), is raised with that ending; a pool also
    // ends a dispatch so to give it back uncounted, and then it never is.
    return true;
}

bool mark_checking(SchedulerState& state, const std::string& job_id, std::int32_t attempt, bool checking) {
    std::lock_guard lock(state.in_flight_mutex);
    auto found = lookup_phase(state.in_flight, job_id, attempt);
    return found.current && std::exchange(found.current->checking, checking);
}

bool take_retention_announcement(SchedulerState& state) {
    return !state.retention_defaults_announced.exchange(true);
}

bool in_flight_is_empty(SchedulerState& state) {
    {
        std::lock_guard lock(state.in_flight_mutex);
        if (!state.in_flight.entries.empty()) return false;
    }
    std::lock_guard lock(state.unapplied_mutex);
    return state.unapplied.empty();
}

std::size_t in_flight_count(SchedulerState& state) {
    std::lock_guard lock(state.in_flight_mutex);
    return state.in_flight.entries.size();
}

std::uint64_t task_in_flight(SchedulerState& state, const std::string& task_name) {
    std::lock_guard lock(state.in_flight_mutex);
    auto it = state.in_flight.per_task.find(task_name);
    return it == state.in_flight.per_task.end() ? 0 : it->second;
}

}  // namespace kestro::scheduler
