#include "python/lingering_work.hpp"

#include <pthread.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>

#include "core/scheduler/scheduler.hpp"
#include "core/util/deadline.hpp"
#include "core/util/log.hpp"

namespace kestro::py {

namespace pyb = pybind11;

// One thread for every row this process keeps. It lives from the first row handed over until the
// interpreter's exit, which stops it before finalization.
class RowKeeper {
public:
    // Never destroyed: work ending during the process's own exit may still wake it.
    static RowKeeper& instance() {
        static RowKeeper* keeper = new RowKeeper;
        return *keeper;
    }

    // False when the keeper cannot keep it (the interpreter is exiting, or no thread could start).
    bool keep(Storage storage, Registered registered, AttemptWorks works, bool marked) {
        for (const auto& work : works) work->kept_.store(true, std::memory_order_release);
        std::string failure;
        {
            // Not during a turn of store calls, which reads the entries without the mutex. Logged without
            // the locks: the log may wait for the interpreter lock, whose holders poke.
            std::lock_guard calls(calls_);
            std::lock_guard lock(mutex_);
            if (stopping_.load()) return false;
            if (!running_) {
                try {
                    thread_ = std::thread([this] { run(); });
                    running_ = true;
                } catch (const std::system_error& e) {
                    failure = e.what();
                }
            }
            if (failure.empty()) add(std::move(storage), std::move(registered), std::move(works), marked);
        }
        if (failure.empty()) return true;
        LOG_WARN(log::kPyWorker, "[kestro] could not start the thread that keeps a stopped worker's registry row: {}",
                 failure);
        return false;
    }

    Rejoined rejoin(const std::string& worker_id) {
        // Not during a turn of store calls: a row removed by a turn that began before must not land after
        // the new run registers it.
        std::lock_guard calls(calls_);
        std::lock_guard lock(mutex_);
        Rejoined out;
        std::erase_if(kept_, [&](const std::unique_ptr<Kept>& k) {
            if (k->registered.registration.worker_id != worker_id) return false;
            for (auto& work : k->works) {
                work->kept_.store(false, std::memory_order_release);
                if (!work->empty()) out.works.push_back(std::move(work));
            }
            out.earlier = std::move(k->registered);
            return true;
        });
        return out;
    }

private:
    struct Kept;

    // Under the mutex.
    void add(Storage storage, Registered registered, AttemptWorks works, bool marked) {
        const auto same = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) {
            return k->registered.registration.worker_id == registered.registration.worker_id;
        });
        if (same != kept_.end()) {
            // Two stops of one id (a run that rejoined and stopped again before the keeper's turn): the
            // later registration is the row's.
            std::move(works.begin(), works.end(), std::back_inserter((*same)->works));
            (*same)->registered = std::move(registered);
            (*same)->marked = marked;
        } else {
            kept_.push_back(std::make_unique<Kept>(Kept{std::move(storage), std::move(registered), std::move(works),
                                                        SteadyClock::now(), marked}));
        }
        poked_ = true;
        changed_.notify_all();
    }

public:
    void poke() {
        {
            std::lock_guard lock(mutex_);
            poked_ = true;
        }
        changed_.notify_all();
    }

    // The keeper's thread ends within `wait` (a store call in flight finishes), or is let go.
    void stop_within(std::chrono::milliseconds wait) {
        std::thread thread;
        bool ended;
        {
            std::unique_lock lock(mutex_);
            stopping_.store(true);
            changed_.notify_all();
            ended = ended_.wait_for(lock, wait, [&] { return !running_; });
            thread = std::move(thread_);
        }
        if (!thread.joinable()) return;
        if (ended) thread.join();
        else thread.detach();
    }

private:
    struct Kept {
        Storage storage;
        Registered registered;
        AttemptWorks works;
        SteadyClock::time_point stamp_at;
        bool marked = false;  // its status is "draining"
        bool warned = false;  // a failing store call was logged
    };

    static bool returned(const Kept& k) {
        return std::all_of(k.works.begin(), k.works.end(), [](const auto& w) { return w->empty(); });
    }

    void run() {
        pthread_setname_np(pthread_self(), "kestro-row-keep");
        for (;;) {
            std::unique_lock calls(calls_);
            std::unique_lock lock(mutex_);
            if (stopping_.load()) break;
            const auto now = SteadyClock::now();
            std::vector<Kept*> due;
            auto next = SteadyClock::time_point::max();
            for (const auto& k : kept_) {
                if (returned(*k) || k->stamp_at <= now) due.push_back(k.get());
                else next = std::min(next, k->stamp_at);
            }
            if (due.empty()) {
                calls.unlock();
                changed_.wait_until(lock, next, [&] { return poked_ || stopping_.load(); });
                poked_ = false;
                continue;
            }
            lock.unlock();
            // Entries leave kept_ only here or in a rejoin, which waits for `calls`.
            std::vector<Kept*> removed;
            for (Kept* k : due) {
                if (stopping_.load()) break;
                if (returned(*k) ? remove(*k) : !stamp(*k)) removed.push_back(k);
                k->stamp_at = SteadyClock::now() + scheduler::kHeartbeatPeriod;
            }
            lock.lock();
            std::erase_if(kept_, [&](const std::unique_ptr<Kept>& k) {
                return std::find(removed.begin(), removed.end(), k.get()) != removed.end();
            });
        }
        std::lock_guard lock(mutex_);
        running_ = false;
        ended_.notify_all();
    }

    // The first failure of an entry's store calls is logged; the entry stays, and is tried again at its
    // next turn (true: kept).
    bool warn_once(Kept& k, std::string_view what, const QueueError& error) {
        if (!std::exchange(k.warned, true))
            LOG_WARN(log::kPyWorker, "[kestro] {} of stopped worker {} failed (tried again every {}s): {}", what,
                     k.registered.registration.worker_id, scheduler::kHeartbeatPeriod.count(), error.message());
        return true;
    }

    // Stamps the entry's own registration (marked draining): false once another process's registration
    // holds the id, which is then that process's to stamp and remove, and the entry is let go.
    bool stamp(Kept& k) {
        const WorkerIdentity who = k.registered.identity();
        auto stamped = k.storage.stamp_worker_registration(who, k.marked ? std::nullopt : std::optional<bool>(true));
        if (!stamped) return warn_once(k, "the heartbeat", stamped.error());
        if (stamped->stamped) {
            k.marked = true;
            return true;
        }
        std::optional<WorkerRecord> holder = std::move(stamped->holder);
        if (!holder) {
            // Removed meanwhile (an operator, a reap while the process was held up): without it the job
            // its work still runs would be taken over at once. Written only into an empty place.
            LOG_WARN(log::kPyWorker, "[kestro] stopped worker {} was missing from the registry while work of its "
                     "attempts still runs; registering it again", who.worker_id);
            auto again = k.storage.register_worker_unless_held(k.registered.registration, k.registered.started_at,
                                                               std::numeric_limits<std::int64_t>::min(), std::nullopt);
            if (!again) return warn_once(k, "the registration", again.error());
            k.marked = false;
            if (!*again) {
                if (auto r = k.storage.stamp_worker_registration(who, true); r && r->stamped) k.marked = true;
                return true;
            }
            holder = std::move(*again);
        }
        LOG_WARN(log::kPyWorker, "[kestro] the registry row of stopped worker {} is another process's now (host {}, "
                 "pid {}): left to it; work of the stopped worker's attempts still runs in this process",
                 who.worker_id, holder->hostname.value_or("unknown"),
                 holder->pid ? std::to_string(*holder->pid) : std::string("unknown"));
        return false;
    }

    // True once the entry's row is gone, or is another registration's, which is left as it is.
    bool remove(Kept& k) {
        if (auto r = k.storage.unregister_worker_registration(k.registered.identity()); !r) {
            warn_once(k, "the deregistration", r.error());
            return false;
        }
        return true;
    }

    std::mutex calls_;  // held through a turn of store calls
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable ended_;
    std::vector<std::unique_ptr<Kept>> kept_;
    bool poked_ = false;
    bool running_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

AttemptWork::Held::Held(std::shared_ptr<AttemptWork> work, std::string job_id)
    : work_(std::move(work)), job_id_(std::move(job_id)) {
    work_->begin(job_id_);
}

AttemptWork::Held::~Held() { work_->end(job_id_); }

void AttemptWork::begin(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    ++running_[job_id];
}

void AttemptWork::end(const std::string& job_id) {
    bool emptied = false;
    {
        std::lock_guard lock(mutex_);
        auto it = running_.find(job_id);
        if (it == running_.end()) return;
        if (--it->second == 0) running_.erase(it);
        emptied = running_.empty();
    }
    if (emptied && kept_.load(std::memory_order_acquire)) RowKeeper::instance().poke();
}

bool AttemptWork::empty() const {
    std::lock_guard lock(mutex_);
    return running_.empty();
}

bool AttemptWork::holds(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    return running_.contains(job_id);
}

bool any_holds(const AttemptWorks& works, const std::string& job_id) {
    return std::any_of(works.begin(), works.end(), [&](const auto& w) { return w->holds(job_id); });
}

void leave_registry(const Storage& storage, const Registered& registered, AttemptWorks works) {
    Storage handle = storage.clone();
    const std::string& id = registered.registration.worker_id;
    std::erase_if(works, [](const auto& w) { return !w || w->empty(); });
    if (!works.empty()) {
        // Shown as draining, not active, in the worker listing from now on: it takes no job, it only keeps
        // its row. The keeper stamps it at once (the stop's waits since the last stamp may be long).
        const auto marked = handle.stamp_worker_registration(registered.identity(), true);
        if (!marked)
            LOG_WARN(log::kPyWorker, "[kestro] marking stopped worker {} draining failed: {}", id,
                     marked.error().message());
        if (marked && marked->holder) {
            LOG_WARN(log::kPyWorker, "[kestro] worker {} stopped while work of its attempts still runs in this "
                     "process, but its registry row is another process's now: left to it", id);
            return;
        }
        if (RowKeeper::instance().keep(handle.clone(), registered, std::move(works), marked && marked->stamped)) {
            LOG_INFO(log::kPyWorker, "[kestro] worker {} stopped while work of its attempts still runs in this "
                     "process; its registry row stays (draining) until that work has returned", id);
            return;
        }
    }
    if (auto r = handle.unregister_worker_registration(registered.identity()); !r)
        LOG_WARN(log::kPyWorker, "[kestro] worker deregistration failed: {}", r.error().message());
}

Rejoined rejoin_registry(const std::string& worker_id) { return RowKeeper::instance().rejoin(worker_id); }

void watch_keeper_exit() {
    static bool registered = false;  // the interpreter lock guards it
    if (registered) return;
    pyb::module_::import("atexit").attr("register")(pyb::cpp_function([] {
        // A store call in flight gets a moment; the rows are left as they are, to go stale.
        pyb::gil_scoped_release released;
        RowKeeper::instance().stop_within(std::chrono::seconds(2));
    }));
    registered = true;
}

}  // namespace kestro::py
