/*
 * Builds the reads of `dead_letter`: one entry for a retry, the expired ids and their counts, and
 * the totals per subscription. Predicates come from the dead-letter fragments and most statement
 * shapes from shared helpers. Each count uses the same predicate as its id selection, so given the
 * same time the two describe the same entries.
 */
#include "core/storage/sql/statements/dead_letter_selects.hpp"

#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/fragments/dead_letter.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"

namespace kestro::sql {

Statement dead_letter_by_id_select_sql(Dialect d, std::string id, const std::optional<std::string>& ns) {
    return select_one_row(d, dead_letter::kTable, columns(dead_letter_retry_columns_sql()),
                          dead_letter_scoped(dead_letter_by_id(std::move(id)), ns));
}

Statement dead_letter_expired_ids_select_sql(Dialect d, std::int64_t cutoff, const std::optional<std::string>& ns) {
    return select_id_batch(d, dead_letter::id, dead_letter_scoped(dead_letter_failed_before(cutoff), ns));
}

// Entries without a lifetime of their own are judged against the caller's cutoff; the own-lifetime
// variant below takes the current time instead.
Statement dead_letter_expired_ids_no_ttl_select_sql(Dialect d, std::int64_t cutoff) {
    return select_id_batch(d, dead_letter::id, dead_letter_no_ttl_expired(cutoff));
}

Statement dead_letter_expired_ids_own_ttl_select_sql(Dialect d, std::int64_t now) {
    return select_id_batch(d, dead_letter::id, dead_letter_own_ttl_expired(now));
}

Statement dead_letter_expired_count_no_ttl_sql(Dialect d, std::int64_t cutoff) {
    return select_count(d, dead_letter::kTable, dead_letter_no_ttl_expired(cutoff));
}

Statement dead_letter_expired_count_own_ttl_sql(Dialect d, std::int64_t now) {
    return select_count(d, dead_letter::kTable, dead_letter_own_ttl_expired(now));
}

Statement dead_letter_subscription_counts_select_sql(Dialect d) {
    auto group = dead_letter_topic_subscription_name_columns_sql();
    // Without the null test, entries that came from no subscription would form groups of their
    // own, since GROUP BY puts nulls together.
    return render(d, Select{.table = dead_letter::kTable,
                            .items = dead_letter_topic_subscription_name_count_columns_sql(),
                            .where = is_not_null(dead_letter::subscription_name),
                            .group_by = {group.begin(), group.end()}});
}

}  // namespace kestro::sql
