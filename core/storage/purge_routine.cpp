/*
 * Repeats a caller's delete batch and adds up the rows until a batch fails, comes back short or
 * the cap is reached.
 */
#include "core/storage/purge_routine.hpp"

#include "core/util/log.hpp"

namespace kestro::purge {

Result<std::uint64_t> run(const std::function<Result<std::uint64_t>()>& batch) {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < kMaxBatches; ++i) {
        auto deleted = batch();
        if (!deleted) return deleted;
        total += *deleted;
        // A short batch means nothing is left: batches of 500, 500 and 120 return 1120 after three
        // calls.
        if (*deleted < kBatchRows) return total;
    }
    // Reached only after 200 full batches, that is at least 100000 rows.
    LOG_WARN(kLogTarget, "purge sweep stopped at the {}-batch cap after {} rows; the backlog resumes next tick",
             kMaxBatches, total);
    return total;
}

}  // namespace kestro::purge
