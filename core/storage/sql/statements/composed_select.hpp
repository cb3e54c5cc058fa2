#pragma once
// SELECT statements composed at run time: a table's form starts with its full row as the select list;
// the operation replaces the list, adds filter terms one by one (the first stands alone, each further
// one T turns the filter W into (W AND T)), sets the ordering and the paging, then renders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/job_status.hpp"
#include "core/storage/sql/builder/statement.hpp"

namespace kestro::sql {

class ComposedSelect {
public:
    ComposedSelect(std::string_view table, std::vector<Expr> default_items)
        : table_(table), items_(std::move(default_items)) {}

    ComposedSelect& select(std::vector<Expr> items);
    ComposedSelect& select(std::span<const Column> list);
    ComposedSelect& where(Expr term);
    ComposedSelect& where(std::optional<Expr> term);  // adds the term only when there is one
    ComposedSelect& order_by(std::vector<Order> order);
    // Negative paging never reaches SQL: a negative limit or offset is bound as 0.
    ComposedSelect& limit(std::int64_t n);
    ComposedSelect& offset(std::int64_t n);
    ComposedSelect& lock(RowLock lock);  // written on PostgreSQL only

    bool has_filter() const { return !terms_.empty(); }
    Statement render(Dialect d) const;

private:
    std::string_view table_;
    std::vector<Expr> items_;
    std::vector<Expr> terms_;
    std::vector<Order> order_;
    std::optional<std::int64_t> limit_;
    std::optional<std::int64_t> offset_;
    RowLock lock_ = RowLock::None;
};

ComposedSelect jobs_composed_select();

// The listing filters of the job listings, each applied only when given, in this order: status,
// queue, task name, metadata pattern, error pattern, created after, created before, namespace. The
// archive side (composed_listings.hpp) adds the same terms over `archived_jobs`.
struct JobListFilter {
    std::optional<JobStatus> status;
    std::optional<std::string> queue;
    std::optional<std::string> task_name;
    std::optional<std::string> metadata_like;  // searched as "%text%"; '%' and '_' stay wildcards
    std::optional<std::string> error_like;
    std::optional<std::int64_t> created_after;   // inclusive
    std::optional<std::int64_t> created_before;  // inclusive
    std::optional<std::string> namespace_;
};
// A keyset position: the sort key and id of the last row of the previous page.
struct KeysetPosition {
    std::int64_t key = 0;
    std::string id;
};
// Adds the listing terms over `jobs` to `s`.
void add_job_list_terms(ComposedSelect& s, const JobListFilter& f);

// Live side of list_jobs_filtered: newest first, LIMIT and OFFSET.
Statement jobs_list_filtered_select_sql(Dialect d, const JobListFilter& f, std::int64_t limit, std::int64_t offset);
// Live side of list_jobs_filtered_after: the same terms, then the keyset term; created_at, id DESC.
Statement jobs_list_filtered_after_select_sql(Dialect d, const JobListFilter& f,
                                              const std::optional<KeysetPosition>& after, std::int64_t limit);
// Running jobs past their time limit.
Statement jobs_timed_out_select_sql(Dialect d, std::int64_t now, const std::optional<std::string>& ns);
// Running jobs among `ids` (the jobs whose claim owner is gone).
Statement jobs_orphaned_select_sql(Dialect d, std::vector<std::string> ids, const std::optional<std::string>& ns);
// Running jobs (23 columns) that hold no execution claim and started before `started_before`.
Statement jobs_unclaimed_running_select_sql(Dialect d, std::int64_t started_before,
                                            const std::optional<std::string>& ns);
// Running jobs (23 columns) whose execution claim names `owner` and was taken before `claimed_before`.
Statement jobs_claimed_before_select_sql(Dialect d, std::string owner, std::int64_t claimed_before,
                                         const std::optional<std::string>& ns);
Statement jobs_count_running_by_task_sql(Dialect d, std::string task_name, const std::optional<std::string>& ns);
Statement jobs_count_running_by_queue_sql(Dialect d, std::string queue, const std::optional<std::string>& ns);
// The live job holding a unique key; the namespace pair keeps a caller without one to jobs without one.
Statement jobs_live_unique_select_sql(Dialect d, std::string unique_key, const std::optional<std::string>& ns);
// The Pending dependents among `ids` (cancel_dependents), 25 columns. With a lock, in id order, so two
// cascades over the same jobs lock them in the same order.
Statement jobs_pending_among_select_sql(Dialect d, std::vector<std::string> ids, const std::optional<std::string>& ns,
                                        RowLock lock = RowLock::None);
// A job by id while it holds `status` (complete_job, complete_batch), 25 columns.
Statement jobs_by_id_status_scoped_select_sql(Dialect d, std::string id, JobStatus status,
                                              const std::optional<std::string>& ns);

}  // namespace kestro::sql
