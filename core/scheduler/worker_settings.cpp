/*
 * Checks user-supplied settings and converts them to the types and units the scheduler's records
 * hold. task_config is strict: it stops at the first bad rate or on_excess text and returns an
 * error naming the task. parse_queue_configs is lenient: it has no error to return, and a value it
 * can't use leaves that field at its default. Both read rate texts through parse_rate.
 */
#include "core/scheduler/worker_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/model/rate.hpp"
#include "core/util/json_reader.hpp"

namespace kestro::scheduler {

namespace {

// An absent text is a success holding an empty optional, which lets the caller tell "no rate set"
// from a rate that failed to parse. `option` serves only the error message.
Result<std::optional<Rate>> task_rate(std::string_view option, const std::optional<std::string>& text,
                                      const std::string& task) {
    if (!text) return std::optional<Rate>();
    const auto parsed = parse_rate(*text);
    if (!parsed)
        return fail(QueueError::Other{
            fmt::format("invalid {} {} for task {}: expected a rate like \"100/m\"", option, *text, task)});
    return std::optional<Rate>(Rate{parsed->count, parsed->per_second});
}

// Missing keys, strings, fractions, zero and negatives all give nullopt. Unsigned values are
// range-checked as 64-bit unsigned first, since one above INT64_MAX would turn negative if it were
// read as signed.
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

Result<TaskConfig> task_config(const TaskOptions& o) {
    TaskConfig c;
    auto rate = task_rate("rate_limit", o.rate_limit, o.name);
    if (!rate) return std::unexpected(std::move(rate.error()));
    c.rate_limit = *rate;
    auto budget = task_rate("retry_budget", o.retry_budget, o.name);
    if (!budget) return std::unexpected(std::move(budget.error()));
    c.retry_budget = *budget;
    if (!o.on_excess || *o.on_excess == "defer") {
        c.on_excess = OnExcess::Defer;
    } else if (*o.on_excess == "drop") {
        c.on_excess = OnExcess::Drop;
    } else {
        return fail(QueueError::Other{fmt::format("invalid on_excess {} for task {}: expected \"defer\" or \"drop\"",
                                                  *o.on_excess, o.name)});
    }
    c.breaker = breaker_settings(o.circuit_breaker_threshold, o.circuit_breaker_window, o.circuit_breaker_cooldown,
                                 o.circuit_breaker_half_open_probes, o.circuit_breaker_half_open_success_rate);
    // Raised to at least 1 before the cast: 0 and -3 both become 1, where a bare cast would turn
    // -3 into a huge limit.
    if (o.max_in_flight_per_task)
        c.max_in_flight_per_task = static_cast<std::uint64_t>(std::max<std::int32_t>(*o.max_in_flight_per_task, 1));
    // An empty list still sets retry_delays_ms, to an empty vector, so it stays distinct from an
    // option that was not given.
    if (o.retry_delays) {
        std::vector<std::int64_t> delays;
        delays.reserve(o.retry_delays->size());
        for (double s : *o.retry_delays) delays.push_back(delay_ms_from_seconds(s));
        c.retry_delays_ms = std::move(delays);
    }
    c.retry_base_delay_ms = delay_ms_from_seconds(o.retry_backoff);
    // Without a setting the cap is 300,000 ms, five minutes. The option is in seconds, the record
    // in milliseconds.
    c.max_retry_delay_ms = o.max_retry_delay ? ms_from_seconds(*o.max_retry_delay) : 300'000;
    c.max_retries = o.max_retries;
    c.max_concurrent = o.max_concurrent;
    return c;
}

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
            // CoDel needs both numbers: a queue with only a target, or with an interval of 0, gets
            // no entry at all.
            if (target && interval) out.codel_settings[queue] = CodelSettings{*target, *interval};
            if (auto it = settings.find("dispatch_order"); it != settings.end() && it->is_string() &&
                                                           it->get<std::string>() == "lifo")
                out.lifo_queues[queue] = true;
        }
        // Stored even when the settings were not an object or held nothing usable, so each queue
        // named in the text has an entry here, if only a default one.
        out.queue_configs[queue] = qc;
    }
    return out;
}

}  // namespace kestro::scheduler
