// The namespaces' own pending indexes for a store written before they existed: built once, from the
// shared pending indexes, when a build that keeps them first opens the store; and kept whole while
// processes of such a build still write to the store (a rolling upgrade), by the reap.
#include <algorithm>
#include <string_view>

#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"

namespace kestro::redis {
namespace {

// Entries one script call looks at: bounds how long it holds the server.
constexpr std::string_view kSlice = "256";
// The walk of a shared index for entries written into it alone (index_stray_pending.lua): one slice a
// reap while the counts of the indexes agree, up to this many while they differ; what is left waits
// for the next reap.
constexpr int kStrayCallsPerQueue = 64;

}  // namespace

Status index_pending_by_namespace(const RedisStorage& s) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    // Set once every shared index was copied: from then on every write keeps the two in step.
    const std::string built = s.key({"pending_ns_built"});
    auto seen = (*c)->command({"EXISTS", built});
    if (!seen) return fail(std::move(seen).error());
    auto present = reply_integer(*seen);
    if (!present) return fail(std::move(present).error());
    if (*present == 1) return {};

    const std::string head = s.key({"queue", ""});
    constexpr std::string_view tail = ":pending";
    auto indexes = scan_keys(**c, s.key({"queue", "*", "pending"}));
    if (!indexes) return fail(std::move(indexes).error());
    const std::string job_prefix = s.key({"job", ""});
    const std::string ns_prefix = s.key({"pending_ns", ""});
    for (const auto& index : *indexes) {
        if (index.size() < head.size() + tail.size() || !index.starts_with(head) || !index.ends_with(tail)) continue;
        const std::string queue = index.substr(head.size(), index.size() - head.size() - tail.size());
        std::string cursor = "0";
        do {
            auto r = (*c)->run(script("index_pending_namespaces"), {index},
                               {cursor, job_prefix, ns_prefix, queue, std::string(kSlice)});
            if (!r) return fail(std::move(r).error());
            if (!r->is_array() || r->elements.size() != 2 || !r->elements[0].is_string())
                return fail(QueueError::Redis{"index_pending_namespaces: unexpected reply"});
            cursor = r->elements[0].str;
        } while (cursor != "0");
    }
    auto set = (*c)->command({"SET", built, "1"});
    if (!set) return fail(std::move(set).error());
    return {};
}

Result<std::uint64_t> RedisStorage::index_stray_pending(const std::vector<std::string>& queues, const Namespace& ns) {
    if (queues.empty()) return std::uint64_t{0};
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string names = key({"pending_ns_names"});
    const std::string job_prefix = key({"job", ""});
    const std::string ns_prefix = key({"pending_ns", ""});
    std::uint64_t indexed = 0;
    for (const auto& queue : queues) {
        const std::string shared = key({"queue", queue, "pending"});
        // The key part naming the caller's namespace: its index is key({"pending_ns", part, queue}).
        const std::string own = namespace_pending_key(queue, ns);
        const std::string part = own.substr(ns_prefix.size(), own.size() - ns_prefix.size() - queue.size() - 1);
        std::string cursor;
        {
            std::lock_guard lock(sweep_mutex_);
            auto at = stray_cursors_.find(queue);
            cursor = at == stray_cursors_.end() ? "0" : at->second;
        }
        for (int call = 0; call < kStrayCallsPerQueue; ++call) {
            auto r = (*c)->run(script("index_stray_pending"), {shared, names},
                               {job_prefix, ns_prefix, queue, cursor, std::string(kSlice), part});
            if (!r) return fail(std::move(r).error());
            if (!r->is_array() || r->elements.size() != 3 || r->elements[0].type != Reply::Type::Integer ||
                !r->elements[1].is_string() || r->elements[2].type != Reply::Type::Integer)
                return fail(QueueError::Redis{"index_stray_pending: unexpected reply"});
            indexed += static_cast<std::uint64_t>(std::max(0LL, r->elements[0].integer));
            cursor = r->elements[1].str;
            // Counts that agree: nothing is known to be left. A walk come round: the next one starts
            // at the next reap.
            if (r->elements[2].integer == 0 || cursor == "0") break;
        }
        std::lock_guard lock(sweep_mutex_);
        stray_cursors_[queue] = cursor;
    }
    return indexed;
}

}  // namespace kestro::redis
