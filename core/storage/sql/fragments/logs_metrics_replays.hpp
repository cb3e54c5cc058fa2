#pragma once
// Conditions and orderings over `task_logs`, `task_metrics` and `replay_history`: the per-job and
// filtered reads and the age tests of their purges.
#include <cstdint>
#include <string>

#include "core/storage/sql/builder/statement.hpp"

namespace kestro::sql {

Expr task_logs_by_job(std::string job_id);
Expr task_logs_logged_since(std::int64_t lower);
Expr task_logs_by_task(std::string task_name);
Expr task_logs_by_level(std::string level);
Expr task_logs_in_namespace(std::string namespace_);
Order task_logs_oldest_first();
Order task_logs_newest_first();
Expr task_logs_logged_before(std::int64_t cutoff);

Expr task_metrics_recorded_since(std::int64_t lower);
Expr task_metrics_by_task(std::string task_name);
Expr task_metrics_in_namespace(std::string namespace_);
Order task_metrics_listing_order();
Expr task_metrics_recorded_before(std::int64_t cutoff);

Expr replay_history_by_job(std::string original_job_id);

}  // namespace kestro::sql
