/*
 * Decodes a lock row by column name instead of position, so select list order does not matter;
 * errors gather in the reader and are checked once, before the row is returned.
 */
#include "core/storage/sql/columns/distributed_locks.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<DistributedLockRow> read_distributed_lock_row(const Row& row) {
    RowReader r(row);
    DistributedLockRow out;
    out.lock_name = r.column(distributed_locks::lock_name.name).text();
    out.owner_id = r.column(distributed_locks::owner_id.name).text();
    out.acquired_at = r.column(distributed_locks::acquired_at.name).i64();
    out.expires_at = r.column(distributed_locks::expires_at.name).i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
