/*
 * Builds the reads of two companion tables of the jobs: the dependency edges and the execution
 * claims. An edge row pairs a job with one prerequisite, so the same table is read in either
 * direction by swapping the selected and the filtered column. Claim reads go by job id, except the
 * orphan search, which goes by owner. None of the list reads asks for an order, so callers must
 * not rely on one.
 */
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"

#include "core/storage/sql/columns/job_dependencies.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"

namespace kestro::sql {

// If B depends on A, the edge has job_id B and depends_on_job_id A. Asking with B here yields A;
// the dependents select below, asked with A, yields B.
Statement job_dependencies_prerequisites_select_sql(Dialect d, std::string job_id) {
    return render(d, Select{.table = job_dependencies::kTable,
                            .items = {col(job_dependencies::depends_on_job_id)},
                            .where = job_dependencies_job_id_eq(std::move(job_id))});
}

Statement job_dependencies_dependents_select_sql(Dialect d, std::string prerequisite_id) {
    return render(d, Select{.table = job_dependencies::kTable,
                            .items = {col(job_dependencies::job_id)},
                            .where = job_dependencies_depends_on_eq(std::move(prerequisite_id))});
}

Statement job_dependencies_dependent_ids_select_sql(Dialect d, std::string prerequisite_id) {
    // Forwarding keeps the two statements identical under both names.
    return job_dependencies_dependents_select_sql(d, std::move(prerequisite_id));
}

Statement job_dependencies_prerequisites_among_select_sql(Dialect d, IdList job_ids) {
    return render(d, Select{.table = job_dependencies::kTable,
                            .items = {col(job_dependencies::depends_on_job_id)},
                            .distinct = true,
                            .where = job_dependencies_depends_on_job_id_in_sql(std::move(job_ids))});
}

// The result is the claimed subset of the list; an id that does not come back has no claim.
Statement execution_claims_claimed_ids_select_sql(Dialect d, IdList job_ids) {
    return render(d, Select{.table = execution_claims::kTable,
                            .items = {col(execution_claims::job_id)},
                            .where = execution_claims_where_job_id_in_sql(std::move(job_ids))});
}

// With w1 and w2 alive and claims held by w1 and w3, only the claim of w3 is returned. The list
// must therefore name every live owner, or a running worker's claim is reported too.
Statement execution_claims_orphaned_select_sql(Dialect d, IdList live_owners) {
    // The WHERE keeps its trailing space and NOT its leading one: "WHERE  NOT ((...))".
    return render(d, Select{.table = execution_claims::kTable,
                            .items = columns(execution_claims_job_id_worker_id_columns_sql),
                            .where = seq({raw(" NOT "), execution_claims_worker_id_in_sql(std::move(live_owners))})});
}

Statement execution_claims_fence_select_sql(Dialect d, std::string job_id) {
    return select_one_row(d, execution_claims::kTable, columns(execution_claims_worker_id_epoch_columns_sql),
                          execution_claims_job_id_eq(std::move(job_id)));
}

// Unlike the single fence select, the row includes job_id: several claims can come back in any
// order and unclaimed ids yield none, so rows must be matched by id, not by position.
Statement execution_claims_fences_select_sql(Dialect d, IdList job_ids) {
    return render(d, Select{.table = execution_claims::kTable,
                            .items = columns(execution_claims_job_id_worker_id_epoch_columns_sql),
                            .where = execution_claims_where_job_id_in_sql(std::move(job_ids))});
}

}  // namespace kestro::sql
