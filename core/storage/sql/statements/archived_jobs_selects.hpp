#pragma once
// The fixed selects of `archived_jobs`: the by-id read, the id selections and counts of the retention
// and purge sweeps, the dependency count and the statistics counts. Rows chosen by the id selections
// are deleted by the deletes of deletes.hpp.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/sql/fragments/list_predicates.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// 23-column row or none; callers compare the namespace themselves.
Statement archived_jobs_by_id_select_sql(Dialect d, std::string id);
// Complete rows that completed before the cutoff (purge_completed). Given a namespace, only that
// namespace's rows: a namespaced queue never purges another's archive.
Statement archived_jobs_expired_ids_by_status_select_sql(Dialect d, std::int64_t cutoff,
                                                         const std::optional<std::string>& namespace_ = std::nullopt);
Statement archived_jobs_expired_ids_no_ttl_select_sql(Dialect d, std::int64_t cutoff);
Statement archived_jobs_expired_ids_own_ttl_select_sql(Dialect d, std::int64_t now);
Statement archived_jobs_expired_count_no_ttl_sql(Dialect d, std::int64_t cutoff);
Statement archived_jobs_expired_count_own_ttl_sql(Dialect d, std::int64_t now);
// How many of the ids are archived with a status other than Complete.
Statement archived_jobs_count_ids_not_status_sql(Dialect d, IdList ids);
// One of the ids archived with a status other than Complete (21-column row), or none.
Statement archived_jobs_not_complete_among_select_sql(Dialect d, IdList ids);

Statement archived_jobs_status_counts_sql(Dialect d);
Statement archived_jobs_status_counts_by_namespace_sql(Dialect d, std::string namespace_);
Statement archived_jobs_status_counts_by_queue_sql(Dialect d, std::string queue);
Statement archived_jobs_status_counts_by_queue_namespace_sql(Dialect d, std::string queue, std::string namespace_);
Statement archived_jobs_queue_status_counts_sql(Dialect d);
Statement archived_jobs_queue_status_counts_by_namespace_sql(Dialect d, std::string namespace_);

}  // namespace kestro::sql
