#pragma once
// Conditions, arithmetic and orderings over `archived_jobs`: retention and purge, the dependency
// check, the statistics counts and the archive listings with keyset paging.
#include <cstdint>
#include <string>
#include <vector>

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/fragments/list_predicates.hpp"

namespace kestro::sql {

// Retention. A row with its own time-to-live ages out by completed_at + result_ttl_ms < now and only
// when completed_at is known; a row without by completed_at < the window's cutoff.
Expr archived_jobs_ttl_deadline();
Expr archived_jobs_ttl_elapsed(std::int64_t now);
Expr archived_jobs_ttl_and_completion_known();
Expr archived_jobs_own_ttl_expired(std::int64_t now);
Expr archived_jobs_no_ttl_expired(std::int64_t cutoff);
Expr archived_jobs_completed_before(std::int64_t cutoff);
Expr archived_jobs_status_completed_before(std::int32_t status, std::int64_t cutoff);

// Dependencies and look-ups.
Expr archived_jobs_by_id(std::string id);
Expr archived_jobs_status_ne(std::int32_t status);
Expr archived_jobs_ids_not_in_status(IdList ids, std::int32_t status);

// Statistics scopes.
Expr archived_jobs_by_queue(std::string queue);
Expr archived_jobs_in_namespace(std::string namespace_);
Expr archived_jobs_queue_in_namespace(std::string queue, std::string namespace_);

// Listing filters (chained in the order the listings give), orderings and keyset paging.
Expr archived_jobs_by_status(std::int32_t status);
Expr archived_jobs_by_task(std::string task_name);
Expr archived_jobs_metadata_like(std::string pattern);
Expr archived_jobs_error_like(std::string pattern);
Expr archived_jobs_created_from(std::int64_t lower);
Expr archived_jobs_created_until(std::int64_t upper);
Order archived_jobs_created_order();
std::vector<Order> archived_jobs_created_keyset_order();
Expr archived_jobs_created_keyset_after(std::int64_t cursor_time, std::string cursor_id);
Order archived_jobs_completed_order();
std::vector<Order> archived_jobs_completed_keyset_order();
Expr archived_jobs_completed_keyset_after(std::int64_t cursor_time, std::string cursor_id);

}  // namespace kestro::sql
