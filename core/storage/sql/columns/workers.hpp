/*
 * Names the columns of `workers` and fixes the order in which a full row is selected. The list
 * supplies the column count to read_worker_row, which then reads by position. The resulting
 * `WorkerRow` is also the type the worker upsert takes, so one struct serves both reading and
 * writing.
 */
#pragma once
// Columns of `workers` (the worker registry), its row list and reader.
#include "core/storage/sql/builder/writer.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"

namespace kestro::sql {

namespace workers {
inline constexpr std::string_view kTable = "workers";
inline constexpr Column worker_id{kTable, "worker_id"};
inline constexpr Column last_heartbeat{kTable, "last_heartbeat"};
inline constexpr Column queues{kTable, "queues"};
inline constexpr Column status{kTable, "status"};
inline constexpr Column tags{kTable, "tags"};
inline constexpr Column resources{kTable, "resources"};
inline constexpr Column resource_health{kTable, "resource_health"};
inline constexpr Column threads{kTable, "threads"};
inline constexpr Column started_at{kTable, "started_at"};
inline constexpr Column hostname{kTable, "hostname"};
inline constexpr Column pid{kTable, "pid"};
inline constexpr Column pool_type{kTable, "pool_type"};
inline constexpr Column sdk{kTable, "sdk"};
inline constexpr Column sdk_version{kTable, "sdk_version"};
// A further column has to be added here, to the list below, to `WorkerRow` and to the reads, at
// the same position in list and reads.
inline constexpr Column registry_fingerprint{kTable, "registry_fingerprint"};
}  // namespace workers

// Every column, in the order of WorkerRow.
inline constexpr Column workers_row_columns_sql[] = {
    workers::worker_id, workers::last_heartbeat,  workers::queues,      workers::status,
    workers::tags,      workers::resources,       workers::resource_health, workers::threads,
    workers::started_at, workers::hostname,       workers::pid,         workers::pool_type,
    workers::sdk,       workers::sdk_version,     workers::registry_fingerprint,
};

// Returns either a complete row or the reader's error, not a partly filled row.
Result<WorkerRow> read_worker_row(const Row& row);

}  // namespace kestro::sql
