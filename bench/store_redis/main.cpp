// What one connection per operation costs on the Redis store: a sustained drain over TCP, with the
// store operations one worker sends per job (claim from the queue, claim execution, fence, complete,
// clear claim, metric), once with a new connection per operation and once reusing idle connections.
//
//   bench_store_redis redis://127.0.0.1:PORT/0 [seconds=60] [keep_idle=0]
//
// Prints jobs/s over the run and per 5 s window, failed operations, and the TIME_WAIT sockets left
// towards the server's port.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [seconds] [keep_idle]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const std::size_t keep_idle = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    const std::string prefix = "bench:" + uuid_v4().substr(0, 8) + ":";
    auto opened = redis::RedisStorage::open(url, prefix, keep_idle);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message().c_str());
        return 1;
    }
    auto store = *opened;
    auto endpoint = redis::parse_redis_url(url);
    const std::uint16_t port = endpoint ? endpoint->port : 0;
    const int tw_before = time_wait_towards(port);

    std::uint64_t done = 0, failed = 0, window_done = 0;
    std::vector<double> windows;
    const auto start = Clock::now();
    auto window_start = start;
    const std::string owner = "bench-" + uuid_v4();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        std::vector<NewJob> batch(32, NewJob{.task_name = "t", .queue = "q"});
        if (!store->enqueue_batch(std::move(batch))) ++failed;
        auto jobs = store->dequeue_batch({"q"}, now_ms(), std::nullopt, 32, {});
        if (!jobs) {
            ++failed;
            continue;
        }
        std::vector<std::string> ids;
        for (const auto& j : *jobs) ids.push_back(j.id);
        auto epochs = store->claim_execution_batch(ids, owner);
        if (!epochs) ++failed;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto epoch = epochs && i < epochs->size() ? (*epochs)[i] : std::nullopt;
            // The fence is checked inside the completing write, as the result handler does.
            const EndingFence fence{.attempt = 0, .owner = owner, .epoch = epoch};
            if (!store->complete_job(ids[i], std::nullopt, fence, std::nullopt)) ++failed;
            if (!store->clear_execution_claim(ids[i], std::nullopt)) ++failed;
            if (!store->record_metric("t", ids[i], 1000, 0, true, std::nullopt)) ++failed;
            ++done;
            ++window_done;
        }
        const auto now = Clock::now();
        if (now - window_start >= std::chrono::seconds(5)) {
            windows.push_back(window_done / std::chrono::duration<double>(now - window_start).count());
            window_done = 0;
            window_start = now;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const int tw_after = time_wait_towards(port);
    std::string per_window;
    for (double w : windows) per_window += fmt::format(" {:.0f}", w);
    std::printf("keep_idle=%zu seconds=%.0f jobs=%llu jobs/s=%.0f failed_ops=%llu time_wait=%d->%d\n  per 5 s:%s\n",
                keep_idle, elapsed, static_cast<unsigned long long>(done), done / elapsed,
                static_cast<unsigned long long>(failed), tw_before, tw_after, per_window.c_str());
    // Leave nothing behind.
    auto c = store->connect();
    if (c) {
        auto keys = redis::scan_keys(**c, prefix + "*");
        if (keys)
            for (std::size_t i = 0; i < keys->size(); i += 500) {
                redis::Argv del{"DEL"};
                for (std::size_t j = i; j < std::min(keys->size(), i + 500); ++j) del.push_back((*keys)[j]);
                (void)(*c)->command(del);
            }
    }
    return failed == 0 ? 0 : 1;
}
