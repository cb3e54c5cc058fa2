// Two processes race for the same due jobs; every job goes to exactly one of them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::redis {
namespace {

constexpr int kRounds = 1000;

// Dequeues queue r0, r1, ... in order and returns the rounds it won.
std::vector<int> race(const std::string& url, const std::string& prefix) {
    auto store = RedisStorage::open(url, prefix, 1);
    std::vector<int> won;
    if (!store) return won;
    for (int i = 0; i < kRounds; ++i) {
        auto job = (*store)->dequeue("r" + std::to_string(i), now_ms(), std::nullopt);
        if (job && *job) won.push_back(i);
    }
    return won;
}

TEST(RedisRace, TwoProcessesNeverShareADueJob) {
    KESTRO_REQUIRE_REDIS(url);
    const std::string prefix = test::unique_name("race") + ":";
    {
        auto store = RedisStorage::open(url, prefix);
        ASSERT_TRUE(store) << store.error().message();
        std::vector<NewJob> jobs;
        for (int i = 0; i < kRounds; ++i) jobs.push_back(NewJob{.task_name = "t", .queue = "r" + std::to_string(i)});
        ASSERT_TRUE((*store)->enqueue_batch(std::move(jobs)));
    }
    int results[2];
    int go[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char start = 0;
        if (read(go[0], &start, 1) != 1) _exit(2);
        for (int i : race(url, prefix)) {
            if (write(results[1], &i, sizeof i) != sizeof i) _exit(3);
        }
        _exit(0);
    }
    close(results[1]);
    ASSERT_EQ(write(go[1], "g", 1), 1);  // both start together
    const std::vector<int> mine = race(url, prefix);
    std::vector<int> theirs;
    int i = 0;
    while (read(results[0], &i, sizeof i) == sizeof i) theirs.push_back(i);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<int> all(mine.begin(), mine.end());
    for (int r : theirs) EXPECT_TRUE(all.insert(r).second) << "round " << r << " was won twice";
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kRounds)) << "every job was taken by someone";
    EXPECT_GT(theirs.size(), 0u);
    EXPECT_GT(mine.size(), 0u);

    auto store = RedisStorage::open(url, prefix);
    ASSERT_TRUE(store);
    auto c = (*store)->connect();
    ASSERT_TRUE(c);
    auto keys = scan_keys(**c, prefix + "*");
    ASSERT_TRUE(keys);
    for (const auto& k : *keys) (void)(*c)->command({"DEL", k});
}

}  // namespace
}  // namespace kestro::redis
