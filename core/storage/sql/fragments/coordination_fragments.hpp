#pragma once
// Conditions over the token buckets, breakers, locks, settings and periodic tasks.
#include <string>

#include "core/storage/sql/builder/expr.hpp"

namespace kestro::sql {

Expr rate_limits_key_eq(std::string key);  // SQLite only: PostgreSQL reads buckets with its own locked read
Expr circuit_breakers_task_name_eq(std::string task_name);
Expr distributed_locks_lock_name_eq(std::string name);
Expr distributed_locks_owner_id_eq(std::string owner);
Expr distributed_locks_name_and_owner(std::string name, std::string owner);
// A lock whose expiry equals now is expired.
Expr distributed_locks_expired(std::int64_t now);
Expr dashboard_settings_key_eq(std::string key);
Expr dashboard_settings_value_eq(std::string value);
Expr dashboard_settings_key_and_value(std::string key, std::string expected);
Expr periodic_tasks_name_eq(std::string name);
Expr periodic_tasks_enabled_eq(bool enabled);
Expr periodic_tasks_next_run_due(std::int64_t now);
// Enabled, and next_run at or before now.
Expr periodic_tasks_due(std::int64_t now);

}  // namespace kestro::sql
