#include "core/storage/sql/columns/rate_limits.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<RateLimitRow> read_rate_limit_row(const Row& row) {
    RowReader r(row, std::size(rate_limits_row_columns_sql));
    RateLimitRow out;
    out.key = r.text();
    out.tokens = r.f64();
    out.max_tokens = r.f64();
    out.refill_rate = r.f64();
    out.last_refill = r.i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
