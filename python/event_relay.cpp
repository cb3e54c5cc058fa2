#include "python/event_relay.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/util/log.hpp"
#include "python/interpreter_exit.hpp"
#include "python/py_worker_run.hpp"
#include "python/stop_request.hpp"

namespace kestro::py {
namespace {

// How often a stop waiting for the listeners looks for a pending signal.
constexpr auto kRelaySignalTurn = std::chrono::milliseconds(100);
// A backlog this long, and each doubling of it, is logged: the queue has no bound, as outcomes must
// never wait for a listener, so a listener that stays behind shows in the log before it shows in memory.
constexpr std::size_t kRelayBacklogWarning = 10'000;

}  // namespace

// The mutex is never held while the interpreter lock is waited for: the thread takes the lock with the
// mutex let go, and the result loop takes the mutex, with or without the lock, for short steps only.
struct EventRelay::Shared {
    std::mutex mutex;
    std::condition_variable wake;   // the thread: events queued, a finish, a let-go
    std::condition_variable ended;  // the finishing loop: the thread is at its end
    std::deque<ResultOutcome> queue;
    bool in_hand = false;  // an event taken off the queue and not yet raised to its end
    bool closing = false;  // no more events are coming: end once the queue is empty
    bool let_go = false;   // nobody waits any more: raise nothing further and end
    bool at_end = false;
    std::size_t warn_at = kRelayBacklogWarning;
    // A stop request a listener raised, for the result loop to raise. Only set while the relay is not let
    // go, and emptied by its owner (with the interpreter lock) before the thread can be the last owner.
    std::optional<pyb::error_already_set> handed;
};

namespace {

// Raises one event, the interpreter lock held inside an open section, and hands over a stop request its
// listeners or hooks raised.
void raise_one(EventRelay::Shared& shared, StopRequestScope& requests, const ResultOutcome& outcome) {
    InterpreterSection section;
    if (!section) return;  // the interpreter is exiting: the event goes with it
    pyb::gil_scoped_acquire gil;
    try {
        worker_events::dispatch_result_events(outcome);
    } catch (const std::exception& e) {
        // Nothing else may end the thread: the events after this one still go out.
        LOG_ERROR(log::kPyWorker, "[kestro] event dispatch error: {}", e.what());
    }
    try {
        requests.raise_kept();
    } catch (pyb::error_already_set& e) {
        std::lock_guard lock(shared.mutex);
        // Past the first, or once the call has returned, it is dropped here (the interpreter lock is held).
        if (!shared.let_go && !shared.handed) shared.handed.emplace(std::move(e));
    }
}

void serve(const std::shared_ptr<EventRelay::Shared>& shared) {
    pthread_setname_np(pthread_self(), "kestro-events");  // at most 15 characters
    bool has_state = false;
    if (InterpreterSection section; section) {
        // One thread state for the thread's life rather than one per event.
        pyb::gil_scoped_acquire gil;
        gil.inc_ref();
        has_state = true;
    }
    // Keeps what a listener raises to stop (see stop_request.hpp) on this thread, for the hand-over.
    StopRequestScope requests;
    for (;;) {
        std::optional<ResultOutcome> next;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->let_go || shared->closing || !shared->queue.empty(); });
            if (shared->let_go || shared->queue.empty()) break;
            next = std::move(shared->queue.front());
            shared->queue.pop_front();
            shared->in_hand = true;
        }
        raise_one(*shared, requests, *next);
        std::lock_guard lock(shared->mutex);
        shared->in_hand = false;
    }
    if (InterpreterSection section; section && has_state) {
        pyb::gil_scoped_acquire gil;
        gil.dec_ref();
    }  // else the state goes with the interpreter
    {
        std::lock_guard lock(shared->mutex);
        shared->at_end = true;
    }
    shared->ended.notify_all();
}

}  // namespace

EventRelay::EventRelay() : shared_(std::make_shared<Shared>()) {
    watch_interpreter_exit();
    thread_ = std::thread([shared = shared_] { serve(shared); });
}

EventRelay::~EventRelay() {
    if (thread_.joinable()) let_go("the worker stopped");
    std::optional<pyb::error_already_set> handed;
    std::lock_guard lock(shared_->mutex);
    handed.swap(shared_->handed);
}

void EventRelay::send(std::vector<ResultOutcome> events) {
    if (events.empty()) return;
    std::size_t backlog = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->let_go) return;
        for (auto& event : events) shared_->queue.push_back(std::move(event));
        if (shared_->queue.size() >= shared_->warn_at) {
            backlog = shared_->queue.size();
            shared_->warn_at *= 2;
        }
    }
    shared_->wake.notify_one();
    if (backlog)
        LOG_WARN(log::kPyWorker,
                 "[kestro] event listeners are {} events behind the worker: one of them is slow or blocked", backlog);
}

void EventRelay::raise_handed() {
    std::optional<pyb::error_already_set> handed;
    {
        std::lock_guard lock(shared_->mutex);
        handed.swap(shared_->handed);
    }
    if (handed) {
        pyb::error_already_set request = std::move(*handed);
        handed.reset();
        throw request;
    }
}

void EventRelay::finish(std::chrono::milliseconds within) {
    wait_for_end(deadline_after(within), "the drain timeout passed");
}

void EventRelay::finish_within(Deadline deadline) { wait_for_end(deadline, "the interrupted stop's grace passed"); }

void EventRelay::drop(const char* why) {
    if (thread_.joinable()) let_go(why);
}

void EventRelay::wait_for_end(Deadline deadline, const char* why) {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->wake.notify_one();
    for (;;) {
        bool at_end;
        {
            GilRelease released;
            std::unique_lock lock(shared_->mutex);
            const auto turn = std::min(deadline, deadline_after(kRelaySignalTurn));
            at_end = wait_until_deadline(shared_->ended, lock, turn, [&] { return shared_->at_end; });
        }
        if (at_end) {
            GilRelease released;
            thread_.join();
            return;
        }
        if (SteadyClock::now() >= deadline) return let_go(why);
        if (PyErr_CheckSignals() != 0) {
            pyb::error_already_set interrupt;
            let_go("the wait was interrupted");
            throw interrupt;
        }
    }
}

void EventRelay::let_go(const char* why) {
    std::size_t dropped;
    bool busy;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->let_go = true;
        dropped = shared_->queue.size();
        busy = shared_->in_hand;
        shared_->queue.clear();
    }
    shared_->wake.notify_one();
    thread_.detach();
    if (busy || dropped)
        LOG_WARN(log::kPyWorker,
                 "[kestro] stopped waiting for the event listeners ({}): {} event(s) not raised{}", why, dropped,
                 busy ? ", and a listener or hook still running" : "");
}

}  // namespace kestro::py
