// The reaps of locks, error lists and expiring jobs read what is due from time indexes, whatever the
// server holds beside it; what an earlier build wrote without the indexes is found by a walk that
// goes a bounded step per reap and ends. Each test runs on a server of its own, whose command counters
// only it moves.
#include <gtest/gtest.h>

#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/store_redis/private_server.hpp"
#include "tests/cpp/store_redis/store_fixture.hpp"

namespace kestro::redis {
namespace {

using test_support::ok;

// The walk's steps a reap may take (index_backfill.hpp).
constexpr long long kStepsPerReap = 32;

class DueReaps : public ::testing::Test {
protected:
    void SetUp() override {
        if (server.url().empty()) GTEST_SKIP() << "redis-server not available";
        auto opened = RedisStorage::open(server.url(), "d:");
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
        c.emplace(ok(store->connect()));
    }
    // `n` keys of no family of the store's, as a store that keeps many finished jobs holds.
    void fill_keyspace(int n) {
        std::vector<Argv> sets;
        for (int from = 0; from < n; from += 1000) {
            Argv mset{"MSET"};
            for (int i = from; i < std::min(n, from + 1000); ++i) {
                mset.push_back("d:archived:filler-" + std::to_string(i));
                mset.push_back("x");
            }
            sets.push_back(std::move(mset));
        }
        (void)ok((*c)->pipeline(sets));
    }
    long long calls(const char* name) const {
        const auto all = server.command_calls();
        return all.contains(name) ? all.at(name) : 0;
    }
    // Runs `reap` until its walk is over (a call without a SCAN-family command), each call held to the
    // walk's bound; the number of calls it took.
    template <class Reap>
    int walk_through(Reap&& reap, const char* scan) {
        for (int reaps = 1; reaps < 100; ++reaps) {
            server.reset_counters();
            reap();
            const long long steps = calls(scan);
            EXPECT_LE(steps, kStepsPerReap) << "reap " << reaps;
            if (steps == 0) return reaps;
        }
        ADD_FAILURE() << "the walk never ended";
        return 0;
    }
    bool exists(const std::string& k) { return ok((*c)->command({"EXISTS", k})).integer == 1; }

    test_support::PrivateRedis server;
    std::shared_ptr<RedisStorage> store;
    std::optional<Client::Lease> c;
};

// Locks an earlier build wrote (no entry in the index; its extension and release leave the entry
// behind) are reaped at their own ends; once the walk has covered the keyspace a sweep beside 100,000
// keys sends no SCAN and reads only the locks due.
TEST_F(DueReaps, LockSweepFollowsTheLocksDue) {
    fill_keyspace(100'000);
    const std::int64_t now = now_ms();
    const auto lock_key = [&](const std::string& name) { return store->key({"lock", name}); };
    const auto legacy = [&](const std::string& name, std::int64_t ends) {
        (void)ok((*c)->command({"HSET", lock_key(name), "lock_name", name, "owner_id", "old", "acquired_at",
                             std::to_string(now), "expires_at", std::to_string(ends)}));
    };
    legacy("old-ended", now - 1);
    legacy("old-later", now + 60'000);
    ASSERT_TRUE(ok(store->acquire_lock("moved", "o", 600'000)));
    ASSERT_TRUE(ok(store->acquire_lock("released", "o", 10'000)));

    std::uint64_t reaped = 0;
    walk_through([&] { reaped += ok(store->reap_expired_locks(now)); }, "scan");
    EXPECT_EQ(reaped, 1u);
    EXPECT_FALSE(exists(lock_key("old-ended")));
    // After the walk, an earlier build's process extends one lock (the index still has its old end)
    // and releases another (its entry stays).
    legacy("moved", now + 1'200'000);
    (void)ok((*c)->command({"DEL", lock_key("released")}));

    struct Case {
        std::int64_t at;
        std::uint64_t reaped;
        std::vector<std::string> left;
    };
    for (const Case& k : std::vector<Case>{{now + 30'000, 0, {"old-later", "moved"}},
                                           {now + 700'000, 1, {"moved"}},
                                           {now + 1'200'000, 1, {}}}) {
        server.reset_counters();
        EXPECT_EQ(ok(store->reap_expired_locks(k.at)), k.reaped) << "at +" << k.at - now;
        EXPECT_EQ(calls("scan"), 0);
        EXPECT_LT(server.total_calls(), 50) << "commands of a sweep beside 100,000 keys";
        for (const auto& name : {"old-later", "moved"}) {
            const bool kept = std::ranges::find(k.left, name) != k.left.end();
            // The server's own expiry is not waited for: the sweep runs on the caller's clock.
            EXPECT_EQ(exists(lock_key(name)), kept) << name << " at +" << k.at - now;
        }
    }
    EXPECT_EQ(ok((*c)->command({"ZCARD", store->key({"locks", "expiry"})})).integer, 0) << "entries left behind";
}

// Error lists: the purge reads only lists whose oldest record is before the cutoff; lists an earlier
// build wrote are found by the walk, which goes round again while such lists keep appearing (a
// process of that build still running) and ends after a pass that found none.
TEST_F(DueReaps, ErrorPurgeFollowsTheListsDueAndWalksWhileUnfiledListsAppear) {
    const std::int64_t t0 = 1'000'000;
    const auto legacy = [&](const std::string& job, std::int64_t failed_at) {
        const JobError rec{"e-" + job, job, 0, "boom", failed_at};
        (void)ok((*c)->command({"RPUSH", store->key({"job_errors", job}), *rec.to_json()}));
    };
    for (int i = 0; i < 2'000; ++i) ASSERT_TRUE(store->record_job_error("new-" + std::to_string(i), 0, "x", std::nullopt));
    fill_keyspace(60'000);
    legacy("old-1", t0);
    legacy("old-2", t0 + 10);

    // Purges at a cutoff no record is before, until the walk is over. An earlier build's process
    // writes a list as the first pass ends: the walk takes another pass, and a third, since the
    // second found that list.
    const auto walk_field = [&](const char* field) {
        const Reply r = ok((*c)->command({"HGET", store->key({"errors", "by_time", "walk"}), field}));
        return r.is_string() ? r.str : std::string();
    };
    int reaps = 0;
    bool written = false;
    for (;; ++reaps) {
        ASSERT_LT(reaps, 100);
        server.reset_counters();
        EXPECT_EQ(ok(store->purge_job_errors(t0)), 0u);
        if (calls("scan") == 0) break;
        EXPECT_LE(calls("scan"), kStepsPerReap);
        if (!written && walk_field("cursor") == "0") {
            ASSERT_NE(walk_field("done"), "1") << "the first pass found lists without an entry";
            legacy("old-3", t0 + 20);
            written = true;
        }
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(walk_field("done"), "1");
    EXPECT_GT(reaps, 2) << "passes of the keyspace";

    EXPECT_EQ(*count_job_errors_before(*store, t0 + 15), 2);
    server.reset_counters();
    EXPECT_EQ(ok(store->purge_job_errors(t0 + 15)), 2u);
    EXPECT_EQ(calls("scan"), 0);
    EXPECT_EQ(calls("lrange"), 2) << "lists read by a purge beside 2,000 lists not due";
    EXPECT_FALSE(exists(store->key({"job_errors", "old-1"})));
    EXPECT_TRUE(exists(store->key({"job_errors", "old-3"})));
    // A list keeps its place by its oldest record: a record appended later does not hide it.
    ASSERT_TRUE(store->record_job_error("old-3", 1, "again", std::nullopt));
    EXPECT_EQ(ok(store->purge_job_errors(t0 + 30)), 1u);
    EXPECT_EQ(ok(store->get_job_errors("old-3", std::nullopt)).size(), 1u);
    EXPECT_EQ(ok(store->purge_job_errors(now_ms() + 1)), 2'001u);
    EXPECT_EQ(ok((*c)->command({"ZCARD", store->key({"errors", "by_time"})})).integer, 0) << "entries left behind";
}

// Expiring jobs: beside 20,000 Pending jobs of another namespace that carry a later expiry, a sweep
// reads the jobs due alone; a job an earlier build enqueued without the index is found by the walk of
// the Pending set; a due job found taken is left, and expires once it is back in Pending.
TEST_F(DueReaps, ExpirySweepFollowsTheJobsDue) {
    const std::int64_t now = now_ms();
    NewJob far{.task_name = "t", .queue = "q", .namespace_ = "other"};
    far.expires_at = now + 3'600'000;
    (void)ok(store->enqueue_batch(std::vector<NewJob>(20'000, far)));
    NewJob soon{.task_name = "t", .queue = "q"};
    soon.expires_at = now + 1'000;
    const Job taken = ok(store->enqueue(soon));
    const Job legacy = ok(store->enqueue(soon));
    (void)ok((*c)->command({"ZREM", store->key({"jobs", "expiry"}), legacy.id}));  // as an earlier build wrote it
    const Job plain = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q"}));

    EXPECT_GT(walk_through([&] { EXPECT_EQ(ok(store->expire_pending_jobs(now)), 0u); }, "sscan"), 0);
    const auto claimed = ok(store->dequeue_claim_batch({"q"}, now, std::nullopt, 1, {}, "w"));
    ASSERT_EQ(claimed.jobs.size(), 1u);
    ASSERT_EQ(claimed.jobs[0].id, taken.id);

    server.reset_counters();
    EXPECT_EQ(ok(store->expire_pending_jobs(now + 2'000)), 1u);
    EXPECT_EQ(calls("sscan") + calls("smembers"), 0);
    EXPECT_LT(server.total_calls(), 200) << "commands of a sweep beside 20,000 jobs not due";
    EXPECT_EQ(ok(store->get_job(legacy.id, std::nullopt))->status, JobStatus::Cancelled);
    EXPECT_EQ(ok(store->get_job(taken.id, std::nullopt))->status, JobStatus::Running);
    EXPECT_EQ(ok(store->get_job(plain.id, std::nullopt))->status, JobStatus::Pending);

    ASSERT_TRUE(ok(store->requeue_job(taken.id, now + 2'000, std::nullopt)));
    EXPECT_EQ(ok(store->expire_pending_jobs(now + 3'000)), 1u);
    EXPECT_EQ(ok(store->get_job(taken.id, std::nullopt))->status, JobStatus::Cancelled);
    EXPECT_EQ(ok((*c)->command({"ZCARD", store->key({"jobs", "expiry"})})).integer, 20'000) << "the far jobs alone";
}

}  // namespace
}  // namespace kestro::redis
