// Locks, token buckets (taken and given back), settings and the contract floor, pause marks, breakers and
// the worker registry.
#include <atomic>
#include <barrier>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/util/clock.hpp"
#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

using CoordinationTest = StoreSuite;

TEST_P(CoordinationTest, LocksExpireAtTheirExpiryInstant) {
    EXPECT_TRUE(ok(store->acquire_lock("l", "a", 60'000)));
    EXPECT_FALSE(ok(store->acquire_lock("l", "a", 60'000)));  // even its holder renews with extend
    EXPECT_FALSE(ok(store->acquire_lock("l", "b", 60'000)));
    EXPECT_FALSE(ok(store->extend_lock("l", "b", 1)));
    EXPECT_TRUE(ok(store->extend_lock("l", "a", 1)));
    EXPECT_FALSE(ok(store->release_lock("l", "b")));

    // A lock whose expires_at equals now is free: the holder check is expires_at > now.
    const std::int64_t now = now_ms();
    sql("UPDATE distributed_locks SET expires_at = " + std::to_string(now) + " WHERE lock_name = 'l'");
    EXPECT_TRUE(ok(store->acquire_lock("l", "b", 60'000)));
    auto info = ok(store->get_lock_info("l"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->owner_id, "b");
    EXPECT_EQ(info->expires_at - info->acquired_at, 60'000);
    EXPECT_TRUE(ok(store->release_lock("l", "b")));
    EXPECT_FALSE(ok(store->get_lock_info("l")));

    // A huge lease saturates instead of wrapping into the past.
    EXPECT_TRUE(ok(store->acquire_lock("forever", "a", INT64_MAX)));
    EXPECT_EQ(ok(store->get_lock_info("forever"))->expires_at, INT64_MAX);
    EXPECT_FALSE(ok(store->acquire_lock("forever", "b", 1)));
}

TEST_P(CoordinationTest, ExtendOrAcquireAndTheReaperElection) {
    EXPECT_TRUE(ok(store->extend_or_acquire_lock("r", "a", 60'000)));
    EXPECT_TRUE(ok(store->extend_or_acquire_lock("r", "a", 60'000)));
    EXPECT_FALSE(ok(store->extend_or_acquire_lock("r", "b", 60'000)));

    ok(store->register_worker(WorkerRegistration{.worker_id = "leader", .queues = "q"}));
    ok(store->register_worker(WorkerRegistration{.worker_id = "old", .queues = "q"}));
    sql("UPDATE workers SET last_heartbeat = 0 WHERE worker_id = 'old'");
    EXPECT_EQ(store->reap_dead_workers_if_leader("leader"), std::vector<std::string>{"old"});
    EXPECT_TRUE(store->reap_dead_workers_if_leader("other").empty());  // not the lease holder
}

TEST_P(CoordinationTest, TokenBucketRefillsAtTheCallersRate) {
    // Two tokens, one per second.
    EXPECT_TRUE(ok(store->acquire_rate_limit_token("k", 2, 1)));
    EXPECT_TRUE(ok(store->acquire_rate_limit_token("k", 2, 1)));
    EXPECT_FALSE(ok(store->acquire_rate_limit_token("k", 2, 1)));
    // Half a second ago: half a token came back, not enough.
    sql("UPDATE rate_limits SET tokens = 0, last_refill = " + std::to_string(now_ms() - 500));
    EXPECT_FALSE(ok(store->acquire_rate_limit_token("k", 2, 1)));
    // Ten seconds ago: refilled, but never beyond the capacity.
    sql("UPDATE rate_limits SET tokens = 0, last_refill = " + std::to_string(now_ms() - 10'000));
    EXPECT_TRUE(ok(store->acquire_rate_limit_token("k", 2, 1)));
    EXPECT_TRUE(ok(store->acquire_rate_limit_token("k", 2, 1)));
    EXPECT_FALSE(ok(store->acquire_rate_limit_token("k", 2, 1)));
    EXPECT_FALSE(ok(store->acquire_rate_limit_token("zero", 0.5, 0)));
}

TEST_P(CoordinationTest, SettingsAndCompareAndSet) {
    EXPECT_FALSE(ok(store->get_setting("a")));
    EXPECT_TRUE(ok(store->set_setting_if("a", std::nullopt, "1")));
    EXPECT_FALSE(ok(store->set_setting_if("a", std::nullopt, "2")));
    EXPECT_FALSE(ok(store->set_setting_if("a", "0", "2")));
    EXPECT_TRUE(ok(store->set_setting_if("a", "1", "2")));
    ok(store->set_setting("b", "x"));
    ok(store->set_setting("b", "y"));
    auto all = ok(store->list_settings());
    EXPECT_EQ(all, (std::unordered_map<std::string, std::string>{{"a", "2"}, {"b", "y"}}));
    EXPECT_TRUE(ok(store->delete_setting("a")));
    EXPECT_FALSE(ok(store->delete_setting("a")));
}

TEST_P(CoordinationTest, ContractFloor) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> error;
    };
    const std::string bad = "config error: contract:min_sdk holds {}, which is not a contract level;              "
                            "set it to a whole number to repair the floor";
    // The stored value is shown quoted, as read.
    auto not_a_level = [&](const std::string& v) { return std::string(bad).replace(bad.find("{}"), 2, "\"" + v + "\""); };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {" 2 ", std::nullopt},
        {"+2", std::nullopt},
        {"0", std::nullopt},
        {"\xe3\x80\x80" "1\xc2\xa0", std::nullopt},
        {"3", "storage requires contract 3, but this build speaks contract 2:          upgrade this process, or lower "
              "the floor from one that is already current"},
        {"-1", not_a_level("-1")},
        {"", not_a_level("")},
        {"2.0", not_a_level("2.0")},
        {"two", not_a_level("two")},
        {"+", not_a_level("+")},
        {"4294967296", not_a_level("4294967296")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.stored.value_or("<absent>"));
        if (tc.stored)
            ok(store->set_setting("contract:min_sdk", *tc.stored));
        else
            ok(store->delete_setting("contract:min_sdk"));
        auto r = store->check_contract_floor();
        EXPECT_EQ(r.has_value(), !tc.error);
        if (tc.error && !r) {
            EXPECT_EQ(r.error().message(), *tc.error);
        }
        auto m = store->migrate();
        EXPECT_EQ(m.has_value(), !tc.error);
    }
}

TEST_P(CoordinationTest, PauseMarksAndBreakers) {
    ok(store->pause_queue("a"));
    ok(store->pause_queue("a"));
    ok(store->pause_queue("b"));
    ok(store->resume_queue("b"));
    ok(store->resume_queue("never-paused"));
    EXPECT_EQ(ok(store->list_paused_queues()), std::vector<std::string>{"a"});

    EXPECT_FALSE(ok(store->get_circuit_breaker("t")));
    CircuitBreakerState state;
    state.task_name = "t";
    state.state = CircuitBreakerState::kOpen;
    state.failure_count = 4;
    state.opened_at = 99;
    state.threshold = 5;
    state.window_ms = 1000;
    state.cooldown_ms = 2000;
    ok(store->save_circuit_breaker(state));
    EXPECT_EQ(*ok(store->get_circuit_breaker("t")), state);
    state.opened_at.reset();
    ok(store->save_circuit_breaker(state));
    // The stores differ on an absent time: SQLite replaces the row, PostgreSQL's upsert keeps the
    // stored value.
    if (is_pg()) state.opened_at = 99;
    EXPECT_EQ(ok(store->list_circuit_breakers()), std::vector<CircuitBreakerState>{state});
}

TEST_P(CoordinationTest, WorkersDieAfterThirtySecondsOfSilence) {
    ok(store->register_worker(WorkerRegistration{.worker_id = "w", .queues = "q", .threads = 4, .pid = 7}));
    auto listed = ok(store->list_workers());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, "active");
    EXPECT_EQ(listed[0].pid, 7);
    ok(store->set_worker_status("w", true));
    EXPECT_TRUE(ok(store->worker_heartbeat("w", "ok")));
    // An unregistered id is not an error and is not registered by its stamps.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(ok(store->worker_heartbeat("nobody", std::nullopt)));
    listed = ok(store->list_workers());
    EXPECT_EQ(listed[0].status, "draining");
    EXPECT_EQ(listed[0].resource_health, "ok");

    // Against one cutoff: 30,000 ms of silence is still alive, 30,001 is dead.
    ok(store->register_worker(WorkerRegistration{.worker_id = "edge", .queues = "q"}));
    const std::int64_t now = now_ms();
    sql("UPDATE workers SET last_heartbeat = " + std::to_string(now - 30'001) + " WHERE worker_id = 'w'");
    sql("UPDATE workers SET last_heartbeat = " + std::to_string(now - 30'000) + " WHERE worker_id = 'edge'");
    EXPECT_EQ(ok(store->live_workers(now - 30'000)), std::vector<std::string>{"edge"});
    // The reap reads its own clock, a little later; keep the live worker clear of its cutoff.
    sql("UPDATE workers SET last_heartbeat = " + std::to_string(now - 20'000) + " WHERE worker_id = 'edge'");
    EXPECT_EQ(ok(store->reap_dead_workers()), std::vector<std::string>{"w"});
    EXPECT_TRUE(ok(store->reap_dead_workers()).empty());
    ok(store->unregister_worker("edge"));
    ok(store->unregister_worker("edge"));
    EXPECT_TRUE(ok(store->list_workers()).empty());
}

KESTRO_ON_STORES(CoordinationTest, Sqlite, Postgres);

}  // namespace
}  // namespace kestro::test

namespace kestro::test {
namespace {

// Two connections race for one expired lease, the expired holder among them, round after round:
// exactly one of them may come away holding it.
TEST_P(CoordinationTest, AnExpiredLockHasExactlyOneTakerUnderRace) {
    constexpr int kRounds = 200;
    ok(store->acquire_lock("race", "old", 60'000));
    Storage other = store->clone();
    for (int round = 0; round < kRounds; ++round) {
        sql("UPDATE distributed_locks SET owner_id = 'old', expires_at = 0 WHERE lock_name = 'race'");
        std::barrier start(2);
        bool old_won = false, new_won = false;
        std::thread rival([&] {
            start.arrive_and_wait();
            new_won = ok(other.acquire_lock("race", "new", 60'000));
        });
        start.arrive_and_wait();
        old_won = ok(store->acquire_lock("race", "old", 60'000));
        rival.join();
        ASSERT_EQ(int(old_won) + int(new_won), 1) << "round " << round;
        EXPECT_EQ(ok(store->get_lock_info("race"))->owner_id, old_won ? "old" : "new");
    }
}

using BreakerSuite = StoreSuite;
KESTRO_ON_EVERY_STORE(BreakerSuite);

// A breaker change is read and written in one step, on connections of its own for each thread:
// concurrent failures are all counted, also while the record does not exist yet.
TEST_P(BreakerSuite, ChangesFromManyThreadsAreAllApplied) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                if (!store->update_circuit_breaker("task", [](std::optional<CircuitBreakerState>& record) {
                        if (!record) record = CircuitBreakerState{.task_name = "task"};
                        ++record->failure_count;
                        return true;
                    }))
                    ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(ok(store->get_circuit_breaker("task"))->failure_count, 100);
    ok(store->update_circuit_breaker("none", [](std::optional<CircuitBreakerState>&) { return false; }));
    EXPECT_FALSE(ok(store->get_circuit_breaker("none"))) << "an unchanged absent record is not created";
}

}  // namespace
}  // namespace kestro::test

namespace kestro::test {
namespace {

// Token buckets read and moved in the store's own form: a row on the SQL stores, a JSON document on Redis.
class TokenBucketSuite : public StoreSuite {
protected:
    // The bucket's stored tokens; none when there is no bucket.
    std::optional<double> tokens_of(const std::string& key) {
        if (is_redis()) {
            auto doc = stored_document(key);
            if (!doc) return std::nullopt;
            return doc->at("tokens").get<double>();
        }
        auto rows = sql("SELECT tokens FROM rate_limits WHERE key = '" + key + "'");
        if (rows.empty()) return std::nullopt;
        return std::get<double>(rows[0].values.at(0));
    }

    // Moves the bucket's last refill `ms` into the past.
    void age(const std::string& key, std::int64_t ms) {
        if (!is_redis()) {
            sql(fmt::format("UPDATE rate_limits SET last_refill = last_refill - {} WHERE key = '{}'", ms, key));
            return;
        }
        auto doc = stored_document(key);
        ASSERT_TRUE(doc);
        (*doc)["last_refill"] = doc->at("last_refill").get<std::int64_t>() - ms;
        ok(ok(redis_store->connect())->command({"SET", redis_store->key({"rate_limit", key}), doc->dump()}));
    }

private:
    std::optional<nlohmann::json> stored_document(const std::string& key) {
        auto r = ok(ok(redis_store->connect())->command({"GET", redis_store->key({"rate_limit", key})}));
        if (!r.is_string()) return std::nullopt;
        return nlohmann::json::parse(r.str);
    }
};

KESTRO_ON_EVERY_STORE(TokenBucketSuite);

// A token given back is refilled to now at the bucket's stored rate first, then added up to the capacity;
// a bucket that does not exist stays absent.
TEST_P(TokenBucketSuite, AGivenBackTokenIsRefilledThenCapped) {
    struct Case {
        const char* name;
        double rate;                 // per second, as the takes store it
        int taken;                   // of a capacity of 3, before the give-backs
        std::int64_t aged_ms;        // the last refill moved back this far after the takes
        std::vector<bool> returned;  // one give-back each
        std::optional<double> tokens;
        int takes_after;  // takes that then succeed in a row
    };
    const Case cases[] = {
        {"one back after three taken", 0.001, 3, 0, {true}, 1.0, 1},
        {"two back, one at a time", 0.001, 3, 0, {true, true}, 2.0, 2},
        {"back to full, then a full bucket gains nothing", 0.001, 1, 0, {true, false}, 3.0, 3},
        {"unknown key", 0.001, 0, 0, {false}, std::nullopt, 3},
        {"a slow refill counted before the token", 1.0, 3, 1'500, {true}, 2.5, 2},
        {"refilled to full, the token is capped away", 1.0, 3, 10'000, {false}, 3.0, 3},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string key = std::string("bucket ") + tc.name;
        for (int i = 0; i < tc.taken; ++i) ASSERT_TRUE(ok(store->acquire_rate_limit_token(key, 3, tc.rate)));
        if (tc.aged_ms > 0) age(key, tc.aged_ms);
        std::vector<bool> returned;
        for (std::size_t i = 0; i < tc.returned.size(); ++i)
            returned.push_back(ok(store->return_rate_limit_token(key)));
        EXPECT_EQ(returned, tc.returned);
        const auto tokens = tokens_of(key);
        ASSERT_EQ(tokens.has_value(), tc.tokens.has_value());
        if (tokens) {
            // The rate's refill since the give-back, at most a few hundredths under a slow test run.
            EXPECT_GE(*tokens, *tc.tokens - 1e-9);
            EXPECT_LE(*tokens, *tc.tokens + 0.1);
        }
        int takes = 0;
        while (takes <= 3 && ok(store->acquire_rate_limit_token(key, 3, tc.rate))) ++takes;
        EXPECT_EQ(takes, tc.takes_after);
    }
}

// Takers and givers of one bucket from several threads, each on its own connection: no take or give-back
// is lost, so no more tokens are ever out than the capacity and the bucket ends full.
TEST_P(TokenBucketSuite, ConcurrentTakesAndGiveBacksLoseNoToken) {
    constexpr double kCapacity = 2;
    std::atomic<int> out{0}, most{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto taken = store->acquire_rate_limit_token("shared", kCapacity, 0);
                if (!taken) ++failed;
                if (!taken || !*taken) continue;
                const int now_out = ++out;
                for (int seen = most.load(); now_out > seen && !most.compare_exchange_weak(seen, now_out);) {
                }
                --out;
                if (!store->return_rate_limit_token("shared")) ++failed;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(most.load(), kCapacity);
    EXPECT_EQ(tokens_of("shared"), kCapacity);
}

}  // namespace
}  // namespace kestro::test
