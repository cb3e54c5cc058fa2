// Dead-letter listings and changes. Listings and single-entry changes are scoped to the queue's
// namespace; the purges act on every namespace.
#include "python/py_queue/paging.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

// Lists, retries and removes dead-letter entries through the queue's storage. The three listings
// check their paging arguments, fetch plain C++ entries without the GIL and pass them to
// dead_letter_list, which needs the GIL because it builds Python objects. It keeps the order of
// the entries, gives an empty list for none and writes None for an absent error or metadata.
// Having one converter keeps the dict keys the same in all listings.
pyb::list dead_letter_list(const std::vector<DeadJobEntry>& entries) {
    pyb::list out;
    for (const DeadJobEntry& e : entries) {
        pyb::dict d;
        d["id"] = e.id;
        d["original_job_id"] = e.original_job_id;
        d["queue"] = e.queue;
        d["task_name"] = e.task_name;
        d["error"] = pyb::cast(e.error);
        d["retry_count"] = e.retry_count;
        d["failed_at"] = e.failed_at;
        d["metadata"] = pyb::cast(e.metadata);
        d["dlq_retry_count"] = e.dlq_retry_count;
        out.append(d);
    }
    return out;
}

// Here and in the next two lists the paging arguments are optional, and their defaults are in the
// lambdas. The same defaults are spelled out in the docstrings, so the two must be changed
// together.
const ParameterList kDeadLetters{"PyQueue", "dead_letters", {"limit", "offset"}, 0};
const ParameterList kDeadLettersAfter{"PyQueue", "dead_letters_after", {"limit", "after"}, 0};
const ParameterList kDeadLettersByTask{"PyQueue", "dead_letters_by_task", {"task_name", "limit", "offset"}, 1};
const ParameterList kPurgeDeadByTask{"PyQueue", "purge_dead_by_task", {"task_name"}, 1};
const ParameterList kRetryDead{"PyQueue", "retry_dead", {"dead_id"}, 1};
const ParameterList kPurgeDead{"PyQueue", "purge_dead", {"older_than_seconds"}, 1};
const ParameterList kDeleteDead{"PyQueue", "delete_dead", {"dead_id"}, 1};

MethodBlock<PyQueue> dead_letters_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kDeadLetters, "dead_letters($self, limit=10, offset=0)\n--\n\nList dead letter queue entries.",
               [](PyQueue& q, const Frame& f) {
                   auto limit = f.get<std::int64_t>(0, 10);
                   auto offset = f.get<std::int64_t>(1, 0);
                   // Checked before the store is asked, so bad paging values raise without a
                   // query.
                   check_limit_offset(limit, offset);
                   return dead_letter_list(
                       unwrap(without_gil([&] { return q.storage.dead_letters(limit, offset, q.namespace_); })));
               });
    def_method(cls, kDeadLettersAfter,
               "dead_letters_after($self, limit=10, after=None)\n--\n\nKeyset-paginated `dead_letters`. Returns "
               "`(entries, next_cursor)`.",
               [](PyQueue& q, const Frame& f) {
                   auto limit = f.get<std::int64_t>(0, 10);
                   auto after = f.opt<std::string>(1);
                   check_limit(limit);
                   // The text cursor is decoded before the query; with no cursor given, the
                   // listing begins at its first page.
                   auto cursor = parse_after(after);
                   auto entries =
                       unwrap(without_gil([&] { return q.storage.dead_letters_after(limit, cursor, q.namespace_); }));
                   // An empty page has no last entry, and calling back() on it would be undefined,
                   // so None is chosen first. Otherwise the cursor is built from the last entry's
                   // failure time and id; the id tells apart entries that failed at the same time.
                   // The entry count and limit go along so that next_cursor can compare them.
                   pyb::object next = entries.empty() ? pyb::object(pyb::none())
                                                      : next_cursor(entries.size(), limit, entries.back().failed_at,
                                                                    entries.back().id);
                   return pyb::make_tuple(dead_letter_list(entries), next);
               });
    def_method(cls, kDeadLettersByTask,
               "dead_letters_by_task($self, task_name, limit=10, offset=0)\n--\n\nList dead letter queue entries for "
               "a single task, newest first.",
               [](PyQueue& q, const Frame& f) {
                   auto task_name = f.get<std::string>(0);
                   // task_name takes index 0 here, so limit and offset sit one place further on
                   // than in dead_letters.
                   auto limit = f.get<std::int64_t>(1, 10);
                   auto offset = f.get<std::int64_t>(2, 0);
                   check_limit_offset(limit, offset);
                   return dead_letter_list(unwrap(without_gil(
                       [&] { return q.storage.dead_letters_by_task(task_name, limit, offset, q.namespace_); })));
               });
    def_method(cls, kPurgeDeadByTask,
               "purge_dead_by_task($self, task_name)\n--\n\nPurge every dead letter entry for a task. Returns the "
               "count removed.",
               [](PyQueue& q, const Frame& f) {
                   auto task_name = f.get<std::string>(0);
                   // The empty optional takes the place of q.namespace_. Passing the namespace
                   // instead would change which entries are removed.
                   return unwrap(without_gil([&] { return q.storage.purge_dead_by_task(task_name, std::nullopt); }));
               });
    def_method(cls, kRetryDead, "retry_dead($self, dead_id)\n--\n\nRe-enqueue a dead letter job. Returns new job ID.",
               [](PyQueue& q, const Frame& f) {
                   auto dead_id = f.get<std::string>(0);
                   // The returned id belongs to the newly enqueued job, not to the dead-letter
                   // entry that was passed in.
                   return unwrap(without_gil([&] { return q.storage.retry_dead(dead_id, q.namespace_); }));
               });
    def_method(cls, kPurgeDead,
               "purge_dead($self, older_than_seconds)\n--\n\nPurge dead letter entries older than given seconds ago.",
               [](PyQueue& q, const Frame& f) {
                   // 86400 sets the cutoff one day before this call; entries newer than that stay.
                   auto cutoff = cutoff_before_now(f.get<std::int64_t>(0));
                   return unwrap(without_gil([&] { return q.storage.purge_dead(cutoff, std::nullopt); }));
               });
    def_method(cls, kDeleteDead,
               "delete_dead($self, dead_id)\n--\n\nDelete a single dead letter entry without re-enqueueing.",
               [](PyQueue& q, const Frame& f) {
                   auto dead_id = f.get<std::string>(0);
                   // Takes the id of the dead-letter entry, the "id" key of a listing, and not its
                   // "original_job_id".
                   return unwrap(without_gil([&] { return q.storage.delete_dead(dead_id, q.namespace_); }));
               });
});

}  // namespace
}  // namespace kestro::py
