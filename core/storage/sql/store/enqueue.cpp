/*
 * Rejects bad debounce arguments before enqueue_debounced opens its transaction.
 */
#include "core/storage/sql/store/enqueue.hpp"

#include <fmt/format.h>

namespace kestro::sql_store {

Status validate_debounce(const NewJob& job, const DebounceOptions& o) {
    // enqueue_debounced dereferences the key without another check.
    if (!job.debounce_key || job.debounce_key->empty())
        return fail(QueueError::Config{"enqueue_debounced requires a non-empty debounce_key"});
    if (o.window_ms <= 0)
        return fail(QueueError::Config{fmt::format("debounce window_ms must be positive, got {}", o.window_ms)});
    // With a window of 5000 and a max wait of 3000, a slide could pull the start from created_at +
    // 5000 back to created_at + 3000.
    if (o.max_wait_ms < o.window_ms)
        return fail(QueueError::Config{
            fmt::format("debounce max_wait_ms ({}) must be at least window_ms ({})", o.max_wait_ms, o.window_ms)});
    // Zero passes: an unclaimed pending job can still slide, but no new one is inserted.
    if (o.max_pending && *o.max_pending < 0)
        return fail(QueueError::Config{fmt::format(
            "debounce max_pending must be non-negative, got {} \u2014 an uncapped queue is `None`, not a negative cap",
            *o.max_pending)});
    return {};
}

}  // namespace kestro::sql_store
