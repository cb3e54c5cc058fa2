/*
 * Folds a fixed prefix and the names a lock covers into one number, with no seed or per-process
 * state, so processes that pass the same names arrive at the same key.
 */
#include "core/storage/sql/store/lock_keys.hpp"

#include <initializer_list>
#include <string_view>

namespace kestro::sql_store {

namespace {

std::int64_t fnv1a(std::initializer_list<std::string_view> parts) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::string_view part : parts)
        for (unsigned char b : part) {
            h ^= b;
            h *= 0x100000001b3ULL;
        }
    return static_cast<std::int64_t>(h);
}

// fnv1a leaves no trace of where a part ends: without this byte, "ab" with "c" and "a" with "bc"
// would both hash as "abc".
constexpr std::string_view kSeparator("\x1f", 1);

}  // namespace

std::int64_t debounce_lock_key(const std::optional<std::string>& ns, const std::string& key) {
    return fnv1a({"kestro:debounce:", ns ? std::string_view(*ns) : std::string_view{}, kSeparator, key});
}

std::int64_t topic_lease_lock_key(const std::string& topic, const std::string& subscription) {
    return fnv1a({"kestro:lease:", topic, kSeparator, subscription});
}

std::int64_t breaker_lock_key(const std::string& task_name) { return fnv1a({"kestro:breaker:", task_name}); }

std::int64_t worker_lock_key(const std::string& worker_id) { return fnv1a({"kestro:worker:", worker_id}); }

}  // namespace kestro::sql_store
