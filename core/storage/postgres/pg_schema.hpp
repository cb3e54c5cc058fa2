#pragma once
// The store's schema name: checked before any SQL runs, and always written as a quoted identifier.
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"

namespace kestro::postgres {

class PgConnection;

// Only ASCII letters, digits and '_' pass; QueueError::Config otherwise.
Status check_schema_name(std::string_view schema);
// Inner double quotes doubled, the whole wrapped in double quotes.
std::string quote_pg_identifier(std::string_view name);

Result<std::string> create_schema_sql(std::string_view schema);   // CREATE SCHEMA IF NOT EXISTS "schema"
Result<std::string> set_search_path_sql(std::string_view schema);  // SET search_path TO "schema"

// Creates the schema when missing. Runs under a transaction-scoped advisory lock on the schema's
// name, so that workers starting together do not collide in the catalogue.
Status create_schema(PgConnection& connection, std::string_view schema);
Status set_search_path(PgConnection& connection, std::string_view schema);

}  // namespace kestro::postgres
