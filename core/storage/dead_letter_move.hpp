#pragma once
// The dead-letter move: a job that ran out of retries or was shed leaves the live set for the dead
// letters in one transaction (entry written, job ended as Dead and archived, its dependents failed).
#include <optional>
#include <string>

#include "core/model/dead_job_entry.hpp"
#include "core/model/job.hpp"
#include "core/model/queue_error.hpp"
#include "core/storage/records.hpp"

namespace kestro {

namespace sqlite {
class SqliteStorage;
}

// The entry a job becomes. The job's own metadata is always kept: in `metadata` without a marker, in
// `job_metadata` when the marker takes its place.
DeadJobEntry dead_letter_entry(const Job& job, std::string id, const std::string& error,
                               const std::optional<std::string>& marker, bool shed, std::int64_t failed_at);

// With a fence: moves the job only while the fence holds, else ExecutionClaimLost. Without one: only
// while its row is still live; a job that already ended (or is gone) gets no entry and its dependents
// are left to whoever ended it. The dependents fail in the same transaction as the move.
Status move_to_dead_letter_sqlite(sqlite::SqliteStorage& store, const Job& job, const std::string& error,
                                  const std::optional<std::string>& marker, bool shed,
                                  const std::optional<EndingFence>& fence);

}  // namespace kestro
