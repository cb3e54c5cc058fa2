// Durable steps: one hash per job, each commit one script that runs the claim guard first.
#include <algorithm>
#include <charconv>

#include "core/storage/job_notes.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/json_reader.hpp"

namespace kestro::redis {
namespace {

// A character's position is its 6-bit value, and both directions rely on it, so reordering the
// text would make stored results unreadable. The padding sign is not in it and has to be handled
// before a lookup.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four characters. The two bytes of "Hi", 0x48
// and 0x69, give n = 0x486900, whose 6-bit parts 18, 6 and 36 become S, G and k, with one padding
// sign: "SGk=". Empty input gives empty text.
std::string base64(const Bytes& bytes) {
    std::string out;
    // Rounds up to whole groups: 3 bytes need 4 characters, 4 bytes need 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end count as zero bits, and the bounds tests keep them from being read.
        // The casts come before the shifts so that the work is done in 32 unsigned bits.
        const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (i + 1 < bytes.size() ? std::uint32_t(bytes[i + 1]) << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t(bytes[i + 2]) : 0);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
    }
    return out;
}

// The strict inverse of base64: malformed text gives nullopt, while empty text gives an empty
// value, which is a valid result.
std::optional<Bytes> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        int pad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char ch = text[i + j];
            std::uint32_t v = 0;
            if (ch == '=') {
                // Padding may stand only in the last group, and only as its third or fourth
                // character, since one byte already takes two characters.
                if (i + 4 != text.size() || j < 2) return std::nullopt;
                ++pad;
            } else {
                // Once padding has begun nothing else may follow in the group, so "SG=k" is
                // refused.
                if (pad > 0) return std::nullopt;
                const auto at = kAlphabet.find(ch);
                if (at == std::string_view::npos) return std::nullopt;
                v = static_cast<std::uint32_t>(at);
            }
            // A padding sign shifts in six zero bits, which keeps the real bytes at the same
            // offsets whether or not the group is full.
            n = (n << 6) | v;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // Each padding sign stands for one missing byte: "SGk=" has one and yields two bytes,
        // "SA==" has two and yields one.
        if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 255));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 255));
    }
    return out;
}

QueueError json_error(std::string message) { return QueueError::Json{JsonErrorInfo{std::move(message)}}; }

// The JSON half of a stored step row. Position and creation time are not in it; parse_step_row
// adds them. An absent result differs from an empty one, and wake_at is the deadline of a sleep
// step.
struct StepDoc {
    std::string step_key;
    StepKind kind = StepKind::Run;
    std::optional<Bytes> result;
    std::optional<std::int64_t> wake_at;
};

// Writes the form that read_step_doc reads, so a change to one needs the other. Absent values are
// written as null, which keeps a step without a result apart from one whose result is empty text.
// The result goes through base64 because a JSON string can't hold arbitrary bytes.
std::string step_doc_json(const StepCommitRequest& step, std::optional<std::int64_t> wake_at) {
    json::Ordered doc = json::Ordered::object();
    doc["step_key"] = step.step_key;
    doc["kind"] = std::string(step_kind_name(step.kind));
    doc["result"] = step.result ? json::Ordered(base64(*step.result)) : json::Ordered(nullptr);
    doc["wake_at"] = wake_at ? json::Ordered(*wake_at) : json::Ordered(nullptr);
    return doc.dump();
}

// Checks presence and type before taking each value, so a damaged document ends in a Json error
// and not in an exception from the getters.
Result<StepDoc> read_step_doc(std::string_view text) {
    auto value = json::read_value(text);
    if (!value) return fail(std::move(value).error());
    if (!value->is_object()) return fail(json_error("invalid type: expected struct StepDoc"));
    // The result must be present even when it is null; wake_at is not on the list and may be left
    // out.
    for (const char* required : {"step_key", "kind", "result"})
        if (!value->contains(required)) return fail(json_error(fmt::format("missing field `{}`", required)));
    StepDoc doc;
    const auto& key = (*value)["step_key"];
    const auto& kind = (*value)["kind"];
    const auto& result = (*value)["result"];
    if (!key.is_string() || !kind.is_string()) return fail(json_error("invalid type: expected a string"));
    doc.step_key = key.get<std::string>();
    // Any kind other than "sleep" is read as Run, with no error for an unknown word.
    doc.kind = kind.get<std::string>() == "sleep" ? StepKind::Sleep : StepKind::Run;
    if (!result.is_null()) {
        if (!result.is_string()) return fail(json_error("invalid type: expected base64 text"));
        auto bytes = unbase64(result.get<std::string>());
        if (!bytes) return fail(json_error("invalid base64 in result"));
        doc.result = std::move(*bytes);
    }
    // The presence test has to come first, as indexing a missing key on a mutable object would
    // insert it. Missing and null both mean no deadline, but a fraction or a string is refused.
    if (value->contains("wake_at") && !(*value)["wake_at"].is_null()) {
        if (!(*value)["wake_at"].is_number_integer()) return fail(json_error("invalid type: wake_at"));
        doc.wake_at = (*value)["wake_at"].get<std::int64_t>();
    }
    return doc;
}

// Takes the whole text or nothing: "12" gives 12, while "12x", an empty text or an overflow gives
// 0. It serves only to fill numbers into limit errors, where a zero is better than losing the
// error itself.
std::uint64_t unsigned_or_zero(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
}

}  // namespace

// A row is the creation time in decimal, a newline, then the JSON document, as in 1700 followed by
// the document on the next line. The position is not in the row; callers pass the hash field it
// was stored under.
Result<StepRecord> parse_step_row(const std::string& job_id, std::int32_t position, std::string_view row) {
    const auto nl = row.find('\n');
    if (nl == std::string_view::npos)
        return fail(QueueError::Serialization{fmt::format("malformed step row for job {} at {}", job_id, position)});
    // Parsed with parse_decimal, so a trailing space or letter before the newline makes the row
    // malformed.
    auto created = parse_decimal<std::int64_t>(row.substr(0, nl));
    if (!created)
        return fail(QueueError::Serialization{fmt::format("malformed step timestamp for job {} at {}", job_id, position)});
    auto doc = read_step_doc(row.substr(nl + 1));
    if (!doc) return fail(std::move(doc).error());
    return StepRecord{job_id, position, std::move(doc->step_key), doc->kind, std::move(doc->result), doc->wake_at, *created};
}

// Turns a refusal from either commit script into an error. The first element names the outcome and
// the others carry its details. Both callers take out their success replies first, since "ok"
// arriving here would be reported as unexpected.
QueueError step_commit_reply_error(const StepCommitRequest& step, const StepLimits& limits, const Reply& reply) {
    if (!reply.is_array() || reply.elements.empty())
        return QueueError::Other{fmt::format("unexpected step reply for job {}: {}", step.job_id, "<empty>")};
    // A reply shorter than expected yields empty text, so the error is still built, with a blank
    // or a zero in place of the detail.
    auto part = [&](std::size_t i) { return i < reply.elements.size() ? reply.elements[i].str : std::string(); };
    const std::string head = part(0);
    auto divergence = [&](std::string expected, std::string found) {
        return QueueError::StepDivergence{step.job_id, std::move(expected), std::move(found), step.seq};
    };
    const std::string kind(step_kind_name(step.kind));
    // The script refused the position as leaving a hole: steps are committed at consecutive
    // positions.
    if (head == "gap") return divergence("the next unused position", fmt::format("position {}", step.seq));
    // The first text describes the step already stored, from the reply; the second describes the
    // one this run tried to commit. The order matters, because it tells the reader which side is
    // history.
    if (head == "diverged")
        return divergence(fmt::format("a {} step '{}'", part(1), part(2)), fmt::format("a {} step '{}'", kind, step.step_key));
    if (head == "diverged_result")
        return divergence(fmt::format("the stored result of '{}'", part(2)), "a different result for the same step");
    // Here the reply carries the position that already holds this key, not a kind.
    if (head == "key_taken")
        return divergence("an unused step key", fmt::format("'{}', already committed at position {}", step.step_key, part(1)));
    // The reply supplies the measured number and the limits the allowed one, here and for the
    // total bytes below.
    if (head == "too_many")
        return QueueError::StepLimitExceeded{step.step_key, "step count", unsigned_or_zero(part(1)), limits.step_count()};
    if (head == "too_big")
        return QueueError::StepLimitExceeded{step.step_key, "total bytes", unsigned_or_zero(part(1)), limits.total_bytes()};
    if (head == "claim_lost") return QueueError::ExecutionClaimLost{step.job_id};
    return QueueError::Other{fmt::format("unexpected step reply for job {}: {}", step.job_id, head)};
}

// Returns the steps in order of position. A job with no hash, and one whose hash belongs to
// another namespace, both give an empty list.
Result<std::vector<StepRecord>> RedisStorage::load_steps(const std::string& job_id, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"HGETALL", key({"job_steps", job_id})});
    if (!r) return fail(std::move(r).error());
    auto flat = reply_strings(*r);
    if (!flat) return fail(std::move(flat).error());
    std::vector<StepRecord> out;
    if (flat->empty()) return out;
    if (ns) {
        const std::string* stored = nullptr;
        // The reply alternates field and value, hence the step of two. The namespace is looked up
        // in a pass of its own because a Redis hash promises no field order, so it may come after
        // the steps.
        for (std::size_t i = 0; i + 1 < flat->size(); i += 2)
            if ((*flat)[i] == "__ns") stored = &(*flat)[i + 1];
        // With a namespace given, a hash that has no "__ns" field is treated as foreign too.
        if (stored == nullptr || *stored != *ns) return out;
    }
    for (std::size_t i = 0; i + 1 < flat->size(); i += 2) {
        auto position = parse_decimal<std::int32_t>((*flat)[i]);
        // Step fields are plain numbers; other fields, such as "__ns", fail to parse and are
        // skipped.
        if (!position) continue;
        auto rec = parse_step_row(job_id, *position, (*flat)[i + 1]);
        // One malformed row fails the whole load, so a caller never gets a history with a silent
        // hole in it.
        if (!rec) return fail(std::move(rec).error());
        out.push_back(std::move(*rec));
    }
    // Sorts by number, as the hash order is arbitrary and a sort of the field texts would put 10
    // before 9.
    std::stable_sort(out.begin(), out.end(), [](const StepRecord& a, const StepRecord& b) { return a.seq < b.seq; });
    return out;
}

// Stores the outcome of a finished step. False means it was stored by this call, true that the
// same step was there already; all other replies become errors.
Result<bool> RedisStorage::commit_run_step(const StepCommitRequest& step, const std::string& owner, std::int32_t attempt,
                                           std::optional<std::int64_t> epoch, const StepLimits& limits,
                                           const Namespace& ns) {
    // Measured in raw bytes, before base64 makes the text about a third longer. A missing result
    // counts as 0, and a length equal to the limit still passes.
    const std::uint64_t length = step.result ? step.result->size() : 0;
    if (length > limits.step_bytes())
        return fail(QueueError::StepLimitExceeded{step.step_key, "step bytes", length, limits.step_bytes()});
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // Read once and passed twice, so both places in the script see the same time.
    const std::string now = std::to_string(now_ms());
    const std::string& id = step.job_id;
    // Keys and arguments are read by position in the script, so adding or moving one here needs
    // the same change there. A missing namespace is sent as an empty text.
    auto r = (*c)->run(run_step_script(),
                       {key({"job", id}), key({"exec_claim", id}), key({"exec_claims", "by_time"}), key({"job_steps", id})},
                       {id, owner, std::to_string(attempt), now, "Running", ns.value_or(""), std::to_string(step.seq),
                        step.step_key, step_doc_json(step, std::nullopt), std::to_string(length),
                        std::to_string(limits.step_count()), std::to_string(limits.total_bytes()),
                        std::string(step_kind_name(step.kind)), now, optional_epoch_text(epoch)});
    if (!r) return fail(std::move(r).error());
    if (r->is_array() && !r->elements.empty()) {
        if (r->elements[0].str == "ok") return false;
        if (r->elements[0].str == "already") return true;
    }
    return fail(step_commit_reply_error(step, limits, *r));
}

// Stores a sleep step and puts the job back to Pending until its deadline, in one script call. The
// new job document is built here from a deadline read beforehand, so the script can answer "retry"
// and the whole reading starts over.
Result<SleepCommit> RedisStorage::commit_sleep_step(const StepCommitRequest& step, const std::string& owner,
                                                    std::int32_t attempt, std::optional<std::int64_t> epoch,
                                                    std::int64_t wake_at, const StepLimits& limits, const Namespace& ns) {
    const std::string& id = step.job_id;
    constexpr int kPasses = 3;
    for (int pass = 0; pass < kPasses; ++pass) {
        auto c = connect();
        if (!c) return fail(std::move(c).error());
        auto row = (*c)->command({"HGET", key({"job_steps", id}), std::to_string(step.seq)});
        if (!row) return fail(std::move(row).error());
        // These two start out for a sleep not stored yet. If it is stored, the recorded deadline
        // wins: a first run sleeping until 5000 and a replay asking for 8000 both wait until 5000.
        bool recheck = false;
        std::int64_t deadline = wake_at;
        if (row->is_string()) {
            auto rec = parse_step_row(id, step.seq, row->str);
            if (!rec) return fail(std::move(rec).error());
            // Kind and key must both match what is stored at this position; otherwise the job's
            // code took another path than before, and the commit is refused.
            if (rec->kind == StepKind::Sleep && rec->step_key == step.step_key) {
                if (!rec->wake_at)
                    return fail(QueueError::StepDivergence{id, "a sleep step with a deadline",
                                                           fmt::format("'{}' with none", step.step_key), step.seq});
                recheck = true;
                deadline = *rec->wake_at;
            } else {
                return fail(QueueError::StepDivergence{id, fmt::format("a {} step '{}'", step_kind_name(rec->kind), rec->step_key),
                                                       fmt::format("a sleep step '{}'", step.step_key), step.seq});
            }
        }
        auto loaded = load_live(**c, id);
        if (!loaded) return fail(std::move(loaded).error());
        if (!*loaded || (ns && (*loaded)->job.namespace_ != ns)) return fail(QueueError::JobNotFound{id});
        Job job = (*loaded)->job;
        // Saved before the status is overwritten, because the key of the status index the job
        // leaves is built from it further down.
        const JobStatus previous = job.status;
        // The same changes as in requeue_job, except that a cancel request is kept.
        job.status = JobStatus::Pending;
        job.scheduled_at = deadline;
        job.started_at.reset();
        job.completed_at.reset();
        job.error.reset();
        auto json = job.to_json();
        if (!json) return fail(std::move(json).error());
        // The first eight keys have fixed places. Optional keys may only be appended after them,
        // or the script would read the wrong ones.
        Argv keys{key({"job", id}),          key({"exec_claim", id}),
                  key({"exec_claims", "by_time"}), key({"job_steps", id}),
                  key({"jobs", "status", status_code_text(previous)}), key({"jobs", "status", "0"}),
                  key({"queue", job.queue, "pending"}), namespace_pending_key(job.queue, job.namespace_)};
        // Each holds the place of an optional key in the list, counted from 1 as Lua does, with
        // "0" for none. With a debounce key and a subscription they are 9, 10 and 11; with a
        // subscription alone the backlog keys are 9 and 10.
        std::string debounce_at = "0", backlog_pending_at = "0", backlog_running_at = "0";
        if (job.debounce_key) {
            keys.push_back(debounce_index_key(job.namespace_, *job.debounce_key));
            // Taken right after the push, when the size equals the 1-based place of the key just
            // added.
            debounce_at = std::to_string(keys.size());
        }
        if (const auto sub = subscription_from_notes(job.notes)) {
            keys.push_back(key({"sub", sub->first, sub->second, "pending"}));
            backlog_pending_at = std::to_string(keys.size());
            keys.push_back(key({"sub", sub->first, sub->second, "running"}));
            backlog_running_at = std::to_string(keys.size());
        }
        // A sleep has no result, so the copy drops any that came along and the stored document
        // says null.
        StepCommitRequest sleep = step;
        sleep.result.reset();
        auto r = (*c)->run(sleep_step_script(), keys,
                           {id, owner, std::to_string(attempt), std::to_string(now_ms()), "Running", ns.value_or(""),
                            std::to_string(step.seq), step.step_key, step_doc_json(sleep, deadline),
                            std::to_string(limits.step_count()), std::to_string(now_ms()), recheck ? "1" : "0",
                            std::move(*json), std::to_string(pending_score(job.priority, deadline)),
                            std::to_string(deadline), std::to_string(job.created_at), debounce_at, backlog_pending_at, backlog_running_at,
                            optional_epoch_text(epoch)});
        if (!r) return fail(std::move(r).error());
        if (r->is_array() && !r->elements.empty()) {
            if (r->elements[0].str == "ok") {
                // The expiry sweep leaves out the jobs it found taken: one back in Pending is filed again.
                if (job.expires_at)
                    KESTRO_TRY((*c)->command({"ZADD", key({"jobs", "expiry"}), std::to_string(*job.expires_at), id}));
                // Tells the caller whether the sleep had been stored before, and the deadline in
                // force, which may differ from the one asked for.
                return SleepCommit{recheck, deadline};
            }
            // Goes back to the top and reads both step and job again; the deadline and the
            // document built from it are stale by now.
            if (r->elements[0].str == "retry") continue;
        }
        return fail(step_commit_reply_error(step, limits, *r));
    }
    // Reached only after three "retry" replies in a row, as other outcomes return inside the loop.
    return fail(QueueError::Other{fmt::format("sleep for job {} could not settle on a deadline", id)});
}

}  // namespace kestro::redis
