#pragma once
// How long finished history stays: the configured windows, the effective ones, the document a purging
// worker publishes, the dry-run report and the announcement of the built-in defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/history_records.hpp"
#include "core/model/queue_error.hpp"
#include "core/storage/records.hpp"
#include "core/util/json_fields.hpp"

namespace kestro {
class Storage;
}

namespace kestro::scheduler {

// As configured (kestro::RetentionConfig); an absent or negative window switches that purge off.
using RetentionConfig = ::kestro::RetentionConfig;

// The windows in force; an absent one means that history is never deleted by age.
struct RetentionWindows {
    std::optional<std::int64_t> archived_jobs_ttl_ms;
    std::optional<std::int64_t> dead_letter_ttl_ms;
    std::optional<std::int64_t> task_logs_ttl_ms;
    std::optional<std::int64_t> task_metrics_ttl_ms;
    std::optional<std::int64_t> job_errors_ttl_ms;

    bool any_on() const;
    bool operator==(const RetentionWindows&) const = default;
};

inline constexpr RetentionWindows kDefaultRetentionWindows{
    .archived_jobs_ttl_ms = 604'800'000,   // 7 days
    .dead_letter_ttl_ms = 2'592'000'000,   // 30 days
    .task_logs_ttl_ms = 259'200'000,       // 3 days
    .task_metrics_ttl_ms = 604'800'000,    // 7 days
    .job_errors_ttl_ms = 604'800'000,      // 7 days
};

// The published document; `namespace_` is "default" for a queue without a namespace.
struct EffectiveRetention {
    bool enabled = false;
    bool defaulted = false;
    std::string namespace_;
    std::int64_t reported_at = 0;
    RetentionWindows windows;

    bool operator==(const EffectiveRetention&) const = default;
};

// Rows each purge would delete, and the cutoffs of a run: the store's records.
using RetentionCounts = ::kestro::RetentionCounts;
using RetentionCutoffs = ::kestro::RetentionCutoffs;


namespace retention {

inline constexpr std::string_view kEffectiveKeyPrefix = "retention:effective:";

// An explicit config wins (result_ttl ignored); else result_ttl for all five (negative: all off);
// else the built-in defaults.
RetentionWindows effective_windows(const std::optional<RetentionConfig>& config,
                                   std::optional<std::int64_t> result_ttl_ms);

// True when the built-in defaults are in force: neither a config nor a result_ttl was given.
bool defaulted(const std::optional<RetentionConfig>& config, std::optional<std::int64_t> result_ttl_ms);

std::string namespace_label(const std::optional<std::string>& namespace_);
std::string effective_key(const std::optional<std::string>& namespace_);

EffectiveRetention effective_retention(const std::optional<RetentionConfig>& config,
                                       std::optional<std::int64_t> result_ttl_ms,
                                       const std::optional<std::string>& namespace_, std::int64_t now);

RetentionCutoffs cutoffs(const RetentionWindows& windows, std::int64_t now);

// Compact JSON in the document's member order, an absent window as null.
Result<std::string> effective_json(const EffectiveRetention& doc);

// Reads a published document: every top-level member is required and may appear once; members of
// "windows" may be missing (off); unknown members are skipped.
Result<EffectiveRetention> parse_effective(std::string_view text);

// The normalized form of a published document as read back from the settings: nothing (after a
// warning) when it does not parse, so a damaged document reads as absent and stays in place.
std::optional<std::string> normalize_published(const std::optional<std::string>& namespace_, std::string_view text);

Result<std::string> dry_run_json(const RetentionWindows& windows, bool defaulted, const std::optional<std::string>& namespace_,
                         std::int64_t reference_time, const RetentionCounts& counts);

// "7d", "90m", "1500ms": the largest whole unit of days, hours, minutes or seconds, else milliseconds.
std::string window_text(std::int64_t ms);

// RFC 3339 in UTC with "+00:00", milliseconds only when not a whole second; "{}ms" for an instant
// outside the years 0000..9999, which that form cannot write.
std::string instant_text(std::int64_t unix_ms);

// The text logged once per worker when the built-in defaults apply.
std::string defaults_announcement(const std::optional<std::string>& namespace_, const RetentionWindows& windows,
                                  std::int64_t now);

// Logs defaults_announcement at warning level.
void announce_defaults(const std::optional<std::string>& namespace_, const RetentionWindows& windows,
                       std::int64_t now);

// ---- over the store ----

// Stores the document under its key, replacing an earlier one.
Status publish_effective(Storage& storage, const std::optional<std::string>& namespace_, const EffectiveRetention& doc);

// The published document in its normalized form; nothing when none is stored or it does not parse.
Result<std::optional<std::string>> read_effective(Storage& storage, const std::optional<std::string>& namespace_);

// What a purge at `now` would delete, as a JSON report; deletes nothing.
Result<std::string> dry_run_report(Storage& storage, const std::optional<RetentionConfig>& config,
                                   std::optional<std::int64_t> result_ttl_ms,
                                   const std::optional<std::string>& namespace_, std::int64_t now);

}  // namespace retention
}  // namespace kestro::scheduler
