// The Redis URL forms, connection failures (clear, bounded, never showing a password) and the script
// transport (digest first, full text when the server does not know it).
#include <gtest/gtest.h>

#include <chrono>

#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/redis_url.hpp"
#include "core/storage/storage.hpp"
#include "tests/cpp/store_redis/private_server.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::redis {
namespace {

// Parses URLs first, from tables of accepted and refused text, then opens stores to see how a
// parse or connection failure surfaces as a QueueError. The later tests take a raw connection from
// an open store, to shut its server down or to empty its script cache, and the last one checks the
// string helpers for epochs and claims. The test that stops a server starts a private one; the
// others that need one use the URL KESTRO_REQUIRE_REDIS provides.
TEST(RedisUrl, SchemesAndForms) {
    struct Case {
        const char* url;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> socket;
        std::int64_t db;
        std::optional<std::string> user, password;
    };
    // Left-out parts fall back to port 6379 and database 0. Credentials are percent-decoded, so
    // "s%40cret" becomes "s@cret". A socket URL leaves the host empty and keeps the default port,
    // and takes its database and password from the query.
    const Case cases[] = {
        {"redis://localhost", "localhost", 6379, {}, 0, {}, {}},
        {"valkey://10.0.0.1:7000/3", "10.0.0.1", 7000, {}, 3, {}, {}},
        {"redis://:s%40cret@h:1/2", "h", 1, {}, 2, {}, "s@cret"},
        {"redis://bob:pw@h", "h", 6379, {}, 0, "bob", "pw"},
        {"redis://[::1]:6380", "::1", 6380, {}, 0, {}, {}},
        {"redis+unix:///tmp/r.sock?db=4&pass=x", "", 6379, "/tmp/r.sock", 4, {}, "x"},
        {"valkey+unix:///tmp/v.sock", "", 6379, "/tmp/v.sock", 0, {}, {}},
        {"unix:///var/run/redis.sock", "", 6379, "/var/run/redis.sock", 0, {}, {}},
    };
    for (const auto& c : cases) {
        auto ep = parse_redis_url(c.url);
        ASSERT_TRUE(ep) << c.url << ": " << ep.error();
        EXPECT_EQ(ep->host, c.host) << c.url;
        EXPECT_EQ(ep->port, c.port) << c.url;
        EXPECT_EQ(ep->socket, c.socket) << c.url;
        EXPECT_EQ(ep->db, c.db) << c.url;
        EXPECT_EQ(ep->username, c.user) << c.url;
        EXPECT_EQ(ep->password, c.password) << c.url;
    }
}

TEST(RedisUrl, RefusedForms) {
    // TLS schemes are recognised and get a message of their own, not the general parse failure
    // checked below.
    for (const char* tls : {"rediss://h:6379", "valkeys://h"}) {
        auto ep = parse_redis_url(tls);
        ASSERT_FALSE(ep);
        EXPECT_EQ(ep.error(), "can't connect with TLS, the feature is not enabled");
    }
    // Ports 0 and 65536 sit just outside the valid range of 1 to 65535, and "%zz" is not a
    // hexadecimal escape.
    for (const char* bad : {"", "localhost:6379", "http://h", "redis://", "redis://h:0", "redis://h:65536",
                            "redis://h:port", "redis://h/db", "redis://h/-1", "redis://[::1", "unix://",
                            "redis+unix://relative", "redis://:pw%zz@h"}) {
        auto ep = parse_redis_url(bad);
        ASSERT_FALSE(ep) << bad;
        EXPECT_TRUE(ep.error().starts_with("Redis URL did not parse")) << bad << ": " << ep.error();
        // Only the last URL contains "pw", so it is the one that gives this check its force.
        EXPECT_EQ(ep.error().find("pw"), std::string::npos) << "the URL is never echoed";
    }
}

TEST(RedisOpen, FailuresAreConfigErrorsWithoutThePassword) {
    auto tls = Storage::open_redis("rediss://:hunter2@127.0.0.1:1");
    ASSERT_FALSE(tls);
    // The parser's text arrives behind two prefixes, the error kind and the connection layer.
    // Comparing the whole message also rules out the password.
    EXPECT_EQ(tls.error().message(), "config error: Redis connection error: can't connect with TLS, the feature is not enabled");

    // Taken before the first attempt, so the 15 seconds at the end cover the refused and the
    // unanswered connection together.
    const auto started = std::chrono::steady_clock::now();
    auto refused = Storage::open_redis("redis://:hunter2@127.0.0.1:1/0");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<QueueError::Config>());
    EXPECT_TRUE(refused.error().message().starts_with("config error: Redis connection error: ")) << refused.error().message();
    EXPECT_EQ(refused.error().message().find("hunter2"), std::string::npos);
    // A host that drops packets: the connect timeout bounds the wait.
    auto blackhole = Storage::open_redis("redis://:hunter2@10.255.255.1:6379");
    ASSERT_FALSE(blackhole);
    EXPECT_EQ(blackhole.error().message().find("hunter2"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(RedisOpen, WrongPasswordIsRefusedWithoutEchoingIt) {
    KESTRO_REQUIRE_REDIS(url);
    auto ep = parse_redis_url(url);
    ASSERT_TRUE(ep);
    // Reuses the test server's own address with another password. A server without a password
    // refuses this too, since Redis rejects AUTH when none is configured.
    auto r = Storage::open_redis(fmt::format("redis://:hunter2@{}/0", ep->describe()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<QueueError::Config>());
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
}

TEST(RedisOpen, LostServerFailsEachOperationWithOther) {
    // A private server of our own, shut down under an open store.
    test_support::PrivateRedis server;
    if (server.url().empty()) GTEST_SKIP() << "redis-server not available";
    auto store = RedisStorage::open(server.url(), "x:", 0);
    ASSERT_TRUE(store) << store.error().message();
    {
        // The block drops this connection before get_setting needs one. A successful SHUTDOWN
        // sends no reply, so the command's result says nothing useful and is discarded.
        auto c = (*store)->connect();
        ASSERT_TRUE(c);
        (void)(*c)->command({"SHUTDOWN", "NOSAVE"});
    }
    auto r = (*store)->get_setting("k");
    ASSERT_FALSE(r);
    // Losing the server after a successful open is Other, not the Config error that a failed open
    // gives, so the message lacks the "config error: " prefix.
    EXPECT_TRUE(r.error().is<QueueError::Other>()) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("Redis connection error: ")) << r.error().message();
}

TEST(RedisScripts, DigestFallsBackToTheFullTextAfterAFlush) {
    KESTRO_REQUIRE_REDIS(url);
    auto store = RedisStorage::open(url, test::unique_name("s") + ":", 0);
    ASSERT_TRUE(store) << store.error().message();
    auto c = (*store)->connect();
    ASSERT_TRUE(c);
    // Empties the server's script cache, so the digest sent by the next run is certain to be
    // unknown there.
    ASSERT_TRUE((*c)->command({"SCRIPT", "FLUSH"}));
    auto r = (*c)->run(script("release_unique_key"), {(*store)->key({"nothing"})}, {"x"});
    ASSERT_TRUE(r) << r.error().message();
    // The key lies under a prefix unique to this run and was never set, so there is nothing to
    // release.
    EXPECT_EQ(r->integer, 0);
    // The fallback run has put the script back in the cache. A digest computed differently from
    // the server's would still pass the run above, but show 0 here.
    auto known = (*c)->command({"SCRIPT", "EXISTS", script("release_unique_key").sha()});
    ASSERT_TRUE(known);
    EXPECT_EQ(known->elements.at(0).integer, 1) << "our digest is the server's digest of the text";
}

TEST(RedisScripts, EpochSubstitution) {
    // The number is the argument's position, written in place of each ARGV[EPOCH] token; text
    // without the token comes back unchanged.
    EXPECT_EQ(substitute_epoch_argv("no token here", 15), "no token here");
    EXPECT_EQ(substitute_epoch_argv("a ARGV[EPOCH] b ARGV[EPOCH]", 15), "a ARGV[15] b ARGV[15]");
    // The owner may itself contain a colon: "host:1234:1000.42" splits into owner "host:1234" and,
    // after the dot, epoch "42". A claim without a dot has no epoch.
    EXPECT_EQ(claim_owner("host:1234:1000.42"), "host:1234");
    EXPECT_EQ(claim_epoch("host:1234:1000.42"), "42");
    EXPECT_EQ(claim_owner("plain"), "plain");
    EXPECT_FALSE(claim_epoch("owner:1000"));
}

}  // namespace
}  // namespace kestro::redis
