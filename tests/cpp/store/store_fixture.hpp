#pragma once
// One store test, run on every SQL store: a migrated SQLite store on a fresh file, and a migrated
// PostgreSQL store in a schema of its own (dropped afterwards), each behind the facade; raw SQL on the
// same database for setup and inspection (plain statements that both dialects read alike).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {

enum class StoreKind { Sqlite, Postgres };

// Unwraps a Result in a test, failing with the error's message.
template <class T>
T ok(Result<T> r) {
    if (!r) {
        ADD_FAILURE() << r.error().message();
        throw std::runtime_error(r.error().message());
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class StoreTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (GetParam() == StoreKind::Sqlite) {
            auto opened = sqlite::SqliteStorage::open(dir.file("kestro.db"), 8, true);
            ASSERT_TRUE(opened) << opened.error().message();
            facade = std::make_unique<Storage>(Storage::Backend{*opened});
            return;
        }
        auto url = pg_url();
        if (!url) GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
        url_ = *url;
        schema_ = unique_name("kt_store_");
        auto opened = postgres::PostgresStorage::open(url_, 8, schema_, true);
        ASSERT_TRUE(opened) << opened.error().message();
        facade = std::make_unique<Storage>(Storage::Backend{*opened});
    }

    void TearDown() override {
        facade.reset();  // closes the pool before its schema goes
        if (schema_.empty()) return;
        auto admin = postgres::PgConnection::connect(url_);
        ASSERT_TRUE(admin) << admin.error().message();
        EXPECT_TRUE(admin->execute_raw("DROP SCHEMA IF EXISTS " + postgres::quote_pg_identifier(schema_) + " CASCADE"));
    }

    bool is_pg() const { return GetParam() == StoreKind::Postgres; }

    // Calls `f` with the store itself (a shared pointer to it), for operations the facade reshapes.
    template <class F>
    decltype(auto) on_store(F&& f) {
        return std::visit([&](auto& store) -> decltype(auto) { return f(*store); }, facade->backend());
    }

    // Runs a raw statement on a pooled connection of the store (test setup and inspection only).
    std::vector<sql::Row> sql(const std::string& text) {
        return on_store([&](auto& store) -> std::vector<sql::Row> {
            if constexpr (std::is_same_v<std::decay_t<decltype(store)>, redis::RedisStorage>) {
                ADD_FAILURE() << "no SQL on the Redis store: " << text;
                return {};
            } else {
                auto lease = store.checkout();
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
    std::unique_ptr<Storage> facade;
    std::string url_;
    std::string schema_;
};

// A store test that publishes to log topics.
class TopicFixture : public StoreTest {
protected:
    // Publishes `n` messages and returns their ids in publish order.
    std::vector<std::string> publish(const std::string& topic, int n, std::optional<std::int64_t> expires_at = {}) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back(ok(facade->publish_to_log_topic(topic, Bytes{static_cast<std::uint8_t>(i)}, std::nullopt,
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

inline std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Sqlite ? "sqlite" : "postgres";
}

}  // namespace kestro::test

// Runs every TEST_P of `fixture` on each SQL store.
#define KESTRO_ON_EVERY_STORE(fixture)                                                                               \
    INSTANTIATE_TEST_SUITE_P(Stores, fixture,                                                                        \
                             ::testing::Values(::kestro::test::StoreKind::Sqlite, ::kestro::test::StoreKind::Postgres), \
                             ::kestro::test::store_name)
