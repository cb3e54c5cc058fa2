#pragma once
// Orderings over `jobs`, the keyset continuation of the newest-first listing, and the listing's search
// and creation-range filters.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql/builder/statement.hpp"

namespace kestro::sql {

// Dequeue orders: higher priority first, then scheduled_at and id ascending (first in, first out) or
// descending (last in, first out).
std::vector<Order> jobs_claim_order_asc();
std::vector<Order> jobs_claim_order_desc();
std::vector<Order> jobs_claim_order(bool lifo);
Order jobs_id_asc();
Order jobs_id_desc();
std::vector<Order> jobs_order_created_at_id_asc();   // debounce candidates, oldest first
std::vector<Order> jobs_created_at_desc();           // list_jobs_filtered
std::vector<Order> jobs_order_created_at_id_desc();  // list_jobs_filtered_after

// Keyset continuation after the cursor (p, i) of the order created_at DESC, id DESC.
Expr jobs_created_at_before(std::int64_t p);                // (jobs.created_at < ?)
Expr jobs_created_at_eq(std::int64_t p);                    // (jobs.created_at = ?)
Expr jobs_id_before(std::string i);                         // (jobs.id < ?)
Expr jobs_keyset_tie(std::int64_t p, std::string i);        // ((created_at = ?) AND (id < ?))
Expr jobs_keyset_after(std::int64_t p, std::string i);      // ((created_at < ?) OR (...tie...))

// The LIKE pattern of a search: the text between two '%'. '%' and '_' inside keep their wildcard
// meaning; no ESCAPE is declared.
std::string like_pattern(std::string_view text);
Expr jobs_metadata_like(std::string_view text);   // (jobs.metadata LIKE ?), bound "%text%"
Expr jobs_error_like(std::string_view text);      // (jobs.error LIKE ?)
Expr jobs_created_at_since(std::int64_t t);       // (jobs.created_at >= ?), inclusive
Expr jobs_created_at_until(std::int64_t t);       // (jobs.created_at <= ?), inclusive

}  // namespace kestro::sql
