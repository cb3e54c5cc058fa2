/*
 * Builds the conditions, orderings and one aggregate for the tables that accompany a job:
 * dependencies, errors, steps and execution claims. Single-column comparisons are defined on their
 * own, and the combined filters are put together from them.
 */
#include "core/storage/sql/fragments/job_companions.hpp"

#include "core/storage/sql/columns/job_dependencies.hpp"
#include "core/storage/sql/columns/job_errors.hpp"

namespace kestro::sql {

Expr job_dependencies_job_id_eq(std::string id) { return eq(job_dependencies::job_id, text(std::move(id))); }
Expr job_dependencies_depends_on_eq(std::string id) {
    return eq(job_dependencies::depends_on_job_id, text(std::move(id)));
}
// Both halves read the same ids, so neither may consume the list. For id a, the edges (a, b) and
// (c, a) match and (b, c) does not.
Expr job_dependencies_touching_jobs(const IdList& ids) {
    return or_(job_dependencies_job_id_in_sql(ids), job_dependencies_depends_on_job_id_in_sql(ids));
}

Expr job_errors_job_id_eq(std::string id) { return eq(job_errors::job_id, text(std::move(id))); }
Order job_errors_attempt_asc() { return {job_errors::attempt, false}; }
// The bound is strict: a cutoff of 1000 matches a failure at 999 but not one at 1000.
Expr job_errors_failed_before(std::int64_t cutoff) { return cmp(job_errors::failed_at, Op::Lt, int8(cutoff)); }

Expr job_steps_job_id_eq(std::string id) { return eq(job_steps::job_id, text(std::move(id))); }
Expr job_steps_seq_eq(std::int32_t seq) { return eq(job_steps::seq, int4(seq)); }
Expr job_steps_step_key_eq(std::string key) { return eq(job_steps::step_key, text(std::move(key))); }
Expr job_steps_namespace_eq(std::string ns) { return eq(job_steps::namespace_, text(std::move(ns))); }
Expr job_steps_job_seq_eq(std::string id, std::int32_t seq) {
    return and_(job_steps_job_id_eq(std::move(id)), job_steps_seq_eq(seq));
}
Expr job_steps_job_key_eq(std::string id, std::string key) {
    return and_(job_steps_job_id_eq(std::move(id)), job_steps_step_key_eq(std::move(key)));
}
Order job_steps_seq_asc() { return {job_steps::seq, false}; }
// Adds up the stored lengths, so the result blobs need not be read.
Expr job_steps_result_bytes() { return sum_of(job_steps::result_len); }

Expr execution_claims_job_id_eq(std::string id) { return eq(execution_claims::job_id, text(std::move(id))); }
Expr execution_claims_worker_id_eq(std::string owner) {
    return eq(execution_claims::worker_id, text(std::move(owner)));
}
// Both parts must hold, so a claim on the same job by another worker does not match.
Expr execution_claims_job_worker_eq(std::string id, std::string owner) {
    return and_(execution_claims_job_id_eq(std::move(id)), execution_claims_worker_id_eq(std::move(owner)));
}
Expr execution_claims_claimed_before(std::int64_t cutoff) {
    return cmp(execution_claims::claimed_at, Op::Lt, int8(cutoff));
}

}  // namespace kestro::sql
