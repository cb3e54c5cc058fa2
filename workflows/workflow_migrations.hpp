#pragma once
// The workflow tables' own migrations, "0001_workflow_initial" .. "0004_workflow_drop_fan_in_data",
// recorded apart from the job store's in their own bookkeeping table.
#include <span>
#include <string_view>

#include "core/storage/sql/schema/migration.hpp"

namespace kestro::workflows {

inline constexpr std::string_view kWorkflowMigrationsTable = "workflow_schema_migrations";

// In name order; the workflow stores hand exactly this list to the migration procedure.
std::span<const sql::Migration> workflow_migrations();

}  // namespace kestro::workflows
