// Two processes race for the same due jobs; every job goes to exactly one of them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::redis {
namespace {

constexpr int kRounds = 1000;

// Both processes take round i in lockstep: the parent says go, both dequeue queue "r{i}" (which holds
// one due job), the child answers whether it won. Exactly one of them must win every round.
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
    int go[2];
    int answer[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own store after the fork: no connection is shared with the parent.
        auto store = RedisStorage::open(url, prefix, 1);
        if (!store) _exit(2);
        for (int i = 0; i < kRounds; ++i) {
            char token = 0;
            if (read(go[0], &token, 1) != 1) _exit(3);
            auto job = (*store)->dequeue("r" + std::to_string(i), now_ms(), std::nullopt);
            const char won = !job ? 'e' : (*job ? 'y' : 'n');
            if (write(answer[1], &won, 1) != 1) _exit(4);
        }
        _exit(0);
    }
    auto store = RedisStorage::open(url, prefix, 1);
    ASSERT_TRUE(store);
    int parent_wins = 0, child_wins = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(write(go[1], "g", 1), 1);
        auto job = (*store)->dequeue("r" + std::to_string(i), now_ms(), std::nullopt);
        ASSERT_TRUE(job) << job.error().message();
        char theirs = 0;
        ASSERT_EQ(read(answer[0], &theirs, 1), 1);
        ASSERT_NE(theirs, 'e') << "the child's dequeue failed in round " << i;
        const bool mine = job->has_value();
        ASSERT_NE(mine, theirs == 'y') << "round " << i << (mine ? " was won twice" : " was won by nobody");
        (mine ? parent_wins : child_wins)++;
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    RecordProperty("parent_wins", parent_wins);
    RecordProperty("child_wins", child_wins);

    auto c = (*store)->connect();
    ASSERT_TRUE(c);
    auto keys = scan_keys(**c, prefix + "*");
    ASSERT_TRUE(keys);
    for (const auto& k : *keys) (void)(*c)->command({"DEL", k});
}

}  // namespace
}  // namespace kestro::redis
