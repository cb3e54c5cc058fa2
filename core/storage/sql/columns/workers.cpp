/*
 * Fills a `WorkerRow` from the fifteen columns of the header's list, reading them in list order
 * and checking the status once at the end.
 */
#include "core/storage/sql/columns/workers.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<WorkerRow> read_worker_row(const Row& row) {
    RowReader r(row, std::size(workers_row_columns_sql));
    WorkerRow out;
    out.worker_id = r.text();
    out.last_heartbeat = r.i64();
    out.queues = r.text();
    out.status = r.text();
    // From here on, every field except threads is optional, so a NULL reads as absent.
    out.tags = r.opt_text();
    out.resources = r.opt_text();
    out.resource_health = r.opt_text();
    out.threads = r.i32();
    out.started_at = r.opt_i64();
    out.hostname = r.opt_text();
    out.pid = r.opt_i32();
    out.pool_type = r.opt_text();
    out.sdk = r.opt_text();
    out.sdk_version = r.opt_text();
    out.registry_fingerprint = r.opt_text();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
