#include "core/storage/sql/columns/distributed_locks.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<DistributedLockRow> read_distributed_lock_row(const Row& row) {
    RowReader r(row, std::size(distributed_locks_row_columns_sql));
    DistributedLockRow out;
    out.lock_name = r.text();
    out.owner_id = r.text();
    out.acquired_at = r.i64();
    out.expires_at = r.i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
