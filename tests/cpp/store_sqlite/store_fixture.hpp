#pragma once
// A migrated SQLite store on a fresh file, and raw access to the same file for checks and setup.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {

// Unwraps a Result in a test, failing with the error's message.
template <class T>
T ok(Result<T> r) {
    if (!r) {
        ADD_FAILURE() << r.error().message();
        throw std::runtime_error(r.error().message());
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("kestro.db");
        auto opened = sqlite::SqliteStorage::open(path, 8, true);
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
        facade = std::make_unique<Storage>(Storage::Backend{store});
    }

    // Runs a raw statement on a pooled connection (test setup and inspection only).
    std::vector<sql::Row> sql(const std::string& text) {
        auto lease = store->checkout();
        EXPECT_TRUE(lease);
        auto rows = (*lease)->query(sql::Statement{text, {}, false});
        EXPECT_TRUE(rows) << text << ": " << rows.error().message();
        return rows ? *rows : std::vector<sql::Row>{};
    }
    std::int64_t scalar(const std::string& text) {
        auto rows = sql(text);
        if (rows.empty()) return -1;
        const auto* v = std::get_if<std::int64_t>(&rows[0].values.at(0));
        return v ? *v : -1;
    }

    TempDir dir;
    std::string path;
    std::shared_ptr<sqlite::SqliteStorage> store;
    std::unique_ptr<Storage> facade;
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

}  // namespace kestro::test
