#pragma once
// Conditions, orderings and aggregates over the four tables that hang off `jobs`: job_dependencies
// (prerequisite edges), job_errors (failed attempts), job_steps (durable steps) and execution_claims
// (the scheduler that runs a job).
#include <cstdint>
#include <string>

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/job_steps.hpp"
#include "core/storage/sql/fragments/list_predicates.hpp"

namespace kestro::sql {

// Dependency edges.
Expr job_dependencies_job_id_eq(std::string job_id);
Expr job_dependencies_depends_on_eq(std::string prerequisite_id);
// ((job_id IN ids) OR (depends_on_job_id IN ids)): every edge from or to the jobs; ids bound twice.
Expr job_dependencies_touching_jobs(const IdList& job_ids);

// Errors.
Expr job_errors_job_id_eq(std::string job_id);
Order job_errors_attempt_asc();
Expr job_errors_failed_before(std::int64_t cutoff);

// Steps.
Expr job_steps_job_id_eq(std::string job_id);
Expr job_steps_seq_eq(std::int32_t seq);
Expr job_steps_step_key_eq(std::string step_key);
Expr job_steps_namespace_eq(std::string namespace_);
Expr job_steps_job_seq_eq(std::string job_id, std::int32_t seq);
Expr job_steps_job_key_eq(std::string job_id, std::string step_key);
Order job_steps_seq_asc();
Expr job_steps_result_bytes();  // sum(job_steps.result_len): NULL when the job has no step

// Execution claims.
Expr execution_claims_job_id_eq(std::string job_id);
Expr execution_claims_worker_id_eq(std::string worker_id);
Expr execution_claims_job_worker_eq(std::string job_id, std::string worker_id);
Expr execution_claims_claimed_before(std::int64_t cutoff);

}  // namespace kestro::sql
