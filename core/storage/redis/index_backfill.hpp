#pragma once
// The walks that file in a time index the keys (or set members) an earlier build wrote without it.
// Each walk goes a bounded number of SCAN-family steps per call, from a cursor kept in the store (so
// every process of this build goes on from where any left off), and ends for good after a pass that
// found nothing unfiled: a pass that found some is followed by another, since a process of the
// earlier build may still be writing beside this one.
#include <string>
#include <utility>
#include <vector>

#include "core/storage/redis/redis_connection.hpp"

namespace kestro::redis {

struct BackfillWalk {
    std::string state_key;  // a hash: cursor, unfiled (1 when this pass found an entry not filed), done
    Argv scan;              // the command up to its cursor: {"SCAN"} or {"SSCAN", key}
    Argv options;           // after the cursor: MATCH and COUNT
};

// SCAN-family steps one call of a walk takes, and what each is asked to look at: some tens of
// milliseconds of the server's time a call, a millisecond or less a step.
inline constexpr int kBackfillSteps = 32;
inline constexpr std::string_view kBackfillCount = "1000";

// Where the walk stands: its cursor, or none once it is over for good.
Result<std::optional<std::string>> backfill_cursor(Connection& c, const BackfillWalk& walk);

// One step of the walk from `cursor`: the next cursor ("0" when the pass is over) and the elements.
Result<std::pair<std::string, std::vector<std::string>>> backfill_scan(Connection& c, const BackfillWalk& walk,
                                                                       const std::string& cursor);

// Records where the walk stopped after this call: `cursor` ("0" when its pass ended) and whether the
// call found anything unfiled.
Status backfill_record(Connection& c, const BackfillWalk& walk, const std::string& cursor, bool unfiled);

// One call's share of the walk: `file(elements)` files a step's elements and answers whether any of
// them was not filed yet. Nothing once the walk is over.
template <class File>
Status backfill_step(Connection& c, const BackfillWalk& walk, File&& file) {
    auto at = backfill_cursor(c, walk);
    if (!at) return fail(std::move(at).error());
    if (!*at) return {};
    std::string cursor = std::move(**at);
    bool unfiled = false;
    for (int step = 0; step < kBackfillSteps; ++step) {
        auto found = backfill_scan(c, walk, cursor);
        if (!found) return fail(std::move(found).error());
        cursor = std::move(found->first);
        auto filed = file(found->second);
        if (!filed) return fail(std::move(filed).error());
        unfiled = unfiled || *filed;
        if (cursor == "0") break;
    }
    return backfill_record(c, walk, cursor, unfiled);
}

}  // namespace kestro::redis
