// The prefork pool on its own, without a store or a scheduler: no-op jobs handed to the pool with at
// most one in flight per child (the scheduler's cap for this pool), timed from the first hand-over to
// the last answer. Set beside the e2e rows, it tells how much of a prefork worker's rate the pool and
// its children allow. Each job must be answered exactly once with a success.
//
//   KESTRO_BENCH_JOBS    jobs per measurement (default 20000)
//   KESTRO_BENCH_ROUNDS  rounds; each rate is the best round's (default 2)
//   KESTRO_PYTHON        the children's interpreter (default /usr/bin/python3 here)
#include <fstream>
#include <thread>
#include <unordered_map>

#include "bench/store_sqlite/store_bench.hpp"
#include "core/util/channel.hpp"
#include "core/worker/prefork/pool.hpp"

using namespace kestro;
using namespace kestro::bench;
using namespace std::chrono_literals;

namespace {

// pickle of ((), None)
const Bytes kNoArgs = {0x80, 0x02, 0x29, 0x4e, 0x86, 0x71, 0x00, 0x2e};

double pool_run(const std::string& app, std::size_t children, std::size_t jobs) {
    auto pool = std::make_shared<worker::prefork::PreforkPool>(children, app, worker::prefork::ChildInheritance{}, false);
    auto [jtx, jrx] = Channel<Job>::open(2 * children);
    auto [rtx, rrx] = Channel<JobResult>::open(2 * children);
    std::thread task(pool->start(std::move(jrx), std::move(rtx)));

    // The children start before the clock does: one job per child, answered.
    auto job = [](std::size_t n) {
        Job j;
        j.id = fmt::format("j{}", n);
        j.task_name = "noop";
        j.queue = "default";
        j.payload = kNoArgs;
        j.timeout_ms = 300'000;
        return j;
    };
    for (std::size_t n = 0; n < children; ++n)
        if (!jtx.send(job(jobs + n))) die("the pool did not start");
    for (std::size_t n = 0; n < children; ++n)
        if (!rrx.receive_for(60s)) die("no child answered");

    std::unordered_map<std::string, int> answers;
    std::size_t sent = 0, received = 0, failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (; sent < children && sent < jobs; ++sent) (void)jtx.send(job(sent));
    while (received < jobs) {
        auto r = rrx.receive_for(60s);
        if (!r) die(fmt::format("no answer after {} of {} jobs", received, jobs));
        ++received;
        ++answers[r->job_id()];
        failed += !std::holds_alternative<JobResult::Success>(r->kind);
        if (sent < jobs) (void)jtx.send(job(sent++));
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    jtx.release();
    task.join();
    std::size_t not_once = 0;
    for (const auto& [id, n] : answers) not_once += n != 1;
    if (failed || not_once || answers.size() != jobs)
        die(fmt::format("{} children: {} failed, {} answered other than once, {} distinct answers of {}", children,
                        failed, not_once, answers.size(), jobs));
    return static_cast<double>(jobs) / std::max(spent.count(), 1e-9);
}

}  // namespace

int main() {
    log::set_max_level(log::Level::Warn);
    const std::size_t jobs = env_size("KESTRO_BENCH_JOBS", 20'000);
    const std::size_t rounds = env_size("KESTRO_BENCH_ROUNDS", 2);
    setenv("KESTRO_PYTHON", "/usr/bin/python3", 0);
    const char* path = std::getenv("PYTHONPATH");
    setenv("PYTHONPATH", path ? fmt::format("{}:{}", KESTRO_SOURCE_DIR, path).c_str() : KESTRO_SOURCE_DIR, 1);

    ScratchDir dir;
    const auto app = std::filesystem::path(dir.next_file("app")).replace_extension(".py").string();
    std::ofstream(app) << "def noop():\n    return None\n\ntask_registry = {'noop': noop}\n";

    std::vector<Row> rows;
    for (std::size_t children : {1, 4, 8}) {
        double best = 0;
        for (std::size_t round = 0; round < rounds; ++round) best = std::max(best, pool_run(app, children, jobs));
        rows.push_back({fmt::format("prefork pool alone, {} children", children), best, std::nullopt, std::nullopt});
    }
    print_table(fmt::format("prefork_pool: {} no-op jobs per measurement, one in flight per child, no store, "
                            "best of {} rounds, {} cores (every job answered exactly once)",
                            jobs, rounds, std::thread::hardware_concurrency()),
                rows);
    fmt::print("targets met\n");
    return 0;
}
