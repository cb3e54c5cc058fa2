/*
 * Makes and removes temp folders, reads server URLs from the environment and builds random names.
 */
#include "tests/cpp/support/test_env.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace kestro::test {

namespace {
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    // Set but empty counts as absent, so such tests skip.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}
}  // namespace

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestro-test-XXXXXX").string();
    // mkdtemp replaces the X's in place; tmpl names the real folder only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With ec, a failed removal doesn't throw from the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> pg_url() { return env("KESTRO_TEST_PG_URL"); }
std::optional<std::string> redis_url() { return env("KESTRO_TEST_REDIS_URL"); }

std::string unique_name(const std::string& prefix) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out = prefix;
    // 36 excludes the array's terminating NUL.
    for (int i = 0; i < 12; ++i) out.push_back(kAlphabet[rng() % 36]);
    return out;
}

}  // namespace kestro::test
