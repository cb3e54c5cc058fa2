#pragma once
// Conditions and value expressions over `jobs`. Each writes its own parentheses (see builder/expr.hpp),
// so the same piece reads the same alone after WHERE, as an operand, or appended to a composed filter.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/job_status.hpp"
#include "core/storage/sql/builder/expr.hpp"

namespace kestro::sql {

// Single comparisons.
Expr jobs_id_eq(std::string id);                  // (jobs.id = ?)
Expr jobs_queue_eq(std::string queue);            // (jobs.queue = ?)
Expr jobs_status_eq(JobStatus status);            // (jobs.status = ?)
Expr jobs_status_ne(JobStatus status);            // (jobs.status != ?)
Expr jobs_task_name_eq(std::string task_name);    // (jobs.task_name = ?)
Expr jobs_namespace_eq(std::string ns);           // (jobs.namespace = ?)
Expr jobs_namespace_is_null();                    // (jobs.namespace IS NULL)
Expr jobs_unique_key_eq(std::string key);         // (jobs.unique_key = ?)
Expr jobs_debounce_key_eq(std::string key);       // (jobs.debounce_key = ?)
Expr jobs_scheduled_at_due(std::int64_t now);     // (jobs.scheduled_at <= ?)
Expr jobs_expires_at_passed(std::int64_t now);    // (jobs.expires_at < ?)
Expr jobs_expires_at_set();                       // (jobs.expires_at IS NOT NULL)
Expr jobs_started_at_set();                       // (jobs.started_at IS NOT NULL)
Expr jobs_subscription_name_set();                // (jobs.subscription_name IS NOT NULL)

// Namespace terms. The pair form keeps a caller without a namespace to rows without one; the scope
// form adds a term only when a namespace is given, so a caller without one sees every namespace.
Expr jobs_namespace_pair(const std::optional<std::string>& ns);
std::optional<Expr> jobs_namespace_scope(const std::optional<std::string>& ns);
// (filter AND (jobs.namespace = ?)) when a namespace is given, the filter unchanged otherwise.
Expr jobs_and_namespace(Expr filter, const std::optional<std::string>& ns);

// (jobs.started_at + jobs.timeout_ms). The time limit is the user's, so the sum can pass the 64-bit
// range; PostgreSQL would stop the whole sweep with "bigint out of range". There the sum is taken in
// numeric, which cannot overflow. SQLite turns an overflowing integer sum into a real, never an error.
Expr jobs_timeout_deadline();
Expr jobs_timeout_passed(std::int64_t now);        // ((jobs.started_at + jobs.timeout_ms) < ?)
Expr jobs_retry_count_increment(std::int32_t by);  // (jobs.retry_count + ?)
Expr jobs_oldest_created_at();                     // min(jobs.created_at)

// Fixed conjunctions, binds in text order.
Expr jobs_due_in_queue(std::string queue, JobStatus status, std::int64_t now);
// The due condition with the namespace pair: (jobs.namespace = ?) or (jobs.namespace IS NULL).
Expr jobs_due_in_queue_in_namespace(std::string queue, JobStatus status, std::int64_t now, std::string ns);
Expr jobs_due_in_queue_without_namespace(std::string queue, JobStatus status, std::int64_t now);
Expr jobs_status_with_expiry(JobStatus status);
Expr jobs_expired(JobStatus status, std::int64_t now);
Expr jobs_status_with_start(JobStatus status);
Expr jobs_timed_out(JobStatus status, std::int64_t now);
// The key is held while a job with it is Pending or Running.
Expr jobs_live_unique_key(std::string key);
Expr jobs_debounce_pending(std::string key, JobStatus status);
Expr jobs_debounce_pending_in_namespace(std::string key, JobStatus status, std::string ns);
Expr jobs_debounce_pending_without_namespace(std::string key, JobStatus status);
Expr jobs_id_status_eq(std::string id, JobStatus status);
Expr jobs_queue_status_eq(std::string queue, JobStatus status);
Expr jobs_status_queue_eq(JobStatus status, std::string queue);
Expr jobs_queue_namespace_eq(std::string queue, std::string ns);
Expr jobs_status_task_name_eq(JobStatus status, std::string task_name);
Expr jobs_task_name_status_eq(std::string task_name, JobStatus status);
Expr jobs_subscription_backlog_status_eq(JobStatus status);
Expr jobs_subscription_backlog_status_in(std::vector<JobStatus> statuses);
// List tests on ids: PostgreSQL one text[] bind, SQLite one bind per id ((1=0) when empty). The rows
// are reached by key only: no index serves the status test.
Expr jobs_ids_with_status(std::vector<std::string> ids, JobStatus status);
Expr jobs_ids_without_status(std::vector<std::string> ids, JobStatus status);

// Status codes of a list test.
std::vector<std::int32_t> status_codes(const std::vector<JobStatus>& statuses);

}  // namespace kestro::sql
