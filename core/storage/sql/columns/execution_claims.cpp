/*
 * Decodes claim rows by position, taking the expected width from the same column array the select
 * uses. Each reader must consume cells in that array's order, and a failed cell surfaces at the
 * single status check before the return.
 */
#include "core/storage/sql/columns/execution_claims.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<ClaimOwner> read_claim_owner(const Row& row) {
    RowReader r(row, std::size(execution_claims_job_id_worker_id_columns_sql));
    ClaimOwner out;
    out.job_id = r.text();
    out.worker_id = r.text();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<ClaimFence> read_claim_fence(const Row& row) {
    RowReader r(row, std::size(execution_claims_worker_id_epoch_columns_sql));
    ClaimFence out;
    out.worker_id = r.text();
    // A NULL epoch arrives as an empty optional, so it stays distinct from a stored epoch of 0.
    out.epoch = r.opt_i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<JobClaimFence> read_job_claim_fence(const Row& row) {
    RowReader r(row, std::size(execution_claims_job_id_worker_id_epoch_columns_sql));
    JobClaimFence out;
    out.job_id = r.text();
    out.fence.worker_id = r.text();
    out.fence.epoch = r.opt_i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<ClaimedJob> read_claimed_job(const Row& row) {
    RowReader r(row, std::size(execution_claims_returning_columns));
    ClaimedJob out;
    out.job_id = r.text();
    out.epoch = r.opt_i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

void write_execution_claims_returning_job_id_epoch_sql(Writer& w) {
    // Keep this order in step with execution_claims_returning_columns and read_claimed_job, which
    // takes job_id first and epoch second.
    w.raw("RETURNING ").column(execution_claims::job_id).raw(", ").column(execution_claims::epoch);
}

}  // namespace kestro::sql
