#pragma once
// The recurring shapes of the fixed selects: a batch of ids, a single count, a one-row look-up, and the
// readers of their one-column rows.
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/builder/statement.hpp"

namespace kestro::sql {

// Every id selection of a purge returns at most this many ids, bounding one batch transaction.
inline constexpr std::int64_t kPurgeBatchSize = 500;

// SELECT t.id FROM t WHERE (...) LIMIT ?  (bound to kPurgeBatchSize)
Statement select_id_batch(Dialect d, const Column& id, Expr where);
// SELECT COUNT(*) FROM t WHERE (...)
Statement select_count(Dialect d, std::string_view table, Expr where);
// A fixed select that reads at most one row: its LIMIT binds 1.
Statement select_one_row(Dialect d, std::string_view table, std::vector<Expr> items, Expr where);

// One-column rows.
Result<std::string> read_text_cell(const Row& row);
Result<std::int64_t> read_count_cell(const Row& row);
Result<std::optional<std::int64_t>> read_optional_i64_cell(const Row& row);
Result<std::int32_t> read_i32_cell(const Row& row);

}  // namespace kestro::sql
