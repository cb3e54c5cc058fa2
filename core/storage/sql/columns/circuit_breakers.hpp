/*
 * Names the columns of the circuit breaker table once, gathers them into the select list, and
 * declares the reader for rows selected with it. The list and the reader form a pair: a query
 * selects the list, and the reader consumes the same columns by position.
 */
#pragma once
// Columns of `circuit_breakers`, in CircuitBreakerState field order, and the row reader.
#include "core/model/circuit_breaker_state.hpp"
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace circuit_breakers {
inline constexpr std::string_view kTable = "circuit_breakers";
inline constexpr Column task_name{kTable, "task_name"};
inline constexpr Column state{kTable, "state"};
inline constexpr Column failure_count{kTable, "failure_count"};
inline constexpr Column last_failure_at{kTable, "last_failure_at"};
inline constexpr Column opened_at{kTable, "opened_at"};
inline constexpr Column half_open_at{kTable, "half_open_at"};
inline constexpr Column threshold{kTable, "threshold"};
inline constexpr Column window_ms{kTable, "window_ms"};
inline constexpr Column cooldown_ms{kTable, "cooldown_ms"};
inline constexpr Column half_open_max_probes{kTable, "half_open_max_probes"};
inline constexpr Column half_open_success_rate{kTable, "half_open_success_rate"};
inline constexpr Column half_open_probe_count{kTable, "half_open_probe_count"};
inline constexpr Column half_open_success_count{kTable, "half_open_success_count"};
inline constexpr Column half_open_failure_count{kTable, "half_open_failure_count"};
}  // namespace circuit_breakers

// The order here is the order of the reads in `read_circuit_breaker_row`, so a column is added,
// moved or removed in both places together. Being an array of known size, it also gives the reader
// its expected width through `std::size`, now 14.
inline constexpr Column circuit_breakers_row_columns_sql[] = {
    circuit_breakers::task_name,
    circuit_breakers::state,
    circuit_breakers::failure_count,
    circuit_breakers::last_failure_at,
    circuit_breakers::opened_at,
    circuit_breakers::half_open_at,
    circuit_breakers::threshold,
    circuit_breakers::window_ms,
    circuit_breakers::cooldown_ms,
    circuit_breakers::half_open_max_probes,
    circuit_breakers::half_open_success_rate,
    circuit_breakers::half_open_probe_count,
    circuit_breakers::half_open_success_count,
    circuit_breakers::half_open_failure_count,
};

// Expects a row selected with the list above and returns the error, not a partly filled state,
// when a read fails.
Result<CircuitBreakerState> read_circuit_breaker_row(const Row& row);

}  // namespace kestro::sql
