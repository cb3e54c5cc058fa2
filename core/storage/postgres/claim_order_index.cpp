#include "core/storage/postgres/claim_order_index.hpp"

#include <fmt/format.h>

#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/postgres/pg_schema.hpp"
#include "core/util/log.hpp"

namespace kestro::postgres {

namespace {

struct ClaimOrderIndexDef {
    std::string_view name;
    std::string_view definition;
};

// The whole claim order; then the same for the namespaced jobs, led by the namespace, so that a
// namespace's take reads no other namespace's jobs. It holds only namespaced rows: a twin for the jobs of
// no namespace would be one more index entry to write for every job of the stores that use none, and cost
// their drains (a tenth, measured with four worker processes).
constexpr ClaimOrderIndexDef kClaimOrderIndexes[] = {
    {"idx_jobs_claim_order", R"(ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at", "id"))"},
    {"idx_jobs_claim_order_namespaced",
     R"(ON "jobs" ("namespace", "queue", "status", "priority" DESC, "scheduled_at", "id") WHERE "namespace" IS NOT NULL)"},
};

enum class IndexState { Missing, Valid, Invalid };

struct ClaimOrderIndex {
    IndexState state = IndexState::Missing;
    // Nothing was ever written to the table: a plain build is over at once.
    bool table_empty = false;
};

Result<ClaimOrderIndex> read_claim_order_index(PgConnection& c, const std::string& schema, std::string_view name) {
    // A build in progress, or one that failed or was cut short, leaves the index in the catalog not valid.
    const sql::Statement probe{
        "SELECT (SELECT i.indisvalid FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
        "JOIN pg_namespace n ON n.oid = x.relnamespace WHERE n.nspname = $1 AND x.relname = $2), "
        "pg_relation_size('jobs'::regclass)",
        {sql::Bind{sql::BindType::Text, schema}, sql::Bind{sql::BindType::Text, std::string(name)}}};
    auto rows = c.query(probe);
    if (!rows) return fail(std::move(rows).error());
    if (rows->empty() || rows->front().values.size() != 2) return fail(QueueError::Storage{"Record not found"});
    const auto& v = rows->front().values;
    ClaimOrderIndex seen;
    if (const auto* valid = std::get_if<std::int64_t>(&v[0]))
        seen.state = *valid != 0 ? IndexState::Valid : IndexState::Invalid;
    const auto* bytes = std::get_if<std::int64_t>(&v[1]);
    seen.table_empty = bytes != nullptr && *bytes == 0;
    return seen;
}

// A session lock, not a transaction's: a concurrent build runs outside any transaction. Only ever
// tried, never waited for: a session waiting for it would hold a snapshot that the build, holding it,
// waits to see end.
sql::Statement build_lock_sql(std::string_view verb, const std::string& schema) {
    return sql::Statement{fmt::format("SELECT {}(hashtextextended('kestro.claim_order_index.' || $1, 0))", verb),
                          {sql::Bind{sql::BindType::Text, schema}}};
}

// A plain build over a table nothing was ever written to is over at once, but its SHARE lock, were it
// waited for behind a writer's transaction, would queue every later writer behind it: it is only
// tried, and the table looked at again under it. False: not built (the lock was held, or the table has
// been written meanwhile), for the concurrent build to make.
Result<bool> build_on_empty_table(PgConnection& c, const std::string& schema, const ClaimOrderIndexDef& index) {
    KESTRO_TRY(c.begin());
    auto built = [&]() -> Result<bool> {
        if (Status locked = c.execute_raw(R"(LOCK TABLE "jobs" IN SHARE MODE NOWAIT)"); !locked) {
            if (c.last_sqlstate() == "55P03") return false;  // lock_not_available
            return fail(std::move(locked).error());
        }
        auto seen = read_claim_order_index(c, schema, index.name);
        if (!seen) return fail(std::move(seen).error());
        if (seen->state != IndexState::Missing || !seen->table_empty) return seen->state == IndexState::Valid;
        KESTRO_TRY(c.execute_raw(fmt::format(R"(CREATE INDEX IF NOT EXISTS "{}" {})", index.name, index.definition)));
        return true;
    }();
    if (!built) {
        if (c.in_transaction()) (void)c.rollback();
        return built;
    }
    if (Status ended = *built ? c.commit() : c.rollback(); !ended) {
        if (c.in_transaction()) (void)c.rollback();
        return fail(std::move(ended).error());
    }
    return built;
}

Status build_claim_order_index(PgConnection& c, const std::string& schema, const ClaimOrderIndexDef& index) {
    auto seen = read_claim_order_index(c, schema, index.name);
    if (!seen) return fail(std::move(seen).error());
    if (seen->state == IndexState::Valid) return {};
    if (seen->state == IndexState::Missing && seen->table_empty) {
        auto built = build_on_empty_table(c, schema, index);
        if (!built) return fail(std::move(built).error());
        if (*built) return {};
        seen = read_claim_order_index(c, schema, index.name);
        if (!seen) return fail(std::move(seen).error());
    }
    // The build waits for every transaction older than it and reads the whole table, but holds no
    // writer back: no time-out cuts it short, which would only leave an invalid index to drop and
    // build again at the next open.
    KESTRO_TRY(c.execute_raw("SET statement_timeout = 0; SET lock_timeout = 0"));
    Status built = [&]() -> Status {
        if (seen->state == IndexState::Invalid) {
            LOG_INFO(log::kStorage, "dropping the invalid {} of schema {} that an unfinished build left", index.name,
                     schema);
            KESTRO_TRY(c.execute_raw_unbounded(
                fmt::format(R"(DROP INDEX CONCURRENTLY IF EXISTS {}."{}")", quote_pg_identifier(schema), index.name)));
        }
        LOG_INFO(log::kStorage, "building {} of schema {} (jobs stay writable meanwhile)", index.name, schema);
        return c.execute_raw_unbounded(
            fmt::format(R"(CREATE INDEX CONCURRENTLY IF NOT EXISTS "{}" {})", index.name, index.definition));
    }();
    Status restored = c.execute_raw("RESET statement_timeout; RESET lock_timeout");
    // Back in the pool with its time-outs off, the connection would run any statement unbounded.
    if (!restored) c.disconnect();
    if (!built) return built;
    if (restored) LOG_INFO(log::kStorage, "built {} of schema {}", index.name, schema);
    return restored;
}

Status build_claim_order_indexes(PgConnection& c, const std::string& schema) {
    for (const auto& index : kClaimOrderIndexes) KESTRO_TRY(build_claim_order_index(c, schema, index));
    return {};
}

Result<bool> all_claim_order_indexes_valid(PgConnection& c, const std::string& schema) {
    for (const auto& index : kClaimOrderIndexes) {
        auto seen = read_claim_order_index(c, schema, index.name);
        if (!seen) return fail(std::move(seen).error());
        if (seen->state != IndexState::Valid) return false;
    }
    return true;
}

}  // namespace

Status ensure_claim_order_index(PgConnection& c, const std::string& schema) {
    auto valid = all_claim_order_indexes_valid(c, schema);
    if (!valid) return fail(std::move(valid).error());
    if (*valid) return {};
    auto locked = c.query(build_lock_sql("pg_try_advisory_lock", schema));
    if (!locked) return fail(std::move(locked).error());
    const auto* taken = locked->empty() || locked->front().values.empty()
                            ? nullptr
                            : std::get_if<std::int64_t>(&locked->front().values[0]);
    if (taken == nullptr || *taken == 0) {
        LOG_DEBUG(log::kStorage, "the claim order indexes of schema {} are being built by another session", schema);
        return {};
    }
    Status built = build_claim_order_indexes(c, schema);
    auto unlocked = c.query(build_lock_sql("pg_advisory_unlock", schema));
    if (!unlocked) {
        // Back in the pool holding the lock, the connection would keep every other open from building.
        c.disconnect();
        if (built) return fail(std::move(unlocked).error());
    }
    return built;
}

}  // namespace kestro::postgres
