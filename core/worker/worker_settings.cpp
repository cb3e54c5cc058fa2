#include "core/worker/worker_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/model/rate.hpp"
#include "core/util/json_reader.hpp"

namespace kestro::worker {

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::expected<std::optional<scheduler::Rate>, std::string> parse_rate_option(const std::optional<std::string>& text,
                                                                              std::string_view option,
                                                                              std::string_view task) {
    if (!text) return std::optional<scheduler::Rate>{};
    if (auto rate = parse_rate(*text))
        return std::optional<scheduler::Rate>{scheduler::Rate{rate->count, rate->per_second}};
    return std::unexpected(
        fmt::format("invalid {} {} for task {}: expected a rate like \"100/m\"", option, quoted_text(*text), task));
}

std::expected<scheduler::OnExcess, std::string> parse_on_excess(const std::optional<std::string>& text,
                                                                std::string_view task) {
    if (!text || *text == "defer") return scheduler::OnExcess::Defer;
    if (*text == "drop") return scheduler::OnExcess::Drop;
    return std::unexpected(
        fmt::format("invalid on_excess {} for task {}: expected \"defer\" or \"drop\"", quoted_text(*text), task));
}

std::expected<scheduler::TaskConfig, std::string> task_config_from(const TaskOptions& o) {
    scheduler::TaskConfig c;
    auto rate = parse_rate_option(o.rate_limit, "rate_limit", o.name);
    if (!rate) return std::unexpected(rate.error());
    auto budget = parse_rate_option(o.retry_budget, "retry_budget", o.name);
    if (!budget) return std::unexpected(budget.error());
    auto excess = parse_on_excess(o.on_excess, o.name);
    if (!excess) return std::unexpected(excess.error());
    c.rate_limit = *rate;
    c.retry_budget = *budget;
    c.on_excess = *excess;
    c.breaker = scheduler::breaker_settings(o.circuit_breaker_threshold, o.circuit_breaker_window,
                                            o.circuit_breaker_cooldown, o.circuit_breaker_half_open_probes,
                                            o.circuit_breaker_half_open_success_rate);
    if (o.max_in_flight_per_task)
        c.max_in_flight_per_task = static_cast<std::uint64_t>(std::max<std::int64_t>(*o.max_in_flight_per_task, 1));
    if (o.retry_delays) {
        std::vector<std::int64_t> delays;
        delays.reserve(o.retry_delays->size());
        for (double seconds : *o.retry_delays) delays.push_back(scheduler::delay_ms_from_seconds(seconds));
        c.retry_delays_ms = std::move(delays);
    }
    c.retry_base_delay_ms = scheduler::delay_ms_from_seconds(o.retry_backoff);
    c.max_retry_delay_ms = o.max_retry_delay ? scheduler::ms_from_seconds(*o.max_retry_delay) : 300'000;
    c.max_retries = static_cast<std::int32_t>(o.max_retries);
    c.max_concurrent = o.max_concurrent;
    return c;
}

namespace {

std::optional<std::int64_t> positive_integer(const json::Ordered& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v > 0) return v;
    }
    return std::nullopt;
}

// The low 32 bits of any integer that fits a signed 64-bit value.
std::optional<std::int32_t> concurrency_limit(const json::Ordered& object) {
    auto it = object.find("max_concurrent");
    if (it == object.end()) return std::nullopt;
    std::uint32_t low;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        low = static_cast<std::uint32_t>(v);
    } else if (it->is_number_integer()) {
        low = static_cast<std::uint32_t>(it->get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(low);
}

}  // namespace

std::optional<scheduler::CodelSettings> codel_settings(const json::Ordered& queue_settings) {
    if (!queue_settings.is_object()) return std::nullopt;
    auto target = positive_integer(queue_settings, "codel_target_ms");
    auto interval = positive_integer(queue_settings, "codel_interval_ms");
    if (!target || !interval) return std::nullopt;
    return scheduler::CodelSettings{*target, *interval};
}

std::optional<std::vector<QueueSettingsEntry>> parse_queue_configs(std::string_view text) {
    auto doc = json::read_value(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    std::vector<QueueSettingsEntry> out;
    for (const auto& [name, value] : doc->items()) {
        if (!value.is_object()) return std::nullopt;
        QueueSettingsEntry entry{.queue = name};
        if (auto it = value.find("rate_limit"); it != value.end() && it->is_string()) {
            if (auto rate = parse_rate(it->get_ref<const std::string&>()))
                entry.config.rate_limit = scheduler::Rate{rate->count, rate->per_second};
        }
        entry.config.max_concurrent = concurrency_limit(value);
        entry.codel = codel_settings(value);
        if (auto it = value.find("dispatch_order"); it != value.end() && it->is_string())
            entry.lifo = it->get_ref<const std::string&>() == "lifo";
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::string> registry_fingerprint(std::vector<std::string> keys) {
    if (keys.empty()) return std::nullopt;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto feed = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    };
    for (const auto& key : keys) {
        const std::uint64_t len = key.size();
        for (int shift = 56; shift >= 0; shift -= 8) feed(static_cast<unsigned char>(len >> shift));
        for (unsigned char c : key) feed(c);
    }
    return fmt::format("{:016x}", hash);
}

}  // namespace kestro::worker
