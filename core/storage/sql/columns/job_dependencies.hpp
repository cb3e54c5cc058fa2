#pragma once
// Column references of `job_dependencies`, one row per edge from a job to a job it waits for.
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql::job_dependencies {

inline constexpr std::string_view kTable = "job_dependencies";

inline constexpr Column id{kTable, "id"};
inline constexpr Column job_id{kTable, "job_id"};
inline constexpr Column depends_on_job_id{kTable, "depends_on_job_id"};

}  // namespace kestro::sql::job_dependencies
