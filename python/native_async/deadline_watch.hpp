#pragma once
// Stops the synchronous jobs of the native pool at their deadlines: a job's body, and the pickling of
// what it returned, which runs the job's own code too (a __reduce__). Python code cannot be ended from
// outside its thread, only interrupted: at the deadline the watch raises kestro.exceptions.
// TaskTimeoutError in the thread that runs the job (the interpreter's asynchronous exception for a
// thread), and raises it again every second while the job goes on, since code that swallows it (a
// catch-all, an event loop the task runs itself) would otherwise run on. The repeat goes only to a job
// that has left its handling of the time-out (exception_handling.hpp): the except clause or finally
// block the time-out opened is the job's cleanup, and runs to its end as a blocking call does. A thread
// blocked in one C call sees it only once that call returns. Whatever the job then returns, its outcome
// is the time-out.
//
// A coroutine function left unmarked runs on a loop of its own in the job's thread
// (kestro.async_support.unmarked), which attaches that loop to the run: the time-out
// is raised in the thread only while one of the loop's tasks runs its code (a coroutine that holds the
// loop), and otherwise reaches the main task on its loop as a cancel, at the `await` it waits in, so
// that nothing lands in the loop's own machinery and the coroutine's cleanup runs there within the
// attempt. Its work in the loop's default executor runs under the run's deadline in its own thread.
//
// No time-out lands in an event loop's own machinery (loop_machinery.hpp), where asyncio would lose a
// task's wakeup: a thread found there (a task's step scheduling the next, a gather's children waking one
// another) is looked at again at the interpreter's switch interval until a look finds it in a task's code,
// or in none (the loop between its callbacks: the cancel then goes to the main task on the loop).
//
// A job that runs an event loop of its own (asyncio.run inside a sync task) waits in that loop's select
// between its callbacks: the time-out is raised in the thread and the loop woken, so that it lands at the
// deadline rather than when the loop next wakes (it ends the loop, whose runner then cancels the tasks).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/model/job.hpp"
#include "core/util/deadline.hpp"

namespace kestro::py {

namespace pyb = pybind11;

// The log target of the native pool and its deadline watch.
inline constexpr std::string_view kPoolTarget = "_kestro::native_async::pool";

class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
public:
    DeadlineWatch() = default;
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;
    ~DeadlineWatch();

    // With the interpreter lock held, in the thread about to run `job`: watches that run until unwatch.
    // 0 (nothing watched) for a job without a deadline.
    std::uint64_t watch(const Job& job);
    // With the interpreter lock held, in the same thread, once the run has returned: true when its
    // deadline was enforced. A time-out raised too late to land is dropped here, before the thread runs
    // any other Python code, so it can never reach the thread's next job.
    bool unwatch(std::uint64_t token);
    // With the interpreter lock held, in the thread of a watched run: the run goes on as coroutines on
    // `loop`, `run` the object the loop's time-out step takes (kestro.async_support.unmarked); None for
    // both once the loop is closed. Nothing for a thread that runs no watched run.
    static void attach_loop(pyb::handle loop, pyb::handle run);
    // With the interpreter lock held, in the thread of a watched run: (deadline in Unix ms, time limit in
    // ms, job id, task name, whether its time-out was raised) of that run, for work it hands to other
    // threads; None in any other thread.
    static pyb::object current_run();

    // No further runs: the watch's thread ends once none is left.
    void close();
    // Closes, then waits until the thread has ended or the deadline passes: joined when it ended, let go
    // (it holds the watch) otherwise. True when it ended.
    bool join_until(Deadline deadline);

private:
    struct Watched {
        // The thread running the job, by its state, which lives as long as the run: its ident alone may name
        // a thread it is starting too (async_raise.hpp).
        PyThreadState* state = nullptr;
        SteadyClock::time_point next;  // when to raise (again)
        bool fired = false;      // its deadline came: its outcome is the time-out
        bool delivered = false;  // the time-out was raised (or held for a lock, or sent to its loop) once
        std::string job_id;
        std::string task_name;
        std::int64_t timeout_ms = 0;
        std::int64_t deadline_ms = 0;  // Unix ms
        // The loop an unmarked coroutine of the run goes on, and what its time-out step takes there, while
        // attached; touched with the interpreter lock held, and let go outside mutex_ (a last reference
        // may run Python code).
        pyb::object loop;
        pyb::object run;
    };

    void run();
    // Raises the time-out in the threads of `due`, those still running; false once the interpreter exits.
    bool raise_in(const std::vector<std::uint64_t>& due);

    std::mutex mutex_;
    std::condition_variable changed_;  // the thread's own wake-up
    std::condition_variable ended_;
    std::unordered_map<std::uint64_t, Watched> watched_;
    std::uint64_t last_token_ = 0;
    SteadyClock::time_point wake_at_ = SteadyClock::time_point::max();  // when the thread wakes next
    bool closed_ = false;
    bool running_ = false;  // the thread started and has not ended
    std::thread thread_;
};

}  // namespace kestro::py
