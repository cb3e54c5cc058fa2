#pragma once
// The fixed selects of `dead_letter`: the by-id read of retry_dead, the id selections and counts of
// the purge and retention sweeps, and the per-subscription dead counts.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// 18-column row or none. Given a namespace, an entry of another namespace is not found.
Statement dead_letter_by_id_select_sql(Dialect d, std::string id,
                                       const std::optional<std::string>& namespace_ = std::nullopt);
// Ids that failed before the cutoff (purge_dead), within the namespace when one is given.
Statement dead_letter_expired_ids_select_sql(Dialect d, std::int64_t cutoff,
                                             const std::optional<std::string>& namespace_ = std::nullopt);
Statement dead_letter_expired_ids_no_ttl_select_sql(Dialect d, std::int64_t cutoff);
Statement dead_letter_expired_ids_own_ttl_select_sql(Dialect d, std::int64_t now);
Statement dead_letter_expired_count_no_ttl_sql(Dialect d, std::int64_t cutoff);
Statement dead_letter_expired_count_own_ttl_sql(Dialect d, std::int64_t now);
// (topic, subscription_name, count) per pair; read with read_subscription_dead_count.
Statement dead_letter_subscription_counts_select_sql(Dialect d);

}  // namespace kestro::sql
