#include "core/storage/sql/columns/rate_limits.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<RateLimitRow> read_rate_limit_row(const Row& row) {
    // By name: the locked PostgreSQL read writes its own column list.
    RowReader r(row);
    RateLimitRow out;
    out.key = r.column(rate_limits::key.name).text();
    out.tokens = r.column(rate_limits::tokens.name).f64();
    out.max_tokens = r.column(rate_limits::max_tokens.name).f64();
    out.refill_rate = r.column(rate_limits::refill_rate.name).f64();
    out.last_refill = r.column(rate_limits::last_refill.name).i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
