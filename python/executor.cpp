// Executor: a Python process offering its tasks to an external scheduler. Construction attaches
// (so a bad token or an unreachable scheduler raises before anything is built), builds the prefork
// pool, and starts the executor's threads; the methods wait for, stop and shut down the session.
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/util/log.hpp"
#include "core/worker/executor_shared.hpp"
#include "core/worker/prefork/pool.hpp"
#include "python/class_setup.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

constexpr std::string_view kExecutorTarget = "_kestro::executor";

// The handle lock; the handle is present from construction until shutdown takes it.
struct ExecutorState {
    // Held by wait() for its whole blocking call, but by shutdown() only long enough to take the
    // handle out, so the slow join never keeps the other methods waiting.
    std::mutex mutex;
    // Empty until construct_executor fills it as its last step, and empty again after shutdown;
    // the methods read an empty handle as a session that has ended.
    std::optional<worker::ExecutorHandle> handle;

    // Dropping the object lets the session run on, detached, until the scheduler ends it.
    ~ExecutorState() {
        // Destroying a std::thread that is still joinable calls std::terminate, hence the detach.
        // After shutdown() the handle is gone and there is nothing to do here.
        if (handle)
            for (auto& t : handle->threads)
                if (t.joinable()) t.detach();
    }
};

// The three strings are copied at construction, so the read-only properties need no lock and still
// answer after shutdown.
struct PyExecutor {
    BorrowFlag borrow;
    std::string scheduler_id;
    std::string executor_id;
    std::string peer;
    // Held by pointer because a mutex can be neither moved nor copied, while construct_executor
    // returns this struct by value.
    std::shared_ptr<ExecutorState> state;
};

// Never waits for the handle lock while holding the interpreter lock: a wait() on another thread
// takes the interpreter lock back before it gives the handle lock up.
std::unique_lock<std::mutex> lock_handle(ExecutorState& state) {
    // The uncontended case takes the lock without giving up the interpreter lock at all.
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock) {
        // Goes out of scope before the return, so the interpreter lock is taken back with the
        // handle lock already held. That cannot deadlock as long as every contender comes through
        // here and lets the interpreter lock go before it blocks.
        GilRelease released;
        lock.lock();
    }
    return lock;
}

constexpr const char* kExecutorDoc =
    "Executor(address, app_path, tasks, slots, token=None, executor_id=None)\n--\n\n"
    "A running attachment to a scheduler.\n\n"
    "Constructed already connected: the handshake happens in `__new__`, so a bad\n"
    "token or an unreachable scheduler raises here rather than after the pool has\n"
    "been built.";

constexpr const char* kIsRunningDoc =
    "is_running($self)\n--\n\nWhether the scheduler session is still open.";
constexpr const char* kWaitDoc =
    "wait($self, timeout_ms)\n--\n\n"
    "Block for at most timeout_ms milliseconds; return True once the session has\n"
    "ended, False when the timeout passed first.\n\n"
    "Call it in a loop: each return hands the interpreter lock back, which is the\n"
    "only moment a pending Python signal handler can run.";
constexpr const char* kStopDoc =
    "stop($self)\n--\n\n"
    "Ask the scheduler to stop sending work and finish what is in flight.\n\n"
    "Returns at once when the handle lock is free, which makes it safe on the\n"
    "signal-handling path (the handler runs on the main thread between `wait`\n"
    "calls). A caller on another thread can block for up to the current `wait`'s\n"
    "timeout_ms, since `wait` holds the lock across it.";
constexpr const char* kShutdownDoc =
    "shutdown($self)\n--\n\nDrain in-flight work, disconnect, and join. Idempotent.";

// The trailing 4 counts the required parameters: token and executor_id are read with opt and may
// be left out.
const ParameterList kExecutorConstructor{
    "Executor", "__new__", {"address", "app_path", "tasks", "slots", "token", "executor_id"}, 4};
const ParameterList kWait{"Executor", "wait", {"timeout_ms"}, 1};

PyExecutor construct_executor(const Frame& f) {
    auto address = f.get<std::string>(0);
    auto app_path = f.get<std::string>(1);
    auto tasks = f.get<std::vector<std::string>>(2);
    const auto slots = f.get<std::uint32_t>(3);
    auto token = f.opt<std::string>(4);
    auto executor_id = f.opt<std::string>(5);
    // Both checks come before attach, so a bad argument raises without opening a connection.
    if (slots == 0) raise_value_error("slots must be at least 1");
    if (tasks.empty()) raise_value_error("no tasks are registered on this app, so the executor would never be sent any work");

    auto config = worker::ExecutorConfig::make("python", "2.0.0");
    // Without an explicit id the one already in the config stays; the id in use is read back from
    // the connection below.
    if (executor_id) config.executor_id = std::move(*executor_id);
    config.tasks = std::move(tasks);
    config.slots = slots;
    config.token = std::move(token);
    config.capabilities = {std::string(protocol::CAP_STEPS)};

    PyExecutor out;
    // The handle stays empty until everything below has succeeded, so an exception on the way
    // leaves ~ExecutorState with no threads to detach.
    out.state = std::make_shared<ExecutorState>();
    // The interpreter lock is back by the time the result is tested, as raising a Python exception
    // needs it.
    auto connection = without_gil([&] { return worker::executor::attach(address, std::move(config)); });
    if (!connection) raise(PyExc_RuntimeError, connection.error());
    {
        GilRelease released;
        // This and the three copies below must come before start(), which is given the connection
        // by move. Steps are on only if the scheduler lists the same capability that was offered
        // in the config.
        const bool steps = std::ranges::find(connection->scheduler_capabilities, protocol::CAP_STEPS) !=
                           connection->scheduler_capabilities.end();
        out.scheduler_id = connection->scheduler_id;
        out.executor_id = connection->config.executor_id;
        out.peer = connection->peer;
        // No store to hand the children: the store is the scheduler's, across the wire.
        auto pool = std::make_shared<worker::prefork::PreforkPool>(slots, std::move(app_path),
                                                                   worker::prefork::ChildInheritance{}, steps);
        auto handle = worker::executor::start(std::move(*connection), pool);
        if (!steps)
            LOG_INFO(kExecutorTarget,
                     "[kestro] scheduler {} advertises no step store; durable steps on executor {} will be refused "
                     "rather than run un-memoized",
                     out.scheduler_id, out.executor_id);
        // The relays are set after start() because the shared session state they point to comes
        // from the handle it returns.
        pool->set_side_relay(handle.shared);
        pool->set_step_relay(handle.shared);
        out.state->handle.emplace(std::move(handle));
    }
    return out;
}

pyb::object add_executor_class(pyb::module_& module) {
    auto cls = make_class<PyExecutor>(module, "Executor", kExecutorDoc, ModuleName::Kestro);
    def_constructor(cls, kExecutorConstructor, construct_executor);
    def_noargs(cls, "is_running", kIsRunningDoc, [](PyExecutor& self) {
        // Can block for the rest of another thread's wait(), which holds the same lock.
        auto lock = lock_handle(*self.state);
        return self.state->handle && !self.state->handle->shared->stopped.load(std::memory_order_acquire);
    });
    def_method(cls, kWait, kWaitDoc, [](PyExecutor& self, const Frame& f) {
        const auto timeout_ms = f.get<std::uint64_t>(0);
        auto lock = lock_handle(*self.state);
        // After shutdown the answer is True at once, so a caller looping until True ends.
        if (!self.state->handle) return true;
        // Far beyond any real wait; keeps the nanosecond count in range.
        const auto capped = std::min<std::uint64_t>(timeout_ms, 9'000'000'000'000ULL);
        // Declared after the lock, so destroyed before it: the interpreter lock is retaken while
        // the handle lock is still held, the order lock_handle is built around.
        GilRelease released;
        return worker::executor::wait_until(*self.state->handle, std::chrono::milliseconds(capped));
    });
    def_noargs(cls, "stop", kStopDoc, [](PyExecutor& self) {
        auto lock = lock_handle(*self.state);
        if (!self.state->handle) return;
        // The handle stays in place, so wait() and is_running() can still follow the session to
        // its end.
        worker::executor::drain(*self.state->handle->shared);
        self.state->handle->pool->request_stop();
    });
    def_noargs(cls, "shutdown", kShutdownDoc, [](PyExecutor& self) {
        std::optional<worker::ExecutorHandle> handle;
        {
            auto lock = lock_handle(*self.state);
            // Whoever swaps the handle out owns the teardown. A second or concurrent call finds it
            // empty and returns at once, without waiting for the first one's join.
            handle.swap(self.state->handle);
        }
        if (!handle) return;
        // Lets other Python threads run while the drain and join block; the handle lock has been
        // released by now too.
        GilRelease released;
        worker::executor::drain(*handle->shared);
        handle->pool->request_stop();
        worker::executor::shutdown_and_join(std::move(*handle));
    });
    def_readonly(cls, "scheduler_id", "Identity the scheduler announced when it accepted this attach.",
                 [](const PyExecutor& self) { return self.scheduler_id; });
    def_readonly(cls, "executor_id", "Identity this executor attached under.",
                 [](const PyExecutor& self) { return self.executor_id; });
    def_readonly(cls, "peer", "Peer label of the scheduler connection.", [](const PyExecutor& self) { return self.peer; });
    return cls;
}

MemberRegistration executor_registration(Member::Executor, "Executor", add_executor_class);

}  // namespace
}  // namespace kestro::py
