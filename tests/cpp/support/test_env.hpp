#pragma once
// What every C++ test shares: a private temp folder and the URLs of the test servers.
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::test {

// A fresh folder under the system temp dir, removed with everything in it when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Set by scripts/services (make test); absent when a test binary is run by hand without them.
std::optional<std::string> pg_url();
std::optional<std::string> redis_url();

// A short random lower-case name, for schemas, queues and keys that must not collide between tests.
std::string unique_name(const std::string& prefix);

}  // namespace kestro::test

// Skips the current test when the server is not running (only outside `make test`).
#define KESTRO_REQUIRE_PG(var)                                                        \
    auto var##_opt = ::kestro::test::pg_url();                                        \
    if (!var##_opt) GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)"; \
    const std::string var = *var##_opt
#define KESTRO_REQUIRE_REDIS(var)                                                           \
    auto var##_opt = ::kestro::test::redis_url();                                           \
    if (!var##_opt) GTEST_SKIP() << "KESTRO_TEST_REDIS_URL not set (run under make test)"; \
    const std::string var = *var##_opt
