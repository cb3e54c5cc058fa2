#pragma once
// Columns of `rate_limits` (token buckets). The PostgreSQL store reads its buckets with a locked
// statement of its own; the row list and reader serve the SQLite read.
#include "core/model/history_records.hpp"
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace rate_limits {
inline constexpr std::string_view kTable = "rate_limits";
inline constexpr Column key{kTable, "key"};
inline constexpr Column tokens{kTable, "tokens"};
inline constexpr Column max_tokens{kTable, "max_tokens"};
inline constexpr Column refill_rate{kTable, "refill_rate"};
inline constexpr Column last_refill{kTable, "last_refill"};
}  // namespace rate_limits

inline constexpr Column rate_limits_row_columns_sql[] = {rate_limits::key, rate_limits::tokens, rate_limits::max_tokens,
                                                         rate_limits::refill_rate, rate_limits::last_refill};

Result<RateLimitRow> read_rate_limit_row(const Row& row);

}  // namespace kestro::sql
