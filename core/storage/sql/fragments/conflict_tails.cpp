/*
 * Writes the ON CONFLICT part that follows an INSERT. Two general builders produce the DO NOTHING
 * and DO UPDATE forms, and the functions per table supply the conflict target and the assignments.
 * The builders return an `Expr` whose closure writes the text later, so whatever it needs is
 * captured by value. The target columns must match a unique constraint or index of the table, or
 * the database rejects the statement.
 */
#include "core/storage/sql/fragments/conflict_tails.hpp"

#include <vector>

namespace kestro::sql {

namespace {

void write_target(Writer& w, const std::vector<std::string_view>& targets) {
    // Without targets no parentheses are written, since an empty pair would not be valid SQL.
    if (targets.empty()) return;
    w.raw(" (");
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i > 0) w.raw(", ");
        w.ident(targets[i]);
    }
    w.raw(")");
}

}  // namespace

Expr on_conflict_do_nothing(std::initializer_list<std::string_view> targets) {
    // The list is copied into a vector because an initializer_list's backing array does not
    // outlive the call. The names remain views, so they must refer to storage that lasts, such as
    // string literals.
    return Expr{[t = std::vector<std::string_view>(targets)](Writer& w) {
        w.raw("ON CONFLICT");
        write_target(w, t);
        w.raw(" DO NOTHING");
    }};
}

Expr on_conflict_do_update(std::initializer_list<std::string_view> targets, SetList assignments) {
    return Expr{[t = std::vector<std::string_view>(targets), list = std::move(assignments)](Writer& w) {
        // Marked before the empty-list branch, so both forms of the text are kept out of the
        // cache.
        w.mark_not_cacheable();
        w.raw("ON CONFLICT");
        write_target(w, t);
        // DO UPDATE SET needs at least one assignment, hence the fallback.
        if (list.empty()) {
            w.raw(" DO NOTHING");
            return;
        }
        w.raw(" DO UPDATE SET ");
        write_assignments(w, list);
    }};
}

// A record holding a, absent, c yields two assignments, for a and then c; one with no present
// value yields an empty list, which on_conflict_do_update writes as DO NOTHING.
SetList present_value_assignments(const InsertRecord& record) {
    SetList out;
    for (const auto& v : record)
        if (v.value) out.push_back(set(v.column, *v.value));
    return out;
}

// Goes through the row's insert record, so insert_values decides which fields count as present.
SetList workers_upsert_set(const WorkerRow& row) { return present_value_assignments(insert_values(row)); }

Expr queue_state_upsert(const QueueStateRow& row) {
    return on_conflict_do_update({"queue_name"}, queue_state_upsert_set(row.paused, row.paused_at));
}

Expr rate_limits_upsert(const RateLimitRow& r) {
    return on_conflict_do_update({"key"}, rate_limits_upsert_set(r.key, r.tokens, r.max_tokens, r.refill_rate, r.last_refill));
}

Expr periodic_tasks_upsert(const PeriodicEntry& e) {
    // Initialised by position: the order here must follow the members of `PeriodicUpsertValues`,
    // and several neighbours could be swapped unnoticed.
    PeriodicUpsertValues v{e.name, e.task_name, e.cron_expr, e.args, e.kwargs, e.queue, e.enabled, e.next_run, e.timezone};
    return on_conflict_do_update({"name"}, periodic_tasks_upsert_set(v));
}

Expr circuit_breakers_upsert(const CircuitBreakerState& s) {
    return on_conflict_do_update({"task_name"}, circuit_breakers_upsert_set(s));
}

Expr workers_upsert(const WorkerRow& row) { return on_conflict_do_update({"worker_id"}, workers_upsert_set(row)); }

Expr distributed_locks_insert_or_ignore() { return on_conflict_do_nothing({"lock_name"}); }
// A second claim on the same job_id leaves the existing row untouched; the affected-row count
// tells the two outcomes apart.
Expr execution_claims_insert_or_ignore() { return on_conflict_do_nothing({"job_id"}); }

Expr dashboard_settings_upsert(const SettingRow& row) {
    return on_conflict_do_update({"key"}, dashboard_settings_value_set(row.value, row.updated_at));
}
Expr dashboard_settings_insert_or_ignore() { return on_conflict_do_nothing({}); }

Expr topics_upsert(const TopicRow& row) {
    // Declaring again without a retention clears it: the assignment binds NULL rather than being skipped.
    return on_conflict_do_update({"name"}, topics_upsert_set(row.mode, row.retention_ms));
}

Expr topic_subscriptions_upsert(const NewSubscriptionRow& r) {
    // The row's active and created_at are not handed to the SET list, and topic and
    // subscription_name serve only as the target.
    SubscriptionUpsertValues v{r.task_name, r.queue, r.durable, r.owner_worker_id, r.priority, r.max_retries,
                               r.timeout_ms, r.mode};
    return on_conflict_do_update({"topic", "subscription_name"}, topic_subscriptions_upsert_set(v));
}

Expr topic_deliveries_upsert(const TopicDeliveryRow& r) {
    // All three columns form the target, so a message has separate delivery state for each
    // subscription.
    return on_conflict_do_update({"topic", "subscription_name", "message_id"},
                                 topic_deliveries_upsert_set(r.acked, r.attempts, r.lease_expires_at, r.delivered_at));
}

}  // namespace kestro::sql
