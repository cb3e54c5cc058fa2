/*
 * Ties one attempt's step sequence to the store and enforces the size limits. load_snapshot reads
 * the recorded steps into a StepSessionState, which then owns the store. The two commit functions
 * check limits, write to the store, and only then update the sequence and totals, so a failed
 * write leaves the step pending and the counts unchanged. finish_attempt logs recorded steps that
 * were not replayed, and classify_step_failure sorts errors into superseded, permanent and
 * retryable.
 */
#include "core/step/session.hpp"

#include <fmt/format.h>

#include "core/util/json_reader.hpp"
#include "core/util/log.hpp"

namespace kestro::step {

// Falls back to the job's own id when the metadata is absent, is not a JSON object, or holds no
// string under that key. load_snapshot uses the result as the run key.
std::string origin_job_id(const Job& job) {
    if (job.metadata) {
        if (auto doc = json::read_value(*job.metadata); doc && doc->is_object()) {
            auto it = doc->find("__origin_job_id");
            if (it != doc->end() && it->is_string()) return it->get<std::string>();
        }
    }
    return job.id;
}

namespace session {

namespace {

QueueError limit(const std::string& key, const char* which, std::uint64_t value, std::uint64_t cap) {
    return QueueError::StepLimitExceeded{key, which, value, cap};
}

std::string join(const std::vector<std::string>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += keys[i];
    }
    return out;
}

}  // namespace

Result<StepSessionState> load_snapshot(std::unique_ptr<StepStore> store, const Job& job, const StepLimits& limits) {
    if (!store->supports_steps())
        return fail(QueueError::Config{
            fmt::format("job {} uses durable steps, which this storage backend does not implement", job.id)});
    auto records = store->load_steps(job.id, job.namespace_);
    if (!records) return fail(std::move(records).error());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < records->size(); ++i) {
        const StepRecord& r = (*records)[i];
        // The sequence uses a record's index as its position and the number of records as the next
        // one, so gaps and reordering must be refused: seqs 0, 1, 3 fail at position 2.
        if (r.seq < 0 || static_cast<std::size_t>(r.seq) != i)
            return fail(QueueError::Config{
                fmt::format("job {} has a hole in its step sequence: position {} holds seq {}", job.id, i, r.seq)});
        // Summed before the records are moved into the sequence. Records without a result add
        // nothing.
        if (r.result) total += r.result->size();
    }
    StepSessionState state;
    state.job_id = job.id;
    state.run_key = origin_job_id(job);
    state.sequence = StepSequence::from_records(job.id, std::move(*records));
    state.total_bytes = total;
    state.namespace_ = job.namespace_;
    state.store = std::move(store);
    state.limits = limits;
    return state;
}

Result<bool> commit_run_step(StepSessionState& state, const PendingStep& pending, Bytes result) {
    // Taken first because the result is moved into the request below, while the size is still
    // needed for total_bytes.
    const std::uint64_t n = result.size();
    const StepLimits& l = state.limits;
    if (n > l.step_bytes()) return fail(limit(pending.step_key, "step bytes", n, l.step_bytes()));
    // Reaching a limit is allowed, passing it is not: with a limit of 3, the third step commits
    // and the next fails, reporting a value of 4.
    if (state.sequence.count + 1 > l.step_count())
        return fail(limit(pending.step_key, "step count", state.sequence.count + 1, l.step_count()));
    if (state.total_bytes + n > l.total_bytes())
        return fail(limit(pending.step_key, "total bytes", state.total_bytes + n, l.total_bytes()));
    StepCommitRequest request{state.job_id, pending.step_key, std::move(result), pending.seq, StepKind::Run};
    auto already = state.store->commit_run(request, l, state.namespace_);
    if (!already) return already;
    KESTRO_TRY(sequence::mark_committed(state.sequence, pending));
    // Raised whatever the store answered: a pending run step is always a fresh one, so the loaded
    // records did not include it.
    state.sequence.count += 1;
    state.total_bytes += n;
    return *already;
}

// A sleep whose deadline has passed returns at once without a store call. A fresh or renewed one
// is committed, and the deadline handed back is the one the store answered with, not the wake_at
// argument.
Result<StepSleepOutcome> commit_sleep_step(StepSessionState& state, const std::optional<std::string>& name,
                                           const std::optional<std::string>& key, std::int64_t wake_at,
                                           std::int64_t now) {
    auto b = sequence::begin_sleep(state.sequence, name, key, now);
    if (!b) return fail(std::move(b).error());
    if (auto* e = std::get_if<Elapsed>(&*b)) return StepSleepOutcome{e->step_key, true, e->wake_at};
    const bool fresh = std::holds_alternative<Fresh>(*b);
    const PendingStep pending = fresh ? std::get<Fresh>(*b).step : std::get<Resleep>(*b).step;
    const StepLimits& l = state.limits;
    // A renewed sleep is already part of the loaded count, so checking it again could refuse a job
    // that sits exactly at its limit. A sleep stores no result, so the byte total is compared with
    // nothing added.
    if (fresh) {
        if (state.sequence.count + 1 > l.step_count())
            return fail(limit(pending.step_key, "step count", state.sequence.count + 1, l.step_count()));
        if (state.total_bytes > l.total_bytes())
            return fail(limit(pending.step_key, "total bytes", state.total_bytes, l.total_bytes()));
    }
    StepCommitRequest request{state.job_id, pending.step_key, std::nullopt, pending.seq, StepKind::Sleep};
    auto settled = state.store->commit_sleep(request, wake_at, l, state.namespace_);
    if (!settled) return fail(std::move(settled).error());
    KESTRO_TRY(sequence::mark_committed(state.sequence, pending));
    // A renewed sleep was counted when its record was loaded; counting it again would shift the
    // position given to the next new step.
    if (!settled->already) state.sequence.count += 1;
    return StepSleepOutcome{pending.step_key, false, settled->wake_at};
}

// Only logs; leftover records do not fail the attempt. Unconsumed entries are those that neither a
// run nor an elapsed or renewed sleep took.
void finish_attempt(const StepSessionState& state) {
    const StepSequence& s = state.sequence;
    std::vector<std::string> unreached;
    for (std::size_t i = 0; i < s.records.size(); ++i)
        if (!s.consumed[i]) unreached.push_back(s.records[i].step_key);
    // The longer lists are built only once there is something to report and warnings are enabled.
    if (unreached.empty() || !log::enabled(log::Level::Warn)) return;
    std::vector<std::string> recorded;
    for (const auto& r : s.records) recorded.push_back(r.step_key);
    LOG_WARN(log::kStepSession, "job {} has {} recorded step(s) its code no longer runs: [{}]. Recorded: [{}]; this attempt ran: [{}].",
             state.job_id, unreached.size(), join(unreached), join(recorded), join(s.ran));
}

}  // namespace session

// A lost claim is told apart first. Of the storage errors only constraint violations are
// permanent; the others, like kinds not listed here, fall through to retryable.
StepFailureKind classify_step_failure(const QueueError& e) {
    if (e.is<QueueError::ExecutionClaimLost>()) return StepFailureKind::Superseded;
    if (e.is<QueueError::Json>() || e.is<QueueError::TaskNotRegistered>() || e.is<QueueError::Serialization>() ||
        e.is<QueueError::Config>() || e.is<QueueError::ContractTooNew>() || e.is<QueueError::StepDivergence>() ||
        e.is<QueueError::StepSequenceChanged>() || e.is<QueueError::StepLimitExceeded>() ||
        e.is<QueueError::StepRefused>() || is_constraint_violation(e))
        return StepFailureKind::Permanent;
    return StepFailureKind::Retryable;
}

// Looks for the database's own wording in the message, case-sensitively, so a storage error
// phrased in another way counts as retryable in classify_step_failure.
bool is_constraint_violation(const QueueError& e) {
    const auto* s = e.get<QueueError::Storage>();
    if (!s) return false;
    // SQLite says "UNIQUE constraint failed: ..."; PostgreSQL "violates unique constraint ...".
    for (std::string_view marker : {"UNIQUE constraint failed", "FOREIGN KEY constraint failed",
                                    "NOT NULL constraint failed", "CHECK constraint failed", "violates unique constraint",
                                    "violates foreign key constraint", "violates not-null constraint",
                                    "violates check constraint"})
        if (s->message.find(marker) != std::string::npos) return true;
    return false;
}

}  // namespace kestro::step
