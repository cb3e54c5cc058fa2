#pragma once
// A fixed-size pool of database connections, generic over the connection type. Connections are opened
// up front; a checkout waits up to a timeout for a free one and replaces it when it has outlived its
// maximum lifetime. The connection returned last is handed out first: a connection that was just used
// has its caches warm (an SQLite connection drops its page cache whenever another connection wrote
// since its last read), so callers taking turns keep reusing the same few connections. A connection is tested before it is handed out only when its last use ended in an
// error or it sat idle for a while: a test on every checkout would cost a round trip per operation. A connection handed back
// in a state the pool cannot reuse (say, still inside a transaction) is closed and replaced.
//
// With `reserve_one`, one of the connections is kept for `checkout_reserved` (SQLite's writer: one
// connection whose page cache stays valid because no other connection of the store writes in
// between). A plain checkout takes it only when every other connection is out and no slot is free, so
// the pool still serves `max_size` callers at once; a slot freed by a discarded reserved connection is
// filled by a new reserved one.
//
// A failed connect backs the whole pool off: no connect starts before a delay that doubles with each
// failure in a row, and while it lasts only one connect at a time is in flight, so callers waiting
// through an outage neither hammer the server nor fill the log (one line when it starts, at most one
// a second while it lasts, one when it ends). A lasting failure (a refused login, a missing database
// or file) fails the call at once: waiting would not mend it.
//
// The pool is shared: every checkout holds a reference, so the pool outlives its last lease.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/model/queue_error.hpp"
#include "core/util/call_bound.hpp"
#include "core/util/connect_failure.hpp"
#include "core/util/log.hpp"

namespace kestro {

struct PoolOptions {
    std::uint32_t max_size = 8;
    std::chrono::milliseconds connection_timeout{30'000};  // checkout wait and initial fill
    std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
    bool test_on_checkout = true;
    // A connection idle at least this long is tested before its next use.
    std::chrono::milliseconds idle_test_after{5'000};
    // Keep one of the `max_size` connections for checkout_reserved().
    bool reserve_one = false;
    // Names the store in the pool's log lines ("postgres connection failed: ...").
    std::string name = "database";
    // Back-off after a failed connect: the first delay, doubled with each failure in a row up to the last.
    std::chrono::milliseconds retry_first{100};
    std::chrono::milliseconds retry_max{2'000};
    // While connects keep failing, at most one log line per this interval, or per the time the run had
    // lasted at the last line where that is longer (at most a minute).
    std::chrono::milliseconds failure_log_every{1'000};
};

// A round of last tries (a stopping worker's writes of what it owes the store, a store perhaps just back):
// while one is open on a thread, its checkouts open a connection at once rather than wait out the pool's
// back-off, until a connect begun in the round has failed; from then on they fail at once instead of
// waiting for the server. One connect a round, so rounds at a steady pace never hammer a refusing server.
class ConnectRound {
public:
    using Clock = std::chrono::steady_clock;
    ConnectRound() : since_(Clock::now()), outer_(current()) { current() = this; }
    ~ConnectRound() { current() = outer_; }
    ConnectRound(const ConnectRound&) = delete;
    ConnectRound& operator=(const ConnectRound&) = delete;

    // When this thread's round began, if one is open.
    static std::optional<Clock::time_point> since() {
        if (const ConnectRound* r = current()) return r->since_;
        return std::nullopt;
    }

private:
    static const ConnectRound*& current() {
        thread_local const ConnectRound* open = nullptr;
        return open;
    }
    Clock::time_point since_;
    const ConnectRound* outer_;
};

template <class Conn>
struct PoolHooks {
    // Opens one connection ready for use (customizer included), giving up at the deadline. The error's
    // text is kept as the pool's last connection error; a lasting one fails the caller at once.
    std::function<ConnectResult<Conn>(std::chrono::steady_clock::time_point deadline)> connect;
    // The test before a checkout; a connection that fails is replaced.
    std::function<bool(Conn&)> is_valid;
    // Whether a returned connection may be handed out again.
    std::function<bool(Conn&)> is_reusable;
    // Whether a returned connection must pass the test before its next use (its last call failed).
    // Without it every checkout tests.
    std::function<bool(Conn&)> is_suspect;
    // A sign, cheap and without a round trip, checked at every checkout, that the connection may have
    // been closed while it sat idle (a server's last words wait on its socket): it is then tested.
    std::function<bool(Conn&)> looks_closed;
};

template <class Conn>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<Conn>> {
    using Clock = std::chrono::steady_clock;

    struct Entry {
        Conn conn;
        Clock::time_point opened;
        Clock::time_point returned;
        bool suspect = false;
        bool reserved = false;
    };
    // Entries travel by pointer, so a checkout and its return never move the connection itself
    // (with its prepared-statement cache) in and out of the idle list.
    using EntryPtr = std::unique_ptr<Entry>;

    // The current run of failed connects (none while failures is 0).
    struct Outage {
        std::uint32_t failures = 0;
        Clock::time_point since{};     // the first failure of the run
        Clock::time_point retry_at{};  // no connect starts before this
        Clock::time_point logged{};    // the last line written about the run
        Clock::time_point failed{};    // the last failure
        std::uint32_t unlogged = 0;    // failures since that line
        bool probing = false;          // the one connect allowed during the run is in flight
    };

public:
    // A checked-out connection; returns to the pool when destroyed.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : pool_(std::move(other.pool_)), entry_(std::move(other.entry_)) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                release();
                pool_ = std::move(other.pool_);
                entry_ = std::move(other.entry_);
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }

        Conn& operator*() { return entry_->conn; }
        Conn* operator->() { return &entry_->conn; }

    private:
        friend class ConnectionPool;
        Lease(std::shared_ptr<ConnectionPool> pool, EntryPtr entry) : pool_(std::move(pool)), entry_(std::move(entry)) {}
        void release() {
            if (pool_ && entry_) pool_->give_back(std::move(entry_));
            entry_.reset();
            pool_.reset();
        }

        std::shared_ptr<ConnectionPool> pool_;
        EntryPtr entry_;
    };

    // Builds the pool and opens all max_size connections, retrying failed opens (with the back-off)
    // until the connection timeout; a fill that does not complete in time, or a lasting failure, is
    // QueueError::Pool with the last error.
    static Result<std::shared_ptr<ConnectionPool>> create(PoolOptions options, PoolHooks<Conn> hooks) {
        if (options.max_size == 0) return fail(QueueError::Pool{"pool size must be at least 1"});
        auto pool = std::shared_ptr<ConnectionPool>(new ConnectionPool(options, std::move(hooks)));
        const auto deadline = Clock::now() + options.connection_timeout;
        std::unique_lock lock(pool->mutex_);
        while (pool->open_ < options.max_size) {
            const auto now = Clock::now();
            if (!pool->may_connect(now)) {
                if (now >= deadline) return fail(QueueError::Pool{pool->last_error_});
                pool->available_.wait_until(lock, std::min(deadline, pool->backoff_wake(now)));
                continue;
            }
            auto conn = pool->connect_one(lock, deadline);
            if (!conn) {
                if (conn.error().lasting || Clock::now() >= deadline) return fail(QueueError::Pool{pool->last_error_});
                continue;
            }
            auto entry = std::make_unique<Entry>(Entry{std::move(*conn), Clock::now(), Clock::now()});
            if (options.reserve_one && !pool->reserved_open_) {
                entry->reserved = true;
                pool->reserved_open_ = true;
                pool->reserved_idle_ = std::move(entry);
            } else {
                pool->idle_.push_back(std::move(entry));
            }
            ++pool->open_;
        }
        return pool;
    }

    // The wait ends sooner at this thread's CallBound: its deadline, or its flag set meanwhile.
    Result<Lease> checkout() {
        const auto deadline = CallBound::deadline(Clock::now() + options_.connection_timeout);
        const auto round = ConnectRound::since();
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!idle_.empty()) {
                EntryPtr entry = std::move(idle_.back());
                idle_.pop_back();
                if (auto lease = hand_out(lock, std::move(entry))) return std::move(*lease);
                continue;
            }
            const auto now = Clock::now();
            const bool slot_free = open_ < options_.max_size;
            if (slot_free && (may_connect(now) || may_connect_in(round))) {
                auto lease = connect_into_slot(lock, deadline);
                if (!lease) return std::unexpected(std::move(lease).error());
                if (*lease) return std::move(**lease);
                continue;
            }
            // Every other connection is out (or no new one may be opened yet): borrow the reserved one
            // rather than wait.
            if (reserved_idle_) {
                if (auto lease = hand_out(lock, std::move(reserved_idle_))) return std::move(*lease);
                continue;
            }
            if (now >= deadline || (slot_free && round_failed(round))) return fail(QueueError::Pool{last_error_});
            if (CallBound::passed()) return fail(given_up());
            available_.wait_until(lock, CallBound::look_by(slot_free ? std::min(deadline, backoff_wake(now)) : deadline));
        }
    }

    // An idle connection if one is free right now (never the reserved one, never a new one): for work
    // in the background that would rather skip a turn than take a connection a caller waits for.
    std::optional<Lease> try_checkout() {
        std::unique_lock lock(mutex_);
        while (!idle_.empty()) {
            EntryPtr entry = std::move(idle_.back());
            idle_.pop_back();
            if (auto lease = hand_out(lock, std::move(entry))) return std::move(*lease);
        }
        return std::nullopt;
    }

    // The reserved connection (see `reserve_one`), waiting up to the connection timeout while a plain
    // checkout has borrowed it; one caller at a time, so callers that share it queue before this.
    Result<Lease> checkout_reserved() {
        if (!options_.reserve_one) return checkout();
        const auto deadline = CallBound::deadline(Clock::now() + options_.connection_timeout);
        const auto round = ConnectRound::since();
        std::unique_lock lock(mutex_);
        for (;;) {
            if (reserved_idle_) {
                if (auto lease = hand_out(lock, std::move(reserved_idle_))) return std::move(*lease);
                continue;
            }
            // Plain connections never take the last slot, so a missing reserved connection always
            // finds one free.
            const auto now = Clock::now();
            const bool slot_free = !reserved_open_ && open_ < options_.max_size;
            if (slot_free && (may_connect(now) || may_connect_in(round))) {
                auto lease = connect_into_slot(lock, deadline);
                if (!lease) return std::unexpected(std::move(lease).error());
                if (*lease) return std::move(**lease);
                continue;
            }
            if (now >= deadline || (slot_free && round_failed(round))) return fail(QueueError::Pool{last_error_});
            if (CallBound::passed()) return fail(given_up());
            ++reserved_waiters_;
            reserved_free_.wait_until(lock, CallBound::look_by(slot_free ? std::min(deadline, backoff_wake(now)) : deadline));
            --reserved_waiters_;
        }
    }

    // Connections currently open (idle or checked out), and idle.
    std::uint32_t open_count() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    std::size_t idle_count() const {
        std::lock_guard lock(mutex_);
        return idle_.size() + (reserved_idle_ ? 1 : 0);
    }

private:
    // A checkout given up at its thread's CallBound, with the last connect error when there is one.
    QueueError given_up() const {
        return QueueError::Pool{last_error_.empty() ? std::string("no connection free; the call was given up (its worker "
                                                                  "is stopping)")
                                                    : last_error_};
    }

    // The database's own words for a storage error; the full message for anything else.
    static std::string error_text(const QueueError& e) {
        if (const auto* s = e.get<QueueError::Storage>()) return s->message;
        return e.message();
    }

    ConnectionPool(PoolOptions options, PoolHooks<Conn> hooks) : options_(options), hooks_(std::move(hooks)) {}

    bool needs_test(Entry& entry, Clock::time_point now) const {
        if (!options_.test_on_checkout || !hooks_.is_valid) return false;
        return !hooks_.is_suspect || entry.suspect || now - entry.returned >= options_.idle_test_after ||
               (hooks_.looks_closed && hooks_.looks_closed(entry.conn));
    }

    // Entered under `lock`: hands `entry` out (the lock released) when it is fresh and passes its
    // test; otherwise closes it, freeing its slot, and answers nothing with the lock held again.
    std::optional<Lease> hand_out(std::unique_lock<std::mutex>& lock, EntryPtr entry) {
        lock.unlock();
        const auto now = Clock::now();
        const bool expired = now - entry->opened >= options_.max_lifetime;
        if (!expired && (!needs_test(*entry, now) || hooks_.is_valid(entry->conn)))
            return Lease(this->shared_from_this(), std::move(entry));
        discard(std::move(entry));
        lock.lock();
        return std::nullopt;
    }

    // Whether a connect may start now: always while connects succeed; during a run of failures only
    // once the back-off has passed, and only one at a time.
    bool may_connect(Clock::time_point now) const {
        return outage_.failures == 0 || (!outage_.probing && now >= outage_.retry_at);
    }

    // In a round of last tries (ConnectRound): a connect may start now, the back-off regardless, unless one
    // is in flight or one begun in the round failed.
    bool may_connect_in(std::optional<Clock::time_point> round) const {
        return round && !outage_.probing && !round_failed(round);
    }
    bool round_failed(std::optional<Clock::time_point> round) const {
        return round && outage_.failures > 0 && !outage_.probing && outage_.failed >= *round;
    }

    // When a caller held back by `may_connect` looks again: at the end of the back-off, or, while
    // another caller's connect is in flight, after a short while.
    Clock::time_point backoff_wake(Clock::time_point now) const {
        return outage_.probing ? now + options_.retry_first : std::max(now, outage_.retry_at);
    }

    // Entered under `lock`: opens one connection outside the lock and records the outcome in the
    // back-off (logging, too, outside the lock). The lock is held again on return.
    ConnectResult<Conn> connect_one(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
        const bool probe = outage_.failures > 0;
        if (probe) outage_.probing = true;
        lock.unlock();
        auto conn = hooks_.connect(deadline);
        const auto now = Clock::now();
        lock.lock();
        if (probe) outage_.probing = false;
        // A connect its caller gave up (CallBound) says nothing of the server: no back-off, no line.
        std::string line = conn                  ? note_success(now)
                           : CallBound::passed() ? std::string()
                                                 : note_failure(conn.error(), now);
        if (!line.empty()) {
            lock.unlock();
            LOG_WARN(log::kStorage, "{}", line);
            lock.lock();
        }
        return conn;
    }

    // Under the lock. The line to log when this success ends a run of failures.
    std::string note_success(Clock::time_point now) {
        if (outage_.failures == 0) return {};
        std::string line = fmt::format("{} connection restored after {} failed attempt{} over {:.1f}s", options_.name,
                                       outage_.failures, outage_.failures == 1 ? "" : "s",
                                       std::chrono::duration<double>(now - outage_.since).count());
        outage_ = Outage{};
        // Callers held back by the back-off may connect again.
        available_.notify_all();
        reserved_free_.notify_all();
        return line;
    }

    // Under the lock: backs off further, and answers the line to log, if one is due. Nobody is woken:
    // the other callers wait out the back-off.
    std::string note_failure(const ConnectFailure& failure, Clock::time_point now) {
        last_error_ = error_text(failure.error);
        outage_.failed = now;
        if (outage_.failures++ == 0) outage_.since = now;
        const auto shift = std::min<std::uint32_t>(outage_.failures - 1, 16);
        outage_.retry_at = now + std::min<std::chrono::milliseconds>(options_.retry_max, options_.retry_first * (1LL << shift));
        ++outage_.unlogged;
        // The gap between lines grows with the run (as long as it had lasted at the last line), so a long
        // outage writes a line a minute at most.
        const auto gap = std::clamp<Clock::duration>(outage_.logged - outage_.since, options_.failure_log_every,
                                                     std::chrono::minutes(1));
        if (outage_.failures > 1 && now - outage_.logged < gap) return {};
        std::string line = outage_.failures == 1
                               ? fmt::format("{} connection failed: {}", options_.name, last_error_)
                               : fmt::format("{} connection failed: {} ({} attempts failed over {:.1f}s, {} since the "
                                             "last report)",
                                             options_.name, last_error_, outage_.failures,
                                             std::chrono::duration<double>(now - outage_.since).count(),
                                             outage_.unlogged);
        outage_.logged = now;
        outage_.unlogged = 0;
        return line;
    }

    // Entered under `lock`, with a free slot that may be connected: opens a connection into it (the
    // reserved one when that is missing) and hands it out, the lock released. Nothing when the open
    // failed and time is left to try again, the pool error when not or when the failure is lasting;
    // the lock is held again in both cases.
    Result<std::optional<Lease>> connect_into_slot(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
        ++open_;  // hold the slot while connecting outside the lock
        const bool reserved = options_.reserve_one && !reserved_open_;
        if (reserved) reserved_open_ = true;
        auto conn = connect_one(lock, deadline);
        if (conn) {
            lock.unlock();
            auto entry = std::make_unique<Entry>(Entry{std::move(*conn), Clock::now(), Clock::now()});
            entry->reserved = reserved;
            return std::optional<Lease>(Lease(this->shared_from_this(), std::move(entry)));
        }
        --open_;
        if (reserved) reserved_open_ = false;
        // A waiter may take the slot; it finds the back-off and waits it out.
        notify_slot_freed();
        if (conn.error().lasting || Clock::now() >= deadline) return fail(QueueError::Pool{last_error_});
        if (CallBound::passed()) return fail(given_up());
        return std::optional<Lease>{};
    }

    void give_back(EntryPtr entry) {
        if (hooks_.is_reusable && !hooks_.is_reusable(entry->conn)) {
            discard(std::move(entry));
            return;
        }
        entry->suspect = hooks_.is_suspect && hooks_.is_suspect(entry->conn);
        entry->returned = Clock::now();
        std::lock_guard lock(mutex_);
        if (entry->reserved) {
            reserved_idle_ = std::move(entry);
            // Its own callers first; a plain waiter may borrow it when none waits.
            if (reserved_waiters_ > 0) reserved_free_.notify_one();
            else available_.notify_one();
            return;
        }
        idle_.push_back(std::move(entry));
        available_.notify_one();
    }

    // Closes the connection (outside the lock) and frees its slot for a replacement.
    void discard(EntryPtr entry) {
        const bool reserved = entry->reserved;
        entry.reset();
        std::lock_guard lock(mutex_);
        --open_;
        if (reserved) reserved_open_ = false;
        notify_slot_freed();
    }

    // A free slot serves a plain waiter and, when the reserved connection is the one missing, its caller.
    void notify_slot_freed() {
        available_.notify_one();
        if (!reserved_open_) reserved_free_.notify_all();
    }

    const PoolOptions options_;
    PoolHooks<Conn> hooks_;
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::condition_variable reserved_free_;
    std::deque<EntryPtr> idle_;  // most recently returned last; never the reserved connection
    EntryPtr reserved_idle_;     // the reserved connection while nobody holds it
    bool reserved_open_ = false;  // the reserved connection exists (idle, out, or being connected)
    std::uint32_t reserved_waiters_ = 0;
    std::uint32_t open_ = 0;  // idle plus checked out plus slots being connected
    std::string last_error_;
    Outage outage_;
};

}  // namespace kestro
