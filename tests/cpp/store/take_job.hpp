#pragma once
// Taking a job the way a worker does: dequeue it (Pending to Running) and claim it. The PostgreSQL
// store's dequeue and claims are being built on their own branch; until they land, their refusal
// ("... is not available on the PostgreSQL store yet") is met here by the same two steps in SQL, the
// dequeue under FOR UPDATE SKIP LOCKED as a dequeue locks its candidates. Once the store has them,
// the fallback is never reached.
#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>

#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {

inline bool refused_as_not_built(const QueueError& e) {
    return e.message().find("is not available on the PostgreSQL store yet") != std::string::npos;
}

// Runs `text` on a pooled connection of the PostgreSQL store held by `s`.
inline Result<std::vector<sql::Row>> pg_sql(Storage& s, const std::string& text) {
    auto* pg = std::get_if<std::shared_ptr<postgres::PostgresStorage>>(&s.backend());
    if (!pg) return fail(QueueError::Other{"not a PostgreSQL store"});
    auto lease = (*pg)->checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    return (*lease)->query(sql::Statement{text, {}, false});
}

// The first due Pending job of `queue`, now Running, or nothing.
inline Result<std::optional<Job>> take_job(Storage& s, const std::string& queue, std::int64_t now) {
    auto taken = s.dequeue({queue}, now, std::nullopt, {});
    if (taken || !refused_as_not_built(taken.error())) return taken;
    auto rows = pg_sql(s, fmt::format("UPDATE jobs SET status = 1, started_at = {0} WHERE id = (SELECT id FROM jobs "
                                      "WHERE queue = '{1}' AND status = 0 AND scheduled_at <= {0} AND namespace IS NULL "
                                      "AND (expires_at IS NULL OR expires_at >= {0}) ORDER BY priority DESC, scheduled_at, id LIMIT 1 FOR UPDATE SKIP LOCKED) "
                                      "RETURNING id",
                                      now, queue));
    if (!rows) return std::unexpected(std::move(rows).error());
    if (rows->empty()) return std::optional<Job>{};
    return s.get_job(std::get<std::string>(rows->front().values.at(0)), std::nullopt);
}

// Claims `job_id` for `owner`: the claim's epoch, or nothing when another claim holds it.
inline Result<std::optional<std::int64_t>> claim_job(Storage& s, const std::string& job_id, const std::string& owner) {
    auto claimed = s.claim_execution(job_id, owner);
    if (claimed || !refused_as_not_built(claimed.error())) return claimed;
    static std::atomic<std::int64_t> next_epoch{1'000};
    auto rows = pg_sql(s, fmt::format("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES "
                                      "('{}', '{}', {}, {}) ON CONFLICT DO NOTHING RETURNING epoch",
                                      job_id, owner, now_ms(), next_epoch++));
    if (!rows) return std::unexpected(std::move(rows).error());
    if (rows->empty()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(std::get<std::int64_t>(rows->front().values.at(0)));
}

}  // namespace kestro::test
