/*
 * Builds filters for worker rows, by heartbeat age or by identity, and for the rows that hold a
 * queue's paused flag. The reap filter reuses the stale test, so a change to that boundary moves
 * both together.
 */
#include "core/storage/sql/fragments/worker_fragments.hpp"

#include "core/storage/sql/columns/queue_state.hpp"
#include "core/storage/sql/columns/workers.hpp"

namespace kestro::sql {

Expr workers_heartbeat_before(std::int64_t cutoff) { return cmp(workers::last_heartbeat, Op::Lt, int8(cutoff)); }
Expr workers_heartbeat_since(std::int64_t cutoff) { return cmp(workers::last_heartbeat, Op::Ge, int8(cutoff)); }
Expr workers_worker_id_eq(std::string id) { return eq(workers::worker_id, text(std::move(id))); }
Expr workers_registration_eq(std::string worker_id, std::optional<std::string> hostname,
                             std::optional<std::int32_t> pid, std::optional<std::int64_t> started_at) {
    // An absent value must become IS NULL, since a comparison with NULL is not true and the row
    // would not be found. With pid 42 the term is pid = 42, without one it is pid IS NULL; start
    // and host work alike.
    Expr same_pid = pid ? eq(workers::pid, int4(*pid)) : is_null(workers::pid);
    Expr same_start = started_at ? eq(workers::started_at, int8(*started_at)) : is_null(workers::started_at);
    return and_(and_(workers_worker_id_eq(std::move(worker_id)), std::move(same_start)),
                and_(eq_or_null(workers::hostname, hostname), std::move(same_pid)));
}
Expr workers_stale_in_list(std::vector<std::string> ids, std::int64_t cutoff) {
    return and_(in_list(workers::worker_id, std::move(ids)), workers_heartbeat_before(cutoff));
}
Expr queue_state_queue_name_eq(std::string queue) { return eq(queue_state::queue_name, text(std::move(queue))); }
Expr queue_state_paused_eq(bool paused) { return eq(queue_state::paused, boolean(paused)); }

}  // namespace kestro::sql
