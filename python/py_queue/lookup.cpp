// get_job: one job by id, in the queue's namespace.
#include "python/py_job.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

const ParameterList kGetJob{"PyQueue", "get_job", {"job_id"}, 1};

MethodBlock<PyQueue> lookup_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kGetJob, "get_job($self, job_id)\n--\n\nGet a job by ID.", [](PyQueue& q, const Frame& f) {
        auto job_id = f.get<std::string>(0);
        auto found = unwrap(without_gil([&] { return q.storage.get_job(job_id, q.namespace_); }));
        // An unknown id gives None, not an exception. The explicit pyb::object wrapper matters:
        // the lambda's return type is deduced, so both returns must have the same type.
        if (!found) return pyb::object(pyb::none());
        return PyJob::new_py_object(PyJob::from_job(std::move(*found)));
    });
});

}  // namespace
}  // namespace kestro::py
