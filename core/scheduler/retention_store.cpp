// The retention operations that reach the store: publishing and reading back the effective windows,
// and the dry-run report.
#include "core/scheduler/retention.hpp"
#include "core/storage/storage.hpp"

namespace kestro::scheduler::retention {

Status publish_effective(Storage& storage, const std::optional<std::string>& namespace_, const EffectiveRetention& doc) {
    // Serialised before the store is touched, so a failure here leaves the earlier document in
    // place. The key comes from namespace_, not from doc.namespace_, so the caller has to pass
    // matching values.
    auto text = effective_json(doc);
    if (!text) return std::unexpected(std::move(text.error()));
    return storage.set_setting(effective_key(namespace_), *text);
}

Result<std::optional<std::string>> read_effective(Storage& storage, const std::optional<std::string>& namespace_) {
    auto stored = storage.get_setting(effective_key(namespace_));
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The outer result carries store errors, the inner optional a missing setting; an unparseable
    // document also ends as an empty optional.
    if (!*stored) return std::optional<std::string>();
    return normalize_published(namespace_, **stored);
}

Result<std::string> dry_run_report(Storage& storage, const std::optional<RetentionConfig>& config,
                                   std::optional<std::int64_t> result_ttl_ms,
                                   const std::optional<std::string>& namespace_, std::int64_t now) {
    const RetentionWindows windows = effective_windows(config, result_ttl_ms);
    // One `now` serves the cutoffs, the count and the reported reference_time, so the figures
    // describe a single instant.
    auto counts = storage.retention_counts(cutoffs(windows, now), now);
    if (!counts) return std::unexpected(std::move(counts.error()));
    return dry_run_json(windows, defaulted(config, result_ttl_ms), namespace_, now, *counts);
}

}  // namespace kestro::scheduler::retention
