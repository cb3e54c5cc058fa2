// Reads of the archive shared by several operation groups.
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/store/job_reads.hpp"
#include "core/storage/sqlite/store_support.hpp"

namespace kestro::sqlite {

// Takes a connection, not the store, so a caller in the middle of a transaction reads the archive
// on that same connection and sees its own uncommitted writes.
Result<std::optional<Job>> archived_job(SqliteConnection& c, const std::string& job_id) {
    return sql_store::archived_job(c, job_id);
}

// The ids are taken by value and moved on, so a caller finished with its list can hand it over
// without a copy.
Result<std::int64_t> archived_count_not_complete(SqliteConnection& c, std::vector<std::string> ids) {
    return sql_store::archived_count_not_complete(c, std::move(ids));
}

}  // namespace kestro::sqlite
