/*
 * Puts migrations into the order in which both runners apply them and supplies the time stored
 * with each. The sorted list points into the caller's span, which must outlive it.
 */
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/storage/sql/schema/migration_runner.hpp"

namespace kestro::sql {

Result<std::vector<const Migration*>> sort_migrations(std::span<const Migration> migrations) {
    std::vector<const Migration*> sorted;
    sorted.reserve(migrations.size());
    for (const Migration& m : migrations) sorted.push_back(&m);
    // string_view compares bytes as unsigned char, a shorter prefix first.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Migration* a, const Migration* b) { return a->name < b->name; });
    // Sorting has made equal names neighbours, so comparing each with its predecessor finds every
    // duplicate. Lists of zero or one entry skip the loop.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i - 1]->name == sorted[i]->name)
            return fail(QueueError::Config{fmt::format("duplicate migration version: {}", sorted[i]->name)});
    }
    return sorted;
}

std::int64_t migration_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (ms < 0) return 0;
    return std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max());
}

}  // namespace kestro::sql
