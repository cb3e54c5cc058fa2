// Retention as Python sees it: a dry run of the purges and the document the retention holder
// last published. Neither changes the store.
#include "core/scheduler/retention.hpp"
#include "core/util/clock.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/retention_args.hpp"

namespace kestro::py {
namespace {

const ParameterList kDryRunRetention{"PyQueue", "dry_run_retention", {"retention"}, 0};

MethodBlock<PyQueue> retention_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kDryRunRetention,
               "dry_run_retention($self, retention=None)\n--\n\nWhat the retention purges would delete now, as a JSON "
               "report; deletes nothing.\nA dict replaces the queue's retention windows for this report.",
               [](PyQueue& q, const Frame& f) {
                   auto given = f.opt<Dict>(0);
                   // A dict, even an empty one, stands in for the queue's windows and its result_ttl.
                   std::optional<scheduler::RetentionConfig> config = q.retention;
                   std::optional<std::int64_t> result_ttl_ms = q.result_ttl_ms;
                   if (given) {
                       config = parse_retention(given);
                       result_ttl_ms.reset();
                   }
                   return unwrap(without_gil([&] {
                       return scheduler::retention::dry_run_report(q.storage, config, result_ttl_ms, q.namespace_,
                                                                   now_ms());
                   }));
               });
    def_noargs(cls, "effective_retention",
               "effective_retention($self)\n--\n\nThe retention document the worker holding the retention lease last "
               "published\nfor this namespace, as JSON text, or None.",
               [](PyQueue& q) {
                   return unwrap(
                       without_gil([&] { return scheduler::retention::read_effective(q.storage, q.namespace_); }));
               });
});

}  // namespace
}  // namespace kestro::py
