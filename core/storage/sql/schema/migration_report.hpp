#pragma once
// What a store's migrate operation reports.
#include <cstdint>
#include <string>
#include <vector>

namespace kestro {

struct MigrationReport {
    std::vector<std::string> applied;           // names of the job-store migrations this run applied
    std::vector<std::string> workflow_applied;  // names of the workflow migrations this run applied
    std::uint64_t archived_jobs = 0;            // finished jobs moved to the archive afterwards
    bool schemaless = false;                    // true for Redis
};

}  // namespace kestro
