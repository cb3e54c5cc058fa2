#pragma once
// The store-level suite, one behaviour on every store: each test runs once per store, through the
// Storage facade. SQLite gets a fresh file; Redis gets the test server and a key prefix of its own,
// removed afterwards. A store whose server is not running (outside `make test`) is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {

enum class StoreKind { Sqlite, Redis };

inline std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Sqlite ? "Sqlite" : "Redis";
}

template <class T>
T ok(Result<T> r) {
    if (!r) {
        ADD_FAILURE() << r.error().message();
        throw std::runtime_error(r.error().message());
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class StoreSuite : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (GetParam() == StoreKind::Sqlite) {
            auto opened = sqlite::SqliteStorage::open(dir.file("kestro.db"), 8, true);
            ASSERT_TRUE(opened) << opened.error().message();
            store = std::make_unique<Storage>(Storage::Backend{*opened});
            return;
        }
        auto url = redis_url();
        if (!url) GTEST_SKIP() << "KESTRO_TEST_REDIS_URL not set (run under make test)";
        prefix = unique_name("t") + ":";
        auto opened = redis::RedisStorage::open(*url, prefix);
        ASSERT_TRUE(opened) << opened.error().message();
        redis_store = *opened;
        store = std::make_unique<Storage>(Storage::Backend{redis_store});
    }

    void TearDown() override {
        if (!redis_store) return;
        auto c = redis_store->connect();
        if (!c) return;
        auto keys = redis::scan_keys(**c, prefix + "*");
        if (keys)
            for (const auto& k : *keys) (void)(*c)->command({"DEL", k});
    }

    bool is_redis() const { return GetParam() == StoreKind::Redis; }

    // A Pending job of `queue`, due now unless `at` says otherwise.
    Job enqueue(const std::string& queue = "q", std::int32_t priority = 0, std::optional<std::int64_t> at = {},
                std::vector<std::string> depends_on = {}) {
        NewJob j;
        j.task_name = "t";
        j.queue = queue;
        j.payload = {1, 2, 3};
        j.priority = priority;
        j.max_retries = 3;
        j.timeout_ms = 60'000;
        j.scheduled_at = at.value_or(0);
        j.depends_on = std::move(depends_on);
        return ok(store->enqueue(std::move(j)));
    }

    std::optional<Job> dequeue(const std::string& queue = "q", std::int64_t now = 0) {
        return ok(store->dequeue({queue}, now == 0 ? now_ms() : now, std::nullopt, {}));
    }

    TempDir dir;
    std::string prefix;
    std::shared_ptr<redis::RedisStorage> redis_store;
    std::unique_ptr<Storage> store;
};

#define KESTRO_STORE_SUITE(Fixture) \
    INSTANTIATE_TEST_SUITE_P(Stores, Fixture, ::testing::Values(StoreKind::Sqlite, StoreKind::Redis), store_name)

}  // namespace kestro::test
