// Job listings and counts: offset pages, keyset pages and the status counts. All read-only.
#include <fmt/format.h>

#include "python/py_job.hpp"
#include "python/py_queue/paging.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

// Turns the optional status text into a filter, where None means no filtering by status. The match
// is exact and case-sensitive: "pending" is accepted, "Pending" raises ValueError. Both "complete"
// and "completed" map to JobStatus::Complete, the second being the spelling that counts uses as
// its dict key.
std::optional<JobStatus> parse_status(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    static constexpr std::pair<std::string_view, JobStatus> kStatuses[] = {
        {"pending", JobStatus::Pending}, {"running", JobStatus::Running}, {"complete", JobStatus::Complete},
        {"completed", JobStatus::Complete}, {"failed", JobStatus::Failed}, {"dead", JobStatus::Dead},
        {"cancelled", JobStatus::Cancelled},
    };
    // A linear scan is enough for so short a table. Falling out of the loop means that no name
    // matched, which includes the empty string.
    for (const auto& [name, status] : kStatuses)
        if (*text == name) return status;
    raise_value_error(
        fmt::format("Invalid status: {}. Use: pending, running, complete, failed, dead, cancelled", *text));
}

// Sort key for the cursors of the two live-job listings. The key given to page has to be the one
// the storage call orders by, or the next page would resume in the wrong place.
std::int64_t created_key(const Job& job) { return job.created_at; }
// Sort key for the archive, which is ordered by completion time. A job without a completed_at uses
// its creation time, so there is always a number to put in the cursor.
std::int64_t archived_key(const Job& job) { return job.completed_at.value_or(job.created_at); }

// (jobs, next_cursor): a full page carries the cursor of its last job, even when nothing follows.
pyb::tuple page(std::vector<Job>&& jobs, std::int64_t limit, std::int64_t (*key)(const Job&)) {
    // The cursor has to be built before jobs is moved into the handle list on the next statement.
    // The empty check comes first because back() on an empty vector is undefined. For example, 50
    // jobs at limit 50 give the last job's key and id, and 49 jobs give None.
    pyb::object next =
        jobs.empty() ? pyb::object(pyb::none()) : next_cursor(jobs.size(), limit, key(jobs.back()), jobs.back().id);
    return pyb::make_tuple(py_job_list(std::move(jobs)), next);
}

// Gives the three statistics methods one dict shape. All six keys are set even when a count is
// zero, so callers can index without checking.
pyb::dict counts(const QueueStats& s) {
    pyb::dict out;
    out["pending"] = s.pending;
    out["running"] = s.running;
    out["completed"] = s.completed;
    out["failed"] = s.failed;
    out["dead"] = s.dead;
    out["cancelled"] = s.cancelled;
    return out;
}

// All six arguments are optional, hence the trailing 0. The position of each name is the slot
// number that the method's lambda reads.
const ParameterList kListJobs{
    "PyQueue", "list_jobs", {"status", "queue", "task_name", "limit", "offset", "namespace"}, 0};
// Matches kListJobs except at slot 4, where an `after` cursor replaces the numeric offset.
const ParameterList kListJobsAfter{
    "PyQueue", "list_jobs_after", {"status", "queue", "task_name", "limit", "after", "namespace"}, 0};
// Slots 0 to 6 must stay identical to those of kListJobsFilteredAfter, because
// ExtendedFilter::read serves both lists. Each method reads its own slots from 7 on.
const ParameterList kListJobsFiltered{"PyQueue",
                                      "list_jobs_filtered",
                                      {"status", "queue", "task_name", "metadata_like", "error_like", "created_after",
                                       "created_before", "limit", "offset", "namespace"},
                                      0};
const ParameterList kListJobsFilteredAfter{"PyQueue",
                                           "list_jobs_filtered_after",
                                           {"status", "queue", "task_name", "metadata_like", "error_like",
                                            "created_after", "created_before", "limit", "after", "namespace"},
                                           0};
// The archive listings take no namespace argument; they use the namespace of the queue object
// instead.
const ParameterList kListArchived{"PyQueue", "list_archived", {"limit", "offset"}, 0};
const ParameterList kListArchivedAfter{"PyQueue", "list_archived_after", {"limit", "after"}, 0};
const ParameterList kStatsByQueue{"PyQueue", "stats_by_queue", {"queue_name"}, 1};
const ParameterList kCountPending{"PyQueue", "count_pending_by_queue", {"queue_name"}, 1};

// The seven leading arguments the two extended listings share, converted in their order.
struct ExtendedFilter {
    // An unset member means that the caller left out that filter. The status stays as text here
    // and is turned into a JobStatus only after the limit has been checked.
    std::optional<std::string> status, queue, task_name, metadata_like, error_like;
    // These bounds are handed to the storage as given, with no conversion from seconds, unlike the
    // time arguments of enqueue.
    std::optional<std::int64_t> created_after, created_before;

    // The slot numbers are fixed at 0 to 6, so this fits only a frame whose parameter list begins
    // with these seven names in this order.
    static ExtendedFilter read(const Frame& f) {
        ExtendedFilter a;
        a.status = f.opt<std::string>(0);
        a.queue = f.opt<std::string>(1);
        a.task_name = f.opt<std::string>(2);
        a.metadata_like = f.opt<std::string>(3);
        a.error_like = f.opt<std::string>(4);
        a.created_after = f.opt<std::int64_t>(5);
        a.created_before = f.opt<std::int64_t>(6);
        return a;
    }
};

MethodBlock<PyQueue> listing_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kListJobs,
               "list_jobs($self, status=None, queue=None, task_name=None, limit=50, offset=0, namespace=None)\n--\n\n"
               "List jobs with optional filters and pagination.",
               [](PyQueue& q, const Frame& f) {
                   // The arguments are copied into C++ values before the storage call, so the
                   // lambda run without the GIL touches no Python object. The other methods here
                   // keep to the same order: convert, check, then query.
                   auto status = f.opt<std::string>(0);
                   auto queue = f.opt<std::string>(1);
                   auto task_name = f.opt<std::string>(2);
                   auto limit = f.get<std::int64_t>(3, 50);
                   auto offset = f.get<std::int64_t>(4, 0);
                   auto ns = f.opt<std::string>(5);
                   // This runs before parse_status, so a call with both a negative limit and an
                   // unknown status reports the limit. A limit of 0 passes.
                   check_limit_offset(limit, offset);
                   auto filter = parse_status(status);
                   // The namespace is the caller's argument, not q.namespace_. When it is omitted
                   // an empty optional goes to the storage; the queue's own namespace is not
                   // filled in.
                   return py_job_list(unwrap(without_gil(
                       [&] { return q.storage.list_jobs(filter, queue, task_name, limit, offset, ns); })));
               });
    def_method(cls, kListJobsAfter,
               "list_jobs_after($self, status=None, queue=None, task_name=None, limit=50, after=None, "
               "namespace=None)\n--\n\n"
               "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n`next_cursor` back as `after` for "
               "the following page (`None` when the\npage was the last). O(page) at any depth, stable under inserts.",
               [](PyQueue& q, const Frame& f) {
                   auto status = f.opt<std::string>(0);
                   auto queue = f.opt<std::string>(1);
                   auto task_name = f.opt<std::string>(2);
                   auto limit = f.get<std::int64_t>(3, 50);
                   auto after = f.opt<std::string>(4);
                   auto ns = f.opt<std::string>(5);
                   check_limit(limit);
                   auto filter = parse_status(status);
                   // A malformed cursor raises here, before the storage is asked. Without `after`
                   // the cursor is empty and the listing starts at its first page.
                   auto cursor = parse_after(after);
                   // The same limit goes to the query and to page, since page compares it with the
                   // number of jobs returned to decide whether the page was full.
                   return page(unwrap(without_gil([&] {
                                   return q.storage.list_jobs_after(filter, queue, task_name, limit, cursor, ns);
                               })),
                               limit, created_key);
               });
    def_method(cls, kListJobsFiltered,
               "list_jobs_filtered($self, status=None, queue=None, task_name=None, metadata_like=None, "
               "error_like=None, created_after=None, created_before=None, limit=50, offset=0, namespace=None)\n--\n\n"
               "List jobs with extended filters.",
               [](PyQueue& q, const Frame& f) {
                   // Reads slots 0 to 6 in one step, so the method's own arguments start at slot
                   // 7.
                   const auto a = ExtendedFilter::read(f);
                   auto limit = f.get<std::int64_t>(7, 50);
                   auto offset = f.get<std::int64_t>(8, 0);
                   auto ns = f.opt<std::string>(9);
                   check_limit_offset(limit, offset);
                   auto filter = parse_status(a.status);
                   return py_job_list(unwrap(without_gil([&] {
                       return q.storage.list_jobs_filtered(filter, a.queue, a.task_name, a.metadata_like, a.error_like,
                                                           a.created_after, a.created_before, limit, offset, ns);
                   })));
               });
    def_method(cls, kListJobsFilteredAfter,
               "list_jobs_filtered_after($self, status=None, queue=None, task_name=None, metadata_like=None, "
               "error_like=None, created_after=None, created_before=None, limit=50, after=None, "
               "namespace=None)\n--\n\nKeyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`.",
               [](PyQueue& q, const Frame& f) {
                   const auto a = ExtendedFilter::read(f);
                   auto limit = f.get<std::int64_t>(7, 50);
                   auto after = f.opt<std::string>(8);
                   auto ns = f.opt<std::string>(9);
                   check_limit(limit);
                   auto filter = parse_status(a.status);
                   auto cursor = parse_after(after);
                   // The cursor is built from created_at, as in list_jobs_after. The filters are
                   // not part of it, so a caller must send the same filters again with each
                   // `after`.
                   return page(unwrap(without_gil([&] {
                                   return q.storage.list_jobs_filtered_after(filter, a.queue, a.task_name,
                                                                             a.metadata_like, a.error_like,
                                                                             a.created_after, a.created_before,
                                                                             limit, cursor, ns);
                               })),
                               limit, created_key);
               });
    def_method(cls, kListArchived,
               "list_archived($self, limit=50, offset=0)\n--\n\nList archived jobs with pagination.",
               [](PyQueue& q, const Frame& f) {
                   auto limit = f.get<std::int64_t>(0, 50);
                   auto offset = f.get<std::int64_t>(1, 0);
                   check_limit_offset(limit, offset);
                   // Archived jobs come back as the same kind of handle as live ones, through
                   // py_job_list.
                   return py_job_list(
                       unwrap(without_gil([&] { return q.storage.list_archived(limit, offset, q.namespace_); })));
               });
    def_method(cls, kListArchivedAfter,
               "list_archived_after($self, limit=50, after=None)\n--\n\n"
               "Keyset-paginated `list_archived`, ordered by completed time. Returns\n`(jobs, next_cursor)`; pass "
               "`next_cursor` back as `after`.",
               [](PyQueue& q, const Frame& f) {
                   auto limit = f.get<std::int64_t>(0, 50);
                   auto after = f.opt<std::string>(1);
                   check_limit(limit);
                   auto cursor = parse_after(after);
                   // Uses archived_key rather than created_key because this listing is ordered by
                   // completion time. A cursor from list_jobs_after parses here too but holds a
                   // creation time, so cursors must not be passed between the two.
                   return page(unwrap(without_gil(
                                   [&] { return q.storage.list_archived_after(limit, cursor, q.namespace_); })),
                               limit, archived_key);
               });
    // Takes no arguments, so there is no ParameterList and the lambda receives only the queue.
    def_noargs(cls, "stats", "stats($self)\n--\n\nGet queue statistics.",
               [](PyQueue& q) { return counts(unwrap(without_gil([&] { return q.storage.stats(q.namespace_); }))); });
    def_method(cls, kStatsByQueue,
               "stats_by_queue($self, queue_name)\n--\n\nGet queue statistics for a specific queue.",
               [](PyQueue& q, const Frame& f) {
                   auto queue_name = f.get<std::string>(0);
                   return counts(
                       unwrap(without_gil([&] { return q.storage.stats_by_queue(queue_name, q.namespace_); })));
               });
    def_noargs(cls, "stats_all_queues", "stats_all_queues($self)\n--\n\nGet queue statistics broken down by queue name.",
               [](PyQueue& q) {
                   auto all = unwrap(without_gil([&] { return q.storage.stats_all_queues(q.namespace_); }));
                   pyb::dict out;
                   // Builds a dict of dicts keyed by queue name, such as {"default": {"pending":
                   // 3, "running": 1, ...}}. It runs after the storage call has returned, because
                   // creating Python objects needs the GIL.
                   for (const auto& [queue, stats] : all) out[pyb::str(queue)] = counts(stats);
                   return out;
               });
    def_method(cls, kCountPending,
               "count_pending_by_queue($self, queue_name)\n--\n\nCount pending jobs on a queue \u2014 the lean "
               "primitive behind the\n`max_pending` admission cap (avoids the full `stats_by_queue` breakdown).",
               [](PyQueue& q, const Frame& f) {
                   auto queue_name = f.get<std::string>(0);
                   // Returns the single number as it is, without the dict that counts would build.
                   return unwrap(without_gil([&] { return q.storage.count_pending_by_queue(queue_name); }));
               });
});

}  // namespace
}  // namespace kestro::py
