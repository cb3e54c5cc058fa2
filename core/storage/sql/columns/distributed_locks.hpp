/*
 * Defines each column name of the lock table once and builds both the select list and the by-name
 * reader on those constants. A changed name string therefore reaches the query and the decoding
 * together, while a new column also needs its own read.
 */
#pragma once
// Columns of `distributed_locks`, its row list and reader.
#include "core/model/history_records.hpp"
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace distributed_locks {
inline constexpr std::string_view kTable = "distributed_locks";
inline constexpr Column lock_name{kTable, "lock_name"};
inline constexpr Column owner_id{kTable, "owner_id"};
inline constexpr Column acquired_at{kTable, "acquired_at"};
inline constexpr Column expires_at{kTable, "expires_at"};
}  // namespace distributed_locks

inline constexpr Column distributed_locks_row_columns_sql[] = {
    distributed_locks::lock_name, distributed_locks::owner_id, distributed_locks::acquired_at,
    distributed_locks::expires_at};

Result<DistributedLockRow> read_distributed_lock_row(const Row& row);

}  // namespace kestro::sql
