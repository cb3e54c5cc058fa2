/*
 * Small conditions over the tables for rate limits, circuit breakers, locks, settings and periodic
 * tasks. Each one compares a column with a bound value, and three of them join two such
 * comparisons with AND. String arguments are taken by value and moved into the expression, so
 * callers need not keep them alive.
 */
#include "core/storage/sql/fragments/coordination_fragments.hpp"

#include "core/storage/sql/columns/circuit_breakers.hpp"
#include "core/storage/sql/columns/dashboard_settings.hpp"
#include "core/storage/sql/columns/distributed_locks.hpp"
#include "core/storage/sql/columns/periodic_tasks.hpp"
#include "core/storage/sql/columns/rate_limits.hpp"

namespace kestro::sql {

Expr rate_limits_key_eq(std::string key) { return eq(rate_limits::key, text(std::move(key))); }
Expr circuit_breakers_task_name_eq(std::string t) { return eq(circuit_breakers::task_name, text(std::move(t))); }
Expr distributed_locks_lock_name_eq(std::string n) { return eq(distributed_locks::lock_name, text(std::move(n))); }
Expr distributed_locks_owner_id_eq(std::string o) { return eq(distributed_locks::owner_id, text(std::move(o))); }
Expr distributed_locks_name_and_owner(std::string name, std::string owner) {
    // Both must match, so a statement using this condition leaves a lock held by another owner
    // alone.
    return and_(distributed_locks_lock_name_eq(std::move(name)), distributed_locks_owner_id_eq(std::move(owner)));
}
// Inclusive: a lock with expires_at = 1000 already counts as expired at now = 1000.
Expr distributed_locks_expired(std::int64_t now) { return cmp(distributed_locks::expires_at, Op::Le, int8(now)); }
Expr dashboard_settings_key_eq(std::string k) { return eq(dashboard_settings::key, text(std::move(k))); }
Expr dashboard_settings_value_eq(std::string v) { return eq(dashboard_settings::value, text(std::move(v))); }
Expr dashboard_settings_key_and_value(std::string key, std::string expected) {
    // Matches only while the stored value still equals the expected one, which lets a write or
    // delete depend on the value read earlier.
    return and_(dashboard_settings_key_eq(std::move(key)), dashboard_settings_value_eq(std::move(expected)));
}
Expr periodic_tasks_name_eq(std::string n) { return eq(periodic_tasks::name, text(std::move(n))); }
Expr periodic_tasks_enabled_eq(bool e) { return eq(periodic_tasks::enabled, boolean(e)); }
// Also inclusive, so a task is due at the very instant of next_run.
Expr periodic_tasks_next_run_due(std::int64_t now) { return cmp(periodic_tasks::next_run, Op::Le, int8(now)); }
Expr periodic_tasks_due(std::int64_t now) {
    // A disabled task is not due, however far its next_run lies in the past.
    return and_(periodic_tasks_enabled_eq(true), periodic_tasks_next_run_due(now));
}

}  // namespace kestro::sql
