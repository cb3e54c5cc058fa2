#pragma once
// Columns of `execution_claims` and the two column pairs the claim statements read.
#include <optional>
#include <string>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace execution_claims {
inline constexpr std::string_view kTable = "execution_claims";
inline constexpr Column job_id{kTable, "job_id"};
inline constexpr Column worker_id{kTable, "worker_id"};
inline constexpr Column claimed_at{kTable, "claimed_at"};
inline constexpr Column epoch{kTable, "epoch"};
}  // namespace execution_claims

// The claims of the orphaned-claims read.
inline constexpr Column execution_claims_job_id_worker_id_columns_sql[] = {execution_claims::job_id,
                                                                            execution_claims::worker_id};
// The owner and epoch the claim guard compares.
inline constexpr Column execution_claims_worker_id_epoch_columns_sql[] = {execution_claims::worker_id,
                                                                           execution_claims::epoch};
// The claims of several jobs the batch endings compare.
inline constexpr Column execution_claims_job_id_worker_id_epoch_columns_sql[] = {
    execution_claims::job_id, execution_claims::worker_id, execution_claims::epoch};
// What the PostgreSQL batch claim returns: the claims it inserted.
inline constexpr Column execution_claims_returning_columns[] = {execution_claims::job_id, execution_claims::epoch};

struct ClaimOwner {
    std::string job_id;
    std::string worker_id;

    bool operator==(const ClaimOwner&) const = default;
};

struct ClaimFence {
    std::string worker_id;
    std::optional<std::int64_t> epoch;

    bool operator==(const ClaimFence&) const = default;
};

struct JobClaimFence {
    std::string job_id;
    ClaimFence fence;
};

struct ClaimedJob {
    std::string job_id;
    std::optional<std::int64_t> epoch;

    bool operator==(const ClaimedJob&) const = default;
};

Result<ClaimOwner> read_claim_owner(const Row& row);
Result<ClaimFence> read_claim_fence(const Row& row);
Result<ClaimedJob> read_claimed_job(const Row& row);
Result<JobClaimFence> read_job_claim_fence(const Row& row);

// " RETURNING execution_claims.job_id, execution_claims.epoch" (PostgreSQL only), without the leading space.
void write_execution_claims_returning_job_id_epoch_sql(Writer& w);

}  // namespace kestro::sql
