#pragma once
// The store calls of run_worker's start-up (the registration, the breakers' rows) come before its result
// loop looks at the signals. A store that is away (refusing connections through a restart or a failover,
// another process holding SQLite's write lock) holds each up to its own bound, a connection checkout's
// 30 s, and a signal handler (SIGTERM's request_shutdown(), Python's own Ctrl-C) runs only once the
// calling thread is back in the interpreter. So each such call runs on a thread of its own while the
// calling thread runs the pending signal handlers every CallBound::kLook; once a stop is asked (a
// request_shutdown() from a handler or any thread, pending ones included, a handler's exception such as
// a Ctrl-C's KeyboardInterrupt, a stop request a log handler raised) the call gives up
// (core/util/call_bound.hpp) and the start-up ends within the stop's bound.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/run_state.hpp"
#include "python/stop_request.hpp"

namespace kestro::py {

class StartUpCalls {
public:
    // A handler's exception is kept in `stop_requests`, to be raised by its owner.
    StartUpCalls(std::shared_ptr<RunState> run_state, StopRequestScope& stop_requests)
        : run_state_(std::move(run_state)), stop_requests_(stop_requests) {}
    StartUpCalls(const StartUpCalls&) = delete;
    StartUpCalls& operator=(const StartUpCalls&) = delete;

    // Runs `call` (store calls, no Python) as above and answers what it answered. Called with the
    // interpreter lock held.
    template <typename Call>
    std::invoke_result_t<Call&> run(Call&& call) {
        using Out = std::invoke_result_t<Call&>;
        if constexpr (std::is_void_v<Out>) {
            run_erased(call);
        } else {
            std::optional<Out> out;
            run_erased([&] { out.emplace(call()); });
            return std::move(*out);
        }
    }
    // Waits `wait` (a pause between tries) looking at the signals as run() does; false when a stop was
    // asked by its end.
    bool pause(std::chrono::milliseconds wait);
    // Whether a stop was asked since the start-up began (or was pending as it began).
    bool stop_asked();

private:
    void run_erased(const std::function<void()>& call);
    // With the interpreter lock held: runs the pending signal handlers and notes a stop asked.
    void look();

    std::shared_ptr<RunState> run_state_;
    StopRequestScope& stop_requests_;
    // The calls' CallBound flag.
    std::atomic<bool> give_up_{false};
};

}  // namespace kestro::py
