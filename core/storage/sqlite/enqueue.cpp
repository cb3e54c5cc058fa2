// Enqueue: a job row and its dependency rows, after checking that every prerequisite can still finish.
#include "core/storage/sql/store/enqueue.hpp"
#include "core/storage/sqlite/store_support.hpp"

namespace kestro::sqlite {

// Passes job creation on to the sql_store functions at two levels. The helpers that take a
// SqliteConnection work on the connection the caller already holds, and so inside any transaction
// open on it. The enqueue calls pass the storage itself instead.
Status SqliteStorage::check_dependency(SqliteConnection& c, const std::string& prerequisite, const Namespace& ns) {
    return sql_store::check_dependency(c, prerequisite, ns);
}

Status SqliteStorage::insert_job_with_dependencies(SqliteConnection& c, const Job& job,
                                                   const std::vector<std::string>& depends_on) {
    return sql_store::insert_job_with_dependencies(c, job, depends_on);
}

Result<bool> SqliteStorage::dependencies_satisfied(SqliteConnection& c, const std::string& job_id) {
    return sql_store::dependencies_satisfied(c, job_id);
}

// The request is taken by value and moved on, so a caller that is done with its job can move it in
// and avoid a copy.
Result<Job> SqliteStorage::enqueue(NewJob request) { return sql_store::enqueue(*this, std::move(request)); }

Result<std::vector<Job>> SqliteStorage::enqueue_batch(std::vector<NewJob> requests) {
    return sql_store::enqueue_batch(*this, std::move(requests));
}

Result<UniqueEnqueue> SqliteStorage::enqueue_unique(NewJob request) {
    return sql_store::enqueue_unique(*this, std::move(request));
}

Result<std::vector<UniqueEnqueue>> SqliteStorage::enqueue_unique_batch(std::vector<NewJob> requests) {
    return sql_store::enqueue_unique_batch(*this, std::move(requests));
}

// The request is moved, while the options stay the caller's and are read by reference.
Result<Job> SqliteStorage::enqueue_debounced(NewJob request, const DebounceOptions& options) {
    return sql_store::enqueue_debounced(*this, std::move(request), options);
}

}  // namespace kestro::sqlite
