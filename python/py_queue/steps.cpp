// The queue's side of durable steps: whether the store keeps steps, and the step handle a prefork
// child inherits from the worker that spawned it.
#include <cstdlib>

#include "core/util/json_writer.hpp"

#include "core/storage/sql/builder/row_reader.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_worker_steps.hpp"

namespace kestro::py {
namespace {

MethodBlock<PyQueue> steps_methods([](PyClass<PyQueue>& cls) {
    def_noargs(cls, "supports_steps",
               "supports_steps($self)\n--\n\nWhether this backend implements a step store at all.\n\n"
               "Exposed so the shell can answer \"can this task use steps\" without\nopening a session, which "
               "costs a job read.",
               // Every store keeps steps.
               [](PyQueue&) { return true; });
    def_noargs(cls, "inherited_worker_steps",
               "inherited_worker_steps($self)\n--\n\nThe step handle this process was spawned with, if it holds a "
               "claim.\n\nA prefork child's only route to one: its parent won the claim and passed\nthe owner on "
               "the spawn. `None` in every other process \u2014 a plain\nenqueue-side `Queue`, or an attached "
               "executor \u2014 and durable steps refuse\nrather than run un-memoized.",
               [](PyQueue& q) -> pyb::object {
                   // The pool sets this for each child to the owner its parent claimed the child's jobs under.
                   const char* owner = std::getenv("KESTRO_CLAIM_OWNER");
                   if (owner == nullptr || *owner == '\0' || !sql::valid_utf8(owner)) return pyb::none();
                   return WorkerSteps::new_py_object(owner, q.namespace_, q.storage.clone());
               });
});

}  // namespace

std::string inherited_step_store(const PyQueue& q) {
    StoreAddress address = q.address;
    std::optional<std::string> namespace_ = q.namespace_;
    // The keys are the constructor's: the child passes them to PyQueue as they are.
    const json::Field fields[] = {{"backend", true, &address.backend},
                                  {"db_path", true, &address.db_path},
                                  {"db_url", false, &address.db_url},
                                  {"schema", true, &address.schema},
                                  {"namespace", false, &namespace_}};
    return unwrap(json::write_object(fields));
}

}  // namespace kestro::py
