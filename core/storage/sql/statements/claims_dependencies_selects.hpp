#pragma once
// The selects of `job_dependencies` and `execution_claims`: a job's prerequisites and dependents, which
// of a list of jobs are claimed, the claims of owners no longer alive, and the fence row of a job.
#include <optional>
#include <string>

#include "core/storage/sql/fragments/list_predicates.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

Statement job_dependencies_prerequisites_select_sql(Dialect d, std::string job_id);
Statement job_dependencies_dependents_select_sql(Dialect d, std::string prerequisite_id);
Statement job_dependencies_dependent_ids_select_sql(Dialect d, std::string prerequisite_id);
// Which of `job_ids` have dependents at all (each id once): a bulk ending walks only those.
Statement job_dependencies_prerequisites_among_select_sql(Dialect d, IdList job_ids);
Statement execution_claims_claimed_ids_select_sql(Dialect d, IdList job_ids);
// Every claim whose owner is not in the list: WHERE  NOT ((worker_id IN (...))); read with read_claim_owner.
Statement execution_claims_orphaned_select_sql(Dialect d, IdList live_owners);
// Read with read_claim_fence.
Statement execution_claims_fence_select_sql(Dialect d, std::string job_id);
// The claims of `job_ids`; read with read_job_claim_fence.
Statement execution_claims_fences_select_sql(Dialect d, IdList job_ids);

}  // namespace kestro::sql
