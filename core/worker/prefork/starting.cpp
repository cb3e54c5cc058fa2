// Starting and greeting children. Each child is launched by the pool task and greeted by its index's
// greeter thread (the first ones and every restart): a child that loads its application slowly, or
// never says hello, holds up neither the others' greetings nor the dispatch to the children already up.
// Each has its own hello bound from its launch.
#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/worker/prefork/run.hpp"

namespace kestro::worker::prefork {

namespace {

// How long a restart waits for the previous reader of the index to end (its child is already dead).
constexpr std::chrono::seconds kReaderJoinWait{2};

}  // namespace

void PreforkRun::begin_start(std::size_t i) {
    // Launched on the pool task's thread, which lives as long as any child: a child ends with the thread
    // that started it (it asks the kernel for that, so that it never outlives a dead worker).
    auto launched = launch_child(pool_.interpreter_, pool_.app_path_, pool_.inherit_);
    auto outcome = std::make_shared<StartOutcome>();
    starting_[i] = outcome;
    auto& g = *greeters_[i];
    if (!g.thread.joinable()) g.thread = std::thread([this, i] { greeter_loop(i); });
    {
        std::lock_guard lock(g.mutex);
        g.launched = std::move(launched);
        g.outcome = std::move(outcome);
    }
    g.handed.notify_one();
}

void PreforkRun::greeter_loop(std::size_t i) {
    name_this_thread(fmt::format("kestro-prefork-greeter-{}", i));
    auto& g = *greeters_[i];
    for (;;) {
        std::optional<std::expected<PreforkChild, std::string>> launched;
        std::shared_ptr<StartOutcome> outcome;
        {
            std::unique_lock lock(g.mutex);
            g.handed.wait(lock, [&] { return g.launched.has_value() || g.quit; });
            // A child handed over is greeted even at the end: the stop kills it there.
            if (!g.launched) return;
            launched = std::move(g.launched);
            g.launched.reset();
            outcome = std::move(g.outcome);
        }
        start_child(i, std::move(*launched), *outcome);
        outcome->done.store(true, std::memory_order_release);
        tables_->wake_dispatch();
    }
}

void PreforkRun::start_child(std::size_t i, std::expected<PreforkChild, std::string> launched,
                             StartOutcome& outcome) {
    join_ended_readers(i);
    auto spawned = launched ? greet_child(std::move(*launched), pool_.offer_steps_, kHelloBound,
                                          [this] { return starting_stopped(); })
                            : std::move(launched);
    // One that said hello as the stop began is not taken in: it would only be told to shut down.
    if (spawned && starting_stopped()) {
        kill_child(spawned->process);
        spawned = std::unexpected(std::string(kStoppedWhileStarting));
    }
    if (!spawned) {
        if (spawned.error() == kStoppedWhileStarting) {
            LOG_INFO(kPoolTarget, "[kestro] prefork child {} was still starting when the worker stopped; killed", i);
        } else {
            LOG_ERROR(kPoolTarget, "[kestro] failed to spawn prefork child {}: {}", i, spawned.error());
            outcome.error = spawned.error();
        }
        return;
    }
    LOG_INFO(kPoolTarget, "[kestro] prefork child {} ready", i);
    install_child(i, std::move(*spawned));
    outcome.ready = true;
}

void PreforkRun::install_child(std::size_t i, PreforkChild child) {
    tables_->claims_steps[i] = child.claims_steps;
    tables_->claims_lease[i] = child.claims_lease;
    auto leases = child.claims_lease ? pool_.leases() : nullptr;
    // The pipe is written without blocking from here on (the hello's answer went out blocking).
    if (const int flags = ::fcntl(child.input.get(), F_GETFL); flags >= 0)
        (void)::fcntl(child.input.get(), F_SETFL, flags | O_NONBLOCK);
    // A job of the child being replaced was settled when its death was noticed, and no job went to the
    // index since (it had no writer): the slot and the count start empty, before the writer opens.
    std::optional<SlotAssignment> left;
    bool had_it = true;
    std::uint64_t generation;
    auto answering = std::make_shared<std::atomic<bool>>(false);
    {
        // The writer and the child change together, so that a writer is always of the child it names.
        auto& w = *tables_->writers[i];
        auto& c = *tables_->children[i];
        std::lock_guard writer_lock(w.mutex);
        std::lock_guard child_lock(c.mutex);
        tables_->close_writer_locked(w);
        left = tables_->slots.take(i);
        if (left) had_it = tables_->reached_locked(w, *left);
        tables_->in_flight[i] = 0;
        c.process = child.process;
        generation = ++c.generation;
        c.output_fd = child.output.get();
        c.answering = answering;
        w.fd = std::move(child.input);
        w.generation = generation;
        w.outbox.clear();
        w.head_written = 0;
        w.written = w.queued = w.consumed = w.progress_seen = child.input_written;
        w.progress_at = {};
        w.broken = false;
    }
    if (left)
        settle_left_job(i, std::move(*left), had_it,
                        fmt::format("prefork child {} exited while running job {}", i, left->job_id), 0);
    std::promise<void> ended;
    auto reader_ended = ended.get_future();
    std::thread reader([this, i, generation, ended = std::move(ended), reader = std::move(child.reader),
                        output = std::move(child.output), leases = std::move(leases),
                        answering = std::move(answering)]() mutable {
        // The pipe stays open exactly as long as it is read; the watchdog stops looking at it first.
        reader_loop(i, generation, std::move(reader), output.get(), *answering, std::move(leases));
        {
            auto& c = *tables_->children[i];
            std::lock_guard lock(c.mutex);
            if (c.generation == generation) c.output_fd = -1;
            answering->store(false);
        }
        output.reset();
        tables_->output_ended.store(true);
        tables_->wake_dispatch();
        ended.set_value();
    });
    {
        std::lock_guard lock(readers_mutex_);
        readers_.push_back(ReaderThread{i, std::move(reader), std::move(reader_ended)});
    }
    tables_->wake_dispatch();
}

// The reader of the index being restarted has seen, or is about to see, its dead child's output end; it
// is waited for briefly. One still blocked after that (a process the child left behind holds its pipe
// open) is kept for the shutdown to join. Readers of other indexes are joined only when they have
// already ended.
void PreforkRun::join_ended_readers(std::size_t restarted) {
    std::vector<ReaderThread> taken;
    {
        std::lock_guard lock(readers_mutex_);
        for (auto it = readers_.begin(); it != readers_.end();) {
            if (it->index == restarted || it->ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                taken.push_back(std::move(*it));
                it = readers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<ReaderThread> kept;
    for (auto& r : taken) {
        const auto wait = r.index == restarted && !starting_stopped() ? std::chrono::milliseconds(kReaderJoinWait)
                                                                      : std::chrono::milliseconds(0);
        if (r.ended.wait_for(wait) != std::future_status::ready) {
            kept.push_back(std::move(r));
            continue;
        }
        r.thread.join();
    }
    if (kept.empty()) return;
    std::lock_guard lock(readers_mutex_);
    for (auto& r : kept) readers_.push_back(std::move(r));
}

void PreforkRun::look_after_children() {
    const auto now = std::chrono::steady_clock::now();
    // The starts that ended.
    for (std::size_t i = 0; i < starting_.size(); ++i) {
        auto& outcome = starting_[i];
        if (!outcome || !outcome->done.load(std::memory_order_acquire)) continue;
        if (first_start_[i]) {
            first_start_[i] = false;
            --first_starts_pending_;
            first_start_errors_[i] = outcome->error;
            if (outcome->ready) ++first_starts_ready_;
        } else if (outcome->ready) {
            LOG_INFO(kPoolTarget, "[kestro] prefork child {} restarted (total restarts: {})", i, restarts_);
        }
        if (outcome->ready) {
            backoff_[i] = std::chrono::milliseconds(0);
        } else {
            backoff_[i] = backoff_[i].count() == 0 ? kRestartBackoff : std::min(backoff_[i] * 2, kRestartBackoffMax);
            retry_at_[i] = now + backoff_[i];
            // Its dead predecessor, if any, is not announced again.
            auto& c = *tables_->children[i];
            std::lock_guard lock(c.mutex);
            c.process.reset();
        }
        outcome.reset();
    }
    settle_first_start();

    // The dead children: looked for once a child's output has ended, and every kDispatchLook (a child
    // that died leaving a process that holds its pipe open ends no output).
    const bool ended = tables_->output_ended.exchange(false);
    if (!ended && now - looked_at_ < kDispatchLook) return;
    looked_at_ = now;
    for (std::size_t i = 0; i < tables_->size(); ++i) {
        if (starting_[i]) continue;
        bool dead;
        bool had_child;
        std::uint64_t generation;
        std::string how = "exited";
        {
            auto& c = *tables_->children[i];
            std::lock_guard lock(c.mutex);
            had_child = c.process.has_value();
            dead = !c.process || child_exited(*c.process);
            if (c.process) how = describe_exit(*c.process);
            generation = c.generation;
        }
        if (!dead) continue;
        if (had_child) {
            std::optional<SlotAssignment> left;
            bool had_it = true;
            {
                auto& w = *tables_->writers[i];
                std::lock_guard lock(w.mutex);
                if (w.generation == generation) {
                    tables_->close_writer_locked(w);
                    left = tables_->slots.take(i);
                    if (left) had_it = tables_->reached_locked(w, *left);
                }
            }
            if (left) {
                tables_->release_in_flight(i);
                const std::string error = fmt::format("prefork child {} {} while running job {}", i, how, left->job_id);
                settle_left_job(i, std::move(*left), had_it, error, 0);
            }
        }
        // Once a stop has begun no child is started again: it would be killed before its hello. Until the
        // first start has settled, one whose start failed is not tried again: when none starts, the pool
        // ends and says why.
        if (stop_begun() || ending_.load(std::memory_order_acquire) || start_failed_) continue;
        if (!had_child && !first_start_settled_) continue;
        if (now < retry_at_[i]) continue;
        if (had_child) {
            LOG_WARN(kPoolTarget, "[kestro] prefork child {} died, restarting", i);
            // Announced once: a restart that fails leaves no process behind to announce again.
            auto& c = *tables_->children[i];
            std::lock_guard lock(c.mutex);
            c.process.reset();
        } else {
            LOG_INFO(kPoolTarget, "[kestro] starting prefork child {} again", i);
        }
        ++restarts_;
        begin_start(i);
    }
}

// Once every child of the first start has said hello or failed: the pool runs with those that said
// hello, or, when none did, ends (the worker then raises the first child's error), unless a stop came
// first.
void PreforkRun::settle_first_start() {
    if (first_start_settled_ || first_starts_pending_ > 0) return;
    first_start_settled_ = true;
    if (first_starts_ready_ > 0) {
        LOG_INFO(kPoolTarget, "[kestro] prefork pool running with {} children", first_starts_ready_);
        return;
    }
    if (stop_begun()) {
        // Not a failed start: the worker stopped before any child was up. Its jobs stay unstarted.
        LOG_INFO(kPoolTarget, "[kestro] the worker stopped before a prefork child had started");
        return;
    }
    LOG_ERROR(kPoolTarget, "[kestro] no prefork children started, aborting");
    std::optional<std::string> first;
    for (const auto& e : first_start_errors_)
        if (e && !first) first = e;
    start_failed_ = true;
    std::lock_guard lock(pool_.start_failure_mutex_);
    pool_.start_failure_ = fmt::format("no prefork child could start: {} (interpreter \"{}\", app_path \"{}\")",
                                       first.value_or("unknown error"), pool_.interpreter_, pool_.app_path_);
}

void PreforkRun::join_greeters() {
    for (auto& g : greeters_) {
        {
            std::lock_guard lock(g->mutex);
            g->quit = true;
        }
        g->handed.notify_one();
        if (g->thread.joinable()) g->thread.join();
    }
}

}  // namespace kestro::worker::prefork
