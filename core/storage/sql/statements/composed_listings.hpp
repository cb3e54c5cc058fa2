#pragma once
// The composed listings of the tables beside `jobs` (archive, dead letters, steps, task logs, task
// metrics, topic messages). The whole-table reads are with their tables' selects
// (coordination_selects.hpp, topic_selects.hpp). Each operation starts from its table's form,
// replaces the select list with the one its row reader expects, adds its terms in the fixed order,
// orders and pages.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql/statements/composed_select.hpp"

namespace kestro::sql {

// The forms, each starting with its table's full row.
ComposedSelect archived_jobs_composed_select();
ComposedSelect dead_letter_composed_select();
ComposedSelect job_steps_composed_select();
ComposedSelect task_logs_composed_select();
ComposedSelect task_metrics_composed_select();
ComposedSelect topic_messages_composed_select();

// Archive side of the job listings (21 columns): the listing terms on archived_jobs.
Statement archived_list_filtered_select_sql(Dialect d, const JobListFilter& f, std::int64_t limit, std::int64_t offset);
Statement archived_list_filtered_after_select_sql(Dialect d, const JobListFilter& f,
                                                  const std::optional<KeysetPosition>& after, std::int64_t limit);
// list_archived / list_archived_after: newest completed first.
Statement archived_list_select_sql(Dialect d, const std::optional<std::string>& ns, std::int64_t limit,
                                   std::int64_t offset);
Statement archived_list_after_select_sql(Dialect d, const std::optional<std::string>& ns,
                                         const std::optional<KeysetPosition>& after, std::int64_t limit);

// Dead-letter listings (the 16-column listing).
Statement dead_letters_select_sql(Dialect d, const std::optional<std::string>& ns, std::int64_t limit,
                                  std::int64_t offset);
Statement dead_letters_after_select_sql(Dialect d, const std::optional<KeysetPosition>& after,
                                        const std::optional<std::string>& ns, std::int64_t limit);
Statement dead_letters_by_task_select_sql(Dialect d, std::string task_name, const std::optional<std::string>& ns,
                                          std::int64_t limit, std::int64_t offset);
// Dead letters due for an automatic retry: failed at or before `cutoff`, retried fewer than `ceiling`
// times, in one of `queues`, with the given shed flag; the namespace pair; oldest first.
struct AutoRetryCandidates {
    std::int64_t cutoff = 0;
    std::int32_t ceiling = 0;
    std::vector<std::string> queues;
    bool shed = false;
    std::optional<std::string> namespace_;
    std::int64_t limit = 0;
};
Statement dlq_auto_retry_candidates_select_sql(Dialect d, const AutoRetryCandidates& c);

// A job's recorded steps in sequence order.
Statement job_steps_load_select_sql(Dialect d, std::string job_id, const std::optional<std::string>& ns);
// A job's log lines, oldest first.
Statement task_logs_for_job_select_sql(Dialect d, std::string job_id, const std::optional<std::string>& ns);
// Log lines since a time, newest first, optionally of one task and level.
struct TaskLogQuery {
    std::int64_t since = 0;
    std::optional<std::string> task_name;
    std::optional<std::string> level;
    std::optional<std::string> namespace_;
    std::int64_t limit = 0;
};
Statement task_logs_query_select_sql(Dialect d, const TaskLogQuery& q);
// Metrics since a time, newest first, optionally of one task.
Statement task_metrics_select_sql(Dialect d, std::int64_t since, const std::optional<std::string>& task_name,
                                  const std::optional<std::string>& ns);
// Messages of a topic after a cursor (by id, text order), oldest first.
Statement topic_messages_read_select_sql(Dialect d, std::string topic, const std::optional<std::string>& after,
                                         std::int64_t limit);
// COUNT(*) and min(created_at) of the messages after a subscription's cursor (all without one).
Statement topic_log_stats_select_sql(Dialect d, std::string topic, const std::optional<std::string>& cursor);

}  // namespace kestro::sql
