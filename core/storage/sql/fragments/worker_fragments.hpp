#pragma once
// Conditions over the worker registry and the queue pause table.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql/builder/expr.hpp"

namespace kestro::sql {

// The stale and live tests split the registry at the cutoff: a heartbeat equal to it is live.
Expr workers_heartbeat_before(std::int64_t cutoff);
Expr workers_heartbeat_since(std::int64_t cutoff);
Expr workers_worker_id_eq(std::string worker_id);
// The row of one registration: its id, host, pid and start (a process's own, not another's since).
Expr workers_registration_eq(std::string worker_id, std::optional<std::string> hostname,
                             std::optional<std::int32_t> pid, std::optional<std::int64_t> started_at);
// The reap delete repeats the stale test, so a worker that beat since the select stays.
Expr workers_stale_in_list(std::vector<std::string> ids, std::int64_t cutoff);
Expr queue_state_queue_name_eq(std::string queue);
Expr queue_state_paused_eq(bool paused);

}  // namespace kestro::sql
