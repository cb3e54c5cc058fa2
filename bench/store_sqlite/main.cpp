// The SQLite store against the bare sqlite3 loops on the same schema, in the same run: single enqueue,
// batch enqueue (1,000 per call) and the dequeue + claim + complete cycle, in jobs/s and as ratios.
//
//   KESTRO_BENCH_JOBS    jobs per single-enqueue and cycle measurement (default 2000)
//   KESTRO_BENCH_BATCH   jobs per batch-enqueue measurement (default 20000)
//   KESTRO_BENCH_CHUNK   jobs per alternating chunk (default 250)
//   KESTRO_BENCH_ROUNDS  rounds, each on new files; rates are summed over them (default 3)
#include "bench/store_sqlite/store_bench.hpp"

using namespace kestro;
using namespace kestro::bench;

int main() {
    log::set_max_level(log::Level::Warn);
    const std::size_t jobs = env_size("KESTRO_BENCH_JOBS", 2'000);
    const std::size_t batch_jobs = env_size("KESTRO_BENCH_BATCH", 20'000);
    const std::size_t rounds = env_size("KESTRO_BENCH_ROUNDS", 3);
    constexpr std::size_t kPerCall = 1'000;
    constexpr std::size_t kPerBatch = 16;  // a worker of 8: channels of 16
    const std::size_t kChunk = env_size("KESTRO_BENCH_CHUNK", 250);

    ScratchDir dir;
    Tally bare_insert, bare_cycle, single, batch, cycle, batch_cycle;
    for (std::size_t round = 0; round < rounds; ++round) {
        // Each side on a file of its own, built up the same way: singles, then a backlog for the cycle.
        BareDb bare(dir.next_file("bare"));
        Storage store = open_store(dir.next_file("store"));
        alternate(jobs, kChunk, bare_insert, [&](std::size_t n) { return bare.single_inserts(n); }, single,
                  [&](std::size_t n) { return store_single_enqueue(store, n); });
        bare.fill(jobs);
        must(store.enqueue_batch(noop_jobs(jobs)), "fill");
        alternate(jobs, kChunk, bare_cycle, [&](std::size_t n) { return bare.cycle(n); }, cycle,
                  [&](std::size_t n) { return store_cycle(store, n); });
        batch.add(batch_jobs, store_batch_enqueue(store, batch_jobs, kPerCall));
        // The batch enqueue above left its jobs Pending: the batched cycle drains part of them.
        batch_cycle.add(jobs, store_batch_cycle(store, jobs, kPerBatch));
    }

    const bool met = print_table(
        fmt::format("store_sqlite: {} jobs x {} rounds per measurement, alternating with the bare loop in chunks of "
                    "{}; {} batch jobs per round",
                    jobs, rounds, kChunk, batch_jobs),
        {
            {"bare sqlite3: single-row insert transactions", bare_insert.rate(), std::nullopt, std::nullopt},
            {"store enqueue (single)", single.rate(), single.rate() / bare_insert.rate(), 0.60},
            {"store enqueue_batch (1,000 per call)", batch.rate(), batch.rate() / bare_insert.rate(), std::nullopt},
            {"bare sqlite3: dequeue + claim + complete", bare_cycle.rate(), std::nullopt, std::nullopt},
            {"store dequeue + claim + complete", cycle.rate(), cycle.rate() / bare_cycle.rate(), 0.40},
            {"store dequeue + claim + complete, batches of 16", batch_cycle.rate(), std::nullopt, std::nullopt},
        });
    fmt::print("targets {}\n", met ? "met" : "MISSED");
    return 0;
}
