// Maintenance sweeps: bulk endings in batches and stale locks.
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/store/endings.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace kestro::sqlite {

// Runs bulk clean-up over jobs and locks and reports how many were affected. Expiry, revoking and
// purging go to the sql_store functions, while the lock sweep runs a single delete on its own
// connection. The sweeps that depend on time take it from the caller instead of reading the clock.
Result<std::uint64_t> SqliteStorage::expire_pending_jobs(std::int64_t now) {
    return sql_store::expire_pending_jobs(*this, now);
}

Result<std::uint64_t> SqliteStorage::revoke_task(const std::string& task_name, const Namespace& ns) {
    return sql_store::revoke_task(*this, task_name, ns);
}

Result<std::uint64_t> SqliteStorage::purge_queue(const std::string& queue, const Namespace& ns) {
    return sql_store::purge_queue(*this, queue, ns);
}

Result<std::uint64_t> SqliteStorage::reap_expired_locks(std::int64_t now) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::uint64_t> {
        auto n = exec(c, sql::distributed_locks_delete_expired_sql(kSqlite, now));
        // A failed delete is passed on as an error, so a count of 0 means that no lock was due for
        // removal.
        if (!n) return error_of(std::move(n).error());
        return static_cast<std::uint64_t>(*n);
    });
}

}  // namespace kestro::sqlite
