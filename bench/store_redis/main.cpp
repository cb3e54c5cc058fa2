// The Redis store under a sustained drain over TCP, with the store operations one worker sends per
// job (claim from the queue, claim execution, fence, complete, clear claim, metric).
//
//   bench_store_redis URL [seconds=60] [keep_idle=0] [row=drain]
//
// Rows:
//   drain     one drain of plain jobs: jobs/s over the run and per 5 s window, failed operations, and
//             the TIME_WAIT sockets left towards the server's port.
//   backlog   plain jobs and delivery jobs (notes naming a topic subscription, whose backlog sets
//             follow each job) drained in turns, `seconds` each, three rounds: jobs/s of each and,
//             from the server's INFO commandstats, the commands and server time per job.
//   gate      3,000 jobs waiting on one Pending prerequisite ahead of one free job: the commands and
//             the time of one poll that looks past all of them.
// The server should serve this benchmark alone: the command counts are the server's own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

using namespace kestro;
using Clock = std::chrono::steady_clock;

namespace {

int time_wait_towards(std::uint16_t port) {
    const std::string cmd = fmt::format("ss -tan state time-wait '( dport = :{} )' | tail -n +2 | wc -l", port);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    int n = -1;
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

// Calls and microseconds the server spent, summed over every command (those run by scripts
// included), INFO and CONFIG left out.
struct ServerWork {
    long long calls = 0;
    long long usec = 0;
};

ServerWork server_work(redis::RedisStorage& store) {
    ServerWork w;
    auto c = store.connect();
    if (!c) return w;
    auto r = (*c)->command({"INFO", "commandstats"});
    if (!r || !r->is_string()) return w;
    const std::string& text = r->str;
    for (std::size_t at = 0; (at = text.find("cmdstat_", at)) != std::string::npos;) {
        const auto colon = text.find(':', at);
        const std::string name = text.substr(at + 8, colon - at - 8);
        if (name != "info" && name != "config") {
            w.calls += std::atoll(text.c_str() + text.find("calls=", colon) + 6);
            w.usec += std::atoll(text.c_str() + text.find("usec=", colon) + 5);
        }
        at = colon;
    }
    return w;
}

struct Drain {
    std::uint64_t done = 0;
    std::uint64_t failed = 0;
    double seconds = 0;
    std::vector<double> windows;  // jobs/s per 5 s
};

// Enqueues 32 jobs, takes them and ends each as a worker does, until `seconds` have passed.
Drain drain(redis::RedisStorage& store, int seconds, const std::optional<std::string>& notes) {
    Drain d;
    std::uint64_t window_done = 0;
    const auto start = Clock::now();
    auto window_start = start;
    const std::string owner = "bench-" + uuid_v4();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        std::vector<NewJob> batch(32, NewJob{.task_name = "t", .queue = "q", .notes = notes});
        if (!store.enqueue_batch(std::move(batch))) ++d.failed;
        auto jobs = store.dequeue_batch({"q"}, now_ms(), std::nullopt, 32, {});
        if (!jobs) {
            ++d.failed;
            continue;
        }
        std::vector<std::string> ids;
        for (const auto& j : *jobs) ids.push_back(j.id);
        auto epochs = store.claim_execution_batch(ids, owner);
        if (!epochs) ++d.failed;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto epoch = epochs && i < epochs->size() ? (*epochs)[i] : std::nullopt;
            // The fence is checked inside the completing write, as the result handler does.
            const EndingFence fence{.attempt = 0, .owner = owner, .epoch = epoch};
            if (!store.complete_job(ids[i], std::nullopt, fence, std::nullopt)) ++d.failed;
            if (!store.clear_execution_claim(ids[i], std::nullopt)) ++d.failed;
            if (!store.record_metric("t", ids[i], 1000, 0, true, std::nullopt)) ++d.failed;
            ++d.done;
            ++window_done;
        }
        const auto now = Clock::now();
        if (now - window_start >= std::chrono::seconds(5)) {
            d.windows.push_back(window_done / std::chrono::duration<double>(now - window_start).count());
            window_done = 0;
            window_start = now;
        }
    }
    d.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return d;
}

void clean(redis::RedisStorage& store, const std::string& prefix) {
    auto c = store.connect();
    if (!c) return;
    auto keys = redis::scan_keys(**c, prefix + "*");
    if (!keys) return;
    for (std::size_t i = 0; i < keys->size(); i += 500) {
        redis::Argv del{"DEL"};
        for (std::size_t j = i; j < std::min(keys->size(), i + 500); ++j) del.push_back((*keys)[j]);
        (void)(*c)->command(del);
    }
}

int drain_row(redis::RedisStorage& store, const std::string& url, int seconds, std::size_t keep_idle) {
    auto endpoint = redis::parse_redis_url(url);
    const std::uint16_t port = endpoint ? endpoint->port : 0;
    const int tw_before = time_wait_towards(port);
    const Drain d = drain(store, seconds, std::nullopt);
    const int tw_after = time_wait_towards(port);
    std::string per_window;
    for (double w : d.windows) per_window += fmt::format(" {:.0f}", w);
    std::printf("keep_idle=%zu seconds=%.0f jobs=%llu jobs/s=%.0f failed_ops=%llu time_wait=%d->%d\n  per 5 s:%s\n",
                keep_idle, d.seconds, static_cast<unsigned long long>(d.done), d.done / d.seconds,
                static_cast<unsigned long long>(d.failed), tw_before, tw_after, per_window.c_str());
    return d.failed == 0 ? 0 : 1;
}

int backlog_row(redis::RedisStorage& store, int seconds) {
    (void)store.register_subscription(NewSubscription{
        .topic = "bench", .subscription_name = "s", .task_name = "t", .queue = "q", .mode = TopicMode::Fanout});
    struct Sum {
        std::uint64_t jobs = 0, failed = 0;
        double seconds = 0;
        ServerWork work;
    };
    std::map<std::string, Sum> sums;
    const std::optional<std::string> delivery = R"({"topic":"bench","subscription":"s"})";
    for (int round = 0; round < 3; ++round)
        for (const bool is_delivery : {false, true}) {
            const ServerWork before = server_work(store);
            const Drain d = drain(store, seconds, is_delivery ? delivery : std::nullopt);
            const ServerWork after = server_work(store);
            Sum& s = sums[is_delivery ? "delivery jobs" : "plain jobs"];
            s.jobs += d.done;
            s.failed += d.failed;
            s.seconds += d.seconds;
            s.work.calls += after.calls - before.calls;
            s.work.usec += after.usec - before.usec;
        }
    std::printf("%-16s %10s %16s %20s\n", "jobs", "jobs/s", "commands/job", "server us/job");
    for (const auto& [name, s] : sums)
        std::printf("%-16s %10.0f %16.1f %20.1f\n", name.c_str(), s.jobs / s.seconds,
                    static_cast<double>(s.work.calls) / std::max<std::uint64_t>(s.jobs, 1),
                    static_cast<double>(s.work.usec) / std::max<std::uint64_t>(s.jobs, 1));
    return sums["plain jobs"].failed + sums["delivery jobs"].failed == 0 ? 0 : 1;
}

int gate_row(redis::RedisStorage& store) {
    constexpr int kWaiting = 3'000;
    auto first = store.enqueue(NewJob{.task_name = "t", .queue = "elsewhere"});
    if (!first) return 1;
    for (int i = 0; i < kWaiting; i += 1000) {
        std::vector<NewJob> waiting(1000, NewJob{.task_name = "t", .queue = "q", .depends_on = {first->id}});
        if (!store.enqueue_batch(std::move(waiting))) return 1;
    }
    constexpr int kPolls = 20;
    double best_ms = 1e9;
    ServerWork per_poll;
    for (int i = 0; i < kPolls; ++i) {
        if (!store.enqueue(NewJob{.task_name = "t", .queue = "q"})) return 1;
        const ServerWork before = server_work(store);
        const auto start = Clock::now();
        auto job = store.dequeue("q", now_ms(), std::nullopt);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const ServerWork after = server_work(store);
        if (!job || !*job) return 1;
        best_ms = std::min(best_ms, ms);
        per_poll = {after.calls - before.calls, after.usec - before.usec};
    }
    std::printf("one poll past %d jobs waiting on one prerequisite: %lld commands, %lld server us, best of %d "
                "polls %.1f ms\n",
                kWaiting, per_poll.calls, per_poll.usec, kPolls, best_ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [seconds] [keep_idle] [drain|backlog|gate]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const std::size_t keep_idle = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    const std::string row = argc > 4 ? argv[4] : "drain";
    const std::string prefix = "bench:" + uuid_v4().substr(0, 8) + ":";
    auto opened = redis::RedisStorage::open(url, prefix, keep_idle);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message().c_str());
        return 1;
    }
    auto& store = **opened;
    int rc = 2;
    if (row == "drain") rc = drain_row(store, url, seconds, keep_idle);
    if (row == "backlog") rc = backlog_row(store, seconds);
    if (row == "gate") rc = gate_row(store);
    if (rc == 2) std::fprintf(stderr, "unknown row %s\n", row.c_str());
    clean(store, prefix);  // leave nothing behind
    return rc;
}
