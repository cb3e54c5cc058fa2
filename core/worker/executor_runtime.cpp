// Starting the attached executor, its runtime and heartbeat threads, the frame primitives, and the
// ways it stops: drain, wait and the final shutdown.
#include <pthread.h>

#include <fmt/format.h>

#include "core/protocol/frame_codec.hpp"
#include "core/util/log.hpp"
#include "core/worker/executor_shared.hpp"

namespace kestro::worker {

namespace {

// An attached executor is built here from one shared state, two channels and four threads, and
// taken down again in a fixed order. drain stops admissions and puts the free slots at 0, the pool
// is asked to stop, the results thread gets a limited time to report, and then the socket is shut
// down and the threads are joined or detached. Outgoing frames pass through write_frame, those
// about a job by way of send_job_frame, which adds the lease. Loops that watch a flag sleep at
// most this long at a time, so they notice a change within about 20 ms.
constexpr auto kSlice = std::chrono::milliseconds(20);

// A body that throws ends its thread "abnormally": recorded for the shutdown's join, never a terminate.
template <class Body>
std::thread spawn(const char* name, std::shared_ptr<std::atomic<bool>> panicked, Body body) {
    return std::thread([name, panicked = std::move(panicked), body = std::move(body)]() mutable {
        // Linux allows 15 characters plus the terminator and rejects longer names outright, so the
        // name is cut: kestro-executor-runtime is set as kestro-executor.
        pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
        try {
            body();
        } catch (...) {
            panicked->store(true, std::memory_order_release);
        }
    });
}

void recompute_free_slots(ExecutorShared& shared) {
    if (shared.draining.load(std::memory_order_acquire)) return;  // 0 and frozen once draining
    const auto in_flight = shared.in_flight.load();
    // More jobs can be in flight than there are slots, because admitted jobs also wait in the
    // channel. With 4 slots, 3 in flight gives 1 free and 6 gives 0; the bare unsigned subtraction
    // would wrap to a huge number.
    shared.free_slots.store(in_flight > shared.slots ? 0 : shared.slots - in_flight);
}

}  // namespace

ExecutorShared::ExecutorShared(AttachControl control, UniqueFd writer_fd, const ExecutorConfig& config,
                               bool side_channel_offered, bool steps_offered, ChannelSender<Job> dispatch_sender)
    : executor_id(config.executor_id),
      step_ack_timeout(config.step_ack_timeout),
      link(std::move(control)),
      writer(std::move(writer_fd)),
      dispatch(std::move(dispatch_sender)),
      task_logs(static_cast<std::size_t>(std::max<std::uint64_t>(config.task_log_capacity, 1))),
      slots(config.slots),
      free_slots(config.slots),
      side_channel(side_channel_offered),
      offers_steps(steps_offered) {}

namespace executor {

ExecutorHandle start(AttachConnection connection, std::shared_ptr<scheduler::ExecutorPool> pool) {
    const bool side_channel = has_side_channel_capability(connection.scheduler_capabilities);
    const bool steps = std::ranges::find(connection.scheduler_capabilities, protocol::CAP_STEPS) !=
                       connection.scheduler_capabilities.end();
    const std::size_t n = connection.config.slots == 0 ? 1 : connection.config.slots;
    // Room for twice the slots lets jobs queue behind the running ones: with 4 slots the channel
    // holds 8, and a job offered while it is full is refused as saturated.
    auto [dispatch_tx, dispatch_rx] = Channel<Job>::open(2 * n);
    auto [result_tx, result_rx] = Channel<JobResult>::open(2 * n);

    auto shared = std::make_shared<ExecutorShared>(std::move(connection.control), std::move(connection.writer),
                                                   connection.config, side_channel, steps, std::move(dispatch_tx));
    ExecutorHandle handle;
    handle.shutdown_budget = connection.config.shutdown_budget;
    handle.shared = shared;
    handle.pool = pool;
    // One flag per thread, in the order the threads are added below, since shutdown_and_join pairs
    // them by index. They are shared so that a detached thread can still set its flag after the
    // handle is gone.
    for (int i = 0; i < 4; ++i) handle.panicked.push_back(std::make_shared<std::atomic<bool>>(false));

    handle.threads.push_back(spawn("kestro-executor-runtime", handle.panicked[0],
                                   [pool, rx = std::move(dispatch_rx), tx = std::move(result_tx)]() mutable {
                                       // The pool's task runs here until the pool has stopped; the channel
                                       // ends go with this frame, so later admissions see a closed channel
                                       // and the results thread sees the last sender leave.
                                       auto dispatch = std::move(rx);
                                       auto results = std::move(tx);
                                       auto task = pool->start(std::move(dispatch), std::move(results));
                                       task();
                                   }));
    handle.threads.push_back(spawn("kestro-executor-results", handle.panicked[1],
                                   [shared, rx = std::move(result_rx)]() mutable { results_loop(std::move(rx), shared); }));
    handle.threads.push_back(spawn("kestro-executor-heartbeat", handle.panicked[2],
                                   [shared, interval = connection.config.heartbeat_interval] { heartbeat_loop(shared, interval); }));
    handle.threads.push_back(spawn("kestro-executor-reader", handle.panicked[3],
                                   [shared, pool, reader = std::move(connection.reader)]() mutable {
                                       reader_loop(std::move(reader), shared, pool);
                                   }));
    return handle;
}

// Waits a full interval before its first frame. It ends silently once draining is set, because
// drain sends the closing heartbeat with 0 slots itself.
void heartbeat_loop(const std::shared_ptr<ExecutorShared>& shared, std::chrono::nanoseconds interval) {
    while (true) {
        const auto deadline = std::chrono::steady_clock::now() + interval;
        while (true) {
            if (shared->draining.load(std::memory_order_acquire)) return;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) break;
            // Sleeping in slices keeps a long interval from delaying the exit: an interval of 50
            // ms sleeps about 20, 20 and 10 ms, looking at the draining flag before each.
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kSlice, left));
        }
        if (!write_frame(*shared, protocol::executor::Heartbeat{shared->free_slots.load()}, {})) return;
    }
}

bool write_frame(ExecutorShared& shared, const protocol::ExecutorMessage& message, const Bytes& payload) {
    protocol::ProtocolResult<void> written;
    {
        // The heartbeat, results, reader and step-committing threads write to the same socket.
        // Without the lock held for header and payload together, their bytes could mix and the
        // scheduler would lose the frame boundaries.
        std::lock_guard lock(shared.writer_mutex);
        written = protocol::write_executor_frame_header(shared.writer.get(), message, payload);
    }
    if (!written) {
        LOG_WARN(log::kExecutor, "[kestro] executor {} failed to send a frame: {}", shared.executor_id,
                 written.error().message());
        return false;
    }
    return true;
}

bool send_job_frame(ExecutorShared& shared, const std::string& job_id, protocol::ExecutorMessage message,
                    const Bytes& payload) {
    std::optional<std::string> lease;
    {
        std::lock_guard lock(shared.lease_mutex);
        // Copied out so that lease_mutex is released before writer_mutex is taken; a slow socket
        // write then does not block admission or forget_job.
        if (auto it = shared.leases.find(job_id); it != shared.leases.end()) lease = it->second;
    }
    std::visit(
        [&](auto& m) {
            // Decided at compile time for each message type: those with a lease field get it
            // overwritten, with an empty one when none is stored, and the rest pass unchanged.
            if constexpr (requires { m.lease; }) m.lease = lease;
        },
        message);
    return write_frame(shared, message, payload);
}

// Call it after the job's last frame, since later frames would go out without a lease. The mutexes
// are taken one after another and not nested, so there is no lock order to keep, and an unknown id
// is harmless.
void forget_job(ExecutorShared& shared, const std::string& job_id) {
    {
        std::lock_guard lock(shared.middleware_mutex);
        shared.middleware.erase(job_id);
    }
    {
        std::lock_guard lock(shared.steps_mutex);
        shared.steps.erase(job_id);
    }
    std::lock_guard lock(shared.lease_mutex);
    shared.leases.erase(job_id);
}

void release_in_flight(ExecutorShared& shared) {
    auto current = shared.in_flight.load();
    // A failed exchange reloads current, so the test against 0 is made again on the fresh value.
    // If two threads release from 2, one stores 1, the other fails, sees 1 and stores 0; at 0 the
    // loop ends without wrapping.
    while (current > 0 && !shared.in_flight.compare_exchange_weak(current, current - 1)) {
    }
    recompute_free_slots(shared);
}

void drain(ExecutorShared& shared) {
    // The reader and shutdown_and_join can both get here; the exchange lets one of them do the
    // work. The flag is raised before the slots are zeroed so that later recomputations leave the
    // 0 alone.
    if (shared.draining.exchange(true)) return;
    shared.free_slots.store(0);
    std::optional<ChannelSender<Job>> sender;
    {
        std::lock_guard lock(shared.dispatch_mutex);
        // Emptying the optional makes admit refuse further jobs. The sender itself is destroyed
        // after the lock is released.
        sender.swap(shared.dispatch);
    }
    sender.reset();
    // Set before the frame is written, so wait_until can return even if the socket is slow.
    shared.stopped.store(true, std::memory_order_release);
    // The result is ignored on purpose: when the link has already ended there is no one left to
    // tell, and draining goes on regardless.
    write_frame(shared, protocol::executor::Heartbeat{0}, {});
    LOG_INFO(log::kExecutor, "[kestro] executor {} draining; no further jobs will be accepted", shared.executor_id);
}

// True means that draining has begun or the reader has ended, not that running jobs are finished.
// The flag is read before the deadline, so a timeout of zero still reports an executor that has
// already stopped.
bool wait_until(const ExecutorHandle& handle, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (handle.shared->stopped.load(std::memory_order_acquire)) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kSlice, left));
    }
}

void shutdown_and_join(ExecutorHandle handle) {
    auto& shared = *handle.shared;
    drain(shared);
    handle.pool->request_stop();
    const auto deadline = std::chrono::steady_clock::now() + handle.shutdown_budget;
    // Gives running jobs the chance to finish and report while the socket is still open; the loop
    // ends early once the results thread is done.
    while (!shared.results_done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kSlice);
    if (const auto left = shared.in_flight.load(); left != 0)
        LOG_WARN(log::kExecutor,
                 "[kestro] executor {} did not drain {} job(s) within the shutdown budget; disconnecting \u2014 they "
                 "will be reaped",
                 shared.executor_id, left);
    // Must come before the joins: the reader may be blocked reading the socket, and shutting it
    // down is what wakes it.
    shared.link.shutdown();
    // If the results thread has not finished, a job may still be running, and a join could then
    // block far beyond the budget.
    if (shared.results_done.load(std::memory_order_acquire)) {
        for (std::size_t i = 0; i < handle.threads.size(); ++i) {
            handle.threads[i].join();
            // Read after the join, when the thread can no longer change the flag.
            if (handle.panicked[i]->load(std::memory_order_acquire))
                LOG_ERROR(log::kExecutor, "[kestro] an executor thread panicked during shutdown of {}", shared.executor_id);
        }
    } else {
        // They end on their own as the channels and the socket close; each holds what it uses.
        for (auto& t : handle.threads) t.detach();
    }
    LOG_INFO(log::kExecutor, "[kestro] executor {} detached", shared.executor_id);
}

std::string format_duration(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    const auto render = [](long long value, long long unit, std::string_view suffix) {
        std::string text = std::to_string(value / unit);
        if (const auto rest = value % unit; rest != 0) {
            std::string fraction = std::to_string(rest);
            // Restores the leading zeros lost in to_string. For 1,050,000,000 ns the rest is
            // 50000000, 8 digits where a second has 9 decimal places, so one zero is added and the
            // trimmed result is 1.05s, not 1.5s.
            fraction.insert(0, std::to_string(unit).size() - 1 - fraction.size(), '0');
            while (fraction.back() == '0') fraction.pop_back();
            text += "." + fraction;
        }
        return text + std::string(suffix);
    };
    if (ns >= 1'000'000'000) return render(ns, 1'000'000'000, "s");
    if (ns >= 1'000'000) return render(ns, 1'000'000, "ms");
    if (ns >= 1'000) return render(ns, 1'000, "\u00b5s");
    // Zero and negative durations end up here too, so 0 gives 0ns.
    return std::to_string(ns) + "ns";
}

}  // namespace executor

}  // namespace kestro::worker
