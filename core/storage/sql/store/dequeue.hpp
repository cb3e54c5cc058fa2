#pragma once
// Dequeue: due Pending jobs of each queue become Running, expired ones are ended on the way and jobs
// waiting on prerequisites stay. The walk over the candidates is the same on both SQL stores; they
// differ in how the candidates are read and how the chosen ones are started. SQLite holds its write
// lock for the whole transaction and streams the candidates, so the rows after the last job taken
// are never read; PostgreSQL locks the candidate rows with FOR UPDATE SKIP LOCKED (two schedulers
// never hold the same row) and starts every chosen job with one UPDATE ... RETURNING.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/model/job_status.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/claims.hpp"
#include "core/storage/sql/store/endings.hpp"
#include "core/storage/sql/store/enqueue.hpp"
#include "core/storage/sql/store/job_reads.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/log.hpp"

namespace kestro::sql_store {

inline bool is_lifo(const std::unordered_map<std::string, bool>& lifo, const std::string& queue) {
    auto it = lifo.find(queue);
    return it != lifo.end() && it->second;
}

// What one queue's transaction did.
struct DequeueWalk {
    std::vector<Job> taken;
    std::vector<std::optional<std::int64_t>> epochs;  // with an owner: the claims of `taken`, in order
};

// Calls `on_row` (returning Result<bool>: go on) for each of `rows` in order, until it says stop.
template <class F>
Status feed_rows(std::vector<sql::Row>& rows, F&& on_row) {
    for (auto& row : rows) {
        auto more = on_row(std::move(row));
        if (!more) return error_of(std::move(more).error());
        if (!*more) break;
    }
    return {};
}

// How PostgreSQL plans a claim select (see each_candidate); SQLite plans its own way.
enum class CandidatePlan {
    Default,      // the server's choice: the walk's passes after the first
    CachedOrder,  // the first pass of a queue without a namespace
    ValueOrder,   // the first pass of a namespace's queue
};

// Calls `on_row` (returning Result<bool>: go on) for each row of `select`, in order.
inline Status each_candidate(sqlite::SqliteConnection& c, const sql::Statement& select,
                             const sqlite::SqliteConnection::RowSink& on_row, CandidatePlan /*plan*/) {
    return c.for_each_row(select, on_row);
}
// The claim select's plan settings, local to the transaction: the connection's cached generic plan, made
// with sorts ruled out (see each_candidate). Incremental sorts too: one on idx_jobs_dequeue, whose order
// lacks the id, reads every job that shares the first candidate's priority and time (an enqueue_batch
// stamps all its jobs with one) to hand out one, and a plan made with it kept every take of the
// connection several times slower.
inline constexpr const char* kIndexOrderSettings =
    "set_config('plan_cache_mode', 'force_generic_plan', true), set_config('enable_sort', 'off', true), "
    "set_config('enable_incremental_sort', 'off', true)";
// A namespace's claim select: sorts ruled out as above, planned for the namespace it names. A generic
// plan reckons a namespace's share of the jobs as the average one's, so it sees nothing to gain from
// the namespace's own index (idx_jobs_claim_order_namespaced) and reads idx_jobs_claim_order, every
// namespace's jobs, instead: beside another namespace's backlog each take walked it.
inline constexpr const char* kNamespaceOrderSettings =
    "set_config('plan_cache_mode', 'force_custom_plan', true), set_config('enable_sort', 'off', true), "
    "set_config('enable_incremental_sort', 'off', true)";

// With CachedOrder (the claim select of jobs without a namespace), PostgreSQL runs the select on the
// connection's cached generic plan, made with sorts ruled out: the claim order index then yields the
// rows in order and the scan stops at the limit. Planned afresh on every take, the select cost more
// to plan than to run, and a plan made from statistics older than a burst of jobs (a table filled
// since its last analysis) read and sorted the whole queue on every take. ValueOrder plans the select
// afresh for its namespace, sorts ruled out too (see kNamespaceOrderSettings). The settings hold for
// this statement only: they go with it in its round trip and are set back with the next one.
template <class F>
Status each_candidate(postgres::PgConnection& c, const sql::Statement& select, F&& on_row, CandidatePlan plan) {
    static const sql::Statement kIndexOrderPlan{std::string("SELECT ") + kIndexOrderSettings, {}};
    static const sql::Statement kNamespaceOrderPlan{std::string("SELECT ") + kNamespaceOrderSettings, {}};
    static const sql::Statement kDefaultCacheMode{"SET LOCAL plan_cache_mode TO DEFAULT", {}, false};
    static const sql::Statement kDefaultSort{"SET LOCAL enable_sort TO DEFAULT", {}, false};
    static const sql::Statement kDefaultIncrementalSort{"SET LOCAL enable_incremental_sort TO DEFAULT", {}, false};
    if (plan == CandidatePlan::CachedOrder) KESTRO_TRY(c.defer(kIndexOrderPlan));
    if (plan == CandidatePlan::ValueOrder) KESTRO_TRY(c.defer(kNamespaceOrderPlan));
    auto rows = c.query(select);
    if (!rows) return error_of(std::move(rows).error());
    if (plan != CandidatePlan::Default) {
        KESTRO_TRY(c.defer(kDefaultCacheMode));
        KESTRO_TRY(c.defer(kDefaultSort));
        KESTRO_TRY(c.defer(kDefaultIncrementalSort));
    }
    return feed_rows(*rows, on_row);
}

// SQLite: Pending -> Running for the chosen candidates, returned whole in the order given. A candidate
// whose status guard no longer holds is left out. The started jobs are read back with one statement,
// not one each.
inline Result<std::vector<Job>> start_jobs(sqlite::SqliteConnection& c, const std::vector<std::string>& ids,
                                           std::int64_t now) {
    std::vector<std::string> started;
    started.reserve(ids.size());
    for (const auto& id : ids) {
        auto changed = exec(c, sql::jobs_update_start_sql(sql::Dialect::Sqlite, JobStatus::Running, now, id,
                                                          JobStatus::Pending));
        if (!changed) return error_of(std::move(changed).error());
        if (*changed > 0) started.push_back(id);
    }
    auto found = live_jobs_by_id(c, started);
    if (!found) return error_of(std::move(found).error());
    std::vector<Job> out;
    out.reserve(started.size());
    for (const auto& id : started) {
        auto it = found->find(id);
        if (it == found->end()) return error_of(QueueError::Storage{"Record not found"});
        out.push_back(std::move(it->second));
    }
    return out;
}
// Starts the chosen jobs and, with an `owner`, claims the started ones for it: the jobs in the order
// given, and their claims' epochs in the same order (nothing where the job already had a claim).
inline Result<DequeueWalk> start_and_claim(sqlite::SqliteConnection& c, const std::vector<std::string>& ids,
                                           std::int64_t now, const std::optional<std::string>& owner) {
    DequeueWalk walk;
    auto started = start_jobs(c, ids, now);
    if (!started) return error_of(std::move(started).error());
    walk.taken = std::move(*started);
    if (!owner || walk.taken.empty()) return walk;
    std::vector<std::string> taken_ids;
    taken_ids.reserve(walk.taken.size());
    for (const auto& job : walk.taken) taken_ids.push_back(job.id);
    auto epochs = claim_in(c, taken_ids, *owner, now_ms());
    if (!epochs) return error_of(std::move(epochs).error());
    walk.epochs = std::move(*epochs);
    return walk;
}
// The start (one UPDATE ... RETURNING) and the claims in one round trip. The claims go in for every
// chosen job: each was read under FOR UPDATE SKIP LOCKED in this transaction, so its start cannot miss;
// should one miss all the same, its new claim is taken back before the transaction goes on.
inline Result<DequeueWalk> start_and_claim(postgres::PgConnection& c, const std::vector<std::string>& ids,
                                           std::int64_t now, const std::optional<std::string>& owner) {
    if (ids.empty()) return DequeueWalk{};
    std::vector<sql::Statement> statements{sql::jobs_update_start_returning_sql_pg(ids, now)};
    if (owner)
        for (auto& insert : claim_insert_statements(claim_rows(ids, *owner, now_ms())))
            statements.push_back(std::move(insert));
    auto answers = c.query_all(statements);
    if (!answers) return error_of(std::move(answers).error());
    std::unordered_map<std::string, Job> started;
    KESTRO_TRY(add_jobs((*answers)[0], started));
    std::unordered_map<std::string, std::int64_t> written;
    for (std::size_t k = 1; k < answers->size(); ++k) KESTRO_TRY(add_claimed((*answers)[k], written));
    DequeueWalk walk;
    for (const auto& id : ids) {
        auto job = started.find(id);
        auto claim = written.find(id);
        if (job == started.end()) {
            if (claim != written.end()) KESTRO_TRY(delete_claim(c, id));
            continue;
        }
        walk.taken.push_back(std::move(job->second));
        if (owner) walk.epochs.push_back(claim == written.end() ? std::nullopt : std::optional(claim->second));
    }
    return walk;
}

// What one pass over a select saw: the candidates read, those waiting on prerequisites, and those ended
// on the way (expired, or a prerequisite ended without completing).
struct CandidatesSeen {
    std::int64_t rows = 0;
    std::int64_t waiting = 0;
    std::int64_t ended = 0;
};

// Inside the dequeue's transaction: the candidate ends as Cancelled with `error`, and the jobs waiting
// on it end with it, in the same commit: a crash or a failed write between the two would leave them
// waiting for ever on a job that will never run.
template <class C>
Status cancel_candidate(C& c, const std::string& id, std::string error, std::int64_t now) {
    auto job = live_job(c, id);
    if (!job) return error_of(std::move(job).error());
    if (!*job) return {};  // ended earlier in this walk, by a cascade
    (*job)->error = std::move(error);
    const Namespace ns = (*job)->namespace_;
    KESTRO_TRY(end_job(c, std::move(**job), JobStatus::Cancelled, now));
    return cancel_dependents_in(c, id, "dependency cancelled", ns, now);
}

// One pass over the candidates of `select` inside the caller's transaction, choosing jobs until
// `chosen` holds `want` of them. An expired candidate is ended and archived here, and so is one with a
// prerequisite archived without completing: every ending cascades to its dependents, but a cascade
// lost or missed (a dependent committed while its prerequisite was being ended) must not leave the job
// waiting for ever. One whose prerequisites are not all complete yet is passed over and stays Pending.
// `each(on_row)` feeds the candidates in order to on_row until it says stop.
template <class C, class Each>
Result<CandidatesSeen> choose_from(C& c, Each&& each, std::int64_t now, std::size_t want,
                                   std::vector<std::string>& chosen) {
    CandidatesSeen seen;
    std::unordered_set<std::string> already(chosen.begin(), chosen.end());
    auto on_candidate = [&](sql::Row&& row) -> Result<bool> {
        ++seen.rows;
        auto candidate = sql::read_job_no_payload(row);
        if (!candidate) return error_of(std::move(candidate).error());
        if (already.contains(candidate->id)) return true;
        if (candidate->expires_at && *candidate->expires_at < now) {
            KESTRO_TRY(cancel_candidate(c, candidate->id, "expired before execution", now));
            ++seen.ended;
            return true;
        }
        if (candidate->has_deps) {
            auto prerequisites = prerequisite_state(c, candidate->id);
            if (!prerequisites) return error_of(std::move(prerequisites).error());
            if (const auto& ended = prerequisites->ended) {
                const char* reason =
                    ended->status == JobStatus::Cancelled ? "dependency cancelled" : "dependency failed";
                KESTRO_TRY(cancel_candidate(c, candidate->id, fmt::format("{}: {}", reason, ended->id), now));
                ++seen.ended;
                return true;
            }
            if (!prerequisites->met) {
                ++seen.waiting;
                return true;
            }
        }
        already.insert(candidate->id);
        chosen.push_back(std::move(candidate->id));
        return chosen.size() < want;
    };
    KESTRO_TRY(each(on_candidate));
    return seen;
}

template <class C>
Result<CandidatesSeen> choose_candidates(C& c, const sql::Statement& select, std::int64_t now, std::size_t want,
                                         std::vector<std::string>& chosen,
                                         CandidatePlan plan = CandidatePlan::Default) {
    return choose_from(
        c, [&](const auto& on_row) { return each_candidate(c, select, on_row, plan); }, now, want, chosen);
}

// The head's ids beyond the window: the group's own running jobs and other queues' jobs hold some of
// the table's smallest ids too.
inline constexpr std::int64_t kHeadSlack = 64;

// SQLite, first-in-first-out: the first `window` candidates read without reading the whole group of jobs
// that share the first candidate's priority and time (see jobs_group_head_sql_sqlite), or nothing when
// they cannot be read that way: a small group, or one whose first jobs by id are not among the table's
// head (running jobs and other queues' jobs hold the smallest ids too). An empty list: no candidate.
// `hints`: where the head read missed lately, it is not tried.
inline Result<std::optional<std::vector<sql::Row>>> first_group_candidates(sqlite::SqliteConnection& c,
                                                                           const std::string& queue, std::int64_t now,
                                                                           const Namespace& ns, std::int64_t window,
                                                                           sqlite::HeadReadHints* hints) {
    using Rows = std::optional<std::vector<sql::Row>>;
    if (hints != nullptr && !hints->worth_trying(queue, ns)) return Rows{};
    struct GroupKey {
        std::int64_t priority;
        std::int64_t scheduled_at;
    };
    auto first = query_one(c, sql::jobs_first_due_group_sql_sqlite(queue, now, ns),
                           [](const sql::Row& row) -> Result<GroupKey> {
                               sql::RowReader r(row, 2);
                               GroupKey key{r.i64(), r.i64()};
                               KESTRO_TRY(r.status());
                               return key;
                           });
    if (!first) return error_of(std::move(first).error());
    if (!*first) return Rows(std::vector<sql::Row>{});
    const auto [priority, scheduled_at] = **first;
    // Worth it once the group is at least twice the head: a head that misses then costs at most half
    // of the plain select's read on top of it.
    const std::int64_t head = window + kHeadSlack;
    auto members = query_one(c, sql::jobs_group_size_sql_sqlite(queue, priority, scheduled_at, 2 * head),
                             sql::read_count_cell);
    if (!members) return error_of(std::move(members).error());
    if (members->value_or(0) < 2 * head) return Rows{};
    auto rows = c.query(sql::jobs_group_head_sql_sqlite(queue, priority, scheduled_at, ns, head, window));
    if (!rows) return error_of(std::move(rows).error());
    if (static_cast<std::int64_t>(rows->size()) < window) {
        if (hints != nullptr) hints->missed(queue, ns);
        return Rows{};
    }
    return Rows(std::move(*rows));
}

// How a SQLite take reads its candidates: through idx_jobs_namespace_dequeue where the file has it
// (`namespace_index`), else through idx_jobs_dequeue and, where it can, the head read (`hints`).
struct SqliteTakeReads {
    bool namespace_index = false;
    sqlite::HeadReadHints* hints = nullptr;
};

// One pass over one queue's candidates, jobs_claim_select_sql's (or with `ready_only`,
// jobs_claim_ready_select_sql's) rows, the jobs of `passed_over` left out; on SQLite through the
// namespace's own index where the file has it.
template <class C>
sql::Statement claim_select(C& c, const std::string& queue, std::int64_t now, const Namespace& ns, bool lifo,
                            std::int64_t window, bool ready_only, const SqliteTakeReads& reads,
                            const std::vector<std::string>& passed_over) {
    if constexpr (!is_pg<C>) {
        if (reads.namespace_index)
            return sql::jobs_claim_select_by_namespace_sql_sqlite(queue, now, ns, lifo, window, ready_only,
                                                                  passed_over);
    }
    return ready_only ? sql::jobs_claim_ready_select_sql(dialect_of(c), queue, now, ns, lifo, window, passed_over)
                      : sql::jobs_claim_select_sql(dialect_of(c), queue, now, ns, lifo, window, passed_over);
}

// The first pass over one queue's candidates: jobs_claim_select_sql's rows, on SQLite without the
// namespace's index read through first_group_candidates where it can (that index holds the id, so a
// take through it stops at its window without the head read). A take that passes jobs over reads the
// plain select, which leaves them out.
template <class C>
Result<CandidatesSeen> choose_first_candidates(C& c, const std::string& queue, std::int64_t now, const Namespace& ns,
                                               bool lifo, std::int64_t window, std::size_t want,
                                               std::vector<std::string>& chosen, const SqliteTakeReads& reads,
                                               const std::vector<std::string>& passed_over) {
    if constexpr (!is_pg<C>) {
        if (!lifo && window > 0 && !reads.namespace_index && passed_over.empty()) {
            auto rows = first_group_candidates(c, queue, now, ns, window, reads.hints);
            if (!rows) return error_of(std::move(rows).error());
            if (*rows) {
                auto each = [&](const auto& on_row) { return feed_rows(**rows, on_row); };
                return choose_from(c, each, now, want, chosen);
            }
        }
    }
    return choose_candidates(c, claim_select(c, queue, now, ns, lifo, window, false, reads, passed_over), now, want,
                             chosen, ns ? CandidatePlan::ValueOrder : CandidatePlan::CachedOrder);
}

inline constexpr int kReadyPasses = 8;

// One queue inside the caller's transaction, until `want` jobs are taken. A full window of jobs
// waiting on prerequisites would hide every runnable job behind it (a prerequisite queued behind its
// own dependents would never run), so when the window ran out that way, or with candidates ended on
// the way, a second pass reads only the candidates whose prerequisites are met (the ended ones are
// gone), again while candidates keep ending, at most kReadyPasses times. The first window stays the
// plain one, which costs nothing extra when no job waits.
// PostgreSQL reads no more candidates than it wants: every row read is locked until the commit, and
// the other schedulers' takes step over each locked row.
// With an `owner`, the jobs taken are claimed for it in the same transaction. The jobs of `passed_over`
// are left in the store.
template <class C>
Result<DequeueWalk> walk_queue(C& c, const std::string& queue, std::int64_t now, const Namespace& ns, bool lifo,
                               std::int64_t window, std::size_t want,
                               const std::optional<std::string>& owner = std::nullopt,
                               const SqliteTakeReads& reads = {}, const std::vector<std::string>& passed_over = {}) {
    if (want == 0) return DequeueWalk{};
    if constexpr (is_pg<C>)
        window = static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(window, 0)), want));
    std::vector<std::string> chosen;
    auto seen = choose_first_candidates(c, queue, now, ns, lifo, window, want, chosen, reads, passed_over);
    if (!seen) return error_of(std::move(seen).error());
    // Each further pass ends candidates (gone from the next one) or finds the window short of waiting
    // jobs; a bounded number of them keeps one take's transaction short.
    for (int pass = 0; pass < kReadyPasses && chosen.size() < want && seen->rows == window &&
                       (seen->waiting > 0 || seen->ended > 0);
         ++pass) {
        seen = choose_candidates(c, claim_select(c, queue, now, ns, lifo, window, true, reads, passed_over), now, want,
                                 chosen);
        if (!seen) return error_of(std::move(seen).error());
    }
    return start_and_claim(c, chosen, now, owner);
}

// PostgreSQL, a queue without a namespace: the candidates that need no check (no prerequisites, not
// expired) are read, started and claimed by one statement (jobs_claim_start_sql_pg), sent with its
// BEGIN, its plan settings and its COMMIT in one round trip. The settings are the claim select's index
// order plan (see each_candidate), no sequential scan (a generic plan made while the table was small
// would keep reading the whole table for the start's rows once it is large), and no JIT: ruling sorts
// out gives any plan that keeps one a cost the server would compile the statement for, on every take.
// They hold until the COMMIT. A take failed as a deadlock victim, rolled back whole, runs again (see
// again_if_deadlock_victim), and so does the walk's transaction. Returns the jobs started, in dispatch
// order, and sets `checks_left` when a candidate was left as it was (one that needs a check and those
// after it): the walk takes over.
inline Result<DequeueWalk> take_unchecked_pg(postgres::PgConnection& c, const std::string& queue, std::int64_t now,
                                             bool lifo, std::int64_t window, const std::optional<std::string>& owner,
                                             bool& checks_left) {
    static const sql::Statement kPlan{std::string("SELECT ") + kIndexOrderSettings +
                                          ", set_config('enable_seqscan', 'off', true), set_config('jit', 'off', true)",
                                      {}};
    auto rows = again_if_deadlock_victim([&](bool& victim) -> Result<std::vector<sql::Row>> {
        std::optional<sql::ClaimOnStart> claim;
        if (owner) {
            claim = sql::ClaimOnStart{*owner, now_ms(), {}};
            claim->epochs.reserve(static_cast<std::size_t>(window));
            for (std::int64_t i = 0; i < window; ++i) claim->epochs.push_back(new_epoch());
        }
        KESTRO_TRY(c.begin());
        auto taken = [&]() -> Result<std::vector<sql::Row>> {
            KESTRO_TRY(c.defer(kPlan));
            return c.query_and_commit(sql::jobs_claim_start_sql_pg(queue, now, lifo, window, std::move(claim)));
        }();
        if (!taken) {
            const bool deadlocked = deadlock_victim(c);
            if (c.in_transaction() && !c.is_broken()) {
                if (Status rolled = c.rollback(); !rolled) return error_of(std::move(rolled).error());
            }
            victim = deadlocked;
        }
        return taken;
    });
    if (!rows) return error_of(std::move(rows).error());
    const std::size_t width = sql::jobs_job_record_columns().size();
    struct Candidate {
        std::int64_t n = 0;
        bool started = false;
        std::optional<std::int64_t> epoch;
        sql::Row record;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(rows->size());
    for (auto& row : *rows) {
        const auto* started = row.values.size() == width + 3 ? std::get_if<std::int64_t>(&row.values[width]) : nullptr;
        const auto* n = row.values.size() == width + 3 ? std::get_if<std::int64_t>(&row.values[width + 2]) : nullptr;
        if (started == nullptr || n == nullptr) return error_of(QueueError::Storage{"claim row has an unexpected shape"});
        const auto* epoch = std::get_if<std::int64_t>(&row.values[width + 1]);
        Candidate candidate{*n, *started != 0, epoch ? std::optional(*epoch) : std::nullopt, std::move(row)};
        candidate.record.values.resize(width);
        candidates.push_back(std::move(candidate));
    }
    std::ranges::sort(candidates, {}, &Candidate::n);
    DequeueWalk walk;
    checks_left = false;
    for (auto& candidate : candidates) {
        if (!candidate.started) {
            checks_left = true;
            continue;
        }
        auto job = sql::read_job_record(candidate.record);
        if (!job) return error_of(std::move(job).error());
        job->status = JobStatus::Running;
        job->started_at = now;
        walk.taken.push_back(std::move(*job));
        if (owner) walk.epochs.push_back(candidate.epoch);
    }
    return walk;
}

// One queue's take in a transaction of its own, until `want` jobs are taken. On PostgreSQL a queue
// without a namespace is served by take_unchecked_pg first; when its candidates ran into one that needs
// a check, the walk goes on from there in a second transaction (the jobs of the first are committed).
// A take that passes jobs over (`passed_over`, left in the store) is the walk alone on either store.
template <class Store>
Result<DequeueWalk> take_queue(Store& store, const std::string& queue, std::int64_t now, const Namespace& ns,
                               bool lifo, std::int64_t window, std::size_t want,
                               const std::optional<std::string>& owner,
                               const std::vector<std::string>& passed_over = {}) {
    // On SQLite the worker's own take may share its commit with the result loop's endings: one writer
    // at a time holds the file anyway. On PostgreSQL it runs in a transaction of its own, on its own
    // connection, beside the endings' commit: sharing it would hold the next take back until the
    // endings before it were written, where the server lets both run and share its log flush.
    constexpr bool shares_commit = !requires { Store::kTakeCommitsApart; };
    if constexpr (shares_commit || !is_pg<conn_of<Store>>) {
        SqliteTakeReads reads;
        if constexpr (requires { store.head_read_hints(); }) {
            reads.hints = &store.head_read_hints();
            reads.namespace_index = store.has_namespace_dequeue_index();
        }
        auto body = [&](auto& c) {
            return walk_queue(c, queue, now, ns, lifo, window, want, owner, reads, passed_over);
        };
        return owner && shares_commit ? in_shared_write(store, body) : in_write(store, body);
    } else {
        auto lease = checkout_for_write(store);
        if (!lease) return error_of(std::move(lease).error());
        auto& c = **lease;
        auto walk_in = [&](std::size_t still_wanted) {
            return again_if_deadlock_victim([&](bool& victim) {
                bool deadlocked = false;
                auto walk = write_tx(c, [&] {
                    auto read = walk_queue(c, queue, now, ns, lifo, window, still_wanted, owner, {}, passed_over);
                    deadlocked = !read && deadlock_victim(c);
                    return read;
                });
                // Again only on a connection the failed transaction left clean (its rollback went through).
                victim = deadlocked && !c.in_transaction();
                return walk;
            });
        };
        if (ns || want == 0 || !passed_over.empty()) return walk_in(want);
        bool checks_left = false;
        const auto unchecked = static_cast<std::int64_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(window, 0)), want));
        auto walk = take_unchecked_pg(c, queue, now, lifo, unchecked, owner, checks_left);
        if (!walk || !checks_left || walk->taken.size() >= want) return walk;
        auto rest = walk_in(want - walk->taken.size());
        if (!rest) {
            // The jobs of the first transaction are committed Running: handing back only the error would
            // strand them until the time-out sweep.
            if (walk->taken.empty()) return rest;
            LOG_ERROR(log::kStorage, "dequeue of queue '{}' stopped after {} jobs: {}", queue, walk->taken.size(),
                      rest.error().message());
            return walk;
        }
        for (auto& job : rest->taken) walk->taken.push_back(std::move(job));
        for (auto& epoch : rest->epochs) walk->epochs.push_back(epoch);
        return walk;
    }
}

// One transaction per queue, in the order given, until one yields a job.
template <class Store>
Result<std::optional<Job>> dequeue(Store& store, const std::vector<std::string>& queues, std::int64_t now,
                                   const Namespace& ns, const std::unordered_map<std::string, bool>& lifo,
                                   const std::vector<std::string>& passed_over = {}) {
    for (const auto& queue : queues) {
        auto walk = take_queue(store, queue, now, ns, is_lifo(lifo, queue), sql::kDequeueCandidates, 1, std::nullopt,
                               passed_over);
        if (!walk) return error_of(std::move(walk).error());
        if (!walk->taken.empty()) return std::optional<Job>(std::move(walk->taken.front()));
    }
    return std::optional<Job>{};
}

// One transaction per queue, in the order given, while fewer than `max` jobs are taken; with an
// `owner`, each queue's jobs are claimed for it in the transaction that took them.
template <class Store>
Result<ClaimedBatch> take_batch(Store& store, const std::vector<std::string>& queues, std::int64_t now,
                                const Namespace& ns, std::uint64_t max,
                                const std::unordered_map<std::string, bool>& lifo,
                                const std::optional<std::string>& owner,
                                const std::vector<std::string>& passed_over = {}) {
    ClaimedBatch out;
    for (const auto& queue : queues) {
        if (out.jobs.size() >= max) break;
        const std::uint64_t remaining = max - out.jobs.size();
        const auto wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(remaining, INT64_MAX));
        auto walk = take_queue(store, queue, now, ns, is_lifo(lifo, queue), sql::dequeue_batch_window(wanted),
                               static_cast<std::size_t>(remaining), owner, passed_over);
        if (!walk) {
            // Jobs taken from earlier queues are committed Running: handing back only the error would
            // strand them until the time-out sweep.
            if (out.jobs.empty()) return error_of(std::move(walk).error());
            LOG_ERROR(log::kStorage, "dequeue_batch stopped at queue '{}': {}", queue, walk.error().message());
            break;
        }
        for (auto& job : walk->taken) out.jobs.push_back(std::move(job));
        for (auto& epoch : walk->epochs) out.epochs.push_back(epoch);
    }
    return out;
}

template <class Store>
Result<std::vector<Job>> dequeue_batch(Store& store, const std::vector<std::string>& queues, std::int64_t now,
                                       const Namespace& ns, std::uint64_t max,
                                       const std::unordered_map<std::string, bool>& lifo) {
    auto batch = take_batch(store, queues, now, ns, max, lifo, std::nullopt);
    if (!batch) return error_of(std::move(batch).error());
    return std::move(batch->jobs);
}

template <class Store>
Result<ClaimedBatch> dequeue_claim_batch(Store& store, const std::vector<std::string>& queues, std::int64_t now,
                                         const Namespace& ns, std::uint64_t max,
                                         const std::unordered_map<std::string, bool>& lifo, const std::string& owner,
                                         const std::vector<std::string>& passed_over = {}) {
    return take_batch(store, queues, now, ns, max, lifo, owner, passed_over);
}

}  // namespace kestro::sql_store
