// Queue pause marks and circuit-breaker records.
#include "core/storage/sql/columns/circuit_breakers.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/store/coordination.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::sqlite {

// Stores queue pause marks and circuit-breaker records. Pausing writes a row stamped with the
// current time and resuming deletes it, so a resumed queue leaves no mark behind. Breaker records
// can be read, listed and written whole through one statement each, while update_circuit_breaker
// passes a change to the sql_store code.
Status SqliteStorage::pause_queue(const std::string& queue) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        KESTRO_TRY(exec(c, sql::queue_state_replace_row_sql(kSqlite, sql::QueueStateRow{queue, true, now_ms()})));
        return {};
    });
}

Status SqliteStorage::resume_queue(const std::string& queue) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        // The deleted-row count is not looked at, so resuming a queue that was never paused
        // succeeds as well.
        KESTRO_TRY(exec(c, sql::queue_state_delete_sql(kSqlite, queue)));
        return {};
    });
}

Result<std::vector<std::string>> SqliteStorage::list_paused_queues() {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::queue_state_paused_queues_select_sql(kSqlite), sql::read_text_cell);
    });
}

// A task without a stored record gives an empty optional, not an error.
Result<std::optional<CircuitBreakerState>> SqliteStorage::get_circuit_breaker(const std::string& task_name) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_one(c, sql::circuit_breakers_by_task_select_sql(kSqlite, task_name), sql::read_circuit_breaker_row);
    });
}

Result<std::vector<CircuitBreakerState>> SqliteStorage::list_circuit_breakers() {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::circuit_breakers_all_select_sql(kSqlite), sql::read_circuit_breaker_row);
    });
}

Status SqliteStorage::save_circuit_breaker(const CircuitBreakerState& state) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        // Writes the whole state as the caller holds it, so anything stored since the caller read
        // it is overwritten.
        KESTRO_TRY(exec(c, sql::circuit_breakers_replace_row_sql(kSqlite, state)));
        return {};
    });
}

// Takes a change instead of a finished state, which leaves applying it to the shared code.
Status SqliteStorage::update_circuit_breaker(const std::string& task_name, const BreakerChange& change) {
    return sql_store::update_circuit_breaker(*this, task_name, change);
}

}  // namespace kestro::sqlite
