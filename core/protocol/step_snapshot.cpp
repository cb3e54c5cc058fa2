/*
 * Packs the recorded steps of a job into one byte payload and unpacks it again. The encoder
 * describes the steps in a JSON array on the first line and appends their result bytes in the same
 * order; the reader walks the array with a cursor that takes each result by its declared length.
 * Results have no separators, so entry order and lengths are the only link between the two parts.
 * SnapshotEntry::fields serves both directions, which keeps the written and read keys the same.
 */
#include "core/protocol/step_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/util/json_reader.hpp"
#include "core/util/json_writer.hpp"

namespace kestro::protocol {

namespace {

struct SnapshotEntry {
    std::int32_t seq = 0;
    std::string step_key;
    StepKind kind = StepKind::Run;
    std::optional<std::uint64_t> result_len;
    std::optional<std::int64_t> wake_at;
    std::int64_t created_at = 0;

    // The returned fields point into this entry, so it must outlive them and stay where it is
    // while they are in use.
    std::array<json::Field, 6> fields() {
        return {json::Field{"seq", true, &seq},
                {"step_key", true, &step_key},
                {"kind", true, step_kind_target(kind)},
                {"result_len", false, &result_len},
                {"wake_at", false, &wake_at},
                {"created_at", true, &created_at}};
    }
};

QueueError snapshot_error(std::string message) { return QueueError::Other{std::move(message)}; }

// The offending value as the JSON reader's own messages name it.
std::string describe(const json::Ordered& v) {
    if (v.is_object()) return "map";
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
    if (v.is_number()) return fmt::format("integer `{}`", v.dump());
    return fmt::format("string {}", v.dump());
}

}  // namespace

Bytes encode_step_snapshot_entries(const std::vector<step::StepRecord>& records) {
    json::Ordered array = json::Ordered::array();
    for (const auto& r : records) {
        SnapshotEntry e{r.seq, r.step_key, r.kind, std::nullopt, r.wake_at, r.created_at};
        // An empty result gets length 0, while a step without a result gets no length; the reader
        // restores that difference.
        if (r.result) e.result_len = r.result->size();
        auto fields = e.fields();
        array.push_back(json::to_value(fields));
    }
    std::string line;
    line.reserve(128);
    if (!json::append(line, array)) line = "[]";
    Bytes out(line.begin(), line.end());
    out.push_back('\n');
    for (const auto& r : records)
        if (r.result) out.insert(out.end(), r.result->begin(), r.result->end());
    return out;
}

Result<std::vector<step::StepRecord>> read_step_snapshot(std::string_view job_id, std::span<const std::uint8_t> bytes) {
    // Only the first line feed separates the parts; later ones are result bytes.
    const auto nl = std::find(bytes.begin(), bytes.end(), std::uint8_t('\n'));
    if (nl == bytes.end())
        return fail(snapshot_error(fmt::format("the step snapshot for job {} has no metadata line", job_id)));
    const std::string_view line(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(nl - bytes.begin()));
    auto unreadable = [&](const QueueError& e) {
        std::string reason = e.message();
        if (const auto* j = e.get<QueueError::Json>()) reason = j->error.message;
        return snapshot_error(
            fmt::format("the step snapshot for job {} has an unreadable metadata line: {}", job_id, reason));
    };
    auto doc = json::read_value(line);
    if (!doc) return fail(unreadable(doc.error()));
    if (!doc->is_array())
        return fail(snapshot_error(fmt::format(
            "the step snapshot for job {} has an unreadable metadata line: invalid type: {}, expected a sequence",
            job_id, describe(*doc))));

    std::vector<step::StepRecord> records;
    records.reserve(doc->size());
    std::size_t cursor = static_cast<std::size_t>(nl - bytes.begin()) + 1;
    for (const auto& item : *doc) {
        // A fresh entry per item, so an optional field absent here cannot keep the previous item's
        // value.
        SnapshotEntry e;
        auto fields = e.fields();
        if (auto r = json::read_parsed_object(item, fields); !r) return fail(unreadable(r.error()));
        // The payload's entries hold no job id, so it comes from the argument. This moves the key
        // out of e, which is why the truncation message reads rec.step_key.
        step::StepRecord rec{std::string(job_id), e.seq, std::move(e.step_key), e.kind, std::nullopt, e.wake_at,
                             e.created_at};
        if (e.result_len) {
            const std::uint64_t n = *e.result_len;
            // Cannot wrap: the cursor starts at most at the end and advances only by lengths that
            // fit. Comparing n with left also avoids cursor + n, which a huge declared length
            // could overflow. With 50 bytes, the cursor at 45 and n = 8, left is 5 and the error
            // says "5 of 8 bytes".
            const std::size_t left = bytes.size() - cursor;
            if (n > left)
                return fail(snapshot_error(fmt::format("the step snapshot for job {} is truncated at step {} ({} of {} bytes)",
                                                       job_id, rec.step_key, left, n)));
            rec.result.emplace(bytes.begin() + static_cast<std::ptrdiff_t>(cursor),
                               bytes.begin() + static_cast<std::ptrdiff_t>(cursor + n));
            cursor += static_cast<std::size_t>(n);
        }
        records.push_back(std::move(rec));
    }
    // The lengths must use up the payload exactly: a cursor at 47 of 50 bytes leaves 3 unclaimed
    // and the whole snapshot is refused.
    if (cursor != bytes.size())
        return fail(snapshot_error(
            fmt::format("the step snapshot for job {} carries {} byte(s) no step claims", job_id, bytes.size() - cursor)));
    return records;
}

}  // namespace kestro::protocol
