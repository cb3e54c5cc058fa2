#pragma once
// ON CONFLICT tails written after an INSERT's VALUES tuple, and the upsert pieces of each keyed table.
// PostgreSQL writes the coordination rows as upserts; SQLite writes most of them with REPLACE INTO
// (see the statements), so several tails here are PostgreSQL only.
#include <initializer_list>
#include <string_view>

#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/fragments/set_lists.hpp"

namespace kestro::sql {

// " ON CONFLICT [(targets)] DO NOTHING", without the leading space. No targets: any conflict.
Expr on_conflict_do_nothing(std::initializer_list<std::string_view> targets);
// " ON CONFLICT (targets) DO UPDATE SET <list>". The statement is not cacheable: optional
// assignments change the text. An empty list (every assignment skipped) does nothing instead.
Expr on_conflict_do_update(std::initializer_list<std::string_view> targets, SetList assignments);

// The assignments of every present value of a record, in column order: an upsert that overwrites
// what the new row carries and keeps what it leaves absent.
SetList present_value_assignments(const InsertRecord& record);

// The worker upsert's SET list (PostgreSQL): every present value, the key included.
SetList workers_upsert_set(const WorkerRow& row);

// Tails per table.
Expr queue_state_upsert(const QueueStateRow& row);                // PostgreSQL
Expr rate_limits_upsert(const RateLimitRow& row);                 // PostgreSQL
Expr periodic_tasks_upsert(const PeriodicEntry& row);             // PostgreSQL; never touches last_run
Expr circuit_breakers_upsert(const CircuitBreakerState& row);     // PostgreSQL
Expr workers_upsert(const WorkerRow& row);                        // PostgreSQL
Expr distributed_locks_insert_or_ignore();                        // PostgreSQL
Expr execution_claims_insert_or_ignore();                         // PostgreSQL
Expr dashboard_settings_upsert(const SettingRow& row);            // both
Expr dashboard_settings_insert_or_ignore();                       // both; no target
Expr topics_upsert(const TopicRow& row);                          // both
Expr topic_subscriptions_upsert(const NewSubscriptionRow& row);   // both
Expr topic_deliveries_upsert(const TopicDeliveryRow& row);        // both

}  // namespace kestro::sql
