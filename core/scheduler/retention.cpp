/*
 * Chooses which history windows are in force and turns them into purge cutoffs, the published JSON
 * document, the dry-run report and log text. Configuration becomes a RetentionWindows in
 * effective_windows, where a present value means on and an absent one means off. A published
 * document goes out through effective_json and comes back through parse_effective, with
 * normalize_published joining the two. The functions share no mutable state and read neither clock
 * nor store: the caller passes the time in.
 */
#include "core/scheduler/retention.hpp"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/util/clock.hpp"
#include "core/util/json_reader.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/log.hpp"

namespace kestro::scheduler {

// Tests presence, not value: a window of 0 ms counts as on.
bool RetentionWindows::any_on() const {
    return archived_jobs_ttl_ms || dead_letter_ttl_ms || task_logs_ttl_ms || task_metrics_ttl_ms || job_errors_ttl_ms;
}

namespace retention {

namespace {

using Window = std::optional<std::int64_t> RetentionWindows::*;

// The record's order, which is also the order of the "windows" object.
constexpr std::array<std::pair<std::string_view, Window>, 5> kWindowMembers{{
    {"archived_jobs_ttl_ms", &RetentionWindows::archived_jobs_ttl_ms},
    {"dead_letter_ttl_ms", &RetentionWindows::dead_letter_ttl_ms},
    {"task_logs_ttl_ms", &RetentionWindows::task_logs_ttl_ms},
    {"task_metrics_ttl_ms", &RetentionWindows::task_metrics_ttl_ms},
    {"job_errors_ttl_ms", &RetentionWindows::job_errors_ttl_ms},
}};

// The announcement lists the tables in this order, not the record's.
constexpr std::array<std::pair<std::string_view, Window>, 5> kAnnouncedTables{{
    {"archived_jobs", &RetentionWindows::archived_jobs_ttl_ms},
    {"dead_letter", &RetentionWindows::dead_letter_ttl_ms},
    {"task_metrics", &RetentionWindows::task_metrics_ttl_ms},
    {"job_errors", &RetentionWindows::job_errors_ttl_ms},
    {"task_logs", &RetentionWindows::task_logs_ttl_ms},
}};

// Zero stays a window, one whose cutoff is the current time; a negative value becomes absent, so
// later code need only test for presence.
std::optional<std::int64_t> on_when_non_negative(std::optional<std::int64_t> window) {
    if (window && *window >= 0) return window;
    return std::nullopt;
}

nlohmann::ordered_json windows_json(const RetentionWindows& windows) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [name, member] : kWindowMembers) {
        const auto& w = windows.*member;
        out[std::string(name)] = w ? nlohmann::ordered_json(*w) : nlohmann::ordered_json(nullptr);
    }
    return out;
}

}  // namespace

RetentionWindows effective_windows(const std::optional<RetentionConfig>& config,
                                   std::optional<std::int64_t> result_ttl_ms) {
    // A config that sets no window still ends the search here: everything is off and the defaults
    // are not reached.
    if (config) {
        // Filled by position: the five fields share one type, so a swapped pair would compile and
        // exchange two windows unnoticed.
        return {on_when_non_negative(config->archived_jobs_ttl_ms), on_when_non_negative(config->dead_letter_ttl_ms),
                on_when_non_negative(config->task_logs_ttl_ms), on_when_non_negative(config->task_metrics_ttl_ms),
                on_when_non_negative(config->job_errors_ttl_ms)};
    }
    if (result_ttl_ms) {
        if (*result_ttl_ms < 0) return {};
        return {result_ttl_ms, result_ttl_ms, result_ttl_ms, result_ttl_ms, result_ttl_ms};
    }
    return kDefaultRetentionWindows;
}

bool defaulted(const std::optional<RetentionConfig>& config, std::optional<std::int64_t> result_ttl_ms) {
    return !config && !result_ttl_ms;
}

// Only an absent namespace becomes "default"; one that is present but empty stays empty.
std::string namespace_label(const std::optional<std::string>& namespace_) {
    return namespace_ ? *namespace_ : std::string("default");
}

std::string effective_key(const std::optional<std::string>& namespace_) {
    return fmt::format("{}{}", kEffectiveKeyPrefix, namespace_label(namespace_));
}

EffectiveRetention effective_retention(const std::optional<RetentionConfig>& config,
                                       std::optional<std::int64_t> result_ttl_ms,
                                       const std::optional<std::string>& namespace_, std::int64_t now) {
    EffectiveRetention doc;
    doc.windows = effective_windows(config, result_ttl_ms);
    // Read from the windows just set, so it has to follow them. An empty config gives enabled
    // false and defaulted false; nothing configured gives true for both.
    doc.enabled = doc.windows.any_on();
    doc.defaulted = defaulted(config, result_ttl_ms);
    doc.namespace_ = namespace_label(namespace_);
    doc.reported_at = now;
    return doc;
}

RetentionCutoffs cutoffs(const RetentionWindows& windows, std::int64_t now) {
    auto cut = [now](std::optional<std::int64_t> w) -> std::optional<std::int64_t> {
        if (!w) return std::nullopt;
        // With now at 1,000,000,000 and a window of 604,800,000 the cutoff is 395,200,000. The
        // saturating form stops at the 64-bit limit where plain subtraction would overflow.
        return saturating_sub(now, *w);
    };
    return {cut(windows.archived_jobs_ttl_ms), cut(windows.dead_letter_ttl_ms), cut(windows.task_logs_ttl_ms),
            cut(windows.task_metrics_ttl_ms), cut(windows.job_errors_ttl_ms)};
}

Result<std::string> effective_json(const EffectiveRetention& doc) {
    nlohmann::ordered_json out;
    out["enabled"] = doc.enabled;
    out["defaulted"] = doc.defaulted;
    out["namespace"] = doc.namespace_;
    out["reported_at"] = doc.reported_at;
    out["windows"] = windows_json(doc.windows);
    return json::dump(out);
}

Result<EffectiveRetention> parse_effective(std::string_view text) {
    EffectiveRetention doc;
    // The nested object is first captured whole, then read by a second pass with its own field
    // list.
    json::Ordered windows;
    const json::Field fields[] = {
        {"enabled", true, &doc.enabled},
        {"defaulted", true, &doc.defaulted},
        {"namespace", true, &doc.namespace_},
        {"reported_at", true, &doc.reported_at},
        {"windows", true, json::ValueTarget{&windows}},
    };
    KESTRO_TRY(json::read_object(text, fields));
    std::vector<json::Field> window_fields;
    // Each field points straight into doc.windows, which starts out all absent, so a name missing
    // from the text leaves its window off.
    for (const auto& [name, member] : kWindowMembers) window_fields.push_back({name, false, &(doc.windows.*member)});
    KESTRO_TRY(json::read_parsed_object(windows, window_fields));
    return doc;
}

std::optional<std::string> normalize_published(const std::optional<std::string>& namespace_, std::string_view text) {
    auto doc = parse_effective(text);
    // Parsing and writing again drops unknown members, restores the member order and spells
    // missing windows as null. An error from either step ends in the same warning below.
    Result<std::string> normalized = doc ? effective_json(*doc) : std::unexpected(doc.error());
    if (!normalized) {
        LOG_WARN(log::kRetention, "published retention document for {} is unparseable: {}", namespace_label(namespace_),
                 normalized.error().message());
        return std::nullopt;
    }
    return *normalized;
}

Result<std::string> dry_run_json(const RetentionWindows& windows, bool defaulted,
                                 const std::optional<std::string>& namespace_, std::int64_t reference_time, const RetentionCounts& counts) {
    nlohmann::ordered_json out;
    out["enabled"] = windows.any_on();
    out["defaulted"] = defaulted;
    out["namespace"] = namespace_label(namespace_);
    out["reference_time"] = reference_time;
    out["windows"] = windows_json(windows);
    auto& c = out["counts"] = nlohmann::ordered_json::object();
    c["archived_jobs"] = counts.archived_jobs;
    c["dead_letter"] = counts.dead_letter;
    c["task_logs"] = counts.task_logs;
    c["task_metrics"] = counts.task_metrics;
    c["job_errors"] = counts.job_errors;
    std::int64_t total = 0;
    for (auto n : {counts.archived_jobs, counts.dead_letter, counts.task_logs, counts.task_metrics, counts.job_errors})
        total = saturating_add(total, n);
    // ordered_json stores its members in a vector, so adding this one may move the others: c must
    // not be used from here on.
    out["total"] = total;
    return json::dump(out);
}

std::string window_text(std::int64_t ms) {
    struct Unit {
        std::int64_t ms;
        std::string_view suffix;
    };
    static constexpr std::array<Unit, 4> kUnits{{{86'400'000, "d"}, {3'600'000, "h"}, {60'000, "m"}, {1'000, "s"}}};
    // Largest unit first, and the first exact divisor wins: 5,400,000 leaves a remainder for days
    // and hours but not for minutes, giving "90m". Zero divides evenly by a day and reads "0d".
    for (const auto& unit : kUnits) {
        if (ms % unit.ms == 0) return fmt::format("{}{}", ms / unit.ms, unit.suffix);
    }
    return fmt::format("{}ms", ms);
}

std::string instant_text(std::int64_t unix_ms) {
    constexpr std::int64_t kFirst = -62'167'219'200'000;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253'402'300'799'999;   // 9999-12-31T23:59:59.999Z
    // Checked before the calendar conversion, so the year written below fits in exactly four
    // digits.
    if (unix_ms < kFirst || unix_ms > kLast) return fmt::format("{}ms", unix_ms);
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(unix_ms)};
    // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 ms
    // falls on 1969-12-31 with 23:59:59.999 left over. A truncating cast would pick 1970-01-01 and
    // a negative remainder.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> hms{t - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (hms.subseconds().count() != 0) out += fmt::format(".{:03}", hms.subseconds().count());
    out += "+00:00";
    return out;
}

std::string defaults_announcement(const std::optional<std::string>& namespace_, const RetentionWindows& windows,
                                  std::int64_t now) {
    std::string text = fmt::format(
        "retention is ON by default for namespace '{}': history is auto-deleted on the recommended windows below. "
        "Set explicit windows, or pass an empty retention config to disable.",
        namespace_label(namespace_));
    for (const auto& [table, member] : kAnnouncedTables) {
        const auto& w = windows.*member;
        if (!w) continue;
        // The same subtraction as in cutoffs, so the logged instant equals the cutoff computed for
        // the same `now`.
        text += fmt::format("\n  {}: delete after {} (cutoff {})", table, window_text(*w),
                            instant_text(saturating_sub(now, *w)));
    }
    return text;
}

// Logs on each call; holding it to one message per worker is left to the caller.
void announce_defaults(const std::optional<std::string>& namespace_, const RetentionWindows& windows,
                       std::int64_t now) {
    LOG_WARN(log::kMaintenance, "{}", defaults_announcement(namespace_, windows, now));
}

}  // namespace retention
}  // namespace kestro::scheduler
