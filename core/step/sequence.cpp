/*
 * Decides, for each step a job asks for, whether a recorded step answers it or a new one must be
 * run and committed. begin_step does the matching; begin_run and begin_sleep wrap it and turn a
 * match into a stored result or into an elapsed or renewed sleep. Keyed steps are found by key at
 * whatever position they hold, unkeyed ones strictly in recorded order through the cursor. At most
 * one step is pending, and mark_committed must clear it before the next begin.
 */
#include "core/step/sequence.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/step/key.hpp"

namespace kestro::step {

StepSequence StepSequence::from_records(std::string job_id, std::vector<StepRecord> records) {
    StepSequence s;
    s.job_id = std::move(job_id);
    s.consumed.assign(records.size(), false);
    // emplace keeps the first position if a key occurs twice. This loop and the count read
    // `records`, so the move into the sequence comes after them.
    for (std::size_t i = 0; i < records.size(); ++i) s.key_positions.emplace(records[i].step_key, i);
    s.count = records.size();
    s.records = std::move(records);
    return s;
}

std::string format_step_window(const std::vector<std::string>& keys, std::size_t position) {
    if (keys.empty()) return "(none)";
    const std::size_t end = std::min(keys.size(), position + 6);
    // With 20 keys and position 10, end is 16 and start is 5: keys 5 to 15 are shown, with 5
    // earlier and 4 more. The outer min keeps start from passing end when the position lies beyond
    // the list.
    const std::size_t start = std::min(end, position < 5 ? std::size_t{0} : position - 5);
    std::string out;
    if (start > 0) out += fmt::format("\u2026({} earlier), ", start);
    for (std::size_t i = start; i < end; ++i) {
        if (i > start) out += ", ";
        out += key::truncate_for_display(keys[i]);
    }
    if (position + 6 < keys.size()) out += fmt::format(", \u2026({} more)", keys.size() - end);
    return out;
}

QueueError sleep_deadline_divergence(std::string_view job_id, std::int32_t position, std::string_view recorded_key) {
    return QueueError::StepDivergence{std::string(job_id), "a sleep step with a deadline",
                                      fmt::format("'{}' with none", key::truncate_for_display(recorded_key)), position};
}

namespace sequence {

// `position` must be a valid index into records; it is used unchecked.
QueueError divergence(const StepSequence& s, std::size_t position, const std::string& key, StepKind kind) {
    StepSequenceChange r;
    r.job_id = s.job_id;
    r.position = position;
    std::vector<std::string> recorded;
    recorded.reserve(s.records.size());
    for (const auto& rec : s.records) recorded.push_back(rec.step_key);
    r.recorded_sequence = format_step_window(recorded, position);
    // begin_step has already appended the step it was asked for to ran, so the window is placed
    // around the last entry, the step that diverged.
    r.running_sequence = format_step_window(s.ran, s.ran.empty() ? 0 : s.ran.size() - 1);
    const StepRecord& at = s.records[position];
    // Same key means the kinds differ, so both sides then name the kind; otherwise the message
    // would show two identical steps.
    if (at.step_key != key) {
        r.recorded_step = fmt::format("'{}'", key::truncate_for_display(at.step_key));
        r.running_step = fmt::format("'{}'", key::truncate_for_display(key));
    } else {
        r.recorded_step = fmt::format("'{}' as a {} step", at.step_key, step_kind_name(at.kind));
        r.running_step = fmt::format("'{}' as a {} step", key, step_kind_name(kind));
    }
    return QueueError::StepSequenceChanged{std::make_shared<const StepSequenceChange>(std::move(r))};
}

Result<StepBegin> begin_step(StepSequence& s, std::string_view name, const std::optional<std::string>& key, StepKind kind) {
    std::uint32_t occ = 0;
    std::string step_key;
    if (key) {
        auto k = key::derive_keyed(name, *key);
        if (!k) return fail(std::move(k).error());
        step_key = std::move(*k);
    } else {
        // Only read here; the number moves on at the end of begin_step, so a begin that fails does
        // not use up an occurrence.
        if (auto it = s.occurrences.find(std::string(name)); it != s.occurrences.end()) occ = it->second;
        auto k = unkeyed_step_key(name, occ);
        if (!k) return fail(std::move(k).error());
        step_key = std::move(*k);
    }
    // Checked before used_keys and ran are touched, so a begin refused for overlapping leaves the
    // sequence unchanged.
    if (s.pending)
        return fail(QueueError::Config{fmt::format("step '{}' of job {} started while step '{}' is still uncommitted",
                                                   key::truncate_for_display(step_key), s.job_id,
                                                   key::truncate_for_display(s.pending->step_key))});
    if (!s.used_keys.insert(step_key).second)
        return fail(QueueError::Config{fmt::format(
            "step key '{}' was used twice in one attempt of job {}; give each keyed step a key of its own",
            key::truncate_for_display(step_key), s.job_id)});
    s.ran.push_back(step_key);

    std::optional<std::size_t> match;
    if (key) {
        if (auto it = s.key_positions.find(step_key); it != s.key_positions.end()) match = it->second;
    } else {
        // Skips records already replayed, including keyed ones taken ahead of the cursor. With
        // records load#0, pay:7, load#1, the second unkeyed load passes the first two once they
        // are consumed and matches position 2; had pay:7 not run yet, it would stop there as a
        // divergence. Past the last record there is no match and the step is fresh.
        while (s.cursor < s.records.size()) {
            if (s.consumed[s.cursor]) {
                ++s.cursor;
                continue;
            }
            if (s.records[s.cursor].step_key != step_key) return fail(divergence(s, s.cursor, step_key, kind));
            match = s.cursor;
            break;
        }
    }

    StepBegin out;
    if (match) {
        if (s.records[*match].kind != kind) return fail(divergence(s, *match, step_key, kind));
        out = Replay{*match};
    } else {
        // The count becomes the new step's position, which is a signed 32-bit number.
        if (s.count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return fail(QueueError::Config{fmt::format("job {} asked for more steps than a sequence can hold", s.job_id)});
        // The count stays as it is until the session has committed the step.
        s.pending = PendingStep{step_key, static_cast<std::int32_t>(s.count), kind};
        out = Fresh{*s.pending};
    }
    if (!key) s.occurrences[std::string(name)] = occ + 1;
    return out;
}

Result<RunBegin> begin_run(StepSequence& s, std::string_view name, const std::optional<std::string>& key) {
    auto b = begin_step(s, name, key, StepKind::Run);
    if (!b) return fail(std::move(b).error());
    if (auto* f = std::get_if<Fresh>(&*b)) return RunBegin{std::move(*f)};
    const std::size_t p = std::get<Replay>(*b).position;
    // Marked here rather than in begin_step, because a sleep must first show that it has a
    // deadline. The cursor moves past this record on a later unkeyed begin.
    s.consumed[p] = true;
    const StepRecord& rec = s.records[p];
    return RunBegin{Memoized{rec.step_key, rec.result.value_or(Bytes{})}};
}

Result<SleepBegin> begin_sleep(StepSequence& s, const std::optional<std::string>& name,
                               const std::optional<std::string>& key, std::int64_t now) {
    // Unnamed sleeps share the name "sleep", so without keys they become sleep#0, sleep#1 and so
    // on.
    auto b = begin_step(s, name ? std::string_view(*name) : std::string_view("sleep"), key, StepKind::Sleep);
    if (!b) return fail(std::move(b).error());
    if (auto* f = std::get_if<Fresh>(&*b)) return SleepBegin{std::move(*f)};
    const std::size_t p = std::get<Replay>(*b).position;
    const StepRecord& rec = s.records[p];
    if (!rec.wake_at) return fail(sleep_deadline_divergence(s.job_id, rec.seq, rec.step_key));
    s.consumed[p] = true;
    // A deadline of 5000 has elapsed at 5000 but not at 4999. begin_step leaves nothing pending on
    // a replay, so it is set here, with the recorded position, for mark_committed to accept the
    // renewed sleep.
    if (now < *rec.wake_at) {
        s.pending = PendingStep{rec.step_key, rec.seq, StepKind::Sleep};
        return SleepBegin{Resleep{*s.pending}};
    }
    return SleepBegin{Elapsed{*rec.wake_at, rec.step_key}};
}

Status mark_committed(StepSequence& s, const PendingStep& step) {
    // The whole pending step must match, not just its key. Only the pending mark is cleared;
    // raising the count is left to the caller.
    if (!s.pending || *s.pending != step)
        return fail(QueueError::Config{fmt::format("step '{}' of job {} was committed out of turn",
                                                   key::truncate_for_display(step.step_key), s.job_id)});
    s.pending.reset();
    return {};
}

}  // namespace sequence

}  // namespace kestro::step
