// begin_run / end_run / request_shutdown: the queue's shared worker run state.
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

MethodBlock<PyQueue> run_state_methods([](PyClass<PyQueue>& cls) {
    def_noargs(cls, "begin_run", "begin_run($self)\n--\n\nCount one live run_worker call.",
               [](PyQueue& q) { q.run_state->begin_run(); });
    def_noargs(cls, "end_run",
               "end_run($self)\n--\n\nRetire one run_worker call; the last one out clears a shutdown request.",
               [](PyQueue& q) { q.run_state->end_run(); });
    def_noargs(cls, "request_shutdown",
               "request_shutdown($self)\n--\n\nAsk the live runs to stop. The request holds until they have all "
               "finished.",
               [](PyQueue& q) {
                   // The live runs stop taking and starting jobs before this returns, waiting for no store
                   // call; released all the same, as a prefork frame being queued is waited for.
                   GilRelease released;
                   q.run_state->request_shutdown();
               });
});

}  // namespace
}  // namespace kestro::py
