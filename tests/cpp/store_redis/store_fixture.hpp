#pragma once
// A Redis store on the test server under a key prefix of the test's own, removed afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/storage/redis/redis_storage.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::redis::test_support {

// Unwraps a Result in a test, throwing (so failing the test) with the error's message.
template <class T>
T ok(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class RedisStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto url = kestro::test::redis_url();
        if (!url) GTEST_SKIP() << "KESTRO_TEST_REDIS_URL not set (run under make test)";
        prefix = kestro::test::unique_name("redis") + ":";
        auto opened = RedisStorage::open(*url, prefix);
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
    }
    void TearDown() override {
        if (!store) return;
        auto c = store->connect();
        if (!c) return;
        auto keys = scan_keys(**c, prefix + "*");
        if (keys)
            for (const auto& k : *keys) (void)(*c)->command({"DEL", k});
    }
    // One command on a connection of the store's; its reply (a failure fails the test).
    Reply raw(const Argv& cmd) {
        auto c = store->connect();
        EXPECT_TRUE(c) << c.error().message();
        if (!c) return Reply{};
        auto r = (*c)->command(cmd);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : Reply{};
    }

    std::string prefix;
    std::shared_ptr<RedisStorage> store;
};

}  // namespace kestro::redis::test_support
