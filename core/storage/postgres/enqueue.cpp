// Enqueue: plain, batch, unique and debounced, shared with the SQLite store.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/sql/store/enqueue.hpp"

namespace kestro::postgres {

// The request is taken by value and moved on, so a caller that moves its own in avoids a copy. The
// other enqueue methods do the same.
Result<Job> PostgresStorage::enqueue(NewJob request) { return sql_store::enqueue(*this, std::move(request)); }

Result<std::vector<Job>> PostgresStorage::enqueue_batch(std::vector<NewJob> requests) {
    return sql_store::enqueue_batch(*this, std::move(requests));
}

// Answers with a UniqueEnqueue, where the plain and debounced forms return the Job itself.
Result<UniqueEnqueue> PostgresStorage::enqueue_unique(NewJob request) {
    return sql_store::enqueue_unique(*this, std::move(request));
}

Result<std::vector<UniqueEnqueue>> PostgresStorage::enqueue_unique_batch(std::vector<NewJob> requests) {
    return sql_store::enqueue_unique_batch(*this, std::move(requests));
}

Result<Job> PostgresStorage::enqueue_debounced(NewJob request, const DebounceOptions& options) {
    return sql_store::enqueue_debounced(*this, std::move(request), options);
}

}  // namespace kestro::postgres
