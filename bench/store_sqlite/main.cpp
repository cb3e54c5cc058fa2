// The SQLite store against the bare sqlite3 loops on the same schema, in the same run: single enqueue,
// batch enqueue (1,000 per call) and the dequeue + claim + complete cycle, in jobs/s and as ratios.
//
//   KESTRO_BENCH_JOBS    jobs per single-enqueue and cycle measurement (default 2000)
//   KESTRO_BENCH_BATCH   jobs per batch-enqueue measurement (default 20000)
//   KESTRO_BENCH_ROUNDS  rounds; each rate is the best round's (default 3)
#include "bench/store_sqlite/store_bench.hpp"

using namespace kestro;
using namespace kestro::bench;

int main() {
    log::set_max_level(log::Level::Warn);
    const std::size_t jobs = env_size("KESTRO_BENCH_JOBS", 2'000);
    const std::size_t batch_jobs = env_size("KESTRO_BENCH_BATCH", 20'000);
    const std::size_t rounds = env_size("KESTRO_BENCH_ROUNDS", 3);
    constexpr std::size_t kPerCall = 1'000;

    ScratchDir dir;
    double bare_insert = 0, bare_cycle = 0, single = 0, batch = 0, cycle = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        // Each side on a file of its own, built up the same way: singles, then a pool for the cycle.
        {
            BareDb bare(dir.next_file("bare"));
            bare_insert = std::max(bare_insert, bare.single_inserts(jobs));
            bare.fill(jobs);
            bare_cycle = std::max(bare_cycle, bare.cycle(jobs));
        }
        {
            Storage store = open_store(dir.next_file("store"));
            single = std::max(single, store_single_enqueue(store, jobs));
            must(store.enqueue_batch(noop_jobs(jobs)), "fill");
            cycle = std::max(cycle, store_cycle(store, jobs));
            batch = std::max(batch, store_batch_enqueue(store, batch_jobs, kPerCall));
        }
    }

    const bool met = print_table(
        fmt::format("store_sqlite: {} jobs per measurement, {} batch jobs, best of {} rounds", jobs, batch_jobs, rounds),
        {
            {"bare sqlite3: single-row insert transactions", bare_insert, std::nullopt, std::nullopt},
            {"store enqueue (single)", single, single / bare_insert, 0.60},
            {"store enqueue_batch (1,000 per call)", batch, batch / bare_insert, std::nullopt},
            {"bare sqlite3: dequeue + claim + complete", bare_cycle, std::nullopt, std::nullopt},
            {"store dequeue + claim + complete", cycle, cycle / bare_cycle, 0.40},
        });
    fmt::print("targets {}\n", met ? "met" : "MISSED");
    return 0;
}
