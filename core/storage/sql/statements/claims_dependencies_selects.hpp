#pragma once
// The selects of `job_dependencies` and `execution_claims`: a job's prerequisites and dependents, which
// of a list of jobs are claimed, the claims of owners no longer alive, and the fence row of a job.
#include <optional>
#include <string>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/fragments/list_predicates.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

Statement job_dependencies_prerequisites_select_sql(Dialect d, std::string job_id);
Statement job_dependencies_dependents_select_sql(Dialect d, std::string prerequisite_id);
Statement job_dependencies_dependent_ids_select_sql(Dialect d, std::string prerequisite_id);
Statement execution_claims_claimed_ids_select_sql(Dialect d, IdList job_ids);
// Every claim whose owner is not in the list: WHERE  NOT ((worker_id IN (...))).
Statement execution_claims_orphaned_select_sql(Dialect d, IdList live_owners);
Statement execution_claims_fence_select_sql(Dialect d, std::string job_id);

struct OrphanedClaim {
    std::string job_id;
    std::string worker_id;
    bool operator==(const OrphanedClaim&) const = default;
};
struct FenceRow {
    std::string worker_id;
    std::optional<std::int64_t> epoch;
    bool operator==(const FenceRow&) const = default;
};
Result<OrphanedClaim> read_orphaned_claim(const Row& row);
Result<FenceRow> read_fence_row(const Row& row);

}  // namespace kestro::sql
