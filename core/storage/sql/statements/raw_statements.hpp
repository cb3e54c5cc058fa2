#pragma once
// The few statements whose text a store runs as written: row-locking reads, the advisory lock, the
// rate-limit bucket creation, the archive sweep and the claim of a single take. Their texts are fixed
// here and carry their own placeholders; the binds follow in order. Only the take's claim is cached.
//
// The one text filled in by formatting, the archive sweep's status list, is filled only from
// `JobStatus` codes: nothing a caller types can reach the SQL text.
#include <cstdint>
#include <span>
#include <string>

#include "core/model/job_status.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// "2, 4, 5" for Complete, Dead, Cancelled; "NULL" for no status, so IN (NULL) matches no row rather
// than failing on IN ().
std::string status_code_list(std::span<const JobStatus> statuses);

// PostgreSQL only.
Statement rate_limits_for_update_raw_sql_pg(std::string key);
Statement distributed_locks_for_update_raw_sql_pg(std::string lock_name);
Statement advisory_xact_lock_raw_sql_pg(std::int64_t key);
// The bucket size is bound once and used for tokens and max_tokens.
Statement rate_limits_create_raw_sql_pg(std::string key, double size, double refill_rate, std::int64_t last_refill);

// Both dialects: takes the lock when it is free or expired at `now`, in one statement, and returns
// one row (owner_id) exactly when this call wrote it. A live lease of anyone, the caller included,
// returns no row, so two callers can never both see their own name.
Statement distributed_locks_take_raw_sql(Dialect d, std::string lock_name, std::string owner_id, std::int64_t now,
                                         std::int64_t expires_at);

// Both dialects: the execution claim of a job a take has started, written only while the job is still
// Running under that take (its attempt and start time): a take recovered meanwhile gets no claim. A
// claim of the same owner found on the job is replaced (one changed row either way); another owner's
// is left (no row changed). Its text is fixed per dialect, and it is cached.
Statement execution_claims_take_raw_sql(Dialect d, std::string job_id, std::string owner, std::int64_t claimed_at,
                                        std::int64_t epoch, std::int32_t attempt, std::int64_t started_at);

// The archive sweep: copy the finished jobs completed before the cutoff into the archive (an id
// already archived is skipped), then delete them from `jobs`. Both dialects.
Statement archive_sweep_insert_raw_sql(Dialect d, std::span<const JobStatus> statuses, std::int64_t cutoff);
Statement archive_sweep_delete_raw_sql(Dialect d, std::span<const JobStatus> statuses, std::int64_t cutoff);

}  // namespace kestro::sql
