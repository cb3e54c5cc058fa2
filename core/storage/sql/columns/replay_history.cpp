/*
 * Keeps the replay select list private behind a span and decodes its rows by position, with the
 * width taken from the same array.
 */
#include "core/storage/sql/columns/replay_history.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

namespace {
using namespace replay_history;
constexpr Column kRow[] = {id,           original_job_id, replay_job_id,  replayed_at,
                           original_result, replay_result, original_error, replay_error};
}  // namespace

std::span<const Column> replay_history_row_columns_sql() { return kRow; }

Result<ReplayHistoryEntry> read_replay_history_entry(const Row& row) {
    RowReader r(row, std::size(kRow));
    ReplayHistoryEntry e;
    e.id = r.text();
    e.original_job_id = r.text();
    e.replay_job_id = r.text();
    e.replayed_at = r.i64();
    // The two results come before the two errors, each pair original first; swapping within a pair
    // would pass both width and type checks and silently exchange the values.
    e.original_result = r.opt_blob();
    e.replay_result = r.opt_blob();
    e.original_error = r.opt_text();
    e.replay_error = r.opt_text();
    if (auto s = r.status(); !s) return fail(s.error());
    return e;
}

}  // namespace kestro::sql
