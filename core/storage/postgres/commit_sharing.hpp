#pragma once
// Writes of one PostgreSQL store that share a commit: the worker's hot writes (the poll tick's take and
// the result loop's endings). With synchronous_commit on, every commit waits for the server's log to
// reach the disk, which is most of a small write's time. While one of these writes is under way, the
// others queue behind it; the first in line then runs every write that queued, one transaction and one
// commit for all, and takes in further ones that come while its transaction is still open. The first
// body runs as the transaction's own, each later one under a savepoint: a failed body leaves nothing
// behind and the others keep their work; when the first fails, the rest get a transaction of their own.
// Each caller returns only once the commit that holds its work is answered.
//
// Two writes known to come close together can be paired (expect_pair): whichever comes first waits,
// before it begins a transaction, for the other one to join it. The result loop pairs the endings of a
// batch with the poll tick's take that refills the slots they freed: one commit for both instead of
// two in a row. That pays only while commits wait long for the disk: the pool idles through the
// endings' writes then, where otherwise it would run the refill's jobs meanwhile.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/postgres/pg_connection.hpp"
#include "core/util/connection_pool.hpp"

namespace kestro::postgres {

class CommitSharing {
public:
    struct Turn {
        std::function<bool(PgConnection&)> run;  // the body; false when it failed (its caller has the error)
        std::function<void(QueueError)> fail;    // the body's work is lost: its caller gets `error`
        bool done = false;
    };
    using Checkout = std::function<Result<ConnectionPool<PgConnection>::Lease>()>;

    // Runs `turn` in a shared transaction on a connection from `checkout`, led by this thread or by the
    // one ahead of it in line. Only for bodies that hold no lock another thread's body could need: a
    // body may run on another caller's thread while its own caller waits. A shared write started inside
    // one on the same thread would wait for itself: it is refused.
    void write(Turn& turn, const Checkout& checkout);

    // The calling thread's next shared write and the next one from another thread are to share a
    // transaction: the first of them to come waits for the other, up to `bound` or until the pair is
    // called off. Replaces any pair still expected; returns the pair's ticket. Nothing (and no pair)
    // while the recent commits took less than `from_commit_wait` on average.
    std::optional<std::uint64_t> expect_pair(std::chrono::microseconds bound, std::chrono::microseconds from_commit_wait);
    // The pair `ticket` will not be completed (its other write is not coming): nobody waits for it any more.
    void call_off_pair(std::uint64_t ticket);

private:
    using Clock = std::chrono::steady_clock;
    struct Pair {
        std::uint64_t ticket = 0;
        std::thread::id announcer;
        Clock::time_point until;
        bool announcer_in = false;
        bool partner_in = false;
    };

    // Notes the arrival of the calling thread's write for an expected pair.
    void note_pair_arrival();
    // Before a turn leads a transaction alone: while it is half of an expected pair, waits for the other
    // half to queue behind it (or the pair to end). The pair ends once the turn leads.
    void await_pair(std::unique_lock<std::mutex>& lock);
    // Runs `group` (and whatever queues meanwhile) in as few transactions as its failures allow, and
    // answers every turn of it.
    void lead(std::vector<Turn*> group, const Checkout& checkout);
    // The turns that queued since the group was taken.
    std::vector<Turn*> take_waiting();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;  // a group is being written
    std::thread::id leader_;
    std::deque<Turn*> waiting_;
    std::optional<Pair> pair_;
    std::uint64_t tickets_ = 0;
    // How long a COMMIT of these writes took lately, in microseconds: a moving average.
    std::atomic<std::int64_t> commit_us_{0};
};

// Runs `f(connection)` (returning Result<T>) through `sharing`.
template <class F>
auto share_commit(CommitSharing& sharing, const CommitSharing::Checkout& checkout, F&& f)
    -> decltype(f(std::declval<PgConnection&>())) {
    using R = decltype(f(std::declval<PgConnection&>()));
    std::optional<R> out;
    CommitSharing::Turn turn{
        .run = [&](PgConnection& c) { return out.emplace(f(c)).has_value(); },
        .fail = [&](QueueError e) { out.emplace(std::unexpected(std::move(e))); },
    };
    sharing.write(turn, checkout);
    return std::move(*out);
}

}  // namespace kestro::postgres
