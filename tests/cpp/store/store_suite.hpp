#pragma once
// The store-level suite, one behaviour on every store: each test runs once per store it is
// instantiated for, through the Storage facade. SQLite gets a fresh file; PostgreSQL a schema of its
// own (dropped afterwards); Redis the test server and a key prefix of its own (removed afterwards). A
// store whose server is not running (outside `make test`) is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {

enum class StoreKind { Sqlite, Postgres, Redis };

inline std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
    switch (info.param) {
    case StoreKind::Sqlite: return "sqlite";
    case StoreKind::Postgres: return "postgres";
    case StoreKind::Redis: return "redis";
    }
    return "unknown";
}

// Unwraps a Result in a test, failing with the error's message.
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
        switch (GetParam()) {
        case StoreKind::Sqlite: {
            auto opened = sqlite::SqliteStorage::open(dir.file("kestro.db"), 8, true);
            ASSERT_TRUE(opened) << opened.error().message();
            store = std::make_unique<Storage>(Storage::Backend{*opened});
            return;
        }
        case StoreKind::Postgres: {
            auto url = pg_url();
            if (!url) GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
            url_ = *url;
            schema_ = unique_name("kt_store_");
            auto opened = postgres::PostgresStorage::open(url_, 8, schema_, true);
            ASSERT_TRUE(opened) << opened.error().message();
            store = std::make_unique<Storage>(Storage::Backend{*opened});
            return;
        }
        case StoreKind::Redis: {
            auto url = redis_url();
            if (!url) GTEST_SKIP() << "KESTRO_TEST_REDIS_URL not set (run under make test)";
            prefix = unique_name("t") + ":";
            auto opened = redis::RedisStorage::open(*url, prefix);
            ASSERT_TRUE(opened) << opened.error().message();
            redis_store = *opened;
            store = std::make_unique<Storage>(Storage::Backend{redis_store});
            return;
        }
        }
    }

    void TearDown() override {
        store.reset();  // closes the pool before its schema goes
        if (!schema_.empty()) {
            auto admin = postgres::PgConnection::connect(url_);
            ASSERT_TRUE(admin) << admin.error().message();
            EXPECT_TRUE(
                admin->execute_raw("DROP SCHEMA IF EXISTS " + postgres::quote_pg_identifier(schema_) + " CASCADE"));
        }
        if (!redis_store) return;
        auto c = redis_store->connect();
        if (!c) return;
        auto keys = redis::scan_keys(**c, prefix + "*");
        if (keys)
            for (const auto& k : *keys) (void)(*c)->command({"DEL", k});
    }

    bool is_pg() const { return GetParam() == StoreKind::Postgres; }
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

    // Calls `f` with the store itself, for operations the facade reshapes.
    template <class F>
    decltype(auto) on_store(F&& f) {
        return std::visit([&](auto& backend) -> decltype(auto) { return f(*backend); }, store->backend());
    }

    // Runs a raw statement on a pooled connection of a SQL store (test setup and inspection only).
    std::vector<sql::Row> sql(const std::string& text) {
        return on_store([&](auto& backend) -> std::vector<sql::Row> {
            if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, redis::RedisStorage>) {
                ADD_FAILURE() << "no SQL on the Redis store: " << text;
                return {};
            } else {
                auto lease = backend.checkout();
                EXPECT_TRUE(lease);
                if (!lease) return {};
                auto rows = (*lease)->query(sql::Statement{text, {}, false});
                EXPECT_TRUE(rows) << text << ": " << rows.error().message();
                return rows ? *rows : std::vector<sql::Row>{};
            }
        });
    }
    std::int64_t scalar(const std::string& text) {
        auto rows = sql(text);
        if (rows.empty()) return -1;
        const auto* v = std::get_if<std::int64_t>(&rows[0].values.at(0));
        return v ? *v : -1;
    }

    TempDir dir;
    std::unique_ptr<Storage> store;
    std::string url_;
    std::string schema_;
    std::string prefix;
    std::shared_ptr<redis::RedisStorage> redis_store;
};

// A store test that publishes to log topics.
class TopicFixture : public StoreSuite {
protected:
    // Publishes `n` messages and returns their ids in publish order.
    std::vector<std::string> publish(const std::string& topic, int n, std::optional<std::int64_t> expires_at = {}) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back(ok(store->publish_to_log_topic(topic, Bytes{static_cast<std::uint8_t>(i)}, std::nullopt,
                                                         std::nullopt, expires_at))
                              .id);
        return ids;
    }
    static std::vector<std::string> ids_of(const std::vector<TopicMessage>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.id);
        return out;
    }
};

// A PostgreSQL test with sessions of its own beside the store's pool: one holds a lock in the middle of
// its transaction while a store operation runs into it, another watches who waits for whom.
class PgSessionSuite : public StoreSuite {
protected:
    postgres::PgConnection connect() {
        auto c = postgres::PgConnection::connect(url_);
        if (!c) throw std::runtime_error(c.error().message());
        return std::move(*c);
    }

    static std::vector<std::int64_t> pids(postgres::PgConnection& c, const std::string& text) {
        auto rows = c.query(sql::Statement{text, {}, false});
        EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().message());
        std::vector<std::int64_t> out;
        if (!rows) return out;
        for (const auto& row : *rows)
            if (const auto* pid = std::get_if<std::int64_t>(&row.values.at(0))) out.push_back(*pid);
        return out;
    }

    // The backends waiting for a lock that one of `holders` holds.
    std::vector<std::int64_t> blocked_by(const std::vector<std::int64_t>& holders) {
        std::string any;
        for (auto pid : holders) any += fmt::format("{}{} = ANY(pg_blocking_pids(pid))", any.empty() ? "" : " OR ", pid);
        return pids(*watch_, "SELECT pid FROM pg_stat_activity WHERE " + any);
    }

    // Polls until `ready` holds; fails the test after a generous deadline.
    static bool eventually(const std::function<bool()>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    void SetUp() override {
        StoreSuite::SetUp();
        if (IsSkipped()) return;
        watch_.emplace(connect());
    }

    std::optional<postgres::PgConnection> watch_;  // looks at pg_stat_activity
};

}  // namespace kestro::test

// Runs every TEST_P of `fixture` on the stores named (Sqlite, Postgres, Redis).
#define KESTRO_ON_STORES(fixture, ...)                                                              \
    INSTANTIATE_TEST_SUITE_P(Stores, fixture, ::testing::ValuesIn([] {                               \
                                 using enum ::kestro::test::StoreKind;                               \
                                 return std::vector<::kestro::test::StoreKind>{__VA_ARGS__};         \
                             }()),                                                                   \
                             ::kestro::test::store_name)
#define KESTRO_ON_EVERY_STORE(fixture) KESTRO_ON_STORES(fixture, Sqlite, Postgres, Redis)


