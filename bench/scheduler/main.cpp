// Dispatch throughput of no-op jobs through the whole worker path on SQLite: poll tick (dequeue, claim,
// dispatch), the dispatch channel, a no-op executor pool and the result handler, with batch size 1 and
// 32. Each rate is set beside the store's own dequeue + claim + complete rate from the same run, and
// every run checks that each job completed exactly once.
//
//   KESTRO_BENCH_JOBS    jobs per measurement (default 2000)
//   KESTRO_BENCH_ROUNDS  rounds; each rate is the best round's (default 2)
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bench/store_sqlite/store_bench.hpp"
#include "core/scheduler/config.hpp"
#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/scheduler/scheduler_state.hpp"
#include "core/util/channel.hpp"
#include "core/util/deadline.hpp"

using namespace kestro;
using namespace kestro::bench;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPoolThreads = 4;
// Room for a whole batch of 32 in the channel and in flight.
constexpr std::uint64_t kInFlight = 64;

// Reports every dispatched job as done at once, on `threads` threads; counts the runs of each job.
class NoOpPool : public scheduler::ExecutorPool {
public:
    explicit NoOpPool(std::size_t threads) : threads_(threads) {}

    scheduler::PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) override {
        auto rx = std::make_shared<ChannelReceiver<Job>>(std::move(dispatch));
        auto rx_mutex = std::make_shared<std::mutex>();
        return [this, rx, rx_mutex, results = std::move(results)]() mutable {
            std::vector<std::thread> workers;
            for (std::size_t i = 0; i < threads_; ++i)
                workers.emplace_back([this, rx, rx_mutex, results]() mutable {
                    for (;;) {
                        std::expected<Job, RecvError> job;
                        {
                            std::lock_guard lock(*rx_mutex);
                            job = rx->receive_for(20ms);
                        }
                        if (!job) {
                            if (job.error() == RecvError::Disconnected) break;
                            continue;
                        }
                        {
                            std::lock_guard lock(mutex_);
                            ++runs_[job->id];
                        }
                        if (!results.send(JobResult{JobResult::Success{job->id, job->task_name, std::nullopt, 1}}))
                            break;
                    }
                });
            for (auto& w : workers) w.join();
        };
    }
    void request_stop() override {}
    void cancel(const std::string&) override {}
    void set_shared(std::shared_ptr<scheduler::LeaseTable>) override {}

    std::unordered_map<std::string, int> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    std::size_t threads_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, int> runs_;
};

// One worker run over `jobs` Pending no-op jobs on a new file; returns jobs/s from the scheduler's
// start until the last completion was recorded. Dies when a job did not complete exactly once.
double dispatch_run(ScratchDir& dir, std::size_t jobs, std::uint64_t batch_size) {
    Storage store = open_store(dir.next_file("scheduler"));
    for (std::size_t done = 0; done < jobs; done += 1'000)
        must(store.enqueue_batch(noop_jobs(std::min<std::size_t>(1'000, jobs - done))), "fill");

    scheduler::SchedulerConfig config;
    config.max_in_flight = kInFlight;
    config.batch_size = batch_size;
    config.poll_interval = 1ms;
    auto state = scheduler::new_scheduler_state(store.clone(), {kQueue}, config, std::nullopt);
    auto pool = std::make_shared<NoOpPool>(kPoolThreads);
    auto [tx, rx] = Channel<Job>::open(kInFlight);
    auto [results_tx, results_rx] = Channel<JobResult>::open(kInFlight);

    std::size_t completed = 0, errors = 0;
    auto handle = [&](std::vector<JobResult> results) {
        for (auto& outcome : result_handler::handle_results(*state, std::move(results))) {
            if (!outcome) {
                ++errors;
                std::fprintf(stderr, "result handler error: %s\n", outcome.error().message().c_str());
            } else if (std::holds_alternative<ResultOutcome::Completed>(outcome->kind)) {
                ++completed;
            }
        }
    };

    std::atomic<bool> scheduler_done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread runner([&, tx = std::move(tx), rx = std::move(rx), results_tx = std::move(results_tx)]() mutable {
        scheduler::run(std::move(results_tx), false, state, std::move(tx), pool, std::move(rx));
        scheduler_done = true;
    });
    // A guard against a hang, not part of the measurement.
    const auto give_up = start + 600s;
    while (completed + errors < jobs && std::chrono::steady_clock::now() < give_up) {
        auto results = results_rx.receive_up_to(64, deadline_after(100ms));
        if (results) handle(std::move(*results));
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;

    // Shutdown as the worker's result loop does it: signal, then drain until nothing is in flight.
    state->shutdown.notify_one();
    while (!(scheduler_done && scheduler::in_flight_is_empty(*state)) && std::chrono::steady_clock::now() < give_up) {
        auto results = results_rx.receive_up_to(64, deadline_after(20ms));
        if (results) handle(std::move(*results));
        else if (results.error() == RecvError::Disconnected && scheduler_done) break;
    }
    runner.join();

    const auto runs = pool->runs();
    std::size_t not_once = 0;
    for (const auto& [id, n] : runs) not_once += n != 1;
    const auto stats = must(store.stats(std::nullopt), "stats");
    if (completed != jobs || errors != 0 || runs.size() != jobs || not_once != 0 ||
        stats.completed != static_cast<std::int64_t>(jobs) || stats.pending + stats.running != 0)
        die(fmt::format("batch {}: {} of {} completed, {} errors, {} jobs run, {} run other than once, "
                        "store: {} completed, {} pending, {} running",
                        batch_size, completed, jobs, errors, runs.size(), not_once, stats.completed, stats.pending,
                        stats.running));
    return static_cast<double>(jobs) / std::max(spent.count(), 1e-9);
}

}  // namespace

int main() {
    log::set_max_level(log::Level::Warn);
    const std::size_t jobs = env_size("KESTRO_BENCH_JOBS", 2'000);
    const std::size_t rounds = env_size("KESTRO_BENCH_ROUNDS", 2);

    ScratchDir dir;
    double store = 0, single = 0, batched = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        {
            Storage s = open_store(dir.next_file("store"));
            must(s.enqueue_batch(noop_jobs(jobs)), "fill");
            store = std::max(store, static_cast<double>(jobs) / store_cycle(s, jobs));
        }
        single = std::max(single, dispatch_run(dir, jobs, 1));
        batched = std::max(batched, dispatch_run(dir, jobs, 32));
    }

    const bool met = print_table(
        fmt::format("scheduler: {} no-op jobs per measurement, {} pool threads, in-flight cap {}, best of {} rounds "
                    "(every job completed exactly once)",
                    jobs, kPoolThreads, kInFlight, rounds),
        {
            {"store dequeue + claim + complete (baseline)", store, std::nullopt, std::nullopt},
            {"scheduler dispatch, batch size 1", single, single / store, std::nullopt},
            {"scheduler dispatch, batch size 32", batched, batched / store, 0.70},
        });
    fmt::print("targets {}\n", met ? "met" : "MISSED");
    return 0;
}
