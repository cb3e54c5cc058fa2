/*
 * Reads one circuit breaker row into a `CircuitBreakerState`, taking the columns by position in
 * the order of `circuit_breakers_row_columns_sql`.
 */
#include "core/storage/sql/columns/circuit_breakers.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<CircuitBreakerState> read_circuit_breaker_row(const Row& row) {
    RowReader r(row, std::size(circuit_breakers_row_columns_sql));
    CircuitBreakerState out;
    // Each read consumes the next column, so these lines must follow the select list exactly;
    // swapping two reads of the same type would exchange their values unnoticed.
    out.task_name = r.text();
    out.state = r.i32();
    out.failure_count = r.i32();
    out.last_failure_at = r.opt_i64();
    out.opened_at = r.opt_i64();
    out.half_open_at = r.opt_i64();
    out.threshold = r.i32();
    out.window_ms = r.i64();
    out.cooldown_ms = r.i64();
    out.half_open_max_probes = r.i32();
    out.half_open_success_rate = r.f64();
    out.half_open_probe_count = r.i32();
    out.half_open_success_count = r.i32();
    out.half_open_failure_count = r.i32();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
