#pragma once
// Keys of PostgreSQL's transaction-scoped advisory locks: a 64-bit FNV-1a hash of a fixed prefix and
// the names the lock serialises, bound as a signed 64-bit value.
#include <cstdint>
#include <optional>
#include <string>

namespace kestro::sql_store {

// A debounce burst: "kestro:debounce:", the namespace (nothing without one), 0x1F, the key.
std::int64_t debounce_lock_key(const std::optional<std::string>& ns, const std::string& key);
// The leased deliveries of one subscription: "kestro:lease:", the topic, 0x1F, the subscription.
std::int64_t topic_lease_lock_key(const std::string& topic, const std::string& subscription);
// The breaker record of one task: "kestro:breaker:", the task name.
std::int64_t breaker_lock_key(const std::string& task_name);
// A worker's registry entry, held while it is written and while a take-over judges the worker by it,
// which a row lock cannot cover when the row is missing: "kestro:worker:", the worker id.
std::int64_t worker_lock_key(const std::string& worker_id);

}  // namespace kestro::sql_store
