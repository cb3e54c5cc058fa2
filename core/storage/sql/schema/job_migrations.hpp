#pragma once
// The seventeen migrations of the SQL job stores, "0001_initial" .. "0017_unique_key_namespace".
#include <span>
#include <string_view>

#include "core/storage/sql/schema/migration.hpp"

namespace kestro::sql {

inline constexpr std::string_view kSchemaMigrationsTable = "schema_migrations";

// In name order; the job stores hand exactly this list to the migration procedure.
std::span<const Migration> job_migrations();

}  // namespace kestro::sql
