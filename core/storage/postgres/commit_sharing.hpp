#pragma once
// Writes of one PostgreSQL store that share a commit: the worker's hot writes (the poll tick's take and
// the result loop's endings). With synchronous_commit on, every commit waits for the server's log to
// reach the disk, which is most of a small write's time. While one of these writes is under way, the
// others queue behind it; the first in line then runs every write that queued, one transaction and one
// commit for all, and takes in further ones that come while its transaction is still open. The first
// body runs as the transaction's own, each later one under a savepoint: a failed body leaves nothing
// behind and the others keep their work; when the first fails, the rest get a transaction of their own.
// Each caller returns only once the commit that holds its work is answered.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/storage_shared_write.hpp"
#include "core/util/connection_pool.hpp"

namespace kestro::postgres {

class CommitSharing {
public:
    using Turn = SharedTurn<PgConnection>;
    using Checkout = std::function<Result<ConnectionPool<PgConnection>::Lease>()>;

    // Runs `turn` in a shared transaction on a connection from `checkout`, led by this thread or by the
    // one ahead of it in line. Only for bodies that hold no lock another thread's body could need: a
    // body may run on another caller's thread while its own caller waits. A shared write started inside
    // one on the same thread would wait for itself: it is refused.
    void write(Turn& turn, const Checkout& checkout);

private:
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
};

// Runs `f(connection)` (returning Result<T>) through `sharing`.
template <class F>
auto share_commit(CommitSharing& sharing, const CommitSharing::Checkout& checkout, F&& f)
    -> decltype(f(std::declval<PgConnection&>())) {
    using R = decltype(f(std::declval<PgConnection&>()));
    std::optional<R> out;
    auto turn = shared_turn<PgConnection>(f, out);
    sharing.write(turn, checkout);
    return std::move(*out);
}

}  // namespace kestro::postgres
