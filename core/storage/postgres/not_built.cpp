// Operations the PostgreSQL store does not have yet: each refuses with an error that names it, so a
// caller learns what is missing instead of getting a wrong answer.
#include <fmt/format.h>

#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

namespace {
QueueError not_built(std::string_view operation) {
    return QueueError::Other{fmt::format("{} is not available on the PostgreSQL store yet", operation)};
}
}  // namespace

Result<std::optional<Job>> PostgresStorage::dequeue(const std::vector<std::string>&, std::int64_t, const Namespace&, const std::unordered_map<std::string, bool>&) { return fail(not_built("dequeue")); }
Result<std::vector<Job>> PostgresStorage::dequeue_batch(const std::vector<std::string>&, std::int64_t, const Namespace&, std::uint64_t, const std::unordered_map<std::string, bool>&) { return fail(not_built("dequeue_batch")); }
Result<std::optional<std::int64_t>> PostgresStorage::claim_execution(const std::string&, const std::string&) { return fail(not_built("claim_execution")); }
Result<std::vector<std::optional<std::int64_t>>> PostgresStorage::claim_execution_batch(const std::vector<std::string>&, const std::string&) { return fail(not_built("claim_execution_batch")); }
Result<std::optional<std::int64_t>> PostgresStorage::reclaim_execution(const std::string&, const std::string&, const std::string&) { return fail(not_built("reclaim_execution")); }
Status PostgresStorage::clear_execution_claim(const std::string&, const Namespace&) { return fail(not_built("clear_execution_claim")); }
Status PostgresStorage::reschedule_job(const std::string&, std::int64_t, const Namespace&) { return fail(not_built("reschedule_job")); }
Result<bool> PostgresStorage::check_fence(const std::string&, const std::string&, std::int32_t, std::optional<std::int64_t>, const Namespace&) { return fail(not_built("check_fence")); }
Status PostgresStorage::complete_job(const std::string&, std::optional<Bytes>, const Namespace&) { return fail(not_built("complete_job")); }
Status PostgresStorage::complete_batch(std::vector<BatchCompletion>, const Namespace&) { return fail(not_built("complete_batch")); }
Status PostgresStorage::record_metric(const std::string&, const std::string&, std::int64_t, std::int64_t, bool, const Namespace&) { return fail(not_built("record_metric")); }
Status PostgresStorage::record_job_error(const std::string&, std::int32_t, const std::string&, const Namespace&) { return fail(not_built("record_job_error")); }
Status PostgresStorage::retry_job(const std::string&, std::int64_t, const Namespace&) { return fail(not_built("retry_job")); }
Status PostgresStorage::mark_cancelled(const std::string&, const Namespace&) { return fail(not_built("mark_cancelled")); }
Result<bool> PostgresStorage::cancel_job(const std::string&, const Namespace&) { return fail(not_built("cancel_job")); }
Status PostgresStorage::cancel_dependents(const std::string&, const std::string&, const Namespace&) { return fail(not_built("cancel_dependents")); }
Result<bool> PostgresStorage::request_cancel(const std::string&, const Namespace&) { return fail(not_built("request_cancel")); }
Result<bool> PostgresStorage::is_cancel_requested(const std::string&, const Namespace&) { return fail(not_built("is_cancel_requested")); }
Result<bool> PostgresStorage::requeue_job(const std::string&, std::int64_t, const Namespace&) { return fail(not_built("requeue_job")); }
Result<std::optional<Job>> PostgresStorage::get_job(const std::string&, const Namespace&) { return fail(not_built("get_job")); }
Result<std::vector<Job>> PostgresStorage::list_jobs_filtered(std::optional<JobStatus>, const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, std::optional<std::int64_t>, std::optional<std::int64_t>, std::int64_t, std::int64_t, const Namespace&) { return fail(not_built("list_jobs_filtered")); }
Result<std::vector<Job>> PostgresStorage::list_jobs_filtered_after(std::optional<JobStatus>, const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, std::optional<std::int64_t>, std::optional<std::int64_t>, std::int64_t, const std::optional<KeysetCursor>&, const Namespace&) { return fail(not_built("list_jobs_filtered_after")); }
Result<std::vector<Job>> PostgresStorage::list_archived(std::int64_t, std::int64_t, const Namespace&) { return fail(not_built("list_archived")); }
Result<std::vector<Job>> PostgresStorage::list_archived_after(std::int64_t, const std::optional<KeysetCursor>&, const Namespace&) { return fail(not_built("list_archived_after")); }
Result<QueueStats> PostgresStorage::stats(const Namespace&) { return fail(not_built("stats")); }
Result<QueueStats> PostgresStorage::stats_by_queue(const std::string&, const Namespace&) { return fail(not_built("stats_by_queue")); }
Result<std::unordered_map<std::string, QueueStats>> PostgresStorage::stats_all_queues(const Namespace&) { return fail(not_built("stats_all_queues")); }
Result<std::int64_t> PostgresStorage::count_running_by_task(const std::string&, const Namespace&) { return fail(not_built("count_running_by_task")); }
Result<std::int64_t> PostgresStorage::count_pending_by_queue(const std::string&) { return fail(not_built("count_pending_by_queue")); }
Result<std::vector<std::string>> PostgresStorage::get_dependents(const std::string&, const Namespace&) { return fail(not_built("get_dependents")); }
Result<std::vector<std::string>> PostgresStorage::get_dependencies(const std::string&, const Namespace&) { return fail(not_built("get_dependencies")); }
Result<std::vector<JobError>> PostgresStorage::get_job_errors(const std::string&, const Namespace&) { return fail(not_built("get_job_errors")); }
Status PostgresStorage::update_progress(const std::string&, std::int32_t, const Namespace&) { return fail(not_built("update_progress")); }
Status PostgresStorage::register_worker(const WorkerRegistration&) { return fail(not_built("register_worker")); }
Status PostgresStorage::worker_heartbeat(const std::string&, const std::optional<std::string>&) { return fail(not_built("worker_heartbeat")); }
Status PostgresStorage::set_worker_status(const std::string&, bool) { return fail(not_built("set_worker_status")); }
Status PostgresStorage::unregister_worker(const std::string&) { return fail(not_built("unregister_worker")); }
Result<std::vector<WorkerRecord>> PostgresStorage::list_workers() { return fail(not_built("list_workers")); }
Result<std::vector<std::string>> PostgresStorage::reap_dead_workers() { return fail(not_built("reap_dead_workers")); }
Result<std::vector<std::string>> PostgresStorage::live_workers(std::int64_t) { return fail(not_built("live_workers")); }
Result<std::string> PostgresStorage::retry_dead(const std::string&, const Namespace&) { return fail(not_built("retry_dead")); }
Result<bool> PostgresStorage::delete_dead(const std::string&, const Namespace&) { return fail(not_built("delete_dead")); }
Result<std::vector<DeadJobEntry>> PostgresStorage::dead_letters(std::int64_t, std::int64_t, const Namespace&) { return fail(not_built("dead_letters")); }
Result<std::vector<DeadJobEntry>> PostgresStorage::dead_letters_after(std::int64_t, const std::optional<KeysetCursor>&, const Namespace&) { return fail(not_built("dead_letters_after")); }
Result<std::vector<DeadJobEntry>> PostgresStorage::dead_letters_by_task(const std::string&, std::int64_t, std::int64_t, const Namespace&) { return fail(not_built("dead_letters_by_task")); }
Result<std::uint64_t> PostgresStorage::purge_dead_by_task(const std::string&, const Namespace&) { return fail(not_built("purge_dead_by_task")); }
Result<std::vector<DeadJobEntry>> PostgresStorage::dlq_auto_retry_candidates(std::int64_t, std::int32_t, const Namespace&, const std::vector<std::string>&, std::int64_t) { return fail(not_built("dlq_auto_retry_candidates")); }
Result<std::uint64_t> PostgresStorage::purge_completed(std::int64_t) { return fail(not_built("purge_completed")); }
Result<std::uint64_t> PostgresStorage::purge_dead(std::int64_t, const Namespace&) { return fail(not_built("purge_dead")); }
Result<std::uint64_t> PostgresStorage::purge_job_errors(std::int64_t) { return fail(not_built("purge_job_errors")); }
Result<std::uint64_t> PostgresStorage::purge_metrics(std::int64_t) { return fail(not_built("purge_metrics")); }
Result<std::uint64_t> PostgresStorage::purge_task_logs(std::int64_t) { return fail(not_built("purge_task_logs")); }
Result<std::uint64_t> PostgresStorage::purge_completed_with_ttl(std::optional<std::int64_t>) { return fail(not_built("purge_completed_with_ttl")); }
Result<std::uint64_t> PostgresStorage::purge_dead_with_ttl(std::optional<std::int64_t>) { return fail(not_built("purge_dead_with_ttl")); }
Result<RetentionCounts> PostgresStorage::retention_counts(const RetentionCutoffs&, std::int64_t) { return fail(not_built("retention_counts")); }
Result<std::uint64_t> PostgresStorage::expire_pending_jobs(std::int64_t) { return fail(not_built("expire_pending_jobs")); }
Result<std::uint64_t> PostgresStorage::revoke_task(const std::string&, const Namespace&) { return fail(not_built("revoke_task")); }
Result<std::uint64_t> PostgresStorage::purge_queue(const std::string&, const Namespace&) { return fail(not_built("purge_queue")); }
Result<std::vector<Job>> PostgresStorage::timed_out_jobs(std::int64_t, const Namespace&) { return fail(not_built("timed_out_jobs")); }
Result<std::vector<OrphanedJob>> PostgresStorage::orphaned_jobs(const std::vector<std::string>&, const Namespace&) { return fail(not_built("orphaned_jobs")); }
Result<std::uint64_t> PostgresStorage::purge_execution_claims(std::int64_t) { return fail(not_built("purge_execution_claims")); }
Status PostgresStorage::write_task_log(const std::string&, const std::string&, const std::string&, const std::string&, const std::optional<std::string>&, const Namespace&) { return fail(not_built("write_task_log")); }
Result<std::vector<LogEntry>> PostgresStorage::get_task_logs(const std::string&, const Namespace&) { return fail(not_built("get_task_logs")); }
Result<std::vector<LogEntry>> PostgresStorage::query_task_logs(const std::optional<std::string>&, const std::optional<std::string>&, std::int64_t, std::int64_t, const Namespace&) { return fail(not_built("query_task_logs")); }
Result<std::vector<MetricEntry>> PostgresStorage::get_metrics(const std::optional<std::string>&, std::int64_t, const Namespace&) { return fail(not_built("get_metrics")); }
Status PostgresStorage::record_replay(const std::string&, const std::string&, const std::optional<Bytes>&, const std::optional<Bytes>&, const std::optional<std::string>&, const std::optional<std::string>&) { return fail(not_built("record_replay")); }
Result<std::vector<ReplayHistoryEntry>> PostgresStorage::get_replay_history(const std::string&) { return fail(not_built("get_replay_history")); }
Status PostgresStorage::register_periodic(const PeriodicEntry&) { return fail(not_built("register_periodic")); }
Result<std::vector<PeriodicEntry>> PostgresStorage::list_periodic() { return fail(not_built("list_periodic")); }
Result<bool> PostgresStorage::delete_periodic(const std::string&) { return fail(not_built("delete_periodic")); }
Result<bool> PostgresStorage::set_periodic_enabled(const std::string&, bool) { return fail(not_built("set_periodic_enabled")); }
Result<std::vector<PeriodicEntry>> PostgresStorage::due_periodic_tasks(std::int64_t) { return fail(not_built("due_periodic_tasks")); }
Status PostgresStorage::update_periodic_schedule(const std::string&, std::int64_t, std::int64_t) { return fail(not_built("update_periodic_schedule")); }
Status PostgresStorage::declare_topic(const std::string&, TopicMode, std::optional<std::int64_t>) { return fail(not_built("declare_topic")); }
Result<std::optional<DeclaredTopic>> PostgresStorage::get_declared_topic(const std::string&) { return fail(not_built("get_declared_topic")); }
Result<std::vector<DeclaredTopic>> PostgresStorage::list_declared_topics() { return fail(not_built("list_declared_topics")); }
Status PostgresStorage::register_subscription(const NewSubscription&) { return fail(not_built("register_subscription")); }
Result<bool> PostgresStorage::unsubscribe(const std::string&, const std::string&) { return fail(not_built("unsubscribe")); }
Result<bool> PostgresStorage::set_subscription_active(const std::string&, const std::string&, bool) { return fail(not_built("set_subscription_active")); }
Result<std::vector<TopicSubscription>> PostgresStorage::list_subscriptions() { return fail(not_built("list_subscriptions")); }
Result<std::vector<TopicSubscription>> PostgresStorage::list_subscriptions_for_topic(const std::string&) { return fail(not_built("list_subscriptions_for_topic")); }
Result<std::uint64_t> PostgresStorage::reap_ephemeral_subscriptions(const std::vector<std::string>&) { return fail(not_built("reap_ephemeral_subscriptions")); }
Result<TopicMessage> PostgresStorage::publish_to_log_topic(const std::string&, Bytes, const std::optional<std::string>&, const std::optional<std::string>&, std::optional<std::int64_t>) { return fail(not_built("publish_to_log_topic")); }
Result<std::vector<TopicMessage>> PostgresStorage::read_topic_messages(const std::string&, const std::string&, std::int64_t) { return fail(not_built("read_topic_messages")); }
Result<bool> PostgresStorage::ack_topic_cursor(const std::string&, const std::string&, const std::string&) { return fail(not_built("ack_topic_cursor")); }
Result<std::vector<TopicMessage>> PostgresStorage::lease_topic_messages(const std::string&, const std::string&, std::int64_t, std::int64_t, std::int64_t) { return fail(not_built("lease_topic_messages")); }
Result<bool> PostgresStorage::ack_message(const std::string&, const std::string&, const std::string&) { return fail(not_built("ack_message")); }
Result<bool> PostgresStorage::nack_message(const std::string&, const std::string&, const std::string&) { return fail(not_built("nack_message")); }
Result<std::vector<TopicLogStats>> PostgresStorage::topic_log_stats() { return fail(not_built("topic_log_stats")); }
Result<std::vector<SubscriptionBacklog>> PostgresStorage::topic_backlog_stats() { return fail(not_built("topic_backlog_stats")); }
Result<std::uint64_t> PostgresStorage::purge_topic_messages(std::int64_t, std::int64_t) { return fail(not_built("purge_topic_messages")); }
Result<std::vector<StepRecord>> PostgresStorage::load_steps(const std::string&, const Namespace&) { return fail(not_built("load_steps")); }
Result<bool> PostgresStorage::commit_run_step(const StepCommitRequest&, const std::string&, std::int32_t, std::optional<std::int64_t>, const StepLimits&, const Namespace&) { return fail(not_built("commit_run_step")); }
Result<SleepCommit> PostgresStorage::commit_sleep_step(const StepCommitRequest&, const std::string&, std::int32_t, std::optional<std::int64_t>, std::int64_t, const StepLimits&, const Namespace&) { return fail(not_built("commit_sleep_step")); }
Status move_to_dead_letter_pg(PostgresStorage&, const Job&, const std::string&, const std::optional<std::string>&, bool) {
    return fail(not_built("move_to_dead_letter"));
}

}  // namespace kestro::postgres
