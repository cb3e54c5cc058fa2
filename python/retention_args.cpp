/*
 * Turns the Python dict of windows in seconds into a RetentionConfig in milliseconds. All pairs
 * are converted first, then a second pass checks and stores each window, so a raise at either
 * stage means no configuration is returned.
 */
#include "python/retention_args.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestro::py {

std::optional<scheduler::RetentionConfig> parse_retention(const std::optional<Dict>& retention) {
    if (!retention) return std::nullopt;
    // Every key and value is converted before any window is judged.
    std::vector<std::pair<std::string, std::int64_t>> entries;
    for (auto [key, value] : retention->value) {
        entries.emplace_back(convert_named<std::string>(key, "retention"),
                             convert_named<std::int64_t>(value, "retention"));
    }
    // Tables the dict does not name keep the defaults of RetentionConfig.
    scheduler::RetentionConfig config;
    for (const auto& [table, seconds] : entries) {
        if (seconds < 0) raise_value_error("retention windows must be non-negative");
        std::int64_t ms = 0;
        // Checked because signed overflow is undefined: 86400 s becomes 86400000 ms, while
        // 9223372036854776 s no longer fits 64 bits and raises.
        if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms))
            raise_value_error("retention window too large, would overflow");
        if (table == "archived_jobs") {
            config.archived_jobs_ttl_ms = ms;
        } else if (table == "dead_letter") {
            config.dead_letter_ttl_ms = ms;
        } else if (table == "task_logs") {
            config.task_logs_ttl_ms = ms;
        } else if (table == "task_metrics") {
            config.task_metrics_ttl_ms = ms;
        } else if (table == "job_errors") {
            config.job_errors_ttl_ms = ms;
        } else {
            raise_value_error(fmt::format("unknown retention table '{}'", table));
        }
    }
    return config;
}

}  // namespace kestro::py
