#pragma once
// Conditions, arithmetic and orderings over `dead_letter`: retention, auto-retry, listings, keyset
// paging and look-ups.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/fragments/list_predicates.hpp"

namespace kestro::sql {

// Retention. A row with its own time-to-live ages out by failed_at + result_ttl_ms < now, a row
// without by failed_at < the window's cutoff; the IS (NOT) NULL guards keep the two sets disjoint.
Expr dead_letter_ttl_deadline();
Expr dead_letter_ttl_elapsed(std::int64_t now);
Expr dead_letter_own_ttl_expired(std::int64_t now);
Expr dead_letter_no_ttl_expired(std::int64_t cutoff);
Expr dead_letter_failed_before(std::int64_t cutoff);

// Auto-retry: failed at or before the cutoff, retried fewer than `ceiling` times, in one of the
// queues, and not shed when `shed` is false.
Expr dead_letter_retry_due(std::int64_t cutoff);
Expr dead_letter_retry_budget_left(std::int32_t ceiling);
Expr dead_letter_retry_window(std::int64_t cutoff, std::int32_t ceiling);
Expr dead_letter_retry_window_in_queues(std::int64_t cutoff, std::int32_t ceiling, IdList queues);
Expr dead_letter_is_shed(bool shed);
Expr dead_letter_auto_retry_filter(std::int64_t cutoff, std::int32_t ceiling, IdList queues, bool shed);
Expr dead_letter_without_namespace();
Order dead_letter_auto_retry_order();

// Listings and keyset paging in the order failed_at DESC, id DESC.
Order dead_letter_listing_order();
std::vector<Order> dead_letter_keyset_order();
Expr dead_letter_keyset_tie(std::int64_t cursor_time, std::string cursor_id);
Expr dead_letter_keyset_after(std::int64_t cursor_time, std::string cursor_id);

// Look-ups.
Expr dead_letter_by_id(std::string id);
Expr dead_letter_by_task(std::string task_name);
Expr dead_letter_in_namespace(std::string namespace_);

// `base`, and (base AND (dead_letter.namespace = ?)) when a namespace is given: the optional scope of
// the by-id and by-task statements.
Expr dead_letter_scoped(Expr base, const std::optional<std::string>& namespace_);

}  // namespace kestro::sql
