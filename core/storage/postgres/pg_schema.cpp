/*
 * Builds and runs the SQL that creates a schema and points a session's search path at it. An
 * identifier cannot be a bound parameter, so the name goes into the text itself: the builders
 * check it, then quote it, and nothing is sent if the check fails. Creating a schema opens its own
 * transaction, so it must be called outside one.
 */
#include "core/storage/postgres/pg_schema.hpp"

#include <fmt/format.h>

#include "core/storage/postgres/pg_connection.hpp"
#include "core/util/log.hpp"

namespace kestro::postgres {

Status check_schema_name(std::string_view schema) {
    // The loop below would let an empty name through.
    if (schema.empty()) return fail(QueueError::Config{"Schema name cannot be empty"});
    for (char c : schema) {
        // Plain ASCII ranges do not depend on the locale; a byte of a multi-byte UTF-8 character
        // fails them.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return fail(QueueError::Config{fmt::format(
                "Invalid schema name '{}': only alphanumeric characters and underscores are allowed", schema)});
        }
    }
    return {};
}

// For example a"b becomes "a""b". Quoting also keeps upper case, which PostgreSQL folds to lower
// in a bare identifier.
std::string quote_pg_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Result<std::string> create_schema_sql(std::string_view schema) {
    KESTRO_TRY(check_schema_name(schema));
    return fmt::format("CREATE SCHEMA IF NOT EXISTS {}", quote_pg_identifier(schema));
}

Result<std::string> set_search_path_sql(std::string_view schema) {
    KESTRO_TRY(check_schema_name(schema));
    return fmt::format("SET search_path TO {}", quote_pg_identifier(schema));
}

Status create_schema(PgConnection& connection, std::string_view schema) {
    auto sql = create_schema_sql(schema);
    if (!sql) return fail(std::move(sql).error());
    KESTRO_TRY(connection.begin());
    auto body = [&]() -> Status {
        // For schema "jobs" the hashed text is 'kestro.schema.jobs'. The lock lasts until the
        // transaction ends, so it must be taken before the CREATE and in the same transaction.
        const sql::Statement lock{"SELECT pg_advisory_xact_lock(hashtextextended('kestro.schema.' || $1, 0))",
                                  {sql::Bind{sql::BindType::Text, std::string(schema)}}};
        auto locked = connection.query(lock);
        if (!locked) return fail(std::move(locked).error());
        return connection.execute_raw(*sql);
    }();
    if (body) body = connection.commit();
    // Reached by a failed lock, CREATE or COMMIT. A failed rollback is only logged, so the caller
    // gets the first error.
    if (!body && connection.in_transaction()) {
        if (auto rolled_back = connection.rollback(); !rolled_back)
            LOG_WARN(log::kStorage, "rollback of schema creation failed: {}", rolled_back.error().message());
    }
    return body;
}

Status set_search_path(PgConnection& connection, std::string_view schema) {
    auto sql = set_search_path_sql(schema);
    if (!sql) return fail(std::move(sql).error());
    // Must run before the name is remembered, since a text that changes the search path clears it.
    KESTRO_TRY(connection.execute_raw(*sql));
    // A SET inside a transaction is undone by its rollback, so only a session-level one is remembered.
    if (!connection.in_transaction()) connection.set_schema_in_use(std::string(schema));
    return {};
}

}  // namespace kestro::postgres
