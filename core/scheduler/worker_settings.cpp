#include "core/scheduler/worker_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/model/rate.hpp"
#include "core/util/json_reader.hpp"

namespace kestro::scheduler {

namespace {

std::optional<std::int64_t> positive_integer(const json::Ordered& settings, const char* key) {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    const auto v = it->get<std::int64_t>();
    return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
}

}  // namespace

QueueSettings parse_queue_configs(std::string_view text) {
    QueueSettings out;
    auto doc = json::read_value(text);
    if (!doc || !doc->is_object()) return out;
    for (const auto& [queue, settings] : doc->items()) {
        QueueConfig qc;
        if (settings.is_object()) {
            if (auto it = settings.find("rate_limit"); it != settings.end() && it->is_string())
                if (auto rate = parse_rate(it->get<std::string>())) qc.rate_limit = Rate{rate->count, rate->per_second};
            if (auto it = settings.find("max_concurrent"); it != settings.end() && it->is_number_integer()) {
                // Kept as a signed 32-bit value; a larger setting saturates there.
                if (it->is_number_unsigned())
                    qc.max_concurrent = static_cast<std::int32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT32_MAX));
                else if (const auto v = it->get<std::int64_t>(); v >= 0)
                    qc.max_concurrent = static_cast<std::int32_t>(std::min<std::int64_t>(v, INT32_MAX));
            }
            const auto target = positive_integer(settings, "codel_target_ms");
            const auto interval = positive_integer(settings, "codel_interval_ms");
            if (target && interval) out.codel_settings[queue] = CodelSettings{*target, *interval};
            if (auto it = settings.find("dispatch_order"); it != settings.end() && it->is_string() &&
                                                           it->get<std::string>() == "lifo")
                out.lifo_queues[queue] = true;
        }
        out.queue_configs[queue] = qc;
    }
    return out;
}

}  // namespace kestro::scheduler
