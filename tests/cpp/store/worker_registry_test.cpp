// A worker id is one live process: the registration that refuses a held id, and the stamp and removal
// that touch only their own registration, on every store.
#include <atomic>
#include <limits>
#include <thread>

#include "store_suite.hpp"

namespace kestro::test {
namespace {

using WorkerRegistry = StoreSuite;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

WorkerRegistration worker(std::int32_t pid, std::string host = "here") {
    return WorkerRegistration{.worker_id = "w", .queues = "q", .threads = 2, .hostname = std::move(host), .pid = pid};
}

TEST_P(WorkerRegistry, AHeldIdIsRefusedAndAFreeOneTaken) {
    const auto first = worker(11);
    EXPECT_FALSE(ok(store->register_worker_unless_held(first, 1000, kNever, std::nullopt)));
    const WorkerIdentity held = identity_of(first, 1000);

    // Fresh and not named as gone: the holder's row comes back, unchanged.
    auto refused = ok(store->register_worker_unless_held(worker(22), 2000, now_ms() - 30'000, std::nullopt));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->pid, 11);
    EXPECT_EQ(refused->hostname, "here");
    EXPECT_EQ(refused->started_at, 1000);
    // Another registration named as gone is not this one.
    WorkerIdentity other = held;
    other.started_at = 999;
    EXPECT_TRUE(ok(store->register_worker_unless_held(worker(22), 2000, kNever, other)));

    // Named as gone: taken over.
    EXPECT_FALSE(ok(store->register_worker_unless_held(worker(22), 2000, kNever, held)));
    auto rows = ok(store->list_workers());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pid, 22);
    EXPECT_EQ(rows[0].started_at, 2000);
    EXPECT_EQ(rows[0].status, "active");

    // Stale (a cutoff past its stamp): taken over whoever holds it.
    EXPECT_FALSE(ok(store->register_worker_unless_held(worker(33, "there"), 3000, now_ms() + 1000, std::nullopt)));
    EXPECT_EQ(ok(store->list_workers())[0].hostname, "there");
}

TEST_P(WorkerRegistry, AStampAndARemovalTouchOnlyTheirOwnRegistration) {
    const WorkerIdentity mine = identity_of(worker(11), 1000);
    const WorkerIdentity later = identity_of(worker(22), 2000);
    // No row: nothing stamped, nothing created.
    auto missing = ok(store->stamp_worker_registration(mine, true));
    EXPECT_FALSE(missing.stamped);
    EXPECT_FALSE(missing.holder);
    EXPECT_TRUE(ok(store->list_workers()).empty());

    EXPECT_FALSE(ok(store->register_worker_unless_held(worker(11), 1000, kNever, std::nullopt)));
    const std::int64_t before = now_ms();
    EXPECT_TRUE(ok(store->stamp_worker_registration(mine, true)).stamped);
    auto rows = ok(store->list_workers());
    EXPECT_EQ(rows[0].status, "draining");
    EXPECT_GE(rows[0].last_heartbeat, before);
    EXPECT_TRUE(ok(store->stamp_worker_registration(mine, std::nullopt)).stamped);
    EXPECT_EQ(ok(store->list_workers())[0].status, "draining") << "a plain stamp leaves the status";

    // Another process registers under the id (this one was found dead): its row is left alone.
    EXPECT_FALSE(ok(store->register_worker_unless_held(worker(22), 2000, now_ms() + 1000, std::nullopt)));
    auto other = ok(store->stamp_worker_registration(mine, true));
    EXPECT_FALSE(other.stamped);
    ASSERT_TRUE(other.holder);
    EXPECT_EQ(other.holder->pid, 22);
    EXPECT_FALSE(ok(store->unregister_worker_registration(mine)));
    rows = ok(store->list_workers());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pid, 22);
    EXPECT_EQ(rows[0].status, "active");

    EXPECT_TRUE(ok(store->unregister_worker_registration(later)));
    EXPECT_TRUE(ok(store->list_workers()).empty());
    EXPECT_FALSE(ok(store->unregister_worker_registration(later)));
}

// Processes starting under one id at the same moment, round after round: exactly one registers.
TEST_P(WorkerRegistry, OfProcessesRegisteringAtOnceExactlyOneHoldsTheId) {
    constexpr int kRounds = 20;
    constexpr int kRacers = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Storage> handles;
        for (int i = 0; i < kRacers; ++i) handles.push_back(store->clone());
        std::atomic<int> ready{0};
        std::atomic<int> registered{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> racers;
        for (int i = 0; i < kRacers; ++i)
            racers.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kRacers) std::this_thread::yield();
                auto r = handles[i].register_worker_unless_held(worker(100 + i), 1000 + round, now_ms() - 30'000,
                                                                std::nullopt);
                if (!r) ++failed;
                else if (!*r) ++registered;
            });
        for (auto& t : racers) t.join();
        ASSERT_EQ(failed.load(), 0);
        EXPECT_EQ(registered.load(), 1) << "round " << round;
        const auto rows = ok(store->list_workers());
        ASSERT_EQ(rows.size(), 1u);
        ok(store->unregister_worker("w"));
    }
}

KESTRO_ON_EVERY_STORE(WorkerRegistry);

}  // namespace
}  // namespace kestro::test
