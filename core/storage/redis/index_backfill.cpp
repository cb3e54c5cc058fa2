/*
 * Keeps a backfill walk's progress in a Redis hash and takes its scan steps. A call reads the
 * cursor, scans from it step by step, then records where it stopped, so the next call continues
 * there. A recorded cursor of "0" ends a pass, which either starts another or marks the walk done.
 */
#include "core/storage/redis/index_backfill.hpp"

#include "core/storage/redis/store_support.hpp"

namespace kestro::redis {

Result<std::optional<std::string>> backfill_cursor(Connection& c, const BackfillWalk& walk) {
    auto r = c.command({"HMGET", walk.state_key, "cursor", "done"});
    if (!r) return fail(std::move(r).error());
    if (!r->is_array() || r->elements.size() != 2) return fail(QueueError::Redis{"HMGET: unexpected reply"});
    // Checked before the cursor, which is also "0" after the last pass and would start the walk
    // over.
    if (r->elements[1].is_string() && r->elements[1].str == "1") return std::optional<std::string>{};
    return std::optional<std::string>(r->elements[0].is_string() ? r->elements[0].str : "0");
}

Result<std::pair<std::string, std::vector<std::string>>> backfill_scan(Connection& c, const BackfillWalk& walk,
                                                                       const std::string& cursor) {
    Argv cmd = walk.scan;
    cmd.push_back(cursor);
    cmd.insert(cmd.end(), walk.options.begin(), walk.options.end());
    auto r = c.command(cmd);
    if (!r) return fail(std::move(r).error());
    if (!r->is_array() || r->elements.size() != 2 || !r->elements[0].is_string())
        return fail(QueueError::Redis{fmt::format("{}: unexpected reply", walk.scan.front())});
    auto items = reply_strings(r->elements[1]);
    if (!items) return fail(std::move(items).error());
    return std::pair{std::move(r->elements[0].str), std::move(*items)};
}

Status backfill_record(Connection& c, const BackfillWalk& walk, const std::string& cursor, bool unfiled) {
    if (cursor != "0") {
        // A pass keeps the mark of anything unfiled found by any call of it.
        Argv cmd{"HSET", walk.state_key, "cursor", cursor};
        if (unfiled) cmd.insert(cmd.end(), {"unfiled", "1"});
        KESTRO_TRY(c.command(cmd));
        return {};
    }
    auto seen = c.command({"HGET", walk.state_key, "unfiled"});
    if (!seen) return fail(std::move(seen).error());
    // An earlier call's mark counts like this call's own. It is cleared together with the cursor,
    // or the next pass would inherit it and the walk could not end.
    if (unfiled || (seen->is_string() && seen->str == "1")) {
        KESTRO_TRY(c.command({"HSET", walk.state_key, "cursor", "0", "unfiled", "0"}));  // another pass
        return {};
    }
    KESTRO_TRY(c.command({"HSET", walk.state_key, "cursor", "0", "done", "1"}));
    return {};
}

}  // namespace kestro::redis
